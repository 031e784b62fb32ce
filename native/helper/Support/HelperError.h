#pragma once

// The helper program's one error type. A `helper` error is the failure a
// command answers with: its message is complete Simplified
// Chinese text that reaches the user unchanged (as a rule a fixed text, the
// full-width colon "：" and the cause). Any other error is only described on
// standard error and never shown to the caller as a reply.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/result.h"

namespace helper {

struct Error {
    enum class Kind : std::uint8_t { helper, other };

    Kind kind = Kind::other;
    std::string message;

    bool is_helper() const { return kind == Kind::helper; }
};

template <class T>
using Result = support::Result<T, Error>;

// A user-facing error ("HelperError").
inline Error helper_error(std::string message) { return {Error::Kind::helper, std::move(message)}; }

// "<prefix>：<cause>" as a user-facing error.
inline Error helper_error(std::string_view prefix, std::string_view cause) {
    std::string message(prefix);
    message += "：";
    message += cause;
    return helper_error(std::move(message));
}

// Any other failure: the description goes to standard error only.
inline Error other_error(std::string description) { return {Error::Kind::other, std::move(description)}; }

// The system's text for an error number (strerror).
std::string errno_text(int error_number);

// An `other` error "<what>: <strerror>".
Error errno_error(std::string_view what, int error_number);

// Early returns for Result values: HELPER_TRY yields the value (a GNU
// statement expression), HELPER_CHECK is for Result<void>.
#define HELPER_TRY(expr)                                                                    \
    ({                                                                                      \
        auto helper_try_result_ = (expr);                                                   \
        if (!helper_try_result_) return std::unexpected(std::move(helper_try_result_.error())); \
        std::move(*helper_try_result_);                                                     \
    })
#define HELPER_CHECK(expr)                                                                  \
    do {                                                                                    \
        auto helper_check_result_ = (expr);                                                 \
        if (!helper_check_result_) return std::unexpected(std::move(helper_check_result_.error())); \
    } while (false)

}  // namespace helper
