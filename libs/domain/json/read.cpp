#include "domain/json/read.h"

#include <algorithm>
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
    return error(at, "missing field `" + std::string(key) + "`");
}

Error Ctx::duplicate_field(const Node& at, std::string_view key) const {
    return error(at, "duplicate field `" + std::string(key) + "`");
}

Error Ctx::unknown_variant(const Node& at, std::string_view name, std::span<const std::string_view> names) const {
    return error(at, "unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

Error Ctx::invalid_length(const Node& at, std::size_t length, std::string_view expected) const {
    return error(at, "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

namespace detail {

namespace {

// Which fields have been given, for tables of any length.
class Seen {
public:
    explicit Seen(std::size_t count) {
        if (count > m_small.size() * 64) m_big.resize((count + 63) / 64);
    }
    bool test(std::size_t i) const { return (words()[i / 64] >> (i % 64)) & 1u; }
    void set(std::size_t i) { words()[i / 64] |= std::uint64_t{1} << (i % 64); }

private:
    std::uint64_t* words() { return m_big.empty() ? m_small.data() : m_big.data(); }
    const std::uint64_t* words() const { return m_big.empty() ? m_small.data() : m_big.data(); }

    std::array<std::uint64_t, 2> m_small{};
    std::vector<std::uint64_t> m_big;
};

}  // namespace

std::optional<Error> read_members_into(void* out, const RecordOps& ops, const Node& object, std::size_t skip,
                                       const Ctx& ctx) {
    Seen seen(ops.fields.size());
    const auto& members = object.items();
    for (std::size_t m = 0; m < members.size(); ++m) {
        if (m == skip) continue;
        const Node& member = members[m];
        for (std::size_t i = 0; i < ops.fields.size(); ++i) {
            if (ops.fields[i].key != member.key()) continue;
            if (seen.test(i)) return ctx.duplicate_field(member, member.key());
            seen.set(i);
            if (auto failure = ops.fields[i].read(out, member, ctx)) return failure;
            break;
        }
        // An unknown key is skipped with its whole value.
    }
    for (std::size_t i = 0; i < ops.fields.size(); ++i) {
        if (seen.test(i)) continue;
        if (!ops.fields[i].settle(out, true)) return ctx.missing_field(object, ops.fields[i].key);
    }
    return std::nullopt;
}

std::optional<Error> read_sequence_into(void* out, const RecordOps& ops, std::span<const Node> items,
                                        const Node& at, const Ctx& ctx) {
    const std::size_t count = ops.fields.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i < items.size()) {
            if (auto failure = ops.fields[i].read(out, items[i], ctx)) return failure;
        } else if (!ops.fields[i].settle(out, false)) {
            return ctx.invalid_length(at, items.size(),
                                      "struct " + std::string(ops.name) + " with " + std::to_string(count) +
                                          (count == 1 ? " element" : " elements"));
        }
    }
    if (items.size() > count) {
        switch (ctx.source()) {
            case Source::text: return ctx.error(at, "trailing characters");
            case Source::value: return ctx.invalid_length(at, items.size(), "fewer elements in array");
            case Source::buffered:
                return ctx.invalid_length(
                    at, items.size(),
                    std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence"));
        }
    }
    return std::nullopt;
}

std::optional<Error> read_record_into(void* out, const RecordOps& ops, const Node& n, const Ctx& ctx) {
    if (n.is_object()) return read_members_into(out, ops, n, static_cast<std::size_t>(-1), ctx);
    if (n.is_array()) return read_sequence_into(out, ops, n.items(), n, ctx);
    return ctx.invalid_type(n, "struct " + std::string(ops.name));
}

void write_fields_of(Writer& w, const RecordOps& ops, const void* value) {
    for (const FieldOps& f : ops.fields) f.write(w, value);
}

Result<std::size_t> read_enum_index(const Node& n, const Ctx& ctx, std::span<const std::string_view> names) {
    const auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::nullopt;
    };
    if (n.is_object()) {
        if (n.items().size() != 1) return std::unexpected(ctx.invalid_value(n, "map with a single key"));
        const Node& member = n.items().front();
        const bool unit = member.is_null() ||
                          (ctx.source() == Source::buffered && member.is_object() && member.items().empty());
        if (!unit) return std::unexpected(ctx.invalid_type(member, "unit"));
        if (auto i = index_of(member.key())) return *i;
        return std::unexpected(ctx.unknown_variant(member, member.key(), names));
    }
    if (!n.is_string()) return std::unexpected(ctx.invalid_type(n, "string or map"));
    if (auto i = index_of(n.as_string())) return *i;
    return std::unexpected(ctx.unknown_variant(n, n.as_string(), names));
}

Result<std::size_t> read_tag(const Node& tag, const Ctx& ctx, std::span<const std::string_view> tags) {
    if (tag.is_string()) {
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (tags[i] == tag.as_string()) return i;
        }
        return std::unexpected(ctx.unknown_variant(tag, tag.as_string(), tags));
    }
    if (ctx.source() == Source::buffered && tag.kind() == Node::Kind::unsigned_int) {
        if (tag.as_unsigned() < tags.size()) return static_cast<std::size_t>(tag.as_unsigned());
        return std::unexpected(ctx.invalid_value(tag, "variant index 0 <= i < " + std::to_string(tags.size())));
    }
    return std::unexpected(ctx.invalid_type(tag, "variant identifier"));
}

Result<TagAt> find_tag(const Node& object, const Ctx& ctx, std::span<const std::size_t> skip,
                       std::span<const std::string_view> tags) {
    std::size_t type_at = static_cast<std::size_t>(-1);
    for (std::size_t m = 0; m < object.items().size(); ++m) {
        if (object.items()[m].key() != "type") continue;
        if (std::find(skip.begin(), skip.end(), m) != skip.end()) continue;
        if (type_at != static_cast<std::size_t>(-1))
            return std::unexpected(ctx.duplicate_field(object.items()[m], "type"));
        type_at = m;
    }
    if (type_at == static_cast<std::size_t>(-1)) return std::unexpected(ctx.missing_field(object, "type"));
    auto index = read_tag(object.items()[type_at], ctx, tags);
    if (!index) return std::unexpected(std::move(index.error()));
    return TagAt{type_at, *index};
}

Node without_members(const Node& object, std::span<const std::size_t> skip, std::size_t& member) {
    Node rest = Node::make_object(object.end());
    std::size_t moved_to = 0;
    for (std::size_t m = 0; m < object.items().size(); ++m) {
        if (std::find(skip.begin(), skip.end(), m) != skip.end()) continue;
        if (m == member) moved_to = rest.items().size();
        rest.items().push_back(object.items()[m]);
    }
    member = moved_to;
    return rest;
}

}  // namespace detail

}  // namespace domain::json
