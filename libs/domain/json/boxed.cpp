/*
 * Gives a heap-held JSON value the behaviour of a plain one: copies are deep, and an empty pointer
 * reads as null. The special members are defined here because unique_ptr needs the complete type.
 */
#include "domain/json/boxed.h"

#include <nlohmann/json.hpp>

namespace domain::json {

Boxed::Boxed() noexcept = default;

Boxed::Boxed(Value value) : m_value(std::make_unique<Value>(std::move(value))) {}

Boxed::Boxed(const Boxed& other)
    : m_value(other.m_value ? std::make_unique<Value>(*other.m_value) : nullptr) {}

Boxed::Boxed(Boxed&& other) noexcept = default;

Boxed& Boxed::operator=(const Boxed& other) {
    if (this != &other) m_value = other.m_value ? std::make_unique<Value>(*other.m_value) : nullptr;
    return *this;
}

Boxed& Boxed::operator=(Boxed&& other) noexcept = default;

Boxed::~Boxed() = default;

const Value& Boxed::operator*() const {
    static const Value null;
    return m_value ? *m_value : null;
}

Value& Boxed::operator*() {
    // Even a read through a non-const box allocates when it is empty.
    if (!m_value) m_value = std::make_unique<Value>();
    return *m_value;
}

bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

}  // namespace domain::json
