/*
 * Turns lower-level failures into AppError, and AppError into text. Each from_ conversion picks a
 * Kind and goes through the factories, so a message kind carries text for the user while Internal
 * carries only a cause. display() and debug() read that split back: the first hides the cause, the
 * second writes it out for log records. File-system errors take their own path, from classify to
 * file_reason to FileContext::doing, and end as Unavailable.
 */
#include "app/error.h"

#include <cerrno>

#include "app/log.h"
#include "domain/json/writer.h"
#include "helper_client/error.h"
#include "llm/error.h"
#include "speech/error.h"

namespace app::error {

namespace {

constexpr int sqlite_full = 13;  // SQLITE_FULL, primary code

enum class FileKind { not_found, permission_denied, read_only, storage_full, name_too_long, too_many_open, other };

// Anything outside the two categories is other, because its numbers need not be errno values: a 2
// from a custom category must not read as ENOENT.
FileKind classify(const std::error_code& error) {
    // errno values arrive in either category, depending on who built the error.
    if (error.category() != std::generic_category() && error.category() != std::system_category())
        return FileKind::other;
    switch (error.value()) {
        case ENOENT: return FileKind::not_found;
        case EPERM:
        case EACCES: return FileKind::permission_denied;
        case EROFS: return FileKind::read_only;
        case ENOSPC:
        case EDQUOT: return FileKind::storage_full;
        case ENAMETOOLONG: return FileKind::name_too_long;
        case EMFILE:
        case ENFILE: return FileKind::too_many_open;
        default: return FileKind::other;
    }
}

}  // namespace

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::NotFound: return "NotFound";
        case Kind::Invalid: return "Invalid";
        case Kind::Conflict: return "Conflict";
        case Kind::Permission: return "Permission";
        case Kind::NotConfigured: return "NotConfigured";
        case Kind::Unavailable: return "Unavailable";
        case Kind::Cancelled: return "Cancelled";
        case Kind::Internal: return "Internal";
    }
    return "Internal";
}

std::string Underlying::debug() const {
    return m_context + ": " + m_cause;
}

// m_message stays empty, so the context and cause can reach debug() but not display(). Copies of
// the error share the one const Underlying.
AppError AppError::internal(std::string context, std::string cause) {
    AppError e(Kind::Internal, {});
    e.m_cause = std::make_shared<const Underlying>(std::move(context), std::move(cause));
    return e;
}

AppError AppError::from_sqlite(const SqliteError& error) {
    // The low byte of an extended code is its primary code: 269 & 0xff is 13 and gives the
    // disk-full text, while 266 & 0xff is 10 and goes on to Internal.
    if (error.code != 0 && (error.code & 0xff) == sqlite_full) return unavailable("保存失败：磁盘空间不足");
    // A code of 0 did not come from SQLite, so the message stands without a number. Code 1 with
    // "no such table: t" gives the cause "SQLite error 1: no such table: t".
    std::string cause = error.code != 0 ? "SQLite error " + std::to_string(error.code) + ": " + error.message
                                        : error.message;
    return internal("数据库", std::move(cause));
}

AppError AppError::from_json(const domain::json::Error& error) {
    return internal("JSON", error.message);
}

AppError AppError::from_llm(const ::llm::LlmError& error) {
    using K = ::llm::LlmErrorKind;
    switch (error.kind()) {
        case K::cancelled: return cancelled();
        case K::missing_key:
        case K::no_model:
        case K::bad_base_url:
        case K::invalid_key:
        case K::key_not_allowed:
        case K::quota:
        case K::model_not_found:
        case K::not_llm_endpoint:
        case K::tool_missing:
        case K::not_logged_in: return not_configured(error.message());
        // Kinds not listed above, later additions included, fall to Unavailable; one that the user
        // has to cure in the settings needs a case of its own.
        default: return unavailable(error.message());
    }
}

AppError AppError::from_speech(const ::speech::SpeechError& error) {
    using K = ::speech::ErrorKind;
    switch (error.kind()) {
        case K::Permission: return permission(error.display());
        case K::NotConfigured: return not_configured(error.display());
        case K::Audio:
        case K::Invalid: return invalid(error.display());
        case K::Cancelled: return cancelled();
        default: return unavailable(error.display());
    }
}

AppError AppError::from_helper(const ::helper_client::HelperError& error) {
    if (error.kind() == ::helper_client::ErrorKind::Cancelled) return cancelled();
    return unavailable(error.display());
}

std::string AppError::display() const {
    switch (m_kind) {
        case Kind::Cancelled: return "已取消";
        case Kind::Internal: return "发生未知错误";
        default: return m_message;
    }
}

std::string AppError::debug() const {
    std::string out(kind_name(m_kind));
    if (m_kind == Kind::Cancelled) return out;
    out.push_back('(');
    if (m_kind == Kind::Internal) {
        out += m_cause ? m_cause->debug() : std::string();
    } else {
        domain::json::append_quoted(out, m_message);
    }
    out.push_back(')');
    return out;
}

bool operator==(const AppError& a, const AppError& b) {
    if (a.m_kind != b.m_kind || a.m_message != b.m_message) return false;
    // With either cause missing, the errors are equal only if both are; past this line both
    // pointers can be read. The comparison then goes by text, so two separately built Internal
    // errors can be equal.
    if (!a.m_cause || !b.m_cause) return a.m_cause == b.m_cause;
    return a.m_cause->context() == b.m_cause->context() && a.m_cause->cause() == b.m_cause->cause();
}

std::string_view file_reason(const std::error_code& error) {
    switch (classify(error)) {
        case FileKind::not_found: return "文件或文件夹不存在";
        case FileKind::permission_denied: return "无访问权限";
        case FileKind::read_only: return "位置只读";
        case FileKind::storage_full: return "磁盘空间不足";
        case FileKind::name_too_long: return "文件名过长";
        case FileKind::too_many_open: return "同时打开的文件过多";
        case FileKind::other: break;
    }
    // An error_code of 0 also lands here, so callers ask only after a real failure.
    return "磁盘读写错误";
}

AppError FileContext::doing(const std::error_code& error, std::string_view what) {
    const std::string_view reason = file_reason(error);
    const FileKind kind = classify(error);
    // Causes the user cannot see for themselves go to the log with the
    // system's words.
    if (kind == FileKind::other || kind == FileKind::too_many_open) {
        log::warn("app::error", std::string(what) + "失败", {{"error", error.message()}});
    }
    std::string message(what);
    // ENOENT while doing "保存录音" gives "保存录音失败：文件或文件夹不存在".
    message.append("失败：").append(reason);
    return AppError::unavailable(std::move(message));
}

}  // namespace app::error
