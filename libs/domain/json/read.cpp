/*
 * Builds the texts of read failures, which the codecs return as an Error. The Ctx methods phrase
 * what was found with describe and the accepted names with one_of, then pass the sentence to
 * Ctx::error, which decides whether a line and column are added.
 */
#include "domain/json/read.h"

#include <cstdio>

#include "domain/json/number.h"

namespace domain::json {

namespace {

// Rust's debug form of a string: quotes, backslash escapes for quote,
// backslash and the usual controls, \u{..} for other control characters.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string describe(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::null: return "null";
        case Node::Kind::boolean: return node.as_bool() ? "boolean `true`" : "boolean `false`";
        case Node::Kind::unsigned_int: return "integer `" + std::to_string(node.as_unsigned()) + "`";
        case Node::Kind::signed_int: return "integer `" + std::to_string(node.as_signed()) + "`";
        // format_double keeps ".0" on whole values, so 5.0 can't be mistaken for the integer 5.
        case Node::Kind::floating: return "floating point `" + format_double(node.as_float()) + "`";
        case Node::Kind::string: return "string " + debug_quoted(node.as_string());
        case Node::Kind::array: return "sequence";
        case Node::Kind::object: return "map";
    }
    return "value";
}

std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    // Reached with three or more names, or with none, which leaves the bare "one of ".
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
    }
    return out;
}

Error Ctx::error(const Node& at, std::string_view message) const {
    // A buffered context keeps its text, so its failures still get a position.
    if (m_text.empty() || m_source == Source::value) return Error{std::string(message)};
    return Error{with_position(message, m_text, at.end())};
}

Error Ctx::invalid_type(const Node& at, std::string_view expected) const {
    return error(at, "invalid type: " + describe(at) + ", expected " + std::string(expected));
}

Error Ctx::invalid_value(const Node& at, std::string_view expected) const {
    return error(at, "invalid value: " + describe(at) + ", expected " + std::string(expected));
}

Error Ctx::missing_field(const Node& at, std::string_view key) const {
    // Record readers pass the enclosing object, so the position is that object's end.
    return error(at, "missing field `" + std::string(key) + "`");
}

Error Ctx::duplicate_field(const Node& at, std::string_view key) const {
    return error(at, "duplicate field `" + std::string(key) + "`");
}

Error Ctx::unknown_variant(const Node& at, std::string_view name, std::span<const std::string_view> names) const {
    return error(at, "unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

Error Ctx::invalid_length(const Node& at, std::size_t length, std::string_view expected) const {
    // The length is separate from the node because a union in array form doesn't count its tag:
    // two items give length 1.
    return error(at, "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

}  // namespace domain::json
