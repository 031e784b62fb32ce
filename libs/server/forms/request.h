#pragma once

// Reading request bodies and query strings into forms.
//
// Bodies: a JSON (or +json) media type, at most 16 MiB, one strict JSON value
// read by the record readers of the JSON core (exact keys, unknown keys passed
// over, a key given twice refused). Queries: form-encoded pairs matched to a
// record's field table. Every failure is one Rejection whose reason is only
// for the log; the client always gets 400 "请求格式无效".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "domain/json/read.h"

namespace server::forms {

inline constexpr std::size_t max_body_bytes = 16 * 1024 * 1024;

struct Rejection {
    std::string reason;  // for the log only
};

template <class T>
using Read = std::expected<T, Rejection>;

// Only bytes 0x20-0x7E and horizontal tabs: what a header value may hold to
// be taken as text.
bool is_header_text(std::string_view text);

// Visible ASCII, and application/json or an application/…+json media type,
// parameters allowed.
bool is_json_media_type(std::string_view content_type);

// The checks made before the body is parsed; a reason when they fail.
std::optional<std::string> check_body(std::optional<std::string_view> content_type, std::string_view body,
                                      std::size_t limit);

// A form that carries an API key declares `static constexpr bool
// holds_secret = true`; the reasons it is refused for keep no quoted text.
template <class T>
concept HoldsSecret = requires { requires T::holds_secret; };

// The reason without the values it quotes: everything from the first quote
// mark on is dropped, keeping the position. Reasons that quote only a key
// name of the form are kept whole.
std::string without_values(std::string reason);

template <class T>
Read<T> read_body(std::optional<std::string_view> content_type, std::string_view body,
                  std::size_t limit = max_body_bytes) {
    if (auto reason = check_body(content_type, body, limit)) return std::unexpected(Rejection{std::move(*reason)});
    auto form = domain::json::read_text<T>(body);
    if (!form) {
        if constexpr (HoldsSecret<T>) return std::unexpected(Rejection{without_values(std::move(form.error().message))});
        else return std::unexpected(Rejection{std::move(form.error().message)});
    }
    return std::move(*form);
}

// ---- query strings -----------------------------------------------------------

struct QueryPair {
    std::string name;
    std::string value;
};

// Splits at "&" (empty pieces skipped) and the first "="; "+" is a space,
// "%hh" a byte, a lone "%" stays; bytes that are not UTF-8 become U+FFFD.
std::vector<QueryPair> decode_query(std::string_view query);

namespace detail {

std::optional<bool> query_bool(std::string_view text);
// An optional sign and decimal digits only.
std::optional<std::int64_t> query_signed(std::string_view text);
std::optional<std::uint64_t> query_unsigned(std::string_view text);

template <class M>
struct QueryValue;

template <>
struct QueryValue<std::string> {
    static std::optional<std::string> read(const std::string& v) { return v; }
};
template <>
struct QueryValue<bool> {
    static std::optional<bool> read(const std::string& v) { return query_bool(v); }
};
template <class M>
    requires(std::is_integral_v<M> && !std::is_same_v<M, bool>)
struct QueryValue<M> {
    static std::optional<M> read(const std::string& v) {
        if constexpr (std::is_unsigned_v<M>) {
            auto n = query_unsigned(v);
            if (!n || *n > std::numeric_limits<M>::max()) return std::nullopt;
            return static_cast<M>(*n);
        } else {
            auto n = query_signed(v);
            if (!n || *n < std::numeric_limits<M>::min() || *n > std::numeric_limits<M>::max()) return std::nullopt;
            return static_cast<M>(*n);
        }
    }
};
template <class M>
struct QueryValue<std::optional<M>> {
    static std::optional<std::optional<M>> read(const std::string& v) {
        auto inner = QueryValue<M>::read(v);
        if (!inner) return std::nullopt;
        return std::optional<M>(std::move(*inner));
    }
};

}  // namespace detail

// Reads a query (the text after "?", without it) into record T, whose field
// table gives the names; members are text, booleans, integers or optionals.
template <domain::json::IsRecord T>
Read<T> read_query(std::string_view query) {
    namespace jd = domain::json::detail;
    const auto pairs = decode_query(query);
    T out{};
    std::optional<std::string> failure;
    jd::for_each_field<T>([&](const auto& f, std::size_t) {
        if (failure) return;
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        const QueryPair* found = nullptr;
        for (const QueryPair& p : pairs) {
            if (p.name != f.key) continue;
            if (found) {
                failure = "duplicate query name `" + std::string(f.key) + "`";
                return;
            }
            found = &p;
        }
        if (!found) {
            if (f.make_default) out.*(f.member) = f.make_default();
            else if constexpr (domain::json::IsOptional<M>::value) out.*(f.member) = std::nullopt;
            else failure = "missing query name `" + std::string(f.key) + "`";
            return;
        }
        auto v = detail::QueryValue<M>::read(found->value);
        if (!v) {
            failure = "invalid query value for `" + std::string(f.key) + "`";
            return;
        }
        out.*(f.member) = std::move(*v);
    });
    if (failure) return std::unexpected(Rejection{std::move(*failure)});
    return out;
}

// ---- path parameters -----------------------------------------------------------

// One path segment, already percent-decoded, as text, an integer (the query
// rules) or an enumeration name (exact).
template <class T>
Read<T> read_path(std::string_view segment) {
    if constexpr (domain::json::IsEnum<T>) {
        if (auto v = domain::json::from_string<T>(segment)) return *v;
        return std::unexpected(Rejection{"unknown path value `" + std::string(segment) + "`"});
    } else {
        auto v = detail::QueryValue<T>::read(std::string(segment));
        if (!v) return std::unexpected(Rejection{"invalid path value `" + std::string(segment) + "`"});
        return std::move(*v);
    }
}

}  // namespace server::forms
