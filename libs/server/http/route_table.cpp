#include "server/http/route_table.h"

#include <cstdio>
#include <cstdlib>

#include "domain/text/utf8.h"

namespace server::http {

namespace {

[[noreturn]] void bad_table(std::string_view why, std::string_view path) {
    std::fprintf(stderr, "route table: %.*s: %.*s\n", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(path.size()), path.data());
    std::abort();
}

// Splits "/a/b" into {"a","b"}; "/" gives one empty piece.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Literal segments order before parameters; the first difference decides.
bool more_specific(const std::vector<bool>& a, const std::vector<bool>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return !a[i];
    return false;
}

}  // namespace

std::optional<std::string> decode_segment(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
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
        for (std::string_view piece : pieces) {
            if (piece.empty()) bad_table("empty segment", route.path);
            if (piece.front() == '{' || piece.back() == '}') {
                if (piece.size() < 3 || piece.front() != '{' || piece.back() != '}')
                    bad_table("malformed parameter", route.path);
                segments.push_back({std::string(piece.substr(1, piece.size() - 2)), true});
            } else {
                segments.push_back({std::string(piece), false});
            }
        }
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
    const auto pieces = split_path(raw_path);
    if (pieces.empty()) return std::nullopt;
    const Path* best = nullptr;
    std::size_t best_index = 0;
    std::vector<bool> best_shape;
    for (std::size_t i = 0; i < m_paths.size(); ++i) {
        const Path& p = m_paths[i];
        if (p.segments.size() != pieces.size()) continue;
        bool ok = true;
        std::vector<bool> shape(pieces.size());
        for (std::size_t s = 0; s < pieces.size() && ok; ++s) {
            const Segment& seg = p.segments[s];
            shape[s] = seg.param;
            ok = seg.param ? !pieces[s].empty() : seg.text == pieces[s];
        }
        if (!ok) continue;
        if (!best || more_specific(shape, best_shape)) {
            best = &p;
            best_index = i;
            best_shape = std::move(shape);
        }
    }
    if (!best) return std::nullopt;
    Match m;
    m.path = best_index;
    for (std::size_t s = 0; s < pieces.size(); ++s) {
        if (!best->segments[s].param) continue;
        auto value = decode_segment(pieces[s]);
        if (!value) m.params_ok = false;
        m.params.push_back({best->segments[s].text, value ? std::move(*value) : std::string()});
    }
    return m;
}

const Route* RouteTable::find(const Match& match, Method method) const {
    const Method wanted = method == Method::head ? Method::get : method;
    if (wanted == Method::other || wanted == Method::options) return nullptr;
    for (std::size_t r : m_paths[match.path].routes)
        if (m_routes[r].method == wanted) return &m_routes[r];
    return nullptr;
}

const std::string& RouteTable::allow(const Match& match) const { return m_paths[match.path].allow; }

Access RouteTable::access(const Match& match) const { return m_paths[match.path].access; }

}  // namespace server::http
