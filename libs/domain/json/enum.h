#pragma once

// Plain enumerations travel as the JSON string of their name. An enumeration
// E opts in by specialising `Enum<E>` with `static constexpr
// std::array<std::string_view, N> names` in declaration order (E's values are
// 0..N-1). Reading them from JSON is in read.h.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace domain::json {

template <class E>
struct Enum;

template <class E>
concept IsEnum = std::is_enum_v<E> && requires { Enum<E>::names; };

template <IsEnum E>
constexpr std::string_view to_string(E value) {
    return Enum<E>::names[static_cast<std::size_t>(value)];
}

// The value whose name is exactly `name` (case-sensitive, no trimming).
template <IsEnum E>
constexpr std::optional<E> from_string(std::string_view name) {
    for (std::size_t i = 0; i < Enum<E>::names.size(); ++i) {
        if (Enum<E>::names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace domain::json
