#include "app/minutes/check.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

namespace check = app::minutes::check;
namespace dm = domain::minutes;
using check::Checker;
using dm::BlockContent;
using dm::Ref;
using domain::meeting::Segment;
using domain::meeting::Transcript;
using domain::minutes::generate::Draft;

// Sentences 1 to 9 by 张三 (0) and 李四 (1), 10 s apart, each 8 s long, with
// what the chart and quote cases need.
Transcript transcript() {
    Transcript t;
    t.speakers = {{0, "张三", true}, {1, "李四", true}};
    const char* texts[] = {"开场", "一月120万，", "二月95万。", "我们下周上线吧。", "好",
                           "占比60%", "另外30%", "其余", "收尾"};
    for (std::uint32_t i = 1; i <= 9; ++i) t.segments.push_back({i, i == 5 ? 1u : 0u, i * 10000, i * 10000 + 8000, texts[i - 1]});
    return t;
}

std::optional<dm::Block> checked(const Checker& c, const std::string& line) {
    auto draft = Draft::from_json(line);
    EXPECT_TRUE(draft) << line;
    if (!draft) return std::nullopt;
    return c.block(*draft);
}

template <class T>
const T& as(const std::optional<dm::Block>& b) {
    return std::get<T>(b->content.value);
}

std::vector<std::uint32_t> ids(const std::vector<Ref>& refs) {
    std::vector<std::uint32_t> out;
    for (const auto& r : refs) out.push_back(r.segment_id);
    return out;
}

TEST(MinutesCheck, RefsKeepTheFirstSixDistinctKnownSentencesSorted) {
    const auto t = transcript();
    const Checker c(t);
    const std::vector<std::uint32_t> numbers{9, 3, 3, 999, 5, 7, 1, 2, 4};
    const auto refs = c.refs(numbers);
    EXPECT_EQ(ids(refs), (std::vector<std::uint32_t>{1, 2, 3, 5, 7, 9}));
    EXPECT_EQ(refs.front().start_ms, 10000u);
    const Transcript empty;
    EXPECT_TRUE(Checker(empty).refs(numbers).empty());
    // A flood of made-up numbers is looked at once each.
    std::vector<std::uint32_t> flood;
    for (std::uint32_t n = 1000; n < 201000; ++n) flood.push_back(n);
    flood.push_back(4);
    EXPECT_EQ(ids(c.refs(flood)), std::vector<std::uint32_t>{4});
}

TEST(MinutesCheck, SparseAndRepeatedSentenceNumbersAreFound) {
    for (const std::uint32_t far : {40u, 4000000000u}) {
        const Transcript t{{{far, 0, 500, 900, "远"}, {7, 0, 100, 200, "先"}, {7, 1, 300, 400, "后"}}, {}};
        const Checker c(t);
        ASSERT_NE(c.segment(7), nullptr);
        EXPECT_EQ(c.segment(7)->text, "后");
        EXPECT_EQ(c.segment(far)->text, "远");
        EXPECT_EQ(c.segment(8), nullptr);
        const std::vector<std::uint32_t> numbers{far, 7, 6};
        EXPECT_EQ(c.refs(numbers), (std::vector<Ref>{{7, 300}, {far, 500}}));
    }
}

TEST(MinutesCheck, TextHelpers) {
    const std::pair<std::string, std::string> cleaned[] = {
        {"结论A [12]", "结论A"}, {"结论【3】与[4, 5-7]及[8、9]", "结论与及"}, {" **要点** `x` ", "要点 x"},
        {"[12]", ""},          {"[甲]", "[甲]"},                          {"全角\u3000[1]", "全角"},
    };
    for (const auto& [in, out] : cleaned) EXPECT_EQ(check::clean(in), out) << in;

    const std::pair<std::string, std::optional<std::string>> optionals[] = {
        {"待定", std::nullopt}, {"N/A", std::nullopt}, {"n/A", std::nullopt}, {"Not Specified", std::nullopt},
        {"  ", std::nullopt},   {"张三、李四", "张三、李四"}, {"Unknown Co", "Unknown Co"}, {"**无**", std::nullopt},
    };
    for (const auto& [in, out] : optionals) EXPECT_EQ(check::optional(in), out) << in;

    EXPECT_EQ(check::inline_refs("结论A [12]【3】[4,5] [99999999999]", {}), (std::vector<std::uint32_t>{12, 3}));
    const std::vector<std::uint32_t> given{7};
    EXPECT_EQ(check::inline_refs("结论A [12]", given), given);

    const std::pair<std::string, std::optional<std::string>> dates[] = {
        {" 2025-03-21 ", "2025-03-21"}, {"2025-3-7", "2025-03-07"}, {"2025/03/21", std::nullopt},
        {"下周五", std::nullopt},        {"2025-03-21 10:00", std::nullopt}, {"2025-02-30", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, out] : dates) EXPECT_EQ(check::due_date(in), out) << in;

    EXPECT_EQ(check::letters_only("「Hello, 世界」 ２０２５！"), "hello世界２０２５");
}

TEST(MinutesCheck, PointsTakeInlineNumbersOnlyWithoutRefs) {
    const auto t = transcript();
    const Checker c(t);
    auto b = checked(c, R"({"type":"conclusions","items":[{"text":"结论A [2]","refs":[]},{"text":"结论B [2]","refs":[3]}]})");
    ASSERT_TRUE(b);
    const auto& items = as<BlockContent::Conclusions>(b).items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "结论A");
    EXPECT_EQ(ids(items[0].refs), std::vector<std::uint32_t>{2});
    EXPECT_EQ(ids(items[1].refs), std::vector<std::uint32_t>{3});
    EXPECT_EQ(b->id.size(), 36u);
}

TEST(MinutesCheck, ConclusionsNeedReferencesWhileDecisionsDoNot) {
    const auto t = transcript();
    const Checker c(t);
    std::string items;
    for (int i = 1; i <= 6; ++i) items += R"({"text":"结论)" + std::to_string(i) + R"(","refs":[1]},)";
    items += R"({"text":"无据","refs":[]})";
    auto b = checked(c, R"({"type":"conclusions","items":[)" + items + "]}");
    ASSERT_TRUE(b);
    const auto& kept = as<BlockContent::Conclusions>(b).items;
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept.back().text, "结论5");
    EXPECT_FALSE(checked(c, R"({"type":"conclusions","items":[{"text":"无据","refs":[42]}]})"));
    auto d = checked(c, R"({"type":"decision","items":[{"text":"无据","refs":[42]}]})");
    ASSERT_TRUE(d);
    EXPECT_TRUE(as<BlockContent::Decisions>(d).items[0].refs.empty());
    EXPECT_FALSE(checked(c, R"({"type":"risks","items":[{"text":" [3] ","refs":[3]}]})"));
    EXPECT_FALSE(checked(c, R"({"type":"head","title":"x"})"));
}

TEST(MinutesCheck, ActionsCleanOwnersAndDueDates) {
    const auto t = transcript();
    const Checker c(t);
    const std::string forty(40, 'a');
    auto b = checked(c, R"({"type":"actions","items":[)"
                        R"({"text":"写方案","owner":"待定","due":"下周五","refs":[1,999]},)"
                        R"({"text":"发邮件","owner":"张三、李四","due":" 2025-03-21 ","refs":[]},)"
                        R"({"text":"[12]","owner":")" + forty + R"("},)"
                        R"({"text":"过长","owner":")" + forty + R"(b"},)"
                        R"({"text":"","owner":"张三"}]})");
    ASSERT_TRUE(b);
    const auto& items = as<BlockContent::Actions>(b).items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_FALSE(items[0].owner);
    EXPECT_FALSE(items[0].due);
    EXPECT_EQ(ids(items[0].refs), std::vector<std::uint32_t>{1});
    EXPECT_EQ(items[1].owner, "张三、李四");
    EXPECT_EQ(items[1].due, "2025-03-21");
    EXPECT_EQ(items[2].text, "");
    EXPECT_EQ(items[2].owner, forty);
    EXPECT_FALSE(items[3].owner);
    EXPECT_NE(items[0].id, items[1].id);
    EXPECT_FALSE(items[0].done);
}

TEST(MinutesCheck, QuotesAreConfirmedOrReplacedByTheCitedWords) {
    const auto t = transcript();
    const Checker c(t);
    auto b = checked(c, R"({"type":"quotes","items":[)"
                        R"({"text":"「我们下周上线」","refs":[4]},)"
                        R"({"text":"我们马上发布","refs":[4]},)"
                        R"({"text":"好开场","refs":[5,1]},)"
                        R"({"text":"没有出处","refs":[]}]})");
    ASSERT_TRUE(b);
    const auto& q = as<BlockContent::Quotes>(b).items;
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].text, "我们下周上线");
    EXPECT_EQ(q[0].speaker, "张三");
    EXPECT_EQ(q[1].text, "我们下周上线吧。");
    // Sorted refs put sentence 1 (张三) first: 李四's sentence 5 is not evidence.
    EXPECT_EQ(q[2].text, "开场");
    EXPECT_EQ(q[2].speaker, "张三");
}

TEST(MinutesCheck, ComparisonsDropTheAspectColumnAndRowsThatDoNotFit) {
    const auto t = transcript();
    const Checker c(t);
    auto b = checked(c, R"({"type":"comparison","title":"方案","columns":["方面","方案A","方案B"],)"
                        R"("rows":[{"label":"成本","cells":["低 [2]","高"],"refs":[2]},{"label":"周期","cells":["短","未提及"]}],)"
                        R"("conclusion":"无"})");
    ASSERT_TRUE(b);
    const auto& cmp = as<BlockContent::Comparison>(b);
    EXPECT_EQ(cmp.columns, (std::vector<std::string>{"方案A", "方案B"}));
    EXPECT_EQ(cmp.rows[0].cells, (std::vector<std::string>{"低", "高"}));
    EXPECT_FALSE(cmp.conclusion);
    EXPECT_FALSE(checked(c, R"({"type":"comparison","title":"x","columns":["A","B"],"rows":[{"label":"r","cells":["1","2","3"]}]})"));
}

TEST(MinutesCheck, ChartsNeedEveryNumberSaidNearTheCitedSentences) {
    const auto t = transcript();
    const Checker c(t);
    auto b = checked(c, R"({"type":"chart","title":"收入 [2]","kind":"Bar","unit":"万","labels":["一月","二月"],)"
                        R"("series":[{"name":"收入","values":[120,95]}],"note":"无","refs":[1]})");
    ASSERT_TRUE(b);
    const auto& chart = as<BlockContent::Chart>(b);
    EXPECT_EQ(chart.kind, dm::ChartKind::bar);
    EXPECT_EQ(ids(chart.refs), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(chart.title, "收入");
    EXPECT_FALSE(chart.note);
    EXPECT_EQ(chart.unit, "万");
    // One value only; a series of the wrong length; a number nobody said; no known reference.
    EXPECT_FALSE(checked(c, R"({"type":"chart","labels":["一月","二月"],"series":[{"name":"s","values":[120,null]}],"refs":[2]})"));
    EXPECT_FALSE(checked(c, R"({"type":"chart","labels":["一月","二月"],"series":[{"name":"s","values":[120,95]},{"name":"t","values":[1,2,3]}],"refs":[2]})"));
    EXPECT_FALSE(checked(c, R"({"type":"chart","labels":["一月","二月"],"series":[{"name":"s","values":[120,96]}],"refs":[2]})"));
    EXPECT_FALSE(checked(c, R"({"type":"chart","labels":["一月","二月"],"series":[{"name":"s","values":[120,95]}],"refs":[99]})"));
}

TEST(MinutesCheck, APercentagePieMayLeaveOneShareUnsaid) {
    const auto t = transcript();
    const Checker c(t);
    const auto pie = [&](const std::string& values, const std::string& unit = "%") {
        return checked(c, R"({"type":"chart","kind":"pie","unit":")" + unit +
                              R"(","labels":["甲","乙","丙"],"series":[{"name":"s","values":[)" + values + R"(]}],"refs":[6]})");
    };
    auto b = pie("60,30,10");
    ASSERT_TRUE(b);
    EXPECT_EQ(as<BlockContent::Chart>(b).kind, dm::ChartKind::pie);
    EXPECT_EQ(ids(as<BlockContent::Chart>(b).refs), (std::vector<std::uint32_t>{6, 7}));
    EXPECT_FALSE(pie("60,30,9"));
    EXPECT_FALSE(pie("60,30,10", "个"));
    EXPECT_FALSE(pie("60,30,0"));
}

TEST(MinutesCheck, TopicsTimelinesFlowsFishbonesAndMindMaps) {
    const auto t = transcript();
    const Checker c(t);
    EXPECT_FALSE(checked(c, R"({"type":"topic","title":"议题","summary":"   "})"));
    auto bare = checked(c, R"({"type":"topic","title":"议题","summary":"有结论"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(as<BlockContent::Topic>(bare).start_ms, 0u);
    EXPECT_EQ(as<BlockContent::Topic>(bare).end_ms, 0u);
    auto topic = checked(c, R"({"type":"topic","title":"**议题**","summary":"s","points":[{"text":"p","refs":[3]}],)"
                            R"("groups":[{"title":"组","points":[{"text":"q","refs":[2,4]}]},{"title":"空组","points":[]}]})");
    ASSERT_TRUE(topic);
    const auto& tp = as<BlockContent::Topic>(topic);
    EXPECT_EQ(tp.title, "议题");
    EXPECT_EQ(tp.groups.size(), 1u);
    EXPECT_EQ(tp.start_ms, 20000u);
    EXPECT_EQ(tp.end_ms, 48000u);

    EXPECT_FALSE(checked(c, R"({"type":"timeline","items":[{"when":"","title":"a"},{"when":"","title":"b"}]})"));
    EXPECT_TRUE(checked(c, R"({"type":"timeline","items":[{"when":"3月","title":"a"},{"when":"4月","title":"b","detail":"未知"}]})"));
    EXPECT_FALSE(checked(c, R"({"type":"flow","steps":[{"title":"一步"}]})"));
    EXPECT_FALSE(checked(c, R"({"type":"fishbone","problem":"","branches":[{"label":"a"},{"label":"b"}]})"));
    auto fish = checked(c, R"({"type":"fishbone","problem":"为何？","branches":[{"label":"人","causes":[{"text":"","refs":[1]}]},{"label":"机"}]})");
    ASSERT_TRUE(fish);
    EXPECT_TRUE(as<BlockContent::Fishbone>(fish).branches[0].causes.empty());

    // Ten children of which eight are kept; five levels of which four stay.
    std::string children;
    for (int i = 0; i < 10; ++i) children += std::string(i ? "," : "") + R"({"label":"c)" + std::to_string(i) + R"("})";
    auto wide = checked(c, R"({"type":"mindmap","title":"图","root":{"label":"根","children":[)" + children + "]}}");
    ASSERT_TRUE(wide);
    EXPECT_EQ(as<BlockContent::Mindmap>(wide).root.children.size(), 8u);
    auto deep = checked(c, R"({"type":"mindmap","root":{"label":"1","children":[{"label":"2","children":[{"label":"3","children":[{"label":"4","children":[{"label":"5"}]}]}]},{"label":"2b"}]}})");
    ASSERT_TRUE(deep);
    EXPECT_EQ(as<BlockContent::Mindmap>(deep).root.depth(), 4u);
    EXPECT_FALSE(checked(c, R"({"type":"mindmap","root":{"label":"根","children":[{"label":"only"}]}})"));
}

}  // namespace
