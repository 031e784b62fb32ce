#pragma once

// The one error type of the app core and of every feature built on it.
//
// An AppError says which kind of failure happened (the local HTTP API maps
// the kind to its status) and carries the Simplified Chinese text the user
// sees. Lower errors become AppError where they are met, by the conversions
// below: SQLite, JSON, file-system errors (through FileContext::doing, which
// names the operation). AppError is a plain value, safe to move between
// threads and to share read-only.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "domain/json/error.h"
#include "support/try.h"
#include "support/result.h"

namespace llm {
class LlmError;
}
namespace speech {
class SpeechError;
}
namespace helper_client {
class HelperError;
}

namespace app::error {

// In this order; the local HTTP API maps them to codes and statuses.
enum class Kind : std::uint8_t { NotFound, Invalid, Conflict, Permission, NotConfigured, Unavailable, Cancelled, Internal };

std::string_view kind_name(Kind kind);

// A failure of SQLite or of our layer over it.
struct SqliteError {
    // SQLite's extended result code; 0 for failures our own layer finds
    // (a query that gave no row where one was required, a column value of
    // the wrong type).
    int code = 0;
    std::string message;
};

// The cause behind an Internal failure: a context ("数据库", "JSON") and the
// lower error's own text. Only logged, never shown. Immutable.
class Underlying {
public:
    Underlying(std::string context, std::string cause) : m_context(std::move(context)), m_cause(std::move(cause)) {}

    const std::string& context() const { return m_context; }
    const std::string& cause() const { return m_cause; }
    // "<context>: <cause>".
    std::string debug() const;

private:
    std::string m_context;
    std::string m_cause;
};

class AppError {
public:
    static AppError not_found(std::string message) { return AppError(Kind::NotFound, std::move(message)); }
    static AppError invalid(std::string message) { return AppError(Kind::Invalid, std::move(message)); }
    static AppError conflict(std::string message) { return AppError(Kind::Conflict, std::move(message)); }
    static AppError permission(std::string message) { return AppError(Kind::Permission, std::move(message)); }
    static AppError not_configured(std::string message) { return AppError(Kind::NotConfigured, std::move(message)); }
    static AppError unavailable(std::string message) { return AppError(Kind::Unavailable, std::move(message)); }
    static AppError cancelled() { return AppError(Kind::Cancelled, {}); }
    static AppError internal(std::string context, std::string cause);

    // SQLITE_FULL (any extended form) is Unavailable "保存失败：磁盘空间不足";
    // everything else, a missing row included, is Internal "数据库". Never
    // NotFound: look-ups build their own.
    static AppError from_sqlite(const SqliteError& error);
    // Always Internal "JSON".
    static AppError from_json(const domain::json::Error& error);
    // Kind by the language-model error's kind, its display text whole; a
    // cancelled request is Cancelled.
    static AppError from_llm(const ::llm::LlmError& error);
    // Kind by the speech error's kind, its display text whole; a cancelled
    // operation is Cancelled.
    static AppError from_speech(const ::speech::SpeechError& error);
    // A failed run of the helper program: Unavailable with its display text;
    // a cancelled run is Cancelled.
    static AppError from_helper(const ::helper_client::HelperError& error);

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }
    // The message of the message kinds; empty for Cancelled and Internal.
    const std::string& message() const { return m_message; }
    // What the user sees: the message; "已取消"; "发生未知错误".
    std::string display() const;
    // For log records: Kind("message"), Cancelled, Internal(<cause>).
    std::string debug() const;
    // The underlying error of Internal; nullptr for the other kinds.
    const Underlying* cause() const { return m_cause.get(); }

    // Same kind and message (for Internal: same context and cause).
    friend bool operator==(const AppError& a, const AppError& b);

private:
    AppError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind;
    std::string m_message;
    std::shared_ptr<const Underlying> m_cause;
};

template <class T>
using Result = support::Result<T, AppError>;

// Result of a file-system operation before it is given a phrase.
template <class T>
using FileResult = support::Result<T, std::error_code>;

// Turns file-system failures into Unavailable "<what>失败：<reason>", the
// reason from the error's kind (not found, no permission, read-only, disk
// full or quota, name too long, too many open files, else "磁盘读写错误";
// only the last two are logged, once, at WARN). `what` is a short verb phrase in the user's terms ("保存录音").
class FileContext {
public:
    static AppError doing(const std::error_code& error, std::string_view what);

    template <class T>
    static Result<T> doing(FileResult<T> result, std::string_view what) {
        if (!result) return std::unexpected(doing(result.error(), what));
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*result);
    }
};

// The reason text for a file-system error, as FileContext::doing shows it.
std::string_view file_reason(const std::error_code& error);

}  // namespace app::error

namespace app {
using error::AppError;
using error::Result;
}  // namespace app

// Evaluates a Result expression; on failure returns its error from the
// enclosing function (whose Result shares the error type), else yields the
// value. GNU statement expression: not for coroutines.
#define APP_TRY(...)                                                    \
    ({                                                                  \
        auto app_try_result_ = (__VA_ARGS__);                           \
        if (!app_try_result_) return std::unexpected(std::move(app_try_result_.error())); \
        ::support::try_detail::take(std::move(app_try_result_));         \
    })
