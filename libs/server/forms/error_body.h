#pragma once

// The body of every failed request, {"code","message"}, with the status that
// travels beside it, and the writing of answers.

#include <string>
#include <string_view>

#include "app/error.h"
#include "domain/json/read.h"
#include "server/forms/request.h"

namespace server::forms {

inline constexpr std::string_view json_content_type = "application/json";
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

// The one answer to a body, query or path parameter that cannot be read.
inline constexpr std::string_view invalid_request_message = "请求格式无效";

struct ApiFailure {
    unsigned status = 500;
    std::string code;
    std::string message;

    // Status and code by the error's kind, the message as the user sees it.
    // An Internal failure's cause is logged here (ERROR "请求处理失败") and
    // never leaves the server.
    static ApiFailure from(const app::error::AppError& error);

    static ApiFailure route_not_found();   // 404 "接口不存在"
    static ApiFailure not_local_host();    // 403 "仅允许本机访问"
    static ApiFailure unauthorized();      // 401 "无访问权限"
    static ApiFailure invalid_request();   // 400 "请求格式无效"
    // Any body, query or path parameter that could not be read: "<what>:
    // <reason>", redacted, is logged as a warning ("请求格式无效") and the
    // client gets only invalid_request().
    static ApiFailure rejected(const Rejection& rejection, std::string_view what);

    friend bool operator==(const ApiFailure&, const ApiFailure&) = default;
};

// `text` with everything between its first and last double quotation mark
// replaced by "…" (the marks kept); unchanged with fewer than two marks.
// Values quoted in a rejection's description stay out of the log.
std::string redact(std::string_view text);

// {"code":"…","message":"…"}, compact.
std::string write_error_body(const ApiFailure& failure);

// A record's answer text: compact, keys in the record's declared order, an
// absent optional value as null.
template <class T>
std::string write_body(const T& value) {
    return domain::json::write_text(value);
}

}  // namespace server::forms
