#pragma once

// Early return of a failed std::expected, for the libraries' own TRY macros
// (APP_TRY, LLM_TRY, SHELL_TRY). GNU statement expressions: they yield the
// value and cannot be used inside a coroutine.

#include <expected>
#include <type_traits>
#include <utility>

namespace support::try_detail {
template <class T, class E>
T take(std::expected<T, E>&& r) {
    return std::move(*r);
}
template <class E>
void take(std::expected<void, E>&&) {}
}  // namespace support::try_detail

// Evaluates an expression giving std::expected<T, Error>; on failure returns
// its error from the enclosing function, else yields the value (nothing for
// void). The error type must be exactly `Error`, so that a library's macro
// never carries another library's error out unconverted.
#define SUPPORT_TRY_AS(Error, ...)                                                                      \
    ({                                                                                                  \
        auto support_try_result_ = (__VA_ARGS__);                                                       \
        static_assert(std::is_same_v<typename decltype(support_try_result_)::error_type, Error>,       \
                      "convert the error first");                                                       \
        if (!support_try_result_) return std::unexpected(std::move(support_try_result_.error()));        \
        ::support::try_detail::take(std::move(support_try_result_));                                    \
    })
