#pragma once

// Early return of a failed std::expected from a coroutine. A GNU statement
// expression cannot hold co_return, so these are statements:
//
//     CO_TRY(auto meeting, co_await read_meeting(id));
//     CO_CHECK(co_await write_all(head));
//
// The coroutine's own result must be a std::expected with the same error
// type (app::Result in the server).

#include <expected>
#include <utility>

#define CO_TRY_JOIN_(a, b) a##b
#define CO_TRY_NAME_(line) CO_TRY_JOIN_(co_try_result_, line)

// Declares or assigns `target` from the value of a std::expected
// expression; on failure ends the coroutine with its error.
#define CO_TRY(target, ...)                                                                       \
    auto CO_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                                  \
    if (!CO_TRY_NAME_(__LINE__)) co_return std::unexpected(std::move(CO_TRY_NAME_(__LINE__).error())); \
    target = std::move(*CO_TRY_NAME_(__LINE__))

// For std::expected<void, E>: on failure ends the coroutine with its error.
#define CO_CHECK(...)                                                                             \
    do {                                                                                          \
        auto co_check_result_ = (__VA_ARGS__);                                                    \
        if (!co_check_result_) co_return std::unexpected(std::move(co_check_result_.error()));    \
    } while (false)
