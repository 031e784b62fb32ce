/*
 * Decides which web origins may read an answer and writes the headers that tell the browser so.
 * Both public entry points, one building a fresh answer and one adding to an existing one, pass
 * the request's origin through the same helper, which asks allowed_origin. An origin that fails is
 * not refused here: the answer goes out without access-control-allow-origin, and the browser keeps
 * it from the page.
 */
#include "server/routes/cors.h"

#include <cstdint>
#include <string>

#include "server/forms/request.h"

namespace server::routes {

namespace {

constexpr std::string_view allow_methods = "GET,POST,PUT,PATCH,DELETE";
constexpr std::string_view allow_headers = "authorization,content-type,range";
constexpr std::string_view expose_headers = "content-range,accept-ranges,content-length";
constexpr std::string_view max_age = "3600";
constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";

// A port as an unsigned 16-bit decimal: digits with at most one leading "+".
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the sum within 32 bits however long the text is: at most
        // 65535 * 10 + 9 = 655359 is reached before the return.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool development_origin(std::string_view origin) {
    for (std::string_view prefix : {std::string_view("http://localhost:"), std::string_view("http://127.0.0.1:")}) {
        if (!origin.starts_with(prefix)) continue;
        const auto port = port_number(origin.substr(prefix.size()));
        return port && (*port == 1420 || *port == 4173 || *port == 5173);
    }
    return false;
}

void add_origin(const http::Request& request, http::Response& response, Origins origins) {
    const auto origin = request.headers.get("origin");
    // The origin itself is echoed, not "*", so the answer differs by caller; the vary header that
    // both callers add keeps a cache from giving one origin's answer to another.
    if (origin && allowed_origin(*origin, origins)) response.headers.set("access-control-allow-origin", std::string(*origin));
}

}  // namespace

bool allowed_origin(std::string_view origin, Origins origins) {
    if (origin.empty() || !forms::is_header_text(origin)) return false;
    const std::string scheme(app_scheme);
    if (origin == scheme + "://localhost" || origin == "http://" + scheme + ".localhost" ||
        origin == "https://" + scheme + ".localhost")
        return true;
    return origins == Origins::app_and_development && development_origin(origin);
}

namespace cors {

http::Response preflight(const http::Request& request, Origins origins) {
    http::Response response = http::Response::empty(200);
    add_origin(request, response, origins);
    response.headers.add("access-control-allow-methods", std::string(allow_methods));
    response.headers.add("access-control-allow-headers", std::string(allow_headers));
    response.headers.add("access-control-max-age", std::string(max_age));
    response.headers.add("vary", std::string(vary));
    return response;
}

void decorate(const http::Request& request, http::Response& response, Origins origins) {
    add_origin(request, response, origins);
    response.headers.add("access-control-expose-headers", std::string(expose_headers));
    response.headers.add("vary", std::string(vary));
}

}  // namespace cors

}  // namespace server::routes
