#include "server/mcp/relay.h"

#include <nlohmann/json.hpp>

#include "server/forms/tool.h"

namespace server::mcp::relay {

namespace {

using Json = nlohmann::json;

std::string_view reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

bool success(int status) { return status >= 200 && status <= 299; }

std::string client_message(const support::http::Error& error) { return "HTTP 请求失败：" + error.message; }

}  // namespace

support::http::Client local_http() {
    support::http::Options options;
    options.proxy = support::http::Options::Proxy::none;
    return support::http::Client(options);
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason(status)); }

std::expected<std::vector<::llm::Tool>, std::string> read_tool_list(std::string_view body) {
    // The very form the app's tool route writes.
    auto list = domain::json::read_text<std::vector<::llm::Tool>>(body);
    if (!list) return std::unexpected(std::move(list.error().message));
    return std::move(*list);
}

std::expected<std::vector<::llm::Tool>, std::string> list_tools(const std::string& address) {
    using support::http::Method;
    // The body is only read after a 2xx head.
    std::string body;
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
    if (status != 0 && !success(status)) return std::unexpected("获取工具失败（" + status_text(status) + "）");
    if (!head) return std::unexpected(client_message(head.error()));
    return read_tool_list(body);
}

std::expected<std::string, std::string> call_tool(const std::string& address, std::string_view name,
                                                  const domain::json::Value& arguments) {
    using support::http::Method;
    const Json body{{"name", name}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
    const auto reply = local_http().send(support::http::Request{
        .method = Method::post,
        .url = address,
        .headers = {{"Content-Type", "application/json"}},
        .body = body.dump(-1, ' ', false, Json::error_handler_t::replace)});
    if (!reply) return std::unexpected(client_message(reply.error()));
    if (!success(reply->status())) return std::unexpected("查找失败（" + status_text(reply->status()) + "）");
    return reply->body;
}

}  // namespace server::mcp::relay
