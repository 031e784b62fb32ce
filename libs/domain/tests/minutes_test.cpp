/*
 * Pins how meeting minutes and model replies pass through JSON, at two levels of tolerance. Stored
 * forms (parts and blocks) are written with fixed keys and read strictly, so their tables pair an
 * input with the exact error text, an empty text meaning that it reads. Draft lines are read
 * leniently: odd values are converted or dropped, and a line is refused just for faults in its
 * outer shape or in a mind map's root. Outline, extraction and expansion replies each sit
 * somewhere between the two. The helpers build fresh values on each call, so the tests share no
 * mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "domain/minutes/blocks.h"
#include "domain/minutes/draft.h"
#include "domain/minutes/draft_line.h"
#include "domain/minutes/parts.h"
#include "domain/ask/expand.h"
#include "domain/minutes/extract.h"
#include "domain/recording/outline.h"
#include "domain/json/reply.h"
#include "test_util.h"

namespace minutes = domain::minutes;
namespace json = domain::json;
using domain::testing::Case;
using domain::testing::error_of;

namespace {

using BC = minutes::BlockContent;

// A list of one block holding `fields` after its id, read back.
json::Result<std::vector<minutes::Block>> read_block(const std::string& fields) {
    // The fields are spliced in as raw text, which lets a case repeat a key, put `type` last or
    // add a second `id`. They must not be empty, since a comma already precedes them, and must not
    // close the object themselves.
    return minutes::Block::list_from_json(R"([{"id":"b1",)" + fields + "}]");
}

// Builds a tree with a single branch, one node per level, labelled by level: chain(3) gives "0" >
// "1" > "2". A depth of 0 still yields the root, the same as a depth of 1.
minutes::MindNode chain(std::size_t depth) {
    minutes::MindNode root{"0", {}};
    minutes::MindNode* at = &root;
    for (std::size_t i = 1; i < depth; ++i) {
        at->children.push_back({std::to_string(i), {}});
        // Stepping down right after the push keeps the pointer valid: each children vector gets
        // exactly one element, so no later push can reallocate the storage that `at` points into.
        at = &at->children.back();
    }
    return root;
}

// At least one block of each of the thirteen kinds, with variants for optional fields both set and
// absent, empty lists, u32 limits, non-ASCII text and an empty id. Other tests pick blocks by
// position (0 conclusions, 3 decisions, 4 actions, 11 the pie chart, 14 the mind map), so add new
// entries at the end or adjust those indexes.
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
    // No clear() comes before this call on purpose: the expected text is both objects back to
    // back, which shows that to_json appends to the string and leaves what is already there.
    minutes::FlowStep{"t", "d", {}}.to_json(out);
    EXPECT_EQ(out, R"({"when":"w","title":"t","detail":null,"refs":[{"segmentId":1,"startMs":2}]})"
                   R"({"title":"t","detail":"d","refs":[]})");
    out.clear();
    // JSON has no form for infinity or NaN, so they are written as null just like an absent value,
    // and each keeps its slot. Whole numbers keep their decimal, 1.0 rather than 1.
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
    // An absent `owner` or `due` is fine, but `done` and `refs` must be present. When several
    // fields are missing, the first in declaration order is named: without `id` and `text` the
    // error speaks of `id`. `due` is plain text here, so the impossible day 2026-02-30 reads. The
    // array form is positional and needs all six elements, and only whitespace may follow the
    // value.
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

    // The keys come in reverse order and `due` is missing, yet the output has the fixed order and
    // writes both the null owner and the absent due as null. Reading and rewriting thus normalises
    // the text.
    auto item = minutes::ActionItem::from_json(R"({"refs":[],"done":false,"owner":null,"text":"t","id":"i"})");
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->owner.has_value());
    EXPECT_EQ(item->to_json(), R"({"id":"i","text":"t","owner":null,"due":null,"done":false,"refs":[]})");
}

TEST(MinutesParts, RefsColumnReadsOnlyAnArrayOfRefs) {
    // startMs must be an integer that fits in 32 bits: 4294967295 reads, one more is refused, and
    // 12.0 is refused although it is whole. Key names are case-sensitive, so `SegmentId` does not
    // count and the error reports `segmentId` as missing. A ref may also be a two-element array,
    // [1,2] meaning segment 1 at 2 ms.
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

// Checks the round trip twice, by value and by text. The second write must match the first byte
// for byte, which would also expose a difference that the equality function overlooked.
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
    // Optional fields are not all written alike: `unit`, `note` and `conclusion` appear as null
    // when absent, whereas a topic's `groups` key is left out altogether when there are no groups.
    // Changing either habit changes the stored text even though the values stay equal.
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
        // The text is wrapped in brackets because blocks are read through the list reader, while
        // to_json above wrote a single block.
        auto back = minutes::Block::list_from_json("[" + text + "]");
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->at(0), block);
    }
}

TEST(MinutesBlocks, ReadingRules) {
    // The order of these names matters twice: it is the order in the error text, and it is the
    // numbering for an integer `type`. Counting from 0, 3 is `actions` and 12 is `fishbone`, so 13
    // is the first index refused.
    const std::string names =
        "one of `conclusions`, `topic`, `decisions`, `actions`, `risks`, `questions`, `quotes`, `timeline`, "
        "`comparison`, `chart`, `flow`, `mindmap`, `fishbone`";
    // Three contrasts are easy to break. An absent `groups` reads but a null one is refused; an
    // unknown key such as `extra` is skipped whatever it holds, but a repeated known key is an
    // error; the number 3 is a valid `type` but the string "3" is not. No order is enforced
    // between times, so startMs may exceed endMs.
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

    // An empty error above shows just that the input read. These checks look at the result: index
    // 3 chose the actions variant, absent `groups` became an empty list, and absent `unit` became
    // an empty optional.
    auto actions = read_block(R"("type":3,"items":[])");
    ASSERT_TRUE(actions);
    EXPECT_TRUE(std::holds_alternative<BC::Actions>(actions->at(0).content.value));
    auto topic = read_block(R"("type":"topic","title":"t","summary":"s","points":[],"startMs":0,"endMs":0)");
    ASSERT_TRUE(topic);
    EXPECT_TRUE(std::get<BC::Topic>(topic->at(0).content.value).groups.empty());
    auto chart = read_block(R"("type":"chart","title":"c","kind":"bar","labels":[],"series":[],"refs":[])");
    ASSERT_TRUE(chart);
    EXPECT_FALSE(std::get<BC::Chart>(chart->at(0).content.value).unit.has_value());
    // `type` decides how the other fields are read, yet it may come after them. Both orders must
    // give the same block, so the reader cannot rely on seeing the tag first.
    auto last = read_block(R"("items":[{"text":"x","refs":[]}],"type":"decisions")");
    auto first = read_block(R"("type":"decisions","items":[{"text":"x","refs":[]}])");
    ASSERT_TRUE(last && first);
    EXPECT_TRUE(minutes::blocks_equal(*last, *first));
}

TEST(MinutesBlocks, ListLevelRefusals) {
    const std::string block = R"({"id":"x","type":"decisions","items":[]})";
    // One bad element fails the whole list: two good blocks followed by one without an `id` give
    // an error, not a list of two. Repeated ids are not what is refused there, since the complaint
    // is about the missing field. Unlike the parts inside it, a block has no array form.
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
    // Each copy below differs from the base in exactly one respect, so a failure points at the
    // field that the comparison skipped. The variant type in each std::get must match the block at
    // that index in every_kind(), or the call throws std::bad_variant_access.
    const auto base = every_kind();
    auto changed_id = base;
    changed_id[3].id = "other";
    auto reordered = base;
    std::swap(reordered[0], reordered[1]);
    auto spaced = base;
    std::get<BC::Conclusions>(spaced[0].content.value).items[0].text += " ";
    auto missing_value = base;
    // The slot was absent before. Setting it to 0.0 checks that a missing chart value is not taken
    // for zero.
    std::get<BC::Chart>(missing_value[11].content.value).series[0].values[1] = 0.0;
    auto deep_leaf = base;
    // Changes "c" to "C" two levels below the root, which a comparison stopping at the root's
    // direct children would miss.
    std::get<BC::Mindmap>(deep_leaf[14].content.value).root.children[1].children[0].label = "C";
    auto done = base;
    std::get<BC::Actions>(done[4].content.value).items[0].done = true;

    // The second list is built separately, so this shows that equality goes by content rather than
    // by shared storage.
    EXPECT_TRUE(minutes::blocks_equal(base, every_kind()));
    for (const auto* other : {&changed_id, &reordered, &spaced, &missing_value, &deep_leaf, &done}) {
        EXPECT_FALSE(minutes::blocks_equal(base, *other));
    }
}

TEST(MinutesBlocks, MindMapsDeeperThanTheReaderAllowsAreNeverWritten) {
    // A tree as deep as stored minutes can hold reads back whole.
    const minutes::Block fits{"m", {BC::Mindmap{"m", chain(minutes::max_mind_map_depth)}}};
    // Writing and reading are chained because both have to accept this depth: a cut by the writer
    // would fail the equality check below, and a refusal by the reader would fail the assertion.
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
        // The depth must equal the limit exactly. A smaller number would mean that the writer
        // dropped levels which still fit.
        EXPECT_EQ(std::get<BC::Mindmap>(read->at(0).content.value).root.depth(), minutes::max_mind_map_depth);
    }

    // The limit is exactly the reader's: a hand-written column one level
    // deeper is refused.
    std::string deeper = R"([{"id":"m","type":"mindmap","title":"m","root":)";
    // The `<=` is deliberate: counting from 0 up to and including the limit opens one node more
    // than is allowed. The next loop runs equally often to close each of them, so the text is well
    // formed and depth is the sole reason for refusal.
    for (std::size_t i = 0; i <= minutes::max_mind_map_depth; ++i) deeper += R"({"label":"x","children":[)";
    for (std::size_t i = 0; i <= minutes::max_mind_map_depth; ++i) deeper += "]}";
    deeper += "}]";
    EXPECT_EQ(error_of(minutes::Block::list_from_json(deeper)), "recursion limit exceeded");

    // A lone node is written with the same limit.
    std::string lone;
    // A node on its own has less nesting around it than one inside a block list, so it could go
    // deeper before the reader objected. The writer still stops at the same number of levels.
    chain(100).to_json(lone);
    auto node = json::parse_node(lone);
    ASSERT_TRUE(node) << node.error().message;
    auto read_node = minutes::MindNode::from_value(*node, json::Ctx(lone, json::Source::text));
    ASSERT_TRUE(read_node) << read_node.error().message;
    EXPECT_EQ(read_node->depth(), minutes::max_mind_map_depth);

    // Where blocks are made, a too deep tree can be cut up front.
    std::vector<minutes::Block> blocks{{"m", {BC::Mindmap{"m", chain(100)}}}, every_kind()[0]};
    // The return value tells whether something was cut. The first call shortens the 100-level
    // chain in place, so the second finds nothing to do and returns false. The conclusions block
    // beside it has no tree and must not affect the answer.
    EXPECT_TRUE(minutes::cut_deep_mind_maps(blocks));
    EXPECT_EQ(std::get<BC::Mindmap>(blocks[0].content.value).root.depth(), minutes::max_mind_map_depth);
    EXPECT_FALSE(minutes::cut_deep_mind_maps(blocks));
}

// ---- lenient value rules and draft lines ------------------------------------


namespace draft = domain::minutes::draft;
namespace generate = domain::minutes::generate;
using Value = nlohmann::json;
using Refs = std::vector<std::uint32_t>;

namespace {

// Records a failure for text that is not valid JSON but still returns a null value, so that a
// table goes on to its remaining rows instead of dereferencing an empty result.
Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

// Reads one draft line and returns it as the variant V. On a read error or another variant it
// records a failure and returns a default V, so V must be default constructible, and further
// mismatches in the same test follow from that first failure.
template <class V>
V read_line_as(std::string_view line) {
    auto d = generate::Draft::from_json(line);
    EXPECT_TRUE(d) << line << ": " << (d ? "" : d.error().message);
    if (!d || !std::holds_alternative<V>(d->value)) {
        ADD_FAILURE() << "wrong variant for " << line;
        return V{};
    }
    return std::get<V>(d->value);
}

}  // namespace

TEST(DraftRules, TextOfAnyValue) {
    // Trimming covers the ideographic space U+3000 as well as ASCII whitespace. Lists are
    // flattened and joined with "、", and null or empty elements keep their place: the six leaves
    // a, b, 1, 2, null and "" give five separators, two of them at the end. Numbers are
    // reformatted from their value, so 12.50 becomes 12.5 while 3.0 stays 3.0. Booleans and
    // objects give empty text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("  会议纪要  ")", "会议纪要"},
        {"\"\u3000标题\u3000\\n\\t\"", "标题"},
        {R"(12)", "12"},
        {R"(-3)", "-3"},
        {R"(12.50)", "12.5"},
        {R"(3.0)", "3.0"},
        {R"(1e21)", "1e21"},
        {R"(["a"," b ",[1,2],null,""])", "a、b、1、2、、"},
        {"null", ""},
        {"true", ""},
        {R"({"a":"b"})", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(draft::to_text(parse(text)), want) << text;
}

TEST(DraftRules, TextLists) {
    // A single value becomes a list of one and is not split at "、". Null alone gives an empty
    // list, but null inside a list gives an empty string, so the positions of the other elements
    // hold.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"null", {}},
        {R"("甲、乙")", {"甲、乙"}},
        {R"(["a",null,5])", {"a", "", "5"}},
        {R"(7)", {"7"}},
        {R"({"a":1})", {""}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(draft::texts(parse(text)), want) << text;
}

TEST(DraftRules, SentenceNumbers) {
    // Strings are scanned for runs of ASCII digits, while JSON numbers must be whole and fit in
    // u32. Hence "3.5" gives 3 and 5 but the number 7.5 gives nothing, and "7-9" gives its two
    // ends, not a range. A run too large for u32 is skipped and the scan goes on: 4294967296 is
    // dropped but the 1 after it is kept. Order and duplicates are preserved through nested lists.
    const std::vector<std::pair<std::string, Refs>> cases = {
        {"7", {7}},
        {R"("7")", {7}},
        {"[7]", {7}},
        {R"(["[7]"])", {7}},
        {"[[7]]", {7}},
        {"-1", {}},
        {"7.5", {}},
        {"true", {}},
        {"null", {}},
        {R"({"a":7})", {}},
        {R"("7-9")", {7, 9}},
        {R"("[3][12]")", {3, 12}},
        {R"("3.5")", {3, 5}},
        {R"("１２")", {}},
        {R"("4294967295 4294967296 99999999999999999999 1")", {4294967295u, 1}},
        {"4294967295", {4294967295u}},
        {"4294967296", {}},
        {R"([12,"13、14",[12]])", {12, 13, 14, 12}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(draft::refs::read(parse(text)), want) << text;
    EXPECT_EQ(draft::refs::read_list("no digits"), Refs{});
    EXPECT_EQ(draft::refs::read_nested({Value(1), Value("2,3"), Value::array({Value(4)})}), (Refs{1, 2, 3, 4}));
}

TEST(DraftRules, NumberSlots) {
    using Slots = std::vector<std::optional<double>>;
    // Each list element yields one slot, empty if it is unreadable, so later values keep their
    // index. Thousands commas are removed ("1,234.5" is 1234.5), and a trailing unit is dropped
    // without scaling, so "2万" is 2 and "30%" is 30. Text with a second point or an inner minus
    // gives an empty slot. A value that is not a list gives no slots, not even one for 5.
    const std::vector<std::pair<std::string, Slots>> cases = {
        {R"([1,"2万",  "abc", null, "-3.5"])", {1.0, 2.0, std::nullopt, std::nullopt, -3.5}},
        {R"(["1,234.5","30%","1.2.3","5-3","-","",".5","5."])",
         {1234.5, 30.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.5, 5.0}},
        {R"([true,[1],{"a":1},18446744073709551615])", {std::nullopt, std::nullopt, std::nullopt, 18446744073709551615.0}},
        {"5", {}},
        {R"("1,2")", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(draft::numbers(parse(text)), want) << text;
}

TEST(DraftRules, RecordListsDropWhatDoesNotRead) {
    // Records that cannot be read are dropped one by one and the rest keep their order. Here 5,
    // null and the three-element array go, the bare string becomes a point without refs, and
    // ["x",[2]] is read by position.
    auto points = draft::list<generate::DraftPoint>(parse(R"([{"text":"a"},5,null,"bare",["x",[2]],["a",[],"extra"]])"),
                                                    &generate::DraftPoint::from_value);
    EXPECT_EQ(points, (std::vector<generate::DraftPoint>{{"a", {}}, {"bare", {}}, {"x", {2}}}));
    EXPECT_TRUE(draft::list<generate::DraftPoint>(parse(R"({"text":"a"})"), &generate::DraftPoint::from_value).empty());
    // For a series, a bare string is neither dropped nor taken as the name: it gives an empty
    // record. The outcome thus depends on the record type's from_value, not on the list function.
    auto series = draft::list<generate::DraftSeries>(parse(R"(["s"])"), &generate::DraftSeries::from_value);
    EXPECT_EQ(series, (std::vector<generate::DraftSeries>{{"", {}}}));
}

TEST(DraftLines, ReadLeniently) {
    auto conclusions = read_line_as<generate::Draft::Conclusions>(R"({"type":"conclusion","items":["甲","乙"]})");
    EXPECT_EQ(conclusions.items, (std::vector<generate::DraftPoint>{{"甲", {}}, {"乙", {}}}));

    // As with stored blocks, the tag may follow the fields it governs. The refs come as the string
    // "[1]" and must go through the digit scan to become 1.
    auto after = read_line_as<generate::Draft::Decisions>(R"({"items":[{"text":"d","refs":"[1]"}],"type":"decisions"})");
    auto before = read_line_as<generate::Draft::Decisions>(R"({"type":"decisions","items":[{"text":"d","refs":"[1]"}]})");
    EXPECT_EQ(after, before);
    EXPECT_EQ(after.items.at(0).refs, Refs{1});
    EXPECT_TRUE(read_line_as<generate::Draft::Decisions>(R"({"type":"decisions"})").items.empty());

    // A field of the wrong shape does not fail the line: points given as a string become an empty
    // list, and the title is still read and trimmed.
    auto topic = read_line_as<generate::Draft::Topic>(R"({"type":"topic","title":"  预算  ","points":"不是列表"})");
    EXPECT_EQ(topic.title, "预算");
    EXPECT_TRUE(topic.points.empty());
    EXPECT_EQ(read_line_as<generate::Draft::Topic>(R"({"type":"topic","title":["甲","乙"]})").title, "甲、乙");
    EXPECT_EQ(read_line_as<generate::Draft::Topic>(R"({"type":"topic","title":12.50})").title, "12.5");
    EXPECT_EQ(read_line_as<generate::Draft::Topic>(R"({"type":"topic","title":null})").title, "");

    EXPECT_EQ(read_line_as<generate::Draft::Head>(R"({"type":"head","keywords":"预算"})").keywords,
              std::vector<std::string>{"预算"});
    EXPECT_TRUE(read_line_as<generate::Draft::Head>(R"({"type":"head","keywords":null})").keywords.empty());
    EXPECT_EQ(read_line_as<generate::Draft::Head>(R"({"type":"head","keywords":["a",null]})").keywords,
              (std::vector<std::string>{"a", ""}));

    auto points = read_line_as<generate::Draft::Risks>(R"({"type":"risk","items":[{"text":"a"},5,null,"b",["c",[2]]]})");
    EXPECT_EQ(points.items, (std::vector<generate::DraftPoint>{{"a", {}}, {"b", {}}, {"c", {2}}}));

    // The kind stays as the text received, not checked against the stored chart kinds. The second
    // series has no name and a lone number for its values, yet it is kept with no slots, so the
    // count of series stays at two.
    auto chart = read_line_as<generate::Draft::Chart>(
        R"({"type":"chart","kind":"柱状","series":[{"name":"s","values":[1,"2万","abc",null,"-3.5"]},{"values":5}],"refs":"3,4"})");
    EXPECT_EQ(chart.kind, "柱状");
    ASSERT_EQ(chart.series.size(), 2u);
    EXPECT_EQ(chart.series[0].values,
              (std::vector<std::optional<double>>{1.0, 2.0, std::nullopt, std::nullopt, -3.5}));
    EXPECT_TRUE(chart.series[1].values.empty());
    EXPECT_EQ(chart.refs, (Refs{3, 4}));

    // Below the root, a bare string stands for a leaf with that label. A root object without a
    // label gets an empty one, and an empty object is a valid root.
    auto map = read_line_as<generate::Draft::Mindmap>(
        R"({"type":"mindmap","root":{"children":["a",{"label":"b","children":["c"]}]}})");
    EXPECT_EQ(map.root, (generate::DraftNode{"", {{"a", {}}, {"b", {{"c", {}}}}}}));
    EXPECT_EQ(read_line_as<generate::Draft::Mindmap>(R"({"type":"mindmap","root":{}})").root, generate::DraftNode{});

    // Inside an item the last of two equal keys wins, so the step is titled "b". On the line's own
    // level a repeated key is refused instead, as the refusal table shows.
    auto flow = read_line_as<generate::Draft::Flow>(R"({"type":"flow","steps":[{"title":"a","title":"b"}]})");
    EXPECT_EQ(flow.steps, (std::vector<generate::DraftStep>{{"b", "", {}}}));

    auto actions = read_line_as<generate::Draft::Actions>(
        R"({"type":"action","items":[{"text":"t","owner":"o","due":"2026-01-02","note":"x"}]})");
    EXPECT_EQ(actions.items, (std::vector<generate::DraftAction>{{"t", "o", "2026-01-02", {}}}));

    // The speaker is discarded: quote lines read into the same point type as conclusions, which
    // has room for text and refs alone.
    auto quote = read_line_as<generate::Draft::Quotes>(R"({"type":"quote","items":[{"speaker":"王","text":"q"}]})");
    EXPECT_EQ(quote.items, (std::vector<generate::DraftPoint>{{"q", {}}}));

    // The array form puts the tag first and then the variant's fields in order. Nested records may
    // use it too, as the mind map root below does.
    auto head = read_line_as<generate::Draft::Head>(R"(["head","标题","一句话",["词"]])");
    EXPECT_EQ(head, (generate::Draft::Head{"标题", "一句话", {"词"}}));
    EXPECT_EQ(read_line_as<generate::Draft::Mindmap>(R"(["mindmap","m",["r",["a"]]])").root,
              (generate::DraftNode{"r", {{"a", {}}}}));
}

TEST(DraftLines, RefuseOnlyWhatCannotBeALine) {
    const std::string names =
        "one of `head`, `conclusion`, `conclusions`, `topic`, `decision`, `decisions`, `action`, `actions`, `risk`, "
        "`risks`, `question`, `questions`, `quote`, `quotes`, `timeline`, `comparison`, `chart`, `flow`, `mindmap`, "
        "`fishbone`";
    // Tags must match exactly, so case and a leading space matter, though singular and plural
    // forms are both listed. A mind map is stricter than the other lines: its root must be present
    // and be an object or a two-element array, and a repeated label in it is an error. Repeated
    // keys within a title or point value are tolerated. A line break may follow the object, but a
    // second object may not.
    const std::vector<Case> cases = {
        {R"({"type":"Decisions"})", "unknown variant `Decisions`, expected " + names},
        {R"({"type":"topics"})", "unknown variant `topics`, expected " + names},
        {R"({"type":" topic"})", "unknown variant ` topic`, expected " + names},
        {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"({"items":[]})", "missing field `type`"},
        {R"({"type":"risk","type":"risk"})", "duplicate field `type`"},
        {R"({"type":"flow","title":"a","title":"b"})", "duplicate field `title`"},
        {R"({"type":"mindmap","title":"m"})", "missing field `root`"},
        {R"({"type":"mindmap","root":"r"})", "invalid type: string \"r\", expected struct DraftNode"},
        {R"({"type":"mindmap","root":null})", "invalid type: null, expected struct DraftNode"},
        {R"({"type":"mindmap","root":{"label":"a","label":"b"}})", "duplicate field `label`"},
        {R"({"type":"mindmap","root":["a",[],3]})", "invalid length 3, expected 2 elements in sequence"},
        {R"(["mindmap","m"])", "invalid length 1, expected struct variant Draft::Mindmap with 2 elements"},
        {R"(["head","a","b",[],"extra"])", "invalid length 4, expected 3 elements in sequence"},
        {R"([])", "missing field `type`"},
        {R"("head")", "invalid type: string \"head\", expected internally tagged enum Draft"},
        {R"({"type":"head"} {"type":"head"})", "trailing characters"},
        {R"({"type":"topic","title":{"x":1,"x":2},"points":[{"text":"a","text":"b"}]})", ""},
        {R"({"type":"head","title":"t"})" "\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(generate::Draft::from_json(c.text)), c.error) << c.text;
}

// ---- outline, extraction and expansion replies ------------------------------

namespace outline = domain::recording::outline;

TEST(ModelReplies, LiveOutline) {
    // Each top-level field may be absent, but a present one must have the right type, so a null
    // summary is refused while a null `from` counts as absent. Numbers are not read out of strings
    // as in draft lines. In array form the outer list may stop early, leaving the rest empty,
    // whereas a topic needs its three elements.
    const std::vector<Case> cases = {
        {"{}", ""},
        {R"({"summary":"s","topics":[{"title":"t"}],"actions":["a"]})", ""},
        {R"({"topics":[{"points":[]}]})", "missing field `title`"},
        {R"({"topics":[{"title":"t","from":null}]})", ""},
        {R"({"topics":[{"title":"t","from":"3"}]})", "invalid type: string \"3\", expected u32"},
        {R"({"topics":[{"title":"t","from":-3}]})", "invalid value: integer `-3`, expected u32"},
        {R"({"topics":[{"title":"t","from":1.5}]})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"summary":null})", "invalid type: null, expected a string"},
        {R"({"summary":"a","summary":"b"})", "duplicate field `summary`"},
        {R"(["s",[["t",["p"],4]]])", ""},
        {R"(["s",[["t",["p"]]]])", "invalid length 2, expected struct DraftTopic with 3 elements"},
        {R"(["s",[],[],1])", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(outline::Draft::from_json(c.text)), c.error) << c.text;

    const std::string reply = "好的，大纲如下：\n```json\n{\"summary\":\"进行中\",\"topics\":[{\"title\":\"预算\",\"from\":12}]}\n```";
    // The reply has prose and a code fence around the JSON, which from_json would not accept.
    // object_span must therefore come first, to find the object within the text.
    auto span = json::object_span(reply);
    ASSERT_TRUE(span);
    auto read = outline::Draft::from_json(*span);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (outline::Draft{"进行中", {{"预算", {}, 12u}}, {}}));
    auto bare = outline::Draft::from_json(R"({"topics":[{"title":"t"}]})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->topics.at(0), (outline::DraftTopic{"t", {}, std::nullopt}));
}

TEST(ModelReplies, ExtractionLines) {
    // Three outcomes are told apart: nullopt means that the line is refused, an empty list that it
    // reads without refs, and anything else gives the numbers found. Refs follow the sentence
    // number rules, so "12.5" gives 12 and 5 but the number 12.5 gives none. An unknown `type`
    // value is accepted, while null text, a repeated key or a fifth array element refuses the
    // line.
    const std::vector<std::pair<std::string, std::optional<Refs>>> cases = {
        {R"({"type":"fact","topic":"t","text":"x","refs":12})", Refs{12}},
        {R"({"refs":"12"})", Refs{12}},
        {R"({"refs":[12]})", Refs{12}},
        {R"({"refs":[12,"13、14"]})", Refs{12, 13, 14}},
        {R"({"refs":"12, 13"})", Refs{12, 13}},
        {R"({"refs":"12.5"})", Refs{12, 5}},
        {R"({"refs":null})", Refs{}},
        {R"({"refs":{"a":1}})", Refs{}},
        {R"({"refs":-1})", Refs{}},
        {R"({"refs":12.5})", Refs{}},
        {R"({"type":"感想","text":"x"})", Refs{}},
        {R"({"text":null})", std::nullopt},
        {R"({"text":"a","text":"b"})", std::nullopt},
        {R"(["fact","t","x",[1],5])", std::nullopt},
        {R"(["fact","t"])", Refs{}},
    };
    for (const auto& [text, refs] : cases) {
        auto read = domain::minutes::prompt::Extract::from_json(text);
        EXPECT_EQ(read.has_value(), refs.has_value()) << text;
        // The check before this has already reported a mismatch. The guard only keeps the test
        // from dereferencing an empty result.
        if (read && refs) {
            EXPECT_EQ(read->refs, *refs) << text;
        }
    }
}

TEST(ModelReplies, QueryExpansion) {
    using Raw = domain::ask::expand::Raw;
    // Stricter than draft lines: keywords given as a bare string refuse the reply instead of
    // becoming a list of one, and a date must be a string. Absent and null dates both read as
    // nullopt, and an array that ends early leaves `to` absent.
    const std::vector<std::pair<std::string, std::optional<Raw>>> cases = {
        {R"({"keywords":["预算"]})", Raw{{"预算"}, std::nullopt, std::nullopt}},
        {R"({"keywords":[],"from":null,"to":null})", Raw{}},
        {R"({"keywords":["a"],"from":"2026-01-01","to":"2026-01-31"})", Raw{{"a"}, "2026-01-01", "2026-01-31"}},
        {R"({"keywords":"预算"})", std::nullopt},
        {R"({"from":1})", std::nullopt},
        {R"({"to":"a","to":"b"})", std::nullopt},
        {R"([["k"],"2026-01-01"])", Raw{{"k"}, "2026-01-01", std::nullopt}},
    };
    for (const auto& [text, want] : cases) {
        auto read = Raw::from_json(text);
        EXPECT_EQ(read.has_value(), want.has_value()) << text;
        if (read && want) {
            EXPECT_EQ(*read, *want) << text;
        }
    }
}
