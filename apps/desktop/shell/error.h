#pragma once

// The one error type of the desktop shell.
//
// A ShellError says which kind of failure happened, so callers decide by the
// kind and never by the text, and carries the text that is logged or shown
// (Simplified Chinese where the user sees it) and the raw errno when a system
// call failed. A plain value, safe to copy between threads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "support/try.h"
#include "support/result.h"

namespace shell::error {

enum class Kind : std::uint8_t {
    Invalid,       // bad input: a command's arguments, a configuration value
    NotFound,      // a folder or file that is not there
    Conflict,      // already there: a window label, a second shell, a logger
    Unavailable,   // the system refused: sockets, files, the display
    NoRandomness,  // the system's random source failed: nothing can be kept secret
};

std::string_view kind_name(Kind kind);

class ShellError {
public:
    static ShellError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    static ShellError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
    static ShellError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
    static ShellError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }
    static ShellError no_randomness(std::string message) { return {Kind::NoRandomness, std::move(message)}; }
    // Unavailable "<what>：<strerror(code)>" with the errno kept.
    static ShellError from_errno(std::string_view what, int code);

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }
    // The text to log or show.
    const std::string& message() const { return m_message; }
    // The errno behind it; 0 when no system call failed.
    int code() const { return m_code; }
    // The same error with "<prefix>" in front of its text (which step failed).
    ShellError within(std::string_view prefix) const;
    // For log records: Kind("message").
    std::string debug() const;

    friend bool operator==(const ShellError&, const ShellError&) = default;

private:
    ShellError(Kind kind, std::string message, int code = 0)
        : m_kind(kind), m_message(std::move(message)), m_code(code) {}

    Kind m_kind;
    std::string m_message;
    int m_code = 0;
};

template <class T>
using Result = support::Result<T, ShellError>;

// Evaluates a Result expression; on failure returns its ShellError from the
// enclosing function, else yields the value. Not for coroutines.
#define SHELL_TRY(...) SUPPORT_TRY_AS(::shell::error::ShellError, __VA_ARGS__)

}  // namespace shell::error

namespace shell {
using error::Result;
using error::ShellError;
}  // namespace shell
