/*
 * Reads one JSON value into a Draft, whose variant is picked by a type tag. Draft::from_json finds
 * the tag, dispatch makes that variant the held one, and read_object or read_array fills it from
 * the variant's Rules table. The top level is strict about the tag, repeated known keys and
 * surplus array elements, while the values follow the lenient rules of draft.h. Nested records go
 * through read_record, which reports no error: a list simply drops an element that does not read.
 */
#include "domain/minutes/draft_line.h"

#include <array>
#include <tuple>
#include <utility>

#include "domain/json/read.h"
#include "domain/json/value.h"
#include "domain/minutes/draft.h"

namespace domain::minutes::generate {

namespace {

using json::Node;

// One key of a lenient record and the rule that turns its value into the
// member. No rule fails. A null rule marks the mind-map root, which is read
// as a record straight from the line.
template <class R, class M>
struct Rule {
    std::string_view key;
    M R::*member;
    // read_record calls this without a null check, so a table with a null rule may only be read
    // through apply.
    M (*convert)(const Node&);
};

// M is deduced from both the member and the rule, so pairing a member with a rule of another
// result type does not compile.
template <class R, class M>
constexpr Rule<R, M> rule(std::string_view key, M R::*member, M (*convert)(const Node&)) {
    return {key, member, convert};
}

// Declared ahead because list_of needs it and the tables need list_of; this cycle is what lets a
// DraftNode hold a list of DraftNode.
template <class T>
std::optional<T> read_record(const Node& v);

// Elements that read_record refuses, such as a number or an array with too many items, are left
// out. A bare string arrives there already wrapped as an object with `label`, `text` and `title`,
// so it fills whichever of these keys the table of T has.
template <class T>
std::vector<T> list_of(const Node& v) {
    return draft::list<T>(v, &read_record<T>);
}

// These typed pointers select the Node overload of each function; the bare overloaded names would
// leave rule() with two candidates.
constexpr std::string (*text)(const Node&) = &draft::to_text;
constexpr std::vector<std::string> (*texts)(const Node&) = &draft::texts;
constexpr std::vector<std::uint32_t> (*refs)(const Node&) = &draft::refs::read;

// The field table of T. Its order matters, because the array form assigns values by position:
// inserting a rule in the middle shifts the meaning of existing arrays. There is no general
// definition, so a type without a table fails to compile.
template <class T>
struct Rules;

// Both ["Ship it", [3, 4]] and {"text": "Ship it", "refs": "3, 4"} give the text "Ship it" with
// refs 3 and 4.
template <>
struct Rules<DraftPoint> {
    static constexpr auto fields() {
        return std::tuple{rule("text", &DraftPoint::text, text), rule("refs", &DraftPoint::refs, refs)};
    }
};
// A bare string in a list of groups becomes a title without points.
template <>
struct Rules<DraftGroup> {
    static constexpr auto fields() {
        return std::tuple{rule("title", &DraftGroup::title, text),
                          rule("points", &DraftGroup::points, &list_of<DraftPoint>)};
    }
};
// A bare string sets only `text`; owner, due and refs keep their defaults.
template <>
struct Rules<DraftAction> {
    static constexpr auto fields() {
        return std::tuple{rule("text", &DraftAction::text, text), rule("owner", &DraftAction::owner, text),
                          rule("due", &DraftAction::due, text), rule("refs", &DraftAction::refs, refs)};
    }
};
// A bare string lands in `title`, not in `when`, as `when` is not among the keys it is wrapped
// under.
template <>
struct Rules<DraftTime> {
    static constexpr auto fields() {
        return std::tuple{rule("when", &DraftTime::when, text), rule("title", &DraftTime::title, text),
                          rule("detail", &DraftTime::detail, text), rule("refs", &DraftTime::refs, refs)};
    }
};
// `cells` keeps empty texts, so a null cell still holds its column: ["a", null, "c"] gives three
// cells.
template <>
struct Rules<DraftRow> {
    static constexpr auto fields() {
        return std::tuple{rule("label", &DraftRow::label, text), rule("cells", &DraftRow::cells, texts),
                          rule("refs", &DraftRow::refs, refs)};
    }
};
// `values` keeps an empty slot for an entry that is no number, so later values stay at their
// positions. Neither key is one a bare string is wrapped under, so such an element reads as a
// default series.
template <>
struct Rules<DraftSeries> {
    static constexpr auto fields() {
        return std::tuple{rule("name", &DraftSeries::name, text),
                          rule("values", &DraftSeries::values, &draft::numbers)};
    }
};
template <>
struct Rules<DraftStep> {
    static constexpr auto fields() {
        return std::tuple{rule("title", &DraftStep::title, text), rule("detail", &DraftStep::detail, text),
                          rule("refs", &DraftStep::refs, refs)};
    }
};
// read_root names these two keys and their positions by hand for the top node, so a change here
// has to be made there as well.
template <>
struct Rules<DraftNode> {
    static constexpr auto fields() {
        return std::tuple{rule("label", &DraftNode::label, text),
                          rule("children", &DraftNode::children, &list_of<DraftNode>)};
    }
};
// Causes are points, so each may be a plain string or an object with refs.
template <>
struct Rules<DraftBranch> {
    static constexpr auto fields() {
        return std::tuple{rule("label", &DraftBranch::label, text),
                          rule("causes", &DraftBranch::causes, &list_of<DraftPoint>)};
    }
};

// From here on the tables describe the variants of Draft and also carry a name for the length
// failure in read_array. That function is compiled for each variant, so the name is needed even
// where the failure cannot occur.
template <>
struct Rules<Draft::Head> {
    static constexpr std::string_view name = "Head";
    static constexpr auto fields() {
        return std::tuple{rule("title", &Draft::Head::title, text), rule("tldr", &Draft::Head::tldr, text),
                          rule("keywords", &Draft::Head::keywords, texts)};
    }
};
// Shared table for the variants whose only field is a list of points; the derived tables add just
// their name.
template <class V>
struct PointItems {
    static constexpr auto fields() { return std::tuple{rule("items", &V::items, &list_of<DraftPoint>)}; }
};
template <>
struct Rules<Draft::Conclusions> : PointItems<Draft::Conclusions> {
    static constexpr std::string_view name = "Conclusions";
};
template <>
struct Rules<Draft::Decisions> : PointItems<Draft::Decisions> {
    static constexpr std::string_view name = "Decisions";
};
template <>
struct Rules<Draft::Risks> : PointItems<Draft::Risks> {
    static constexpr std::string_view name = "Risks";
};
template <>
struct Rules<Draft::Questions> : PointItems<Draft::Questions> {
    static constexpr std::string_view name = "Questions";
};
template <>
struct Rules<Draft::Quotes> : PointItems<Draft::Quotes> {
    static constexpr std::string_view name = "Quotes";
};
// Has its own table because its elements are DraftAction records, with an owner and a due text.
template <>
struct Rules<Draft::Actions> {
    static constexpr std::string_view name = "Actions";
    static constexpr auto fields() {
        return std::tuple{rule("items", &Draft::Actions::items, &list_of<DraftAction>)};
    }
};
// In the array form after the tag, the positions are title, summary, points, groups.
template <>
struct Rules<Draft::Topic> {
    static constexpr std::string_view name = "Topic";
    static constexpr auto fields() {
        using T = Draft::Topic;
        return std::tuple{rule("title", &T::title, text), rule("summary", &T::summary, text),
                          rule("points", &T::points, &list_of<DraftPoint>),
                          rule("groups", &T::groups, &list_of<DraftGroup>)};
    }
};
template <>
struct Rules<Draft::Timeline> {
    static constexpr std::string_view name = "Timeline";
    static constexpr auto fields() {
        using T = Draft::Timeline;
        return std::tuple{rule("title", &T::title, text), rule("items", &T::items, &list_of<DraftTime>)};
    }
};
template <>
struct Rules<Draft::Comparison> {
    static constexpr std::string_view name = "Comparison";
    static constexpr auto fields() {
        using T = Draft::Comparison;
        return std::tuple{rule("title", &T::title, text), rule("columns", &T::columns, texts),
                          rule("rows", &T::rows, &list_of<DraftRow>), rule("conclusion", &T::conclusion, text)};
    }
};
// `kind` is taken as free text, so an unknown chart kind is not refused at this stage.
template <>
struct Rules<Draft::Chart> {
    static constexpr std::string_view name = "Chart";
    static constexpr auto fields() {
        using T = Draft::Chart;
        return std::tuple{rule("title", &T::title, text),   rule("kind", &T::kind, text),
                          rule("unit", &T::unit, text),     rule("labels", &T::labels, texts),
                          rule("series", &T::series, &list_of<DraftSeries>),
                          rule("note", &T::note, text),     rule("refs", &T::refs, refs)};
    }
};
template <>
struct Rules<Draft::Flow> {
    static constexpr std::string_view name = "Flow";
    static constexpr auto fields() {
        using T = Draft::Flow;
        return std::tuple{rule("title", &T::title, text), rule("steps", &T::steps, &list_of<DraftStep>)};
    }
};
template <>
struct Rules<Draft::Mindmap> {
    static constexpr std::string_view name = "Mindmap";
    static constexpr auto fields() {
        using T = Draft::Mindmap;
        // Written out because template deduction in rule() cannot match nullptr to a function
        // pointer. The null also makes root a required field: read_object and read_array fail when
        // it is absent.
        return std::tuple{rule("title", &T::title, text),
                          Rule<T, DraftNode>{"root", &T::root, nullptr}};
    }
};
template <>
struct Rules<Draft::Fishbone> {
    static constexpr std::string_view name = "Fishbone";
    static constexpr auto fields() {
        using T = Draft::Fishbone;
        return std::tuple{rule("problem", &T::problem, text), rule("branches", &T::branches, &list_of<DraftBranch>)};
    }
};

// Calls fn with each rule and its position, in table order. The fold has no early exit, so a
// callback that can fail has to test for an earlier failure itself.
template <class T, class Fn>
constexpr void for_each_rule(Fn&& fn) {
    constexpr auto fields = Rules<T>::fields();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(std::get<I>(fields), I), ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

template <class T>
constexpr std::size_t rule_count() {
    return std::tuple_size_v<decltype(Rules<T>::fields())>;
}

// Builds a record from an object by key or from an array by position. Absent fields keep their
// defaults, so {} and [] both give a default record. Other shapes give nothing, and that includes
// a bare string: wrapping it is the job of draft::list, not of this function.
template <class T>
std::optional<T> read_record(const Node& v) {
    T out{};
    if (v.is_object()) {
        for_each_rule<T>([&](const auto& r, std::size_t) {
            // Looking up by rule rather than by member ignores unknown keys and lets the last of a
            // repeated key win.
            if (const Node* m = draft::member(v, r.key)) out.*(r.member) = r.convert(*m);
        });
        return out;
    }
    if (v.is_array()) {
        const auto& items = v.items();
        // A short array is accepted and a long one refused: for the two fields of DraftPoint,
        // ["a"] reads and ["a", [1], 2] does not.
        if (items.size() > rule_count<T>()) return std::nullopt;
        for_each_rule<T>([&](const auto& r, std::size_t i) {
            if (i < items.size()) out.*(r.member) = r.convert(items[i]);
        });
        return out;
    }
    return std::nullopt;
}

std::string elements_in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// The mind map's root, read as a record from the line itself: a key given
// twice is refused, its values then follow the lenient rules.
json::Result<DraftNode> read_root(const json::Node& n, const json::Ctx& ctx) {
    DraftNode out;
    if (n.is_object()) {
        // Slot 0 is label and slot 1 children, the same order as in Rules<DraftNode>.
        bool seen[2] = {false, false};
        for (const json::Node& member : n.items()) {
            const int at = member.key() == "label" ? 0 : member.key() == "children" ? 1 : -1;
            // Unknown keys are skipped before the duplicate test, so they may repeat.
            if (at < 0) continue;
            if (seen[at]) return std::unexpected(ctx.duplicate_field(member, member.key()));
            seen[at] = true;
            if (at == 0) out.label = draft::to_text(member);
            else out.children = list_of<DraftNode>(member);
        }
        return out;
    }
    if (n.is_array()) {
        // [] gives a default root and ["Plan"] one with only a label; a third element is an error.
        if (n.items().size() > 2) return std::unexpected(ctx.invalid_length(n, n.items().size(), elements_in_sequence(2)));
        if (n.items().size() > 0) out.label = draft::to_text(n.items()[0]);
        if (n.items().size() > 1) out.children = list_of<DraftNode>(n.items()[1]);
        return out;
    }
    // A bare string is refused as the root, although as a child it would become a label.
    return std::unexpected(ctx.invalid_type(n, "struct DraftNode"));
}

template <class R, class M>
std::optional<json::Error> apply(const Rule<R, M>& r, R& out, const json::Node& value, const json::Ctx& ctx) {
    // Chosen at compile time by the member's type, so the null rule of the root is never called.
    // Only this branch can fail.
    if constexpr (std::is_same_v<M, DraftNode>) {
        auto root = read_root(value, ctx);
        if (!root) return std::move(root.error());
        out.*(r.member) = std::move(*root);
    } else {
        out.*(r.member) = r.convert(value);
    }
    return std::nullopt;
}

// Fills out from the members in document order, then looks for required fields that did not turn
// up. The first failure ends the reading and leaves out partly filled, so the caller must discard
// it.
template <class V>
std::optional<json::Error> read_object(V& out, const json::Node& object, std::size_t type_at, const json::Ctx& ctx) {
    std::array<bool, rule_count<V>()> seen{};
    std::optional<json::Error> failure;
    const auto& members = object.items();
    for (std::size_t m = 0; m < members.size() && !failure; ++m) {
        // The tag was already read by from_json and is no field of the variant.
        if (m == type_at) continue;
        for_each_rule<V>([&](const auto& r, std::size_t i) {
            // A member that matches no rule falls through here for each of them and is ignored.
            if (failure || r.key != members[m].key()) return;
            if (seen[i]) {
                failure = ctx.duplicate_field(members[m], r.key);
                return;
            }
            seen[i] = true;
            failure = apply(r, out, members[m], ctx);
        });
    }
    for_each_rule<V>([&](const auto& r, std::size_t i) {
        if (failure || seen[i]) return;
        // Only a null rule makes a field required: {"type": "topic"} reads with defaults, while
        // {"type": "mindmap"} fails for want of root.
        if (r.convert == nullptr) failure = ctx.missing_field(object, r.key);
    });
    return failure;
}

// Fills out by position from the values that follow the tag. Missing trailing values keep their
// defaults, except for a required one: ["flow", "Plan"] reads, but ["mindmap", "Plan"] has one
// value where root needs a second, and fails.
template <class V>
std::optional<json::Error> read_array(V& out, std::span<const json::Node> values, const json::Node& at,
                                      const json::Ctx& ctx) {
    constexpr std::size_t count = rule_count<V>();
    std::optional<json::Error> failure;
    for_each_rule<V>([&](const auto& r, std::size_t i) {
        if (failure) return;
        if (i < values.size()) {
            failure = apply(r, out, values[i], ctx);
        } else if (r.convert == nullptr) {
            failure = ctx.invalid_length(at, values.size(),
                                         "struct variant Draft::" + std::string(Rules<V>::name) + " with " +
                                             std::to_string(count) + " elements");
        }
    });
    if (failure) return failure;
    // Tested after the fields, so a bad root is reported ahead of a surplus. The tag is not
    // counted: ["flow", "t", [], 1] has three values for two fields.
    if (values.size() > count) return ctx.invalid_length(at, values.size(), elements_in_sequence(count));
    return std::nullopt;
}

// The accepted tags, in the order the failure text lists them, and the
// variant each selects.
struct Tag {
    std::string_view name;
    // Position of the alternative in Draft::Variant, used as the emplace index by dispatch.
    std::size_t variant;
};
// Singular and plural spellings share a variant. The numbers follow the order of the alternatives
// in Draft::Variant and must change together with it: the check below proves that each variant is
// covered, not that a tag is paired with the right one.
constexpr auto tags = std::to_array<Tag>({
    {"head", 0},      {"conclusion", 1}, {"conclusions", 1}, {"topic", 2},    {"decision", 3},
    {"decisions", 3}, {"action", 4},     {"actions", 4},     {"risk", 5},     {"risks", 5},
    {"question", 6},  {"questions", 6},  {"quote", 7},       {"quotes", 7},   {"timeline", 8},
    {"comparison", 9}, {"chart", 10},    {"flow", 11},       {"mindmap", 12}, {"fishbone", 13},
});

// Every variant has a tag and every tag a variant.
consteval bool tags_cover_the_variants() {
    constexpr std::size_t n = std::variant_size_v<Draft::Variant>;
    std::array<bool, n> tagged{};
    for (const Tag& t : tags) {
        if (t.variant >= n) return false;
        tagged[t.variant] = true;
    }
    for (const bool t : tagged)
        if (!t) return false;
    return true;
}
static_assert(tags_cover_the_variants(), "a Draft variant without a tag, or a tag past the variants");

// The names alone, in table order, in the form unknown_variant takes them.
constexpr auto tag_names = [] {
    std::array<std::string_view, tags.size()> out{};
    for (std::size_t i = 0; i < tags.size(); ++i) out[i] = tags[i].name;
    return out;
}();

json::Result<std::size_t> read_tag(const json::Node& tag, const json::Ctx& ctx) {
    if (!tag.is_string()) return std::unexpected(ctx.invalid_type(tag, "variant identifier"));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // The match is exact, so "Topic" with a capital is an unknown variant.
        if (tags[i].name == tag.as_string()) return tags[i].variant;
    }
    return std::unexpected(ctx.unknown_variant(tag, tag.as_string(), tag_names));
}

// Makes the variant at `index` the held one and reads it in place (building
// each variant on its own and moving it in cost more code than the reading).
template <std::size_t... I>
std::optional<json::Error> dispatch(Draft& out, std::size_t index, std::index_sequence<I...>, auto&& read_one) {
    std::optional<json::Error> failure;
    ((I == index ? (failure = read_one(out.value.template emplace<I>()), true) : false) || ...);
    return failure;
}

}  // namespace

// Defines from_value for the nested records by the same read_record that the line reader uses, so
// both routes give equal results.
#define KELVARY_FROM_VALUE(T) \
    std::optional<T> T::from_value(const json::Value& value) { return read_record<T>(json::to_node(value)); }
KELVARY_FROM_VALUE(DraftPoint)
KELVARY_FROM_VALUE(DraftGroup)
KELVARY_FROM_VALUE(DraftAction)
KELVARY_FROM_VALUE(DraftTime)
KELVARY_FROM_VALUE(DraftRow)
KELVARY_FROM_VALUE(DraftSeries)
KELVARY_FROM_VALUE(DraftStep)
KELVARY_FROM_VALUE(DraftNode)
KELVARY_FROM_VALUE(DraftBranch)
#undef KELVARY_FROM_VALUE

json::Result<Draft> Draft::from_json(std::string_view text) {
    auto parsed = json::parse_node(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json::Node& node = *parsed;
    // Positions in failures refer to this text, so it is the same one that was parsed.
    const json::Ctx ctx(text, json::Source::text);
    constexpr auto variants = std::make_index_sequence<std::variant_size_v<Variant>>{};

    if (node.is_object()) {
        std::size_t type_at = static_cast<std::size_t>(-1);
        // The tag may stand anywhere in the object. The scan runs to the end before the tag is
        // used, so a second `type` is refused even if the first one is valid.
        for (std::size_t m = 0; m < node.items().size(); ++m) {
            if (node.items()[m].key() != "type") continue;
            if (type_at != static_cast<std::size_t>(-1))
                return std::unexpected(ctx.duplicate_field(node.items()[m], "type"));
            type_at = m;
        }
        if (type_at == static_cast<std::size_t>(-1)) return std::unexpected(ctx.missing_field(node, "type"));
        auto index = read_tag(node.items()[type_at], ctx);
        if (!index) return std::unexpected(std::move(index.error()));
        Draft out;
        if (auto failure = dispatch(out, *index, variants,
                                    [&](auto& v) { return read_object(v, node, type_at, ctx); }))
            return std::unexpected(std::move(*failure));
        return out;
    }
    if (node.is_array()) {
        // In the array form the first element is the tag, so an empty array counts as lacking it;
        // this test also makes front() and the size minus one below valid.
        if (node.items().empty()) return std::unexpected(ctx.missing_field(node, "type"));
        auto index = read_tag(node.items().front(), ctx);
        if (!index) return std::unexpected(std::move(index.error()));
        // A view into the parsed node without the tag, so rule 0 lines up with the second array
        // element. It is valid only while parsed lives.
        const std::span<const json::Node> values(node.items().data() + 1, node.items().size() - 1);
        Draft out;
        if (auto failure = dispatch(out, *index, variants, [&](auto& v) { return read_array(v, values, node, ctx); }))
            return std::unexpected(std::move(*failure));
        return out;
    }
    return std::unexpected(ctx.invalid_type(node, "internally tagged enum Draft"));
}

}  // namespace domain::minutes::generate
