/*
 * Carries the tool list and tool calls over HTTP to a given address. Both requests use a fresh
 * client from local_http() and count only a 2xx status as success; other outcomes become
 * Unavailable errors worded by client_failure() or status_text(). list_tools() streams the body
 * and parses it, while call_tool() returns it as it came.
 */
#include "server/mcp/relay.h"

#include <nlohmann/json.hpp>

#include "server/forms/tool.h"
#include "server/http/response_head.h"

namespace server::mcp::relay {

namespace {

using Json = nlohmann::json;

bool success(int status) { return status >= 200 && status <= 299; }

app::AppError client_failure(const support::http::Error& error) {
    return app::AppError::unavailable("HTTP 请求失败：" + error.message);
}

}  // namespace

support::http::Client local_http() {
    support::http::Options options;
    options.proxy = support::http::Options::Proxy::none;
    return support::http::Client(options);
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(http::reason_phrase(status)); }

app::Result<std::vector<::llm::Tool>> read_tool_list(std::string_view body) {
    // The very form the app's tool route writes.
    auto list = domain::json::read_text<std::vector<::llm::Tool>>(body);
    if (!list) return std::unexpected(app::AppError::unavailable(std::move(list.error().message)));
    return std::move(*list);
}

app::Result<std::vector<::llm::Tool>> list_tools(const std::string& address) {
    using support::http::Method;
    // The body is only read after a 2xx head.
    std::string body;
    // Stays 0 until a head arrives, which tells a failed connection from a refusal below.
    int status = 0;
    const auto head = local_http().stream(
        support::http::Request{.method = Method::get, .url = address},
        [&](const support::http::ResponseHead& h) {
            status = h.status;
            return success(status);
        },
        [&](std::string_view piece) {
            body += piece;
            return true;
        });
    // Tested before head, so a refusal is reported by its status, as in "获取工具失败（404 Not Found）",
    // whatever stream() returns after the callback said no. A 2xx reply whose body breaks off
    // falls through to the client's error.
    if (status != 0 && !success(status)) return std::unexpected(app::AppError::unavailable("获取工具失败（" + status_text(status) + "）"));
    if (!head) return std::unexpected(client_failure(head.error()));
    return read_tool_list(body);
}

app::Result<std::string> call_tool(const std::string& address, std::string_view name,
                                   const domain::json::Value& arguments) {
    using support::http::Method;
    // Arguments that are not an object are sent as an empty one.
    const Json body{{"name", name}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
    // The replace handler substitutes ill-formed UTF-8 in the arguments, where the default one
    // would throw.
    const auto reply = local_http().send(support::http::Request{
        .method = Method::post,
        .url = address,
        .headers = {{"Content-Type", "application/json"}},
        .body = body.dump(-1, ' ', false, Json::error_handler_t::replace)});
    if (!reply) return std::unexpected(client_failure(reply.error()));
    if (!success(reply->status()))
        return std::unexpected(app::AppError::unavailable("查找失败（" + status_text(reply->status()) + "）"));
    return reply->body;
}

}  // namespace server::mcp::relay
