/*
 * Gives failure kinds fixed names for logs and builds new ShellError values from an errno or from
 * an existing error.
 */
#include "error.h"

#include <cstring>

namespace shell::error {

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Invalid: return "Invalid";
        case Kind::NotFound: return "NotFound";
        case Kind::Conflict: return "Conflict";
        case Kind::Unavailable: return "Unavailable";
        case Kind::NoRandomness: return "NoRandomness";
    }
    return "Unknown";
}

ShellError ShellError::from_errno(std::string_view what, int code) {
    std::string message(what);
    message.append("：").append(std::strerror(code));
    return {Kind::Unavailable, std::move(message), code};
}

// Kind and errno carry over, so callers deciding by kind are unaffected; prefix "a: " on message
// "b" gives "a: b".
ShellError ShellError::within(std::string_view prefix) const {
    return {m_kind, std::string(prefix) + m_message, m_code};
}

std::string ShellError::debug() const {
    return std::string(kind_name(m_kind)) + "(\"" + m_message + "\")";
}

}  // namespace shell::error
