#pragma once

// A parsed value held behind a pointer, for records in widely included
// headers: they then need only the JSON forward declarations, and the full
// JSON header stays with the sources that look inside the value.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "domain/json/node.h"

namespace domain::json {

class Boxed {
public:
    Boxed() noexcept;  // null
    explicit Boxed(Value value);
    Boxed(const Boxed& other);
    Boxed(Boxed&& other) noexcept;
    Boxed& operator=(const Boxed& other);
    Boxed& operator=(Boxed&& other) noexcept;
    ~Boxed();

    // A moved-from box reads as null.
    const Value& operator*() const;
    const Value* operator->() const { return &**this; }
    Value& operator*();
    Value* operator->() { return &**this; }

    friend bool operator==(const Boxed& a, const Boxed& b);

private:
    std::unique_ptr<Value> m_value;  // nullptr: null
};

}  // namespace domain::json
