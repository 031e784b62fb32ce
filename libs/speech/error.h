#pragma once

// The speech library's one error type. Every fallible operation of the
// library returns `Result<T>`; the display text of an error is what the user
// sees, unchanged. Values own their texts and may be moved between threads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "helper_client/error.h"
#include "support/result.h"

namespace speech {

// In this order; the app maps errors to its own kinds by this value.
enum class ErrorKind : std::uint8_t {
    Permission,     // message
    NotConfigured,  // message
    Engine,         // message
    HelperMissing,  // "录音组件缺失：需重新安装 Kelvary"
    Helper,         // message
    Audio,          // message
    Cloud,          // retryable, message
    Download,       // message
    Invalid,        // message
    Context,        // what + "失败：" + the system's description of source
    Cancelled,      // "已取消"
};

class [[nodiscard]] SpeechError {
public:
    static SpeechError permission(std::string message) { return {ErrorKind::Permission, std::move(message)}; }
    static SpeechError not_configured(std::string message) { return {ErrorKind::NotConfigured, std::move(message)}; }
    static SpeechError engine(std::string message) { return {ErrorKind::Engine, std::move(message)}; }
    static SpeechError helper_missing() { return {ErrorKind::HelperMissing, {}}; }
    static SpeechError helper(std::string message) { return {ErrorKind::Helper, std::move(message)}; }
    static SpeechError audio(std::string message) { return {ErrorKind::Audio, std::move(message)}; }
    static SpeechError cloud(bool retryable, std::string message) {
        SpeechError e{ErrorKind::Cloud, std::move(message)};
        e.m_retryable = retryable;
        return e;
    }
    static SpeechError download(std::string message) { return {ErrorKind::Download, std::move(message)}; }
    static SpeechError invalid(std::string message) { return {ErrorKind::Invalid, std::move(message)}; }
    static SpeechError cancelled() { return {ErrorKind::Cancelled, {}}; }

    // A failed operating-system call. `what` is a fixed label of the program
    // ("保存模型", "启动录音组件", ...); the description is the system's text
    // for `source`.
    static SpeechError context(std::string_view what, std::error_code source);
    // The same with a description of our own, for failures that have no
    // errno text (e.g. output that is not UTF-8).
    static SpeechError context(std::string_view what, std::error_code source, std::string description);
    static SpeechError context_errno(std::string_view what, int err) {
        return context(what, std::error_code(err, std::generic_category()));
    }
    // A failed run of the helper program, the same text to the user. Implicit,
    // so that SPEECH_TRY passes on the helper client's results.
    SpeechError(const helper_client::HelperError& error);  // NOLINT(google-explicit-constructor)

    ErrorKind kind() const { return m_kind; }
    // The message of the message variants; empty for the others.
    const std::string& message() const { return m_message; }
    // Cloud only: whether sending the same request again may succeed.
    bool retryable() const { return m_retryable; }
    // Context only: the label and the operating-system error.
    const std::string& what() const { return m_what; }
    std::error_code source() const { return m_source; }
    const std::string& source_description() const { return m_description; }

    // The text shown to the user.
    std::string display() const;

    friend bool operator==(const SpeechError&, const SpeechError&) = default;

private:
    SpeechError(ErrorKind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    ErrorKind m_kind;
    std::string m_message;
    bool m_retryable = false;
    std::string m_what;
    std::error_code m_source;
    std::string m_description;
};

template <class T>
using Result = support::Result<T, SpeechError>;

// Early return of the error of a Result expression (or of any std::expected
// whose error the function returns: OsResult, the helper client's Result);
// evaluates to its value.
#define SPEECH_TRY(expr)                                                    \
    ({                                                                      \
        auto&& speech_try_result_ = (expr);                                 \
        if (!speech_try_result_) return std::unexpected(std::move(speech_try_result_.error())); \
        std::move(*speech_try_result_);                                     \
    })

// Early return of the error of a Result<void> expression (the same).
#define SPEECH_CHECK(expr)                                                                 \
    do {                                                                                   \
        auto&& speech_check_result_ = (expr);                                              \
        if (!speech_check_result_) return std::unexpected(std::move(speech_check_result_.error())); \
    } while (0)

}  // namespace speech
