/*
 * Screens and decodes the raw text of a request for the templates declared in the header. On the
 * body path, read_body runs check_body before any parsing and sends the failures of secret-holding
 * forms through without_values. On the query path, read_query gets its pairs from decode_query and
 * converts each value with the query_ functions, which share parse_integer. Refusals come back as
 * nullopt, false or a reason text, and no state is kept between calls.
 */
#include "server/forms/request.h"

#include "domain/text/percent.h"
#include "domain/text/utf8.h"
#include "support/http/text.h"

namespace server::forms {

namespace {

using support::http::trim_ows;

// Form data: "+" is a space; a broken escape stays as written.
std::string decode_component(std::string_view s) {
    using domain::text::Malformed;
    using domain::text::Plus;
    // Decoding can produce arbitrary bytes, so the UTF-8 repair has to come after it. The
    // unchecked dereference relies on Malformed::keep, under which a broken escape is no failure.
    return domain::text::to_valid(*domain::text::percent_decode(s, Plus::space, Malformed::keep));
}

}  // namespace

bool is_header_text(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 || u > 0x7e) && c != '\t') return false;
    }
    return true;
}

bool is_json_media_type(std::string_view content_type) {
    if (!is_header_text(content_type)) return false;
    // Without a ";" find gives npos and substr keeps the whole text. "Application/JSON ;
    // charset=utf-8" becomes "application/json".
    const std::string essence =
        domain::text::to_lower_ascii(trim_ows(content_type.substr(0, content_type.find(';'))));
    const auto slash = essence.find('/');
    if (slash == std::string::npos) return false;
    const std::string_view type(essence.data(), slash);
    const std::string_view subtype = std::string_view(essence).substr(slash + 1);
    if (type != "application" || subtype.empty()) return false;
    // The size test refuses a bare "+json", which is exactly 5 characters; "problem+json" passes.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<std::string> check_body(std::optional<std::string_view> content_type, std::string_view body,
                                      std::size_t limit) {
    if (!content_type) return "missing content type";
    if (!is_json_media_type(*content_type)) return "content type is not JSON";
    // A body of exactly limit bytes is accepted.
    if (body.size() > limit) return "body over the size limit";
    return std::nullopt;
}

std::string without_values(std::string reason) {
    if (reason.starts_with("missing field `") || reason.starts_with("duplicate field `")) return reason;
    const auto quote = reason.find_first_of("\"'`");
    if (quote == std::string::npos) return reason;
    std::string out = reason.substr(0, quote) + "…";
    if (const auto at = reason.rfind(" at line "); at != std::string::npos && at > quote) {
        // Only a real position: " at line <digits> column <digits>" up to the end.
        const std::string_view tail = std::string_view(reason).substr(at + 9);
        const auto column = tail.find(" column ");
        const auto digits = [](std::string_view d) {
            return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (column != std::string_view::npos && digits(tail.substr(0, column)) && digits(tail.substr(column + 8)))
            out += reason.substr(at);
    }
    return out;
}

std::vector<QueryPair> decode_query(std::string_view query) {
    std::vector<QueryPair> out;
    while (!query.empty()) {
        // Splitting happens before decoding, so "%26" or "%3D" inside a value can't act as a
        // separator. "a=1&&b=c=d" gives a with "1" and b with "c=d".
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        // A name without "=" gets an empty value, just as "name=" would.
        if (eq == std::string_view::npos) out.push_back({decode_component(piece), {}});
        else out.push_back({decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1))});
    }
    return out;
}

namespace detail {

std::optional<bool> query_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

namespace {

// Sign and magnitude of "[+-]digits"; nullopt when malformed or beyond 64 bits.
std::optional<std::pair<bool, std::uint64_t>> parse_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses empty text and a lone sign, which would otherwise read as 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 just reaches the 64-bit maximum and digit 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return std::pair{negative, value};
}

}  // namespace

std::optional<std::int64_t> query_signed(std::string_view text) {
    auto n = parse_integer(text);
    if (!n) return std::nullopt;
    const auto [negative, magnitude] = *n;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > max) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max + 1) return std::nullopt;
    // The magnitude 2^63 fits only as a negative number, and casting it to int64 before negating
    // would not give a positive value to negate, so the minimum is returned directly.
    if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> query_unsigned(std::string_view text) {
    auto n = parse_integer(text);
    if (!n) return std::nullopt;
    // "-0" is accepted as 0, while "-1" is refused.
    if (n->first && n->second != 0) return std::nullopt;
    return n->second;
}

}  // namespace detail

}  // namespace server::forms
