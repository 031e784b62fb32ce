#pragma once

// Strict reading of records from JSON: the rules every stored form follows.
//
//  - Keys match exactly; unknown keys are skipped with their whole value.
//  - A known key given twice is refused ("duplicate field `k`").
//  - Keys not seen are settled in field-table order: a required field is
//    refused ("missing field `k`"), an optional one is absent, a field with a
//    default takes it. For optional fields null equals absent.
//  - Values must have the field's JSON type ("invalid type: <found>, expected
//    <what>"); integers must fit ("invalid value: ...").
//  - A record may also be given as an array of its field values in table order.
//
// A record type opts in by specialising `Record<T>` with its name and field
// table; `Codec<T>` then reads and writes it. Other value types specialise
// `Codec<T>` directly.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include "domain/json/enum.h"
#include "domain/json/error.h"
#include "domain/json/node.h"
#include "domain/json/number.h"
#include "domain/json/writer.h"

namespace domain::json {

// Where the values being read came from; some refusals read differently.
enum class Source : std::uint8_t {
    text,      // read from text: failures carry a position
    value,     // from a parsed value
    buffered,  // members kept by a tagged-union reader before it knew the variant
};

// serde's wording of a value that was not expected: "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map".
std::string describe(const Node& node);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// What a reader knows about its input, and the failure texts.
class Ctx {
public:
    Ctx(std::string_view text, Source source) : m_text(text), m_source(source) {}

    Source source() const { return m_source; }
    Ctx buffered() const {
        Ctx inner(m_text, Source::buffered);
        inner.m_consume = m_consume;
        return inner;
    }

    // The tree being read belongs to this one reading and is dropped after
    // it, so a string may be moved out of its node instead of copied.
    // Only set by read_text; a reader must then take each string node once.
    Ctx consuming() const {
        Ctx inner = *this;
        inner.m_consume = true;
        return inner;
    }
    bool consume() const { return m_consume; }

    Error error(const Node& at, std::string_view message) const;
    Error invalid_type(const Node& at, std::string_view expected) const;
    Error invalid_value(const Node& at, std::string_view expected) const;
    Error missing_field(const Node& at, std::string_view key) const;
    Error duplicate_field(const Node& at, std::string_view key) const;
    Error unknown_variant(const Node& at, std::string_view name, std::span<const std::string_view> names) const;
    Error invalid_length(const Node& at, std::size_t length, std::string_view expected) const;

private:
    std::string_view m_text;
    Source m_source;
    bool m_consume = false;
};

template <class T, class = void>
struct Codec;  // static Result<T> read(const Node&, const Ctx&); static void write(Writer&, const T&);

template <class T>
struct Record;  // static constexpr std::string_view name; static constexpr auto fields();

template <class T>
concept IsRecord = requires { Record<T>::name; Record<T>::fields(); };

// The parts of a document a coder reads: its own `shape()` where it declares
// one, else every value (a coder that says nothing may look anywhere).
template <class C>
const Shape* coder_shape() {
    if constexpr (requires { C::shape(); }) return C::shape();
    else return keep_all();
}

template <class T>
const Shape* shape_of() {
    return coder_shape<Codec<T>>();
}

// ---- fields ----------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One row of a record's field table.
template <class R, class M, class C = Codec<M>>
struct Field {
    using Owner = R;
    using Member = M;
    using Coder = C;

    std::string_view key;
    M R::*member;
    M (*make_default)() = nullptr;          // a missing key takes this value
    bool (*skip_write)(const M&) = nullptr;  // the writer leaves the key out when true

    constexpr Field with_default(M (*make)()) const {
        Field f = *this;
        f.make_default = make;
        return f;
    }
    // For optional members: leave the key out instead of writing null.
    constexpr Field omit_if_absent() const {
        Field f = *this;
        f.skip_write = [](const M& m) { return !m.has_value(); };
        return f;
    }
    constexpr Field omit_if(bool (*skip)(const M&)) const {
        Field f = *this;
        f.skip_write = skip;
        return f;
    }
    template <class C2>
    constexpr Field<R, M, C2> coded_by() const {
        return Field<R, M, C2>{key, member, make_default, skip_write};
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return Field<R, M>{key, member};
}

// A field whose missing key takes the member type's default value.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
    return Field<R, M>{key, member, [] { return M{}; }};
}

// ---- primitive codecs -----------------------------------------------------

template <>
struct Codec<std::string> {
    static Result<std::string> read(const Node& n, const Ctx& ctx) {
        if (!n.is_string()) return std::unexpected(ctx.invalid_type(n, "a string"));
        if (ctx.consume()) return const_cast<Node&>(n).take_string();
        return n.as_string();
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static Result<bool> read(const Node& n, const Ctx& ctx) {
        if (n.kind() != Node::Kind::boolean) return std::unexpected(ctx.invalid_type(n, "a boolean"));
        return n.as_bool();
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
    static Result<double> read(const Node& n, const Ctx& ctx) {
        if (!n.is_number()) return std::unexpected(ctx.invalid_type(n, "f64"));
        return n.as_double();
    }
    static void write(Writer& w, double v) { w.number(v); }
};

// A 32-bit float: any JSON number, written with the shortest float digits.
template <>
struct Codec<float> {
    static Result<float> read(const Node& n, const Ctx& ctx) {
        if (!n.is_number()) return std::unexpected(ctx.invalid_type(n, "f32"));
        return static_cast<float>(n.as_double());
    }
    static void write(Writer& w, float v) { w.raw(format_float(v)); }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T> read(const Node& n, const Ctx& ctx) {
        constexpr auto name = integer_name<T>();
        if (n.kind() == Node::Kind::unsigned_int) {
            if (n.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(ctx.invalid_value(n, name));
            return static_cast<T>(n.as_unsigned());
        }
        if (n.kind() == Node::Kind::signed_int) {
            if constexpr (std::is_unsigned_v<T>) {
                return std::unexpected(ctx.invalid_value(n, name));
            } else {
                if (n.as_signed() < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    return std::unexpected(ctx.invalid_value(n, name));
                return static_cast<T>(n.as_signed());
            }
        }
        return std::unexpected(ctx.invalid_type(n, name));
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_unsigned_v<T>) w.number(static_cast<std::uint64_t>(v));
        else w.number(static_cast<std::int64_t>(v));
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>> read(const Node& n, const Ctx& ctx) {
        if (n.is_null()) return std::optional<T>{};
        auto v = Codec<T>::read(n, ctx);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
    static const Shape* shape() { return shape_of<T>(); }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(const Node& n, const Ctx& ctx) {
        if (!n.is_array()) return std::unexpected(ctx.invalid_type(n, "a sequence"));
        std::vector<T> out;
        out.reserve(n.items().size());
        for (const Node& item : n.items()) {
            auto v = Codec<T>::read(item, ctx);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
    static const Shape* shape() {
        static const Shape s{[](std::string_view) { return keep_all(); }, [] { return shape_of<T>(); }};
        return &s;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const T& item : v) Codec<T>::write(w, item);
        w.end_array();
    }
};

// A JSON object of string keys; a repeated key replaces the earlier value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Node& n, const Ctx& ctx) {
        if (!n.is_object()) return std::unexpected(ctx.invalid_type(n, "a map"));
        std::map<std::string, T> out;
        for (const Node& member : n.items()) {
            auto v = Codec<T>::read(member, ctx);
            if (!v) return std::unexpected(std::move(v.error()));
            out.insert_or_assign(member.key(), std::move(*v));
        }
        return out;
    }
    static const Shape* shape() {
        static const Shape s{[](std::string_view) { return shape_of<T>(); }, [] { return keep_all(); }};
        return &s;
    }
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, item] : v) {
            w.key(k);
            Codec<T>::write(w, item);
        }
        w.end_object();
    }
};

// ---- records ----------------------------------------------------------------

namespace detail {

template <class T>
std::string struct_name() {
    return "struct " + std::string(Record<T>::name);
}

// Calls fn(field, index) for each row of T's field table.
template <class T, class Fn>
constexpr void for_each_field(Fn&& fn) {
    constexpr auto fields = Record<T>::fields();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(std::get<I>(fields), I), ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<decltype(Record<T>::fields())>;
}

// The shape of the field of record T named `key`; nullptr when none is.
template <class T>
const Shape* record_member(std::string_view key) {
    const Shape* out = nullptr;
    for_each_field<T>([&](const auto& f, std::size_t) {
        if (out == nullptr && f.key == key) out = coder_shape<typename std::remove_cvref_t<decltype(f)>::Coder>();
    });
    return out;
}

template <class F, class T>
std::optional<Error> read_into(const F& f, T& out, const Node& n, const Ctx& ctx) {
    auto v = F::Coder::read(n, ctx);
    if (!v) return std::move(v.error());
    out.*(f.member) = std::move(*v);
    return std::nullopt;
}

// Reads the members of `object` (except the one at index `skip`) as record T.
template <class T>
Result<T> read_members(const Node& object, std::size_t skip, const Ctx& ctx) {
    std::array<bool, field_count<T>()> seen{};
    T out{};
    std::optional<Error> failure;

    const auto& members = object.items();
    for (std::size_t m = 0; m < members.size() && !failure; ++m) {
        if (m == skip) continue;
        const Node& member = members[m];
        bool matched = false;
        for_each_field<T>([&](const auto& f, std::size_t i) {
            if (matched || f.key != member.key()) return;
            matched = true;
            if (seen[i]) {
                failure = ctx.duplicate_field(member, member.key());
                return;
            }
            seen[i] = true;
            failure = read_into(f, out, member, ctx);
        });
        // An unknown key is skipped with its whole value.
    }

    for_each_field<T>([&](const auto& f, std::size_t i) {
        if (seen[i] || failure) return;
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        if (f.make_default) out.*(f.member) = f.make_default();
        else if constexpr (IsOptional<M>::value) out.*(f.member) = std::nullopt;
        else failure = ctx.missing_field(object, f.key);
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

// Reads `items` as the values of record T's fields in table order; `at` is
// the node that failures point at.
template <class T>
Result<T> read_sequence(std::span<const Node> items, const Node& at, const Ctx& ctx) {
    constexpr std::size_t count = field_count<T>();
    T out{};
    std::optional<Error> failure;
    for_each_field<T>([&](const auto& f, std::size_t i) {
        if (failure) return;
        if (i < items.size()) {
            failure = read_into(f, out, items[i], ctx);
        } else if (f.make_default) {
            out.*(f.member) = f.make_default();
        } else {
            failure = ctx.invalid_length(
                at, items.size(),
                struct_name<T>() + " with " + std::to_string(count) + (count == 1 ? " element" : " elements"));
        }
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (items.size() > count) {
        switch (ctx.source()) {
            case Source::text: return std::unexpected(ctx.error(at, "trailing characters"));
            case Source::value:
                return std::unexpected(ctx.invalid_length(at, items.size(), "fewer elements in array"));
            case Source::buffered:
                return std::unexpected(ctx.invalid_length(
                    at, items.size(),
                    std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence")));
        }
    }
    return out;
}

template <class T>
void write_fields(Writer& w, const T& value) {
    for_each_field<T>([&](const auto& f, std::size_t) {
        const auto& m = value.*(f.member);
        if (f.skip_write && f.skip_write(m)) return;
        w.key(f.key);
        std::remove_cvref_t<decltype(f)>::Coder::write(w, m);
    });
}

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
    static Result<T> read(const Node& n, const Ctx& ctx) {
        if (n.is_object()) return detail::read_members<T>(n, static_cast<std::size_t>(-1), ctx);
        if (n.is_array()) return detail::read_sequence<T>(n.items(), n, ctx);
        return std::unexpected(ctx.invalid_type(n, detail::struct_name<T>()));
    }
    // Unknown keys are passed over; the array form may hold anything.
    static const Shape* shape() {
        static const Shape s{&detail::record_member<T>, [] { return keep_all(); }};
        return &s;
    }
    static void write(Writer& w, const T& v) {
        w.begin_object();
        detail::write_fields(w, v);
        w.end_object();
    }
};

// ---- plain enumerations (names in enum.h) ----------------------------------

template <IsEnum E>
struct Codec<E> {
    static Result<E> read(const Node& n, const Ctx& ctx) {
        const Node* name = &n;
        if (n.is_object()) {
            if (n.items().size() != 1) return std::unexpected(ctx.invalid_value(n, "map with a single key"));
            const Node& member = n.items().front();
            const bool unit = member.is_null() ||
                              (ctx.source() == Source::buffered && member.is_object() && member.items().empty());
            if (!unit) return std::unexpected(ctx.invalid_type(member, "unit"));
            if (auto v = from_string<E>(member.key())) return *v;
            return std::unexpected(ctx.unknown_variant(member, member.key(), Enum<E>::names));
        }
        if (!name->is_string()) return std::unexpected(ctx.invalid_type(n, "string or map"));
        if (auto v = from_string<E>(name->as_string())) return *v;
        return std::unexpected(ctx.unknown_variant(n, name->as_string(), Enum<E>::names));
    }
    static void write(Writer& w, E v) { w.string(to_string(v)); }
};

// ---- tagged unions -----------------------------------------------------------
//
// A std::variant of records, written as one object whose first member "type"
// names the variant. Specialise `Union<V>` with `static constexpr
// std::string_view name` and `static constexpr std::array<std::string_view, N>
// tags`, one per alternative in order.

template <class V>
struct Union;

template <class V>
concept IsUnion = requires { Union<V>::name; Union<V>::tags; };

namespace detail {

// One tag per alternative, none empty or repeated: a count typed by hand
// leaves an empty tag for a left-out name, and writing that alternative
// would otherwise index past the names.
template <class V>
consteval bool tags_fit() {
    constexpr auto& tags = Union<V>::tags;
    if (tags.size() != std::variant_size_v<V>) return false;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].empty()) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (tags[i] == tags[j]) return false;
    }
    return true;
}

// Reads alternative `index` of V with `read_one.template operator()<A>()`,
// which returns a Result<A>.
template <class V>
Result<V> read_alternative(std::size_t index, auto&& read_one) {
    Result<V> out = std::unexpected(Error{});
    const auto read_as = [&]<class A>() {
        auto r = read_one.template operator()<A>();
        if (r) out = V(std::move(*r));
        else out = std::unexpected(std::move(r.error()));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == index ? (read_as.template operator()<std::variant_alternative_t<I, V>>(), true) : false) || ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return out;
}

// Index of the variant that `tag` selects, or a failure. Integers select by
// position only among buffered members.
template <class V>
Result<std::size_t> read_tag(const Node& tag, const Ctx& ctx) {
    static_assert(tags_fit<V>(), "Union<V>::tags must name each alternative of V once, in order");
    constexpr auto& tags = Union<V>::tags;
    if (tag.is_string()) {
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (tags[i] == tag.as_string()) return i;
        }
        return std::unexpected(ctx.unknown_variant(tag, tag.as_string(), tags));
    }
    if (ctx.source() == Source::buffered && tag.kind() == Node::Kind::unsigned_int) {
        if (tag.as_unsigned() < tags.size()) return static_cast<std::size_t>(tag.as_unsigned());
        return std::unexpected(ctx.invalid_value(
            tag, "variant index 0 <= i < " + std::to_string(tags.size())));
    }
    return std::unexpected(ctx.invalid_type(tag, "variant identifier"));
}

// Members of a union are kept when the tag or any variant's field names them.
template <class V>
const Shape* union_member(std::string_view key) {
    if (key == "type") return keep_all();
    bool known = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((known = known || record_member<std::variant_alternative_t<I, V>>(key) != nullptr), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return known ? keep_all() : nullptr;
}

}  // namespace detail

// Reads the union from the members of `object` other than those at the
// indices in `skip` (used when the union is flattened into a record).
template <IsUnion V>
Result<V> read_union_members(const Node& object, const Ctx& ctx, std::span<const std::size_t> skip = {}) {
    std::size_t type_at = static_cast<std::size_t>(-1);
    for (std::size_t m = 0; m < object.items().size(); ++m) {
        if (object.items()[m].key() != "type") continue;
        if (std::find(skip.begin(), skip.end(), m) != skip.end()) continue;
        if (type_at != static_cast<std::size_t>(-1))
            return std::unexpected(ctx.duplicate_field(object.items()[m], "type"));
        type_at = m;
    }
    if (type_at == static_cast<std::size_t>(-1)) return std::unexpected(ctx.missing_field(object, "type"));
    auto index = detail::read_tag<V>(object.items()[type_at], ctx);
    if (!index) return std::unexpected(std::move(index.error()));
    const Node* members = &object;
    std::optional<Node> rest;
    if (!skip.empty()) {
        // Flattened: read from a copy without the enclosing record's own members.
        rest = Node::make_object(object.end());
        const std::size_t at = type_at;
        for (std::size_t m = 0; m < object.items().size(); ++m) {
            if (std::find(skip.begin(), skip.end(), m) != skip.end()) continue;
            if (m == at) type_at = rest->items().size();
            rest->items().push_back(object.items()[m]);
        }
        members = &*rest;
    }
    const Ctx inner = ctx.buffered();
    return detail::read_alternative<V>(*index,
                                       [&]<class A>() { return detail::read_members<A>(*members, type_at, inner); });
}

// Writes the union's members ("type" first, then the variant's fields) into
// an object the caller has opened.
template <IsUnion V>
void write_union_members(Writer& w, const V& value) {
    static_assert(detail::tags_fit<V>(), "Union<V>::tags must name each alternative of V once, in order");
    w.key("type");
    w.string(Union<V>::tags[value.index()]);
    std::visit([&](const auto& alt) { detail::write_fields(w, alt); }, value);
}

template <IsUnion V>
struct Codec<V> {
    static Result<V> read(const Node& n, const Ctx& ctx) {
        if (n.is_object()) return read_union_members<V>(n, ctx);
        if (n.is_array()) {
            if (n.items().empty()) return std::unexpected(ctx.missing_field(n, "type"));
            auto index = detail::read_tag<V>(n.items().front(), ctx);
            if (!index) return std::unexpected(std::move(index.error()));
            const Ctx inner = ctx.buffered();
            const std::span<const Node> rest(n.items().data() + 1, n.items().size() - 1);
            return detail::read_alternative<V>(*index,
                                               [&]<class A>() { return detail::read_sequence<A>(rest, n, inner); });
        }
        return std::unexpected(ctx.invalid_type(n, "internally tagged enum " + std::string(Union<V>::name)));
    }
    static const Shape* shape() {
        static const Shape s{&detail::union_member<V>, [] { return keep_all(); }};
        return &s;
    }
    static void write(Writer& w, const V& v) {
        w.begin_object();
        write_union_members(w, v);
        w.end_object();
    }
};

// ---- entry points ---------------------------------------------------------

// Reads a whole text as T.
template <class T>
Result<T> read_text(std::string_view text) {
    auto node = parse_node(text, shape_of<T>());
    if (!node) return std::unexpected(std::move(node.error()));
    return Codec<T>::read(*node, Ctx(text, Source::text).consuming());
}

// Reads an already parsed node tree as T (positions point into `text`).
template <class T>
Result<T> read_node(const Node& node, std::string_view text = {}, Source source = Source::text) {
    return Codec<T>::read(node, Ctx(text, source));
}

// Reads a parsed value as T.
template <class T>
Result<T> read_value(const Value& value) {
    return Codec<T>::read(to_node(value), Ctx({}, Source::value));
}

// Writes T as compact JSON text.
template <class T>
std::string write_text(const T& value, Style style = Style::compact) {
    Writer w(style);
    Codec<T>::write(w, value);
    return w.take();
}

}  // namespace domain::json
