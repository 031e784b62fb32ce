#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "domain/minutes/blocks.h"
#include "domain/minutes/parts.h"
#include "test_util.h"

namespace minutes = domain::minutes;
namespace json = domain::json;
using domain::testing::Case;
using domain::testing::error_of;

namespace {

using BC = minutes::BlockContent;

// A list of one block holding `fields` after its id, read back.
json::Result<std::vector<minutes::Block>> read_block(const std::string& fields) {
    return minutes::Block::list_from_json(R"([{"id":"b1",)" + fields + "}]");
}

minutes::MindNode chain(std::size_t depth) {
    minutes::MindNode root{"0", {}};
    minutes::MindNode* at = &root;
    for (std::size_t i = 1; i < depth; ++i) {
        at->children.push_back({std::to_string(i), {}});
        at = &at->children.back();
    }
    return root;
}

std::vector<minutes::Block> every_kind() {
    const minutes::Ref r{7, 4294967295u};
    const minutes::Point p{"结论", {r, {8, 0}}};
    return {
        {"a", {BC::Conclusions{{p}}}},
        {"b", {BC::Topic{"议题", "概要", {p}, {}, 0, 4294967295u}}},
        {"c", {BC::Topic{"t", "s", {}, {{"组", {p}}}, 10, 20}}},
        {"d", {BC::Decisions{{}}}},
        {"e", {BC::Actions{{{"i1", "写文档", "李雷", "2026-01-31", false, {r}}, {"i2", "t", {}, {}, true, {}}}}}},
        {"f", {BC::Risks{{p}}}},
        {"g", {BC::Questions{{p}}}},
        {"h", {BC::Quotes{{{"王芳", "“好”", {r}}}}}},
        {"i", {BC::Timeline{"时间线", {{"周一", "启动", std::nullopt, {}}, {"周二", "评审", "细节", {r}}}}}},
        {"j", {BC::Comparison{"对比", {"A", "B"}, {{"成本", {"低", "高"}, {r}}}, std::nullopt}}},
        {"k", {BC::Comparison{"对比", {}, {}, "选 A"}}},
        {"l", {BC::Chart{"图", minutes::ChartKind::pie, std::nullopt, {"x", "y"}, {{"s", {1.0, std::nullopt, 2.5}}},
                         std::nullopt, {r}}}},
        {"m", {BC::Chart{"图", minutes::ChartKind::line, "万元", {}, {}, "注", {}}}},
        {"n", {BC::Flow{"流程", {{"第一步", std::nullopt, {}}, {"第二步", "d", {r}}}}}},
        {"o", {BC::Mindmap{"导图", {"根", {{"a", {}}, {"b", {{"c", {}}}}}}}}},
        {"p", {BC::Fishbone{"问题", {{"人", {p}}, {"机", {}}}}}},
        {"", {BC::Decisions{{p}}}},
    };
}

}  // namespace

TEST(MinutesParts, WriteEveryKeyAbsentOptionalsAsNull) {
    std::string out;
    minutes::ActionItem{"i", "t", std::nullopt, std::nullopt, false, {}}.to_json(out);
    EXPECT_EQ(out, R"({"id":"i","text":"t","owner":null,"due":null,"done":false,"refs":[]})");
    out.clear();
    minutes::TimelineItem{"w", "t", std::nullopt, {{1, 2}}}.to_json(out);
    minutes::FlowStep{"t", "d", {}}.to_json(out);
    EXPECT_EQ(out, R"({"when":"w","title":"t","detail":null,"refs":[{"segmentId":1,"startMs":2}]})"
                   R"({"title":"t","detail":"d","refs":[]})");
    out.clear();
    minutes::ChartSeries{"s", {1.0, std::nullopt, 2.5, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 3.0}}
        .to_json(out);
    EXPECT_EQ(out, R"({"name":"s","values":[1.0,null,2.5,null,null,3.0]})");
    out.clear();
    minutes::MindNode{"leaf", {}}.to_json(out);
    EXPECT_EQ(out, R"({"label":"leaf","children":[]})");
    EXPECT_EQ(minutes::Ref::list_to_json({}), "[]");
    EXPECT_EQ(minutes::Ref::list_to_json({{1, 2}, {3, 4}}), R"([{"segmentId":1,"startMs":2},{"segmentId":3,"startMs":4}])");
}

TEST(MinutesParts, ActionItemColumnReadsStrictly) {
    const std::vector<Case> cases = {
        {R"({"id":"i","text":"t","done":true,"refs":[]})", ""},
        {R"({"id":"i","text":"t","owner":null,"due":"2026-02-30","done":false,"refs":[[1,2]]})", ""},
        {R"({"id":"i","text":"t","refs":[]})", "missing field `done`"},
        {R"({"id":"i","text":"t","done":false})", "missing field `refs`"},
        {R"({"done":false,"refs":[]})", "missing field `id`"},
        {R"({"id":"i","text":"t","done":"true","refs":[]})", "invalid type: string \"true\", expected a boolean"},
        {R"({"id":"i","text":null,"done":true,"refs":[]})", "invalid type: null, expected a string"},
        {R"({"id":"i","text":"t","owner":5,"done":true,"refs":[]})", "invalid type: integer `5`, expected a string"},
        {R"({"id":"i","text":"t","done":true,"refs":{}})", "invalid type: map, expected a sequence"},
        {R"(["i","t",null,null,true,[]])", ""},
        {R"(["i","t",null])", "invalid length 3, expected struct ActionItem with 6 elements"},
        {R"({"id":"i","text":"t","done":true,"refs":[]} )", ""},
        {R"({"id":"i","text":"t","done":true,"refs":[]},)", "trailing characters"},
        {R"(7)", "invalid type: integer `7`, expected struct ActionItem"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(minutes::ActionItem::from_json(c.text)), c.error) << c.text;

    auto item = minutes::ActionItem::from_json(R"({"refs":[],"done":false,"owner":null,"text":"t","id":"i"})");
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->owner.has_value());
    EXPECT_EQ(item->to_json(), R"({"id":"i","text":"t","owner":null,"due":null,"done":false,"refs":[]})");
}

TEST(MinutesParts, RefsColumnReadsOnlyAnArrayOfRefs) {
    const std::vector<Case> cases = {
        {"[]", ""},
        {R"([{"segmentId":1,"startMs":4294967295}])", ""},
        {R"([{"segmentId":1,"startMs":4294967296}])", "invalid value: integer `4294967296`, expected u32"},
        {R"([{"segmentId":1,"startMs":-1}])", "invalid value: integer `-1`, expected u32"},
        {R"([{"segmentId":1,"startMs":12.0}])", "invalid type: floating point `12.0`, expected u32"},
        {R"([{"segmentId":1,"startMs":"12"}])", "invalid type: string \"12\", expected u32"},
        {R"([[1,2]])", ""},
        {R"([[1]])", "invalid length 1, expected struct Ref with 2 elements"},
        {R"([5])", "invalid type: integer `5`, expected struct Ref"},
        {R"([{"SegmentId":1,"startMs":2}])", "missing field `segmentId`"},
        {R"({})", "invalid type: map, expected a sequence"},
        {"null", "invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(minutes::Ref::list_from_json(c.text)), c.error) << c.text;
}

TEST(MinutesBlocks, EveryKindWritesAndReadsBackEqual) {
    const auto blocks = every_kind();
    const std::string text = minutes::Block::list_to_json(blocks);
    auto back = minutes::Block::list_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->size(), blocks.size());
    EXPECT_TRUE(minutes::blocks_equal(*back, blocks));
    EXPECT_EQ(minutes::Block::list_to_json(*back), text);
    EXPECT_EQ(minutes::Block::list_to_json({}), "[]");
}

TEST(MinutesBlocks, ExactWrittenForms) {
    const std::vector<std::pair<minutes::Block, std::string>> cases = {
        {{"b", {BC::Topic{"t", "s", {}, {}, 1, 2}}},
         R"({"id":"b","type":"topic","title":"t","summary":"s","points":[],"startMs":1,"endMs":2})"},
        {{"b", {BC::Topic{"t", "s", {}, {{"g", {}}}, 1, 2}}},
         R"({"id":"b","type":"topic","title":"t","summary":"s","points":[],"groups":[{"title":"g","points":[]}],"startMs":1,"endMs":2})"},
        {{"b", {BC::Chart{"c", minutes::ChartKind::bar, std::nullopt, {}, {}, std::nullopt, {}}}},
         R"({"id":"b","type":"chart","title":"c","kind":"bar","unit":null,"labels":[],"series":[],"note":null,"refs":[]})"},
        {{"b", {BC::Comparison{"c", {}, {}, std::nullopt}}},
         R"({"id":"b","type":"comparison","title":"c","columns":[],"rows":[],"conclusion":null})"},
        {{"b", {BC::Actions{}}}, R"({"id":"b","type":"actions","items":[]})"},
    };
    for (const auto& [block, text] : cases) {
        std::string out;
        block.to_json(out);
        EXPECT_EQ(out, text);
        auto back = minutes::Block::list_from_json("[" + text + "]");
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->at(0), block);
    }
}

TEST(MinutesBlocks, ReadingRules) {
    const std::string names =
        "one of `conclusions`, `topic`, `decisions`, `actions`, `risks`, `questions`, `quotes`, `timeline`, "
        "`comparison`, `chart`, `flow`, `mindmap`, `fishbone`";
    const std::vector<Case> cases = {
        {R"("type":"topic","title":"t","summary":"s","points":[],"startMs":0,"endMs":0)", ""},
        {R"("type":"topic","title":"t","summary":"s","points":[],"groups":null,"startMs":0,"endMs":0)",
         "invalid type: null, expected a sequence"},
        {R"("type":"topic","title":"t","summary":"s","points":[],"startMs":4294967295,"endMs":0)", ""},
        {R"("type":"topic","title":"t","summary":"s","points":[],"startMs":-1,"endMs":0)",
         "invalid value: integer `-1`, expected u32"},
        {R"("type":"topic","title":"t","summary":"s","points":[],"startMs":1.5,"endMs":0)",
         "invalid type: floating point `1.5`, expected u32"},
        {R"("type":"topic","title":"t","summary":"s","points":[],"startMs":"1","endMs":0)",
         "invalid type: string \"1\", expected u32"},
        {R"("type":"chart","title":"c","kind":"bar","labels":[],"series":[])", "missing field `refs`"},
        {R"("type":"chart","title":"c","kind":{"pie":{}},"labels":[],"series":[],"refs":[])", ""},
        {R"("type":"chart","title":"c","kind":"Bar","labels":[],"series":[],"refs":[])",
         "unknown variant `Bar`, expected one of `bar`, `line`, `pie`"},
        {R"("type":"chart","title":"c","kind":1,"labels":[],"series":[],"refs":[])",
         "invalid type: integer `1`, expected string or map"},
        {R"("type":"chart","title":"c","kind":"bar","labels":[],"series":[{"name":"s","values":[1,"2"]}],"refs":[])",
         "invalid type: string \"2\", expected f64"},
        {R"("type":"comparison","title":"c","columns":[],"rows":[])", ""},
        {R"("type":"comparison","title":"c","columns":[])", "missing field `rows`"},
        {R"("type":"summary","items":[])", "unknown variant `summary`, expected " + names},
        {R"("type":3,"items":[])", ""},
        {R"("type":13,"items":[])", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
        {R"("type":"3","items":[])", "unknown variant `3`, expected " + names},
        {R"("type":-1,"items":[])", "invalid type: integer `-1`, expected variant identifier"},
        {R"("type":null,"items":[])", "invalid type: null, expected variant identifier"},
        {R"("items":[],"type":"decisions")", ""},
        {R"("type":"decisions","title":"ignored","items":[])", ""},
        {R"("type":"decisions","items":[{"text":"a","text":"a","refs":[]}])", "duplicate field `text`"},
        {R"("type":"decisions","items":[],"items":[])", "duplicate field `items`"},
        {R"("type":"decisions","type":"decisions","items":[])", "duplicate field `type`"},
        {R"("items":[])", "missing field `type`"},
        {R"("type":"decisions","items":[],"id":"again")", "duplicate field `id`"},
        {R"("type":"mindmap","title":"m","root":{"label":"r"})", "missing field `children`"},
        {R"("type":"mindmap","title":"m","root":{"label":"r","children":[]}, "extra":{"deep":[[[]]]})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_block(c.text)), c.error) << c.text;

    auto actions = read_block(R"("type":3,"items":[])");
    ASSERT_TRUE(actions);
    EXPECT_TRUE(std::holds_alternative<BC::Actions>(actions->at(0).content.value));
    auto topic = read_block(R"("type":"topic","title":"t","summary":"s","points":[],"startMs":0,"endMs":0)");
    ASSERT_TRUE(topic);
    EXPECT_TRUE(std::get<BC::Topic>(topic->at(0).content.value).groups.empty());
    auto chart = read_block(R"("type":"chart","title":"c","kind":"bar","labels":[],"series":[],"refs":[])");
    ASSERT_TRUE(chart);
    EXPECT_FALSE(std::get<BC::Chart>(chart->at(0).content.value).unit.has_value());
    auto last = read_block(R"("items":[{"text":"x","refs":[]}],"type":"decisions")");
    auto first = read_block(R"("type":"decisions","items":[{"text":"x","refs":[]}])");
    ASSERT_TRUE(last && first);
    EXPECT_TRUE(minutes::blocks_equal(*last, *first));
}

TEST(MinutesBlocks, ListLevelRefusals) {
    const std::string block = R"({"id":"x","type":"decisions","items":[]})";
    const std::vector<Case> cases = {
        {"[]", ""},
        {"[" + block + "," + block + R"(,{"type":"decisions","items":[]}])", "missing field `id`"},
        {R"([{"id":5,"type":"decisions","items":[]}])", "invalid type: integer `5`, expected a string"},
        {R"([["x","decisions",[]]])", "invalid type: sequence, expected struct Block"},
        {R"({})", "invalid type: map, expected a sequence"},
        {"[" + block + "] [", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(minutes::Block::list_from_json(c.text)), c.error) << c.text;
}

TEST(MinutesBlocks, EqualityCountsEveryField) {
    const auto base = every_kind();
    auto changed_id = base;
    changed_id[3].id = "other";
    auto reordered = base;
    std::swap(reordered[0], reordered[1]);
    auto spaced = base;
    std::get<BC::Conclusions>(spaced[0].content.value).items[0].text += " ";
    auto missing_value = base;
    std::get<BC::Chart>(missing_value[11].content.value).series[0].values[1] = 0.0;
    auto deep_leaf = base;
    std::get<BC::Mindmap>(deep_leaf[14].content.value).root.children[1].children[0].label = "C";
    auto done = base;
    std::get<BC::Actions>(done[4].content.value).items[0].done = true;

    EXPECT_TRUE(minutes::blocks_equal(base, every_kind()));
    for (const auto* other : {&changed_id, &reordered, &spaced, &missing_value, &deep_leaf, &done}) {
        EXPECT_FALSE(minutes::blocks_equal(base, *other));
    }
}

TEST(MinutesBlocks, MindMapsDeeperThanTheReaderAllowsAreNeverWritten) {
    // A tree as deep as stored minutes can hold reads back whole.
    const minutes::Block fits{"m", {BC::Mindmap{"m", chain(minutes::max_mind_map_depth)}}};
    auto back = minutes::Block::list_from_json(minutes::Block::list_to_json({fits}));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->at(0), fits);

    // One level more would pass the nesting limit: the writer leaves it out,
    // and what is stored still reads.
    for (std::size_t depth : {minutes::max_mind_map_depth + 1, std::size_t{200}}) {
        const minutes::Block deep{"m", {BC::Mindmap{"m", chain(depth)}}};
        const std::string text = minutes::Block::list_to_json({deep});
        auto read = minutes::Block::list_from_json(text);
        ASSERT_TRUE(read) << depth << ": " << read.error().message;
        EXPECT_EQ(std::get<BC::Mindmap>(read->at(0).content.value).root.depth(), minutes::max_mind_map_depth);
    }

    // The limit is exactly the reader's: a hand-written column one level
    // deeper is refused.
    std::string deeper = R"([{"id":"m","type":"mindmap","title":"m","root":)";
    for (std::size_t i = 0; i <= minutes::max_mind_map_depth; ++i) deeper += R"({"label":"x","children":[)";
    for (std::size_t i = 0; i <= minutes::max_mind_map_depth; ++i) deeper += "]}";
    deeper += "}]";
    EXPECT_EQ(error_of(minutes::Block::list_from_json(deeper)), "recursion limit exceeded");

    // Where blocks are made, a too deep tree can be cut up front.
    std::vector<minutes::Block> blocks{{"m", {BC::Mindmap{"m", chain(100)}}}, every_kind()[0]};
    EXPECT_TRUE(minutes::cut_deep_mind_maps(blocks));
    EXPECT_EQ(std::get<BC::Mindmap>(blocks[0].content.value).root.depth(), minutes::max_mind_map_depth);
    EXPECT_FALSE(minutes::cut_deep_mind_maps(blocks));
}
