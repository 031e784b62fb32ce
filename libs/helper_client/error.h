#pragma once

// The helper client's one error type. Every run of the helper program
// returns `Result<T>`; the display text of an error is what the user sees,
// unchanged. Values own their texts and may be moved between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/cancel.h"
#include "support/result.h"

namespace helper_client {

// The flag that cancels a run: the program's one cancel token.
using CancelFlag = support::CancelToken;

enum class ErrorKind : std::uint8_t {
    Missing,    // "录音组件缺失：需重新安装 Kelvary"
    Failed,     // message: the helper's own reason, or ours
    Context,    // what + "失败：" + the system's description of source
    Cancelled,  // "已取消"
};

class [[nodiscard]] HelperError {
public:
    static HelperError missing() { return {ErrorKind::Missing, {}}; }
    static HelperError failed(std::string message) { return {ErrorKind::Failed, std::move(message)}; }
    static HelperError cancelled() { return {ErrorKind::Cancelled, {}}; }
    // A failed operating-system call; `what` is a fixed label ("启动录音组件"),
    // described by the system's text for `source` unless a description of
    // our own is given (output that is not UTF-8).
    static HelperError context(std::string_view what, std::error_code source,
                               std::optional<std::string> description = std::nullopt);

    ErrorKind kind() const { return m_kind; }
    // Failed only: the reason.
    const std::string& message() const { return m_message; }
    // Context only: the label, the operating-system error and its text.
    const std::string& what() const { return m_what; }
    std::error_code source() const { return m_source; }
    const std::string& source_description() const { return m_description; }

    // The text shown to the user.
    std::string display() const;

    friend bool operator==(const HelperError&, const HelperError&) = default;

private:
    HelperError(ErrorKind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    ErrorKind m_kind;
    std::string m_message;
    std::string m_what;
    std::error_code m_source;
    std::string m_description;
};

template <class T>
using Result = support::Result<T, HelperError>;

}  // namespace helper_client
