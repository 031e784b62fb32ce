#pragma once

// Minutes blocks: one section of a minutes version, stored as a JSON array
// of objects that hold `id`, `type` and the fields of the block's kind side
// by side.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/json/read.h"
#include "domain/json/wrapped.h"
#include "domain/minutes/parts.h"

namespace domain::minutes {

enum class ChartKind { bar, line, pie };

// The kind of a block and its fields.
struct BlockContent {
    struct Conclusions {
        std::vector<Point> items;
        bool operator==(const Conclusions&) const = default;
    };
    struct Topic {
        std::string title;
        std::string summary;
        std::vector<Point> points;
        std::vector<TopicGroup> groups;  // written only when not empty
        std::uint32_t start_ms = 0;
        std::uint32_t end_ms = 0;
        bool operator==(const Topic&) const = default;
    };
    struct Decisions {
        std::vector<Point> items;
        bool operator==(const Decisions&) const = default;
    };
    struct Actions {
        std::vector<ActionItem> items;
        bool operator==(const Actions&) const = default;
    };
    struct Risks {
        std::vector<Point> items;
        bool operator==(const Risks&) const = default;
    };
    struct Questions {
        std::vector<Point> items;
        bool operator==(const Questions&) const = default;
    };
    struct Quotes {
        std::vector<Quote> items;
        bool operator==(const Quotes&) const = default;
    };
    struct Timeline {
        std::string title;
        std::vector<TimelineItem> items;
        bool operator==(const Timeline&) const = default;
    };
    struct Comparison {
        std::string title;
        std::vector<std::string> columns;
        std::vector<ComparisonRow> rows;
        std::optional<std::string> conclusion;
        bool operator==(const Comparison&) const = default;
    };
    struct Chart {
        std::string title;
        ChartKind kind = ChartKind::bar;
        std::optional<std::string> unit;
        std::vector<std::string> labels;
        std::vector<ChartSeries> series;
        std::optional<std::string> note;
        std::vector<Ref> refs;
        bool operator==(const Chart&) const = default;
    };
    struct Flow {
        std::string title;
        std::vector<FlowStep> steps;
        bool operator==(const Flow&) const = default;
    };
    struct Mindmap {
        std::string title;
        MindNode root;
        bool operator==(const Mindmap&) const = default;
    };
    struct Fishbone {
        std::string problem;
        std::vector<FishboneBranch> branches;
        bool operator==(const Fishbone&) const = default;
    };

    using Variant = std::variant<Conclusions, Topic, Decisions, Actions, Risks, Questions, Quotes, Timeline,
                                 Comparison, Chart, Flow, Mindmap, Fishbone>;
    Variant value;

    bool operator==(const BlockContent&) const = default;
};

struct Block {
    std::string id;  // record identifier; any string is read, none is minted here
    BlockContent content;

    bool operator==(const Block&) const = default;

    // Appends "{", `id`, `type`, then the kind's fields. Cannot fail.
    void to_json(std::string& out) const;
    // The blocks column: "[", the blocks separated by ",", "]".
    static std::string list_to_json(const std::vector<Block>& blocks);
    // The whole text must be one array of block objects; the first failure
    // refuses the whole list.
    static json::Result<std::vector<Block>> list_from_json(std::string_view text);
};

// Position by position equality of two lists of the same length (the caller
// compares the lengths). Nothing is normalised: ids, order and every field
// down to the leaves of a mind map count.
bool blocks_equal(const std::vector<Block>& a, const std::vector<Block>& b);

// Cuts every mind map in `blocks` to what stored minutes can hold; true when
// a tree was too deep.
bool cut_deep_mind_maps(std::vector<Block>& blocks);

}  // namespace domain::minutes

namespace domain::json {

template <>
struct Enum<minutes::ChartKind> {
    static constexpr std::array<std::string_view, 3> names{"bar", "line", "pie"};
};

template <>
struct Union<minutes::BlockContent::Variant> {
    static constexpr std::string_view name = "BlockContent";
    static constexpr auto tags = std::to_array<std::string_view>(
        {"conclusions", "topic", "decisions", "actions", "risks", "questions", "quotes", "timeline", "comparison",
         "chart", "flow", "mindmap", "fishbone"});
    static_assert(tags.size() == std::variant_size_v<minutes::BlockContent::Variant>);
};

#define KELVARY_ITEMS_VARIANT(V, Title)                                            \
    template <>                                                                    \
    struct Record<minutes::BlockContent::V> {                                      \
        static constexpr std::string_view name = "variant BlockContent::" Title;   \
        static constexpr auto fields() {                                           \
            return std::tuple{field("items", &minutes::BlockContent::V::items)};   \
        }                                                                          \
    };
KELVARY_ITEMS_VARIANT(Conclusions, "Conclusions")
KELVARY_ITEMS_VARIANT(Decisions, "Decisions")
KELVARY_ITEMS_VARIANT(Actions, "Actions")
KELVARY_ITEMS_VARIANT(Risks, "Risks")
KELVARY_ITEMS_VARIANT(Questions, "Questions")
KELVARY_ITEMS_VARIANT(Quotes, "Quotes")
#undef KELVARY_ITEMS_VARIANT

template <>
struct Record<minutes::BlockContent::Topic> {
    using T = minutes::BlockContent::Topic;
    static constexpr std::string_view name = "variant BlockContent::Topic";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title),
                          field("summary", &T::summary),
                          field("points", &T::points),
                          defaulted("groups", &T::groups).omit_if([](const std::vector<minutes::TopicGroup>& g) {
                              return g.empty();
                          }),
                          field("startMs", &T::start_ms),
                          field("endMs", &T::end_ms)};
    }
};
template <>
struct Record<minutes::BlockContent::Timeline> {
    using T = minutes::BlockContent::Timeline;
    static constexpr std::string_view name = "variant BlockContent::Timeline";
    static constexpr auto fields() { return std::tuple{field("title", &T::title), field("items", &T::items)}; }
};
template <>
struct Record<minutes::BlockContent::Comparison> {
    using T = minutes::BlockContent::Comparison;
    static constexpr std::string_view name = "variant BlockContent::Comparison";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title), field("columns", &T::columns), field("rows", &T::rows),
                          field("conclusion", &T::conclusion)};
    }
};
template <>
struct Record<minutes::BlockContent::Chart> {
    using T = minutes::BlockContent::Chart;
    static constexpr std::string_view name = "variant BlockContent::Chart";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title),   field("kind", &T::kind),     field("unit", &T::unit),
                          field("labels", &T::labels), field("series", &T::series), field("note", &T::note),
                          field("refs", &T::refs)};
    }
};
template <>
struct Record<minutes::BlockContent::Flow> {
    using T = minutes::BlockContent::Flow;
    static constexpr std::string_view name = "variant BlockContent::Flow";
    static constexpr auto fields() { return std::tuple{field("title", &T::title), field("steps", &T::steps)}; }
};
template <>
struct Record<minutes::BlockContent::Mindmap> {
    using T = minutes::BlockContent::Mindmap;
    static constexpr std::string_view name = "variant BlockContent::Mindmap";
    static constexpr auto fields() { return std::tuple{field("title", &T::title), field("root", &T::root)}; }
};
template <>
struct Record<minutes::BlockContent::Fishbone> {
    using T = minutes::BlockContent::Fishbone;
    static constexpr std::string_view name = "variant BlockContent::Fishbone";
    static constexpr auto fields() {
        return std::tuple{field("problem", &T::problem), field("branches", &T::branches)};
    }
};

// A block: `id` then the content flattened beside it; no array form.
template <>
struct Codec<minutes::Block> {
    static Result<minutes::Block> read(const Node& n, const Ctx& ctx);
    static void write(Writer& w, const minutes::Block& v);
};

}  // namespace domain::json
