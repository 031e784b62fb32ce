#pragma once

// The route table: method/path pairs with their handlers, matched against a
// request's path. Paths are split at "/"; a segment written "{name}" takes
// any one non-empty segment as the parameter `name`, every other segment must
// match byte for byte (case-sensitive, not decoded). When several paths
// match, the one whose first differing segment is literal wins, so
// "/folders/order" is chosen over "/folders/{id}".
//
// Immutable once built; share it between threads freely.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.h"

namespace server::http {

using Handler = std::function<Reply(Request&)>;

// Whether the token check guards the route.
enum class Access : std::uint8_t { token, open };

struct Route {
    Method method = Method::get;
    std::string path;  // absolute: "/v1/meetings/{id}"
    Handler handler;
    Access access = Access::token;
    // The largest request body the route takes; none: no limit.
    std::optional<std::size_t> body_limit;
    // The handler runs before the body is read and takes it piece by piece
    // through Request::body_reader; `body_limit` does not apply.
    bool streamed = false;
    // Of a route without the token check: looks the route's own credential
    // up from the head (path parameters set) before any body is read. None:
    // the credential holds; else the answer, and the connection closes.
    std::function<std::optional<Response>(const Request&)> gate;
};

class RouteTable {
public:
    // Stops the program on a programming error: a duplicate method/path
    // pair, a path not starting with "/" or with an empty segment, a
    // parameter without a name, two spellings of one path shape, HEAD or
    // OPTIONS routes, or methods of one path that disagree on access.
    explicit RouteTable(std::vector<Route> routes);

    struct Match {
        std::size_t path = 0;  // index of the matched path
        std::vector<Param> params;
        bool params_ok = true;  // every parameter decoded to valid UTF-8
    };

    // The most specific path matching `raw_path` (not decoded); none when
    // none matches.
    std::optional<Match> match(std::string_view raw_path) const;

    // The path's route for `method`; HEAD is served by GET. Null when the
    // path does not serve the method.
    const Route* find(const Match& match, Method method) const;
    // The path's methods in table order, HEAD right after GET, joined by ","
    // without spaces: "GET,HEAD,PATCH,DELETE".
    const std::string& allow(const Match& match) const;
    Access access(const Match& match) const;

    std::size_t size() const { return m_routes.size(); }
    const std::vector<Route>& routes() const { return m_routes; }

private:
    struct Segment {
        std::string text;  // the literal, or the parameter name
        bool param = false;
    };
    struct Path {
        std::string spelling;
        std::vector<Segment> segments;
        std::vector<std::size_t> routes;  // indexes into m_routes, table order
        std::string allow;
        Access access = Access::token;
    };

    std::vector<Route> m_routes;
    std::vector<Path> m_paths;
};

// Percent-decodes one path segment ("%hh" is a byte; "+" stays); none when
// the result is not valid UTF-8.
std::optional<std::string> decode_segment(std::string_view raw);

}  // namespace server::http
