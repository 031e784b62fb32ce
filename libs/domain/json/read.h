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
//
// The loops over a record's members and fields are compiled once, in
// read.cpp, over a table of small per-field functions (FieldOps); only those
// functions are generated for each record type. Generating the whole loop for
// every record, in every source that reads one, made the record modules the
// slowest sources to compile.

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

// One row of a field table with the record's type erased.
struct FieldOps {
    std::string_view key;
    // Reads the member from `n` into the record at `record`.
    std::optional<Error> (*read)(void* record, const Node& n, const Ctx& ctx);
    // Gives the member of a key that was not there its default value, or
    // nothing for an optional member when `optional_absent`; false when the
    // key is required.
    bool (*settle)(void* record, bool optional_absent);
    // Writes key and value, unless the field leaves this value out.
    void (*write)(Writer& w, const void* record);
};

struct RecordOps {
    std::string_view name;
    std::span<const FieldOps> fields;
};

// Reads the members of `object` (except the one at index `skip`) into `out`.
std::optional<Error> read_members_into(void* out, const RecordOps& ops, const Node& object, std::size_t skip,
                                       const Ctx& ctx);
// Reads `items` as the values of the fields in table order; `at` is the node
// that failures point at.
std::optional<Error> read_sequence_into(void* out, const RecordOps& ops, std::span<const Node> items,
                                        const Node& at, const Ctx& ctx);
// A record given as an object or as an array of its field values.
std::optional<Error> read_record_into(void* out, const RecordOps& ops, const Node& n, const Ctx& ctx);
void write_fields_of(Writer& w, const RecordOps& ops, const void* value);

template <class T, std::size_t I>
struct FieldAt {
    static constexpr auto field = std::get<I>(Record<T>::fields());
    using F = std::remove_cv_t<decltype(field)>;
    using M = typename F::Member;

    static std::optional<Error> read(void* record, const Node& n, const Ctx& ctx) {
        auto v = F::Coder::read(n, ctx);
        if (!v) return std::move(v.error());
        static_cast<T*>(record)->*(field.member) = std::move(*v);
        return std::nullopt;
    }
    static bool settle(void* record, bool optional_absent) {
        M& m = static_cast<T*>(record)->*(field.member);
        // Through a variable: the table's own pointer is a constant that the
        // compiler would warn can never be null.
        M (*make)() = field.make_default;
        if (make) {
            m = make();
            return true;
        }
        if constexpr (IsOptional<M>::value) {
            if (optional_absent) {
                m = std::nullopt;
                return true;
            }
        }
        return false;
    }
    static void write(Writer& w, const void* record) {
        const M& m = static_cast<const T*>(record)->*(field.member);
        bool (*skip)(const M&) = field.skip_write;
        if (skip && skip(m)) return;
        w.key(field.key);
        F::Coder::write(w, m);
    }
};

template <class T, std::size_t... I>
constexpr std::array<FieldOps, sizeof...(I)> make_field_ops(std::index_sequence<I...>) {
    return {FieldOps{FieldAt<T, I>::field.key, &FieldAt<T, I>::read, &FieldAt<T, I>::settle,
                     &FieldAt<T, I>::write}...};
}

template <class T>
inline constexpr auto field_ops = make_field_ops<T>(std::make_index_sequence<field_count<T>()>{});

template <class T>
inline constexpr RecordOps record_ops{Record<T>::name, field_ops<T>};

template <class T>
Result<T> read_members(const Node& object, std::size_t skip, const Ctx& ctx) {
    T out{};
    if (auto failure = read_members_into(&out, record_ops<T>, object, skip, ctx))
        return std::unexpected(std::move(*failure));
    return out;
}

template <class T>
Result<T> read_sequence(std::span<const Node> items, const Node& at, const Ctx& ctx) {
    T out{};
    if (auto failure = read_sequence_into(&out, record_ops<T>, items, at, ctx))
        return std::unexpected(std::move(*failure));
    return out;
}

template <class T>
void write_fields(Writer& w, const T& value) {
    write_fields_of(w, record_ops<T>, &value);
}

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
    static Result<T> read(const Node& n, const Ctx& ctx) {
        T out{};
        if (auto failure = detail::read_record_into(&out, detail::record_ops<T>, n, ctx))
            return std::unexpected(std::move(*failure));
        return out;
    }
    static void write(Writer& w, const T& v) {
        w.begin_object();
        detail::write_fields(w, v);
        w.end_object();
    }
};

// ---- plain enumerations (names in enum.h) ----------------------------------

namespace detail {

// The position in `names` of the name `n` gives, as a string or as an
// object's single key with a unit value.
Result<std::size_t> read_enum_index(const Node& n, const Ctx& ctx, std::span<const std::string_view> names);

}  // namespace detail

template <IsEnum E>
struct Codec<E> {
    static Result<E> read(const Node& n, const Ctx& ctx) {
        auto index = detail::read_enum_index(n, ctx, Enum<E>::names);
        if (!index) return std::unexpected(std::move(index.error()));
        return static_cast<E>(*index);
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

// Index of the variant that `tag` selects, or a failure. Integers select by
// position only among buffered members.
Result<std::size_t> read_tag(const Node& tag, const Ctx& ctx, std::span<const std::string_view> tags);

// The "type" member of an object holding a union, and the variant it names.
struct TagAt {
    std::size_t member = 0;
    std::size_t index = 0;
};
// Members at the indices in `skip` are not looked at.
Result<TagAt> find_tag(const Node& object, const Ctx& ctx, std::span<const std::size_t> skip,
                       std::span<const std::string_view> tags);

// A copy of `object` without the members at `skip`; `member` is moved to the
// index the same member has in the copy.
Node without_members(const Node& object, std::span<const std::size_t> skip, std::size_t& member);

// Per alternative of union V: its field table, and how to make it the held
// alternative or reach it, as untyped pointers for the record loops.
template <class V>
struct Alternatives {
    template <std::size_t I>
    static void* emplace(V& v) {
        return &v.template emplace<I>();
    }
    template <std::size_t I>
    static const void* get(const V& v) {
        return std::get_if<I>(&v);
    }
    template <std::size_t... I>
    static constexpr auto table(std::index_sequence<I...>) {
        struct Row {
            const RecordOps* ops;
            void* (*emplace)(V&);
            const void* (*get)(const V&);
        };
        return std::array<Row, sizeof...(I)>{
            Row{&record_ops<std::variant_alternative_t<I, V>>, &emplace<I>, &get<I>}...};
    }
    static constexpr auto rows = table(std::make_index_sequence<std::variant_size_v<V>>{});
};

}  // namespace detail

// Reads the union from the members of `object` other than those at the
// indices in `skip` (used when the union is flattened into a record).
template <IsUnion V>
Result<V> read_union_members(const Node& object, const Ctx& ctx, std::span<const std::size_t> skip = {}) {
    auto tag = detail::find_tag(object, ctx, skip, Union<V>::tags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    const auto& row = detail::Alternatives<V>::rows[tag->index];
    V out;
    void* alternative = row.emplace(out);
    std::optional<Error> failure;
    if (skip.empty()) {
        failure = detail::read_members_into(alternative, *row.ops, object, tag->member, ctx.buffered());
    } else {
        // Flattened: read from a copy without the enclosing record's own members.
        std::size_t rest_type_at = tag->member;
        const Node rest = detail::without_members(object, skip, rest_type_at);
        failure = detail::read_members_into(alternative, *row.ops, rest, rest_type_at, ctx.buffered());
    }
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

// Writes the union's members ("type" first, then the variant's fields) into
// an object the caller has opened.
template <IsUnion V>
void write_union_members(Writer& w, const V& value) {
    w.key("type");
    w.string(Union<V>::tags[value.index()]);
    const auto& row = detail::Alternatives<V>::rows[value.index()];
    detail::write_fields_of(w, *row.ops, row.get(value));
}

template <IsUnion V>
struct Codec<V> {
    static Result<V> read(const Node& n, const Ctx& ctx) {
        if (n.is_object()) return read_union_members<V>(n, ctx);
        if (n.is_array()) {
            if (n.items().empty()) return std::unexpected(ctx.missing_field(n, "type"));
            auto index = detail::read_tag(n.items().front(), ctx, Union<V>::tags);
            if (!index) return std::unexpected(std::move(index.error()));
            const auto& row = detail::Alternatives<V>::rows[*index];
            V out;
            const std::span<const Node> rest(n.items().data() + 1, n.items().size() - 1);
            if (auto failure = detail::read_sequence_into(row.emplace(out), *row.ops, rest, n, ctx.buffered()))
                return std::unexpected(std::move(*failure));
            return out;
        }
        return std::unexpected(ctx.invalid_type(n, "internally tagged enum " + std::string(Union<V>::name)));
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
    auto node = parse_node(text);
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
