#pragma once

#include <expected>
#include <utility>

namespace support {

// std::expected whose drop is a compile error: libstdc++ 12's expected is
// not [[nodiscard]], and the attribute on an error type does not carry over
// to an expected holding it. The build turns -Wunused-result into an error,
// so a Result<void> called for its side effect alone must be looked at (or
// cast to void with a reason beside it). Converts to and from the plain
// std::expected it wraps.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    using std::expected<T, E>::operator=;

    Result() = default;
    Result(const std::expected<T, E>& e) : std::expected<T, E>(e) {}
    Result(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}
};

}  // namespace support
