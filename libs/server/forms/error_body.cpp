/*
 * Turns application errors and unreadable requests into a status, a code and a message, and writes
 * the latter two as the JSON body. Details that the client should not see go to the log on the
 * way.
 */
#include "server/forms/error_body.h"

#include "app/log.h"

namespace server::forms {

using app::error::Kind;

ApiFailure ApiFailure::from(const app::error::AppError& error) {
    switch (error.kind()) {
        case Kind::NotFound: return {404, "not_found", error.display()};
        case Kind::Invalid: return {400, "invalid", error.display()};
        case Kind::Conflict: return {409, "conflict", error.display()};
        case Kind::Permission: return {403, "permission", error.display()};
        case Kind::NotConfigured: return {409, "not_configured", error.display()};
        case Kind::Unavailable: return {503, "unavailable", error.display()};
        // Shares both status and code with Conflict, so a client can tell the two apart only by
        // the message. NotConfigured shares just the status.
        case Kind::Cancelled: return {409, "conflict", error.display()};
        // Leaves the switch for the logging path below, which sends display() to the client and
        // keeps debug() for the log.
        case Kind::Internal: break;
    }
    app::log::error("kelvary_server::error", "请求处理失败", {{"error", error.debug()}});
    return {500, "internal", error.display()};
}

ApiFailure ApiFailure::route_not_found() { return {404, "not_found", "接口不存在"}; }
ApiFailure ApiFailure::not_local_host() { return {403, "permission", "仅允许本机访问"}; }
ApiFailure ApiFailure::unauthorized() { return {401, "permission", "无访问权限"}; }
ApiFailure ApiFailure::invalid_request() { return {400, "invalid", std::string(invalid_request_message)}; }

// The description is joined before it is redacted, so quotation marks in `what` count too.
ApiFailure ApiFailure::rejected(const Rejection& rejection, std::string_view what) {
    app::log::warn("kelvary_server::error", "请求格式无效",
                   {{"error", redact(std::string(what) + ": " + rejection.reason)}});
    return invalid_request();
}

std::string redact(std::string_view text) {
    const auto first = text.find('"');
    const auto last = text.rfind('"');
    // Equal positions mean a single mark. With two or more, the outermost pair decides: a "b" c
    // "d" e becomes a "…" e, losing the unquoted c as well.
    if (first == std::string_view::npos || last == first) return std::string(text);
    std::string out(text.substr(0, first));
    out += "\"…\"";
    out += text.substr(last + 1);
    return out;
}

std::string write_error_body(const ApiFailure& failure) {
    domain::json::Writer w;
    w.begin_object();
    w.key("code");
    w.string(failure.code);
    w.key("message");
    w.string(failure.message);
    w.end_object();
    return w.take();
}

}  // namespace server::forms
