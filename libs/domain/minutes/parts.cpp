/*
 * Turns the small minutes records into JSON and back. Most methods are thin wrappers over the
 * record codecs, through append for writing and read_buffered for reading a member of a buffered
 * document. Mind-map nodes write themselves instead, so that the depth limit holds, and can also
 * be measured and cut.
 */
#include "domain/minutes/parts.h"

#include <algorithm>

namespace domain::minutes {

namespace {

// Adds to the end of out, so text the caller has already put there stays.
template <class T>
void append(std::string& out, const T& value) {
    json::Writer w;
    json::Codec<T>::write(w, value);
    out += w.text();
}

// Every from_value goes through here, since the buffered context is what makes a key given twice
// an error.
template <class T>
json::Result<T> read_buffered(const json::Node& member, const json::Ctx& ctx) {
    return json::Codec<T>::read(member, ctx.buffered());
}

}  // namespace

void Ref::to_json(std::string& out) const { append(out, *this); }
void Point::to_json(std::string& out) const { append(out, *this); }
void TopicGroup::to_json(std::string& out) const { append(out, *this); }
void ActionItem::to_json(std::string& out) const { append(out, *this); }
void Quote::to_json(std::string& out) const { append(out, *this); }
void TimelineItem::to_json(std::string& out) const { append(out, *this); }
void ComparisonRow::to_json(std::string& out) const { append(out, *this); }
void ChartSeries::to_json(std::string& out) const { append(out, *this); }
void FlowStep::to_json(std::string& out) const { append(out, *this); }
void MindNode::to_json(std::string& out) const {
    json::Writer w;
    write(w);
    out += w.text();
}

// Keys and their order are spelled out by hand and must match Record<MindNode>, or from_value
// could not read the result. With the default 62 levels the nesting is 2 + 2 * 62 = 126, within
// the readers' 127; a 63rd level would make 128.
void MindNode::write(json::Writer& w, std::size_t levels) const {
    w.begin_object();
    w.key("label");
    w.string(label);
    w.key("children");
    w.begin_array();
    // At the last level the children array is still written, but empty. A levels of 0 acts like 1,
    // as this node is already out.
    if (levels > 1) {
        for (const auto& child : children) child.write(w, levels - 1);
    }
    w.end_array();
    w.end_object();
}
void FishboneBranch::to_json(std::string& out) const { append(out, *this); }

std::string ActionItem::to_json() const { return json::write_text(*this); }

json::Result<Ref> Ref::from_value(const json::Node& m, const json::Ctx& c) { return read_buffered<Ref>(m, c); }
json::Result<Point> Point::from_value(const json::Node& m, const json::Ctx& c) { return read_buffered<Point>(m, c); }
json::Result<TopicGroup> TopicGroup::from_value(const json::Node& m, const json::Ctx& c) {
    return read_buffered<TopicGroup>(m, c);
}
json::Result<ActionItem> ActionItem::from_value(const json::Node& m, const json::Ctx& c) {
    return read_buffered<ActionItem>(m, c);
}
json::Result<Quote> Quote::from_value(const json::Node& m, const json::Ctx& c) { return read_buffered<Quote>(m, c); }
json::Result<TimelineItem> TimelineItem::from_value(const json::Node& m, const json::Ctx& c) {
    return read_buffered<TimelineItem>(m, c);
}
json::Result<ComparisonRow> ComparisonRow::from_value(const json::Node& m, const json::Ctx& c) {
    return read_buffered<ComparisonRow>(m, c);
}
json::Result<ChartSeries> ChartSeries::from_value(const json::Node& m, const json::Ctx& c) {
    return read_buffered<ChartSeries>(m, c);
}
json::Result<FlowStep> FlowStep::from_value(const json::Node& m, const json::Ctx& c) {
    return read_buffered<FlowStep>(m, c);
}
json::Result<MindNode> MindNode::from_value(const json::Node& m, const json::Ctx& c) {
    return read_buffered<MindNode>(m, c);
}
json::Result<FishboneBranch> FishboneBranch::from_value(const json::Node& m, const json::Ctx& c) {
    return read_buffered<FishboneBranch>(m, c);
}

std::string Ref::list_to_json(const std::vector<Ref>& refs) { return json::write_text(refs); }

// Whole column text, not a buffered member, so this skips read_buffered.
json::Result<std::vector<Ref>> Ref::list_from_json(std::string_view text) {
    return json::read_text<std::vector<Ref>>(text);
}

json::Result<ActionItem> ActionItem::from_json(std::string_view text) { return json::read_text<ActionItem>(text); }

// A leaf gives 1; otherwise the deepest child's depth plus one.
std::size_t MindNode::depth() const {
    std::size_t below = 0;
    for (const auto& child : children) below = std::max(below, child.depth());
    return below + 1;
}

// The node itself is never dropped, so 0 acts like 1. For example, cut(2) on a root calls cut(1)
// on each child, which clears the grandchildren.
bool MindNode::cut(std::size_t max_depth) {
    if (max_depth <= 1) {
        const bool had = !children.empty();
        children.clear();
        return had;
    }
    bool cut_any = false;
    // The call comes before the ||, otherwise the first child that lost something would stop its
    // later siblings from being cut.
    for (auto& child : children) cut_any = child.cut(max_depth - 1) || cut_any;
    return cut_any;
}

}  // namespace domain::minutes
