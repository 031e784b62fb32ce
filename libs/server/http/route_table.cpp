/*
 * Builds a table of paths from the routes once, stopping the program on a bad one, and then
 * answers lookups without changing it. Routes of the same shape share one path entry, which holds
 * their indexes, access and allowed methods. A request first goes through match(), which picks the
 * path and decodes its parameters; find(), allow() and access() then work from that Match, so it
 * must come from the same table.
 */
#include "server/http/route_table.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "domain/text/percent.h"
#include "domain/text/utf8.h"

namespace server::http {

namespace {

// The precision arguments are needed because a string_view need not end in a null byte.
[[noreturn]] void bad_table(std::string_view why, std::string_view path) {
    std::fprintf(stderr, "route table: %.*s: %.*s\n", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(path.size()), path.data());
    std::abort();
}

// Splits "/a/b" into {"a","b"}; "/" gives one empty piece.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    // No pieces at all means the path did not start with "/", which is how the constructor tells
    // that mistake from an empty segment. "/a/" gives {"a", ""}.
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A path's parameter positions as bits, the first segment highest: of two
// matching paths the smaller value has a literal where the other first has
// a parameter.
constexpr std::size_t max_segments = 32;

}  // namespace

std::optional<std::string> decode_segment(std::string_view raw) {
    std::string out =
        *domain::text::percent_decode(raw, domain::text::Plus::literal, domain::text::Malformed::keep);
    // Text that to_valid would have to alter was not valid UTF-8, so it is refused rather than
    // repaired.
    if (domain::text::to_valid(out) != out) return std::nullopt;
    return out;
}

RouteTable::RouteTable(std::vector<Route> routes) : m_routes(std::move(routes)) {
    for (std::size_t r = 0; r < m_routes.size(); ++r) {
        const Route& route = m_routes[r];
        if (route.method == Method::head || route.method == Method::options || route.method == Method::other)
            bad_table("method not routable", route.path);
        std::vector<Segment> segments;
        const auto pieces = split_path(route.path);
        if (pieces.empty()) bad_table("path must start with /", route.path);
        if (pieces.size() > max_segments) bad_table("too many segments", route.path);
        for (std::string_view piece : pieces) {
            if (piece.empty()) bad_table("empty segment", route.path);
            // A brace at either end marks a parameter, which then needs both braces and a name:
            // "{id}" gives "id", while "{}" and "{id" stop the program. Braces inside a piece, as
            // in "a{b", stay literal.
            if (piece.front() == '{' || piece.back() == '}') {
                if (piece.size() < 3 || piece.front() != '{' || piece.back() != '}')
                    bad_table("malformed parameter", route.path);
                segments.push_back({std::string(piece.substr(1, piece.size() - 2)), true});
            } else {
                segments.push_back({std::string(piece), false});
            }
        }
        // Parameter names are left out of the comparison, so "/folders/{id}" and "/folders/{key}"
        // have one shape. The spelling check below then rejects the pair, because match() can
        // report only one set of names.
        auto same_shape = [&](const Path& p) {
            if (p.segments.size() != segments.size()) return false;
            for (std::size_t i = 0; i < segments.size(); ++i) {
                if (p.segments[i].param != segments[i].param) return false;
                if (!segments[i].param && p.segments[i].text != segments[i].text) return false;
            }
            return true;
        };
        Path* path = nullptr;
        for (Path& p : m_paths)
            if (same_shape(p)) path = &p;
        if (!path) {
            // This moves `segments` away, so same_shape must not be called after it. `path` points
            // into m_paths and would dangle after another push_back; it is looked up afresh for
            // each route.
            m_paths.push_back(Path{route.path, std::move(segments), {}, {}, route.access});
            path = &m_paths.back();
        } else if (path->spelling != route.path) {
            bad_table("one path spelled two ways", route.path);
        } else if (path->access != route.access) {
            bad_table("methods of one path disagree on access", route.path);
        }
        for (std::size_t other : path->routes)
            if (m_routes[other].method == route.method) bad_table("duplicate route", route.path);
        path->routes.push_back(r);
        if (!path->allow.empty()) path->allow += ',';
        path->allow += method_name(route.method);
        if (route.method == Method::get) path->allow += ",HEAD";
    }
}

std::optional<RouteTable::Match> RouteTable::match(std::string_view raw_path) const {
    std::array<std::string_view, max_segments> pieces;
    std::size_t count = 0;
    if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
    for (std::string_view rest = raw_path.substr(1);;) {
        // Checked before the write, so `pieces` can't be overrun.
        if (count == max_segments) return std::nullopt;  // longer than any route
        const auto slash = rest.find('/');
        pieces[count++] = rest.substr(0, slash);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    const Path* best = nullptr;
    std::size_t best_index = 0;
    std::uint32_t best_shape = 0;
    for (std::size_t i = 0; i < m_paths.size(); ++i) {
        const Path& p = m_paths[i];
        if (p.segments.size() != count) continue;
        bool ok = true;
        std::uint32_t shape = 0;
        for (std::size_t s = 0; s < count && ok; ++s) {
            const Segment& seg = p.segments[s];
            // The first segment sets bit 31, the next bit 30. For "/folders/order", the path
            // "/folders/{id}" has shape 1u << 30 and the literal path has 0, so the literal one
            // wins.
            if (seg.param) shape |= 1u << (max_segments - 1 - s);
            ok = seg.param ? !pieces[s].empty() : seg.text == pieces[s];
        }
        if (!ok) continue;
        // Ties can't arise: two paths of equal shape value that both match would have the same
        // literals, and the constructor has merged those into one entry.
        if (!best || shape < best_shape) {
            best = &p;
            best_index = i;
            best_shape = shape;
        }
    }
    if (!best) return std::nullopt;
    Match m;
    m.path = best_index;
    for (std::size_t s = 0; s < count; ++s) {
        if (!best->segments[s].param) continue;
        // Decoding comes after splitting, so "%2F" becomes a slash inside the value and never a
        // segment boundary. A value that fails to decode is kept as an empty string, with
        // params_ok cleared, so the list still has an entry for each parameter.
        auto value = decode_segment(pieces[s]);
        if (!value) m.params_ok = false;
        m.params.push_back({best->segments[s].text, value ? std::move(*value) : std::string()});
    }
    return m;
}

const Route* RouteTable::find(const Match& match, Method method) const {
    const Method wanted = method == Method::head ? Method::get : method;
    if (wanted == Method::other || wanted == Method::options) return nullptr;
    // match.path is used as an index unchecked. The returned pointer is into m_routes and lives no
    // longer than the table.
    for (std::size_t r : m_paths[match.path].routes)
        if (m_routes[r].method == wanted) return &m_routes[r];
    return nullptr;
}

const std::string& RouteTable::allow(const Match& match) const { return m_paths[match.path].allow; }

Access RouteTable::access(const Match& match) const { return m_paths[match.path].access; }

}  // namespace server::http
