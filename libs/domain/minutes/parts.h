#pragma once

// The small records that minutes blocks are built from; action items and
// references also live in the action and proposal rows of the store.
//
// Every key is always written, an absent optional as null, a list as an
// array. Readers are strict (see json/read.h): the `from_value` readers take
// one member of a document that a tagged-union reader has buffered, so they
// refuse a key given twice.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/read.h"

namespace domain::minutes {

// A reference into the transcript: one segment and its start in ms.
struct Ref {
    std::uint32_t segment_id = 0;
    std::uint32_t start_ms = 0;

    bool operator==(const Ref&) const = default;

    void to_json(std::string& out) const;
    static json::Result<Ref> from_value(const json::Node& member, const json::Ctx& ctx);
    // The refs column of an action or proposal row: a JSON array of refs.
    static std::string list_to_json(const std::vector<Ref>& refs);
    static json::Result<std::vector<Ref>> list_from_json(std::string_view text);
};

struct Point {
    std::string text;
    std::vector<Ref> refs;

    bool operator==(const Point&) const = default;

    void to_json(std::string& out) const;
    static json::Result<Point> from_value(const json::Node& member, const json::Ctx& ctx);
};

struct TopicGroup {
    std::string title;
    std::vector<Point> points;

    bool operator==(const TopicGroup&) const = default;

    void to_json(std::string& out) const;
    static json::Result<TopicGroup> from_value(const json::Node& member, const json::Ctx& ctx);
};

struct ActionItem {
    std::string id;  // record identifier
    std::string text;
    std::optional<std::string> owner;
    std::optional<std::string> due;  // YYYY-MM-DD by convention; not checked here
    bool done = false;
    std::vector<Ref> refs;

    bool operator==(const ActionItem&) const = default;

    void to_json(std::string& out) const;
    std::string to_json() const;
    static json::Result<ActionItem> from_value(const json::Node& member, const json::Ctx& ctx);
    // The before column of a proposal row.
    static json::Result<ActionItem> from_json(std::string_view text);
};

struct Quote {
    std::string speaker;
    std::string text;
    std::vector<Ref> refs;

    bool operator==(const Quote&) const = default;

    void to_json(std::string& out) const;
    static json::Result<Quote> from_value(const json::Node& member, const json::Ctx& ctx);
};

struct TimelineItem {
    std::string when;
    std::string title;
    std::optional<std::string> detail;
    std::vector<Ref> refs;

    bool operator==(const TimelineItem&) const = default;

    void to_json(std::string& out) const;
    static json::Result<TimelineItem> from_value(const json::Node& member, const json::Ctx& ctx);
};

struct ComparisonRow {
    std::string label;
    std::vector<std::string> cells;
    std::vector<Ref> refs;

    bool operator==(const ComparisonRow&) const = default;

    void to_json(std::string& out) const;
    static json::Result<ComparisonRow> from_value(const json::Node& member, const json::Ctx& ctx);
};

// Values may be missing (null). A value that is not finite is written as
// null too, and so reads back as missing.
struct ChartSeries {
    std::string name;
    std::vector<std::optional<double>> values;

    bool operator==(const ChartSeries&) const = default;

    void to_json(std::string& out) const;
    static json::Result<ChartSeries> from_value(const json::Node& member, const json::Ctx& ctx);
};

struct FlowStep {
    std::string title;
    std::optional<std::string> detail;
    std::vector<Ref> refs;

    bool operator==(const FlowStep&) const = default;

    void to_json(std::string& out) const;
    static json::Result<FlowStep> from_value(const json::Node& member, const json::Ctx& ctx);
};

// Levels of a mind-map tree (the root counting as one) that a stored list
// of blocks can hold and still be read back: each level takes two levels of
// JSON nesting (node object, children array) under the list and the block,
// and readers stop at 127. Writers drop the levels below it, so a tree that
// is too deep can never make stored minutes unreadable; where trees are made
// or accepted, callers should refuse or cut them first (`MindNode::cut`).
inline constexpr std::size_t max_mind_map_depth = 62;

struct MindNode {
    std::string label;
    std::vector<MindNode> children;  // a leaf has none

    bool operator==(const MindNode&) const = default;

    // Levels of the tree under and including this node.
    std::size_t depth() const;
    // Drops every node below `max_depth` levels; true when something went.
    bool cut(std::size_t max_depth = max_mind_map_depth);

    // Writes at most max_mind_map_depth levels.
    void to_json(std::string& out) const;
    // Writes at most `levels` levels (children below are left out).
    void write(json::Writer& w, std::size_t levels = max_mind_map_depth) const;
    static json::Result<MindNode> from_value(const json::Node& member, const json::Ctx& ctx);
};

struct FishboneBranch {
    std::string label;
    std::vector<Point> causes;

    bool operator==(const FishboneBranch&) const = default;

    void to_json(std::string& out) const;
    static json::Result<FishboneBranch> from_value(const json::Node& member, const json::Ctx& ctx);
};

}  // namespace domain::minutes

namespace domain::json {

template <>
struct Record<minutes::Ref> {
    using T = minutes::Ref;
    static constexpr std::string_view name = "Ref";
    static constexpr auto fields() {
        return std::tuple{field("segmentId", &T::segment_id), field("startMs", &T::start_ms)};
    }
};
template <>
struct Record<minutes::Point> {
    using T = minutes::Point;
    static constexpr std::string_view name = "Point";
    static constexpr auto fields() { return std::tuple{field("text", &T::text), field("refs", &T::refs)}; }
};
template <>
struct Record<minutes::TopicGroup> {
    using T = minutes::TopicGroup;
    static constexpr std::string_view name = "TopicGroup";
    static constexpr auto fields() { return std::tuple{field("title", &T::title), field("points", &T::points)}; }
};
template <>
struct Record<minutes::ActionItem> {
    using T = minutes::ActionItem;
    static constexpr std::string_view name = "ActionItem";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),     field("text", &T::text), field("owner", &T::owner),
                          field("due", &T::due),   field("done", &T::done), field("refs", &T::refs)};
    }
};
template <>
struct Record<minutes::Quote> {
    using T = minutes::Quote;
    static constexpr std::string_view name = "Quote";
    static constexpr auto fields() {
        return std::tuple{field("speaker", &T::speaker), field("text", &T::text), field("refs", &T::refs)};
    }
};
template <>
struct Record<minutes::TimelineItem> {
    using T = minutes::TimelineItem;
    static constexpr std::string_view name = "TimelineItem";
    static constexpr auto fields() {
        return std::tuple{field("when", &T::when), field("title", &T::title), field("detail", &T::detail),
                          field("refs", &T::refs)};
    }
};
template <>
struct Record<minutes::ComparisonRow> {
    using T = minutes::ComparisonRow;
    static constexpr std::string_view name = "ComparisonRow";
    static constexpr auto fields() {
        return std::tuple{field("label", &T::label), field("cells", &T::cells), field("refs", &T::refs)};
    }
};
template <>
struct Record<minutes::ChartSeries> {
    using T = minutes::ChartSeries;
    static constexpr std::string_view name = "ChartSeries";
    static constexpr auto fields() { return std::tuple{field("name", &T::name), field("values", &T::values)}; }
};
template <>
struct Record<minutes::FlowStep> {
    using T = minutes::FlowStep;
    static constexpr std::string_view name = "FlowStep";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title), field("detail", &T::detail), field("refs", &T::refs)};
    }
};
template <>
struct Record<minutes::MindNode> {
    using T = minutes::MindNode;
    static constexpr std::string_view name = "MindNode";
    static constexpr auto fields() { return std::tuple{field("label", &T::label), field("children", &T::children)}; }
};
template <>
struct Record<minutes::FishboneBranch> {
    using T = minutes::FishboneBranch;
    static constexpr std::string_view name = "FishboneBranch";
    static constexpr auto fields() { return std::tuple{field("label", &T::label), field("causes", &T::causes)}; }
};

}  // namespace domain::json
