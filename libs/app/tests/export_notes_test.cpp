// Markdown notes and the export text helpers they use.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/export/material.h"
#include "app/export/notes.h"

namespace {

using namespace app::exports;
namespace m = domain::minutes;
using C = m::BlockContent;
using notes::Times;

// Wraps the content in a block; the id matters only where a test holds several blocks.
m::Block block(C::Variant content, std::string id = "b") { return {std::move(id), {std::move(content)}}; }

// Material with a title, a summary and the given blocks, no notes and no speakers. Tests that
// check the date, the duration or the names set those fields afterwards.
ExportMaterial material_with(std::vector<m::Block> blocks, std::string tldr = "") {
    ExportMaterial material;
    material.meeting.title = "周会";
    material.meeting.started_at = 0;
    m::Minutes minutes;
    minutes.tldr = std::move(tldr);
    minutes.blocks = std::move(blocks);
    material.minutes = minutes;
    return material;
}

// The expected dates, weekdays and times are local ones, so each test first fixes the zone to
// Shanghai. The variable belongs to the whole process, and tzset makes the C library read it
// again.
class ExportNotes : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
};

TEST_F(ExportNotes, TextHelpers) {
    // Hours appear only when there are some, and minutes are then padded: 3,725,000 ms is 3725 s,
    // which is 1 h 2 min 5 s.
    EXPECT_EQ(clock_text(59'000), "00:59");
    EXPECT_EQ(clock_text(2'707'000), "45:07");
    EXPECT_EQ(clock_text(3'725'000), "1:02:05");
    EXPECT_EQ(format_due(std::nullopt, "2025-12-01"), "12 月 1 日前");
    EXPECT_EQ(format_due("产品组", "2025-03-14"), "产品组，3 月 14 日前");
    EXPECT_EQ(format_due(std::nullopt, "下周五"), "下周五前");
    // 30 February has the form of a date but is not in the calendar, so it is kept as written,
    // like free text, with only the suffix added.
    EXPECT_EQ(format_due(std::nullopt, "2025-02-30"), "2025-02-30前");
    EXPECT_EQ(format_due("我", std::nullopt), "我");
    EXPECT_EQ(format_due(std::nullopt, std::nullopt), std::nullopt);
    // Figures are rounded to at most two decimals, lose trailing zeros and get thousands
    // separators. Rounding comes before the grouping: 999.999 becomes 1000 and then "1,000". A
    // value that rounds to zero loses its minus sign, as -0.001 does.
    const struct {
        double x;
        const char* want;
    } numbers[] = {{1234567.891, "1,234,567.89"}, {-0.5, "-0.5"}, {100, "100"}, {3.0, "3"},
                   {-0.001, "0"},                 {999.999, "1,000"}, {0, "0"}};
    for (const auto& n : numbers) EXPECT_EQ(figures::format_number(n.x), n.want) << n.x;
    EXPECT_EQ(figures::value_label("%", 12.5), "12.5%");
    EXPECT_EQ(figures::value_label("万元", 3), "3 万元");
    EXPECT_EQ(figures::value_label(std::nullopt, 3), "3");
    // Straight quotes turn in pairs into opening and closing ones, so the unpaired third is an
    // opening one. Angle brackets become Mermaid's #lt; and #gt; codes, and a # from the text
    // becomes full-width so that it cannot start such a code.
    EXPECT_EQ(notes::clean_text("a \"b\" <c> #d \"e"), "a “b” #lt;c#gt; ＃d “e");
}

TEST_F(ExportNotes, FactsAndTheDocumentHead) {
    ExportMaterial material = material_with({}, "结论先行");
    material.meeting.started_at = 1741069800000;  // 2025-03-04 14:30 in Shanghai
    material.meeting.duration_ms = 2'707'000;
    // Without speakers there are two facts, the start and the duration; names are added as a third
    // only when there are some.
    EXPECT_EQ(facts(material), (std::vector<std::string>{"2025-03-04（周二）14:30", "时长 45:07"}));
    material.meeting.speakers = {{0, "张三", true}, {1, "说话人 2", false}};
    EXPECT_EQ(facts(material).back(), "张三、说话人 2");
    // Empty notes and no blocks: title, facts and the summary quote.
    EXPECT_EQ(notes::document(material, Times::hidden),
              "# 周会\n\n2025-03-04（周二）14:30 · 时长 45:07 · 张三、说话人 2\n\n> 结论先行\n");
}

TEST_F(ExportNotes, BlockOrderPointsAndTimes) {
    // The double space and the line break must each shrink to one space, since a break would end
    // the list item.
    const m::Point point{"结论  一\n二", {{1, 12'000}, {2, 3'725'000}}};
    // The blocks are passed as topic, conclusions, mind map, risks, but are expected as
    // conclusions, mind map, topic, risks: the body sets its own order.
    auto material = material_with({block(C::Topic{"议题", "", {}, {}, 0, 0}, "t"), block(C::Conclusions{{point}}, "c"),
                                   block(C::Mindmap{"导图", {"根", {}}}, "m"), block(C::Risks{{point}}, "r")},
                                  "不显示");
    const std::string shown = notes::body(material, Times::shown);
    // The summary belongs to the document head and not to the body.
    EXPECT_EQ(shown.find("不显示"), std::string::npos);
    const auto c = shown.find("## 核心结论");
    const auto mm = shown.find("### 导图");
    const auto t = shown.find("## 议题");
    const auto r = shown.find("## 风险");
    EXPECT_TRUE(c < mm && mm < t && t < r) << shown;
    EXPECT_NE(shown.find("- 结论 一 二 `00:12` `1:02:05`\n"), std::string::npos) << shown;
    EXPECT_NE(notes::body(material, Times::hidden).find("- 结论 一 二\n"), std::string::npos);
}

TEST_F(ExportNotes, EveryBlockKind) {
    const auto md = [](C::Variant v) { return notes::block({std::move(v)}, Times::shown); };
    // Each text is made while the table is built and compared below. Cases worth knowing: an empty
    // list still prints its heading, a pie label without a value is dropped, a pipe in a cell is
    // escaped, and a chart of two series becomes a table with a dash for a missing value. The bar
    // axis reaches down to the lowest negative value, -3, and its top lies above the highest: 44
    // for 40.
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {md(C::Actions{{{"a1", "写报告", "产品组", "2025-03-14", false, {{1, 1000}}},
                        {"a2", "写报告", std::nullopt, std::nullopt, true, {}}}}),
         "## 待办\n\n- [ ] 写报告（产品组，3 月 14 日前） `00:01`\n- [x] 写报告\n"},
        {md(C::Topic{"T", "", {}, {{"G", {{"g", {}}}}}, 0, 0}), "## T\n\n**G**\n\n- g\n"},
        {md(C::Topic{"T", "概述", {{"p", {}}}, {{"G", {{"g", {}}}}}, 0, 0}), "## T\n\n概述\n\n- p\n\n**G**\n\n- g\n"},
        {md(C::Decisions{{{"定了", {}}}}), "## 决议\n\n- 定了\n"},
        {md(C::Questions{{}}), "## 待定问题\n\n"},
        {md(C::Quotes{{{"张三", "好 的", {{1, 5000}}}, {"李四", "行", {}}}}),
         "## 金句\n\n> 好 的\n> —— 张三 `00:05`\n\n> 行\n> —— 李四\n"},
        {md(C::Timeline{"进度", {{"三月", "上线", std::nullopt, {}}, {"四月", "a|b", "细节", {}}}}),
         "### 进度\n\n| 时间 | 事项 | 说明 |\n| --- | --- | --- |\n| 三月 | 上线 |  |\n| 四月 | a\\|b | 细节 |\n"},
        {md(C::Comparison{"方案", {"A", "B"}, {{"成本", {"低"}, {}}}, "选 A"}),
         "### 方案\n\n|  | A | B |\n| --- | --- | --- |\n| 成本 | 低 |\n\n结论：选 A\n"},
        {md(C::Chart{"营收", m::ChartKind::bar, std::nullopt, {"a", "b", "c"}, {{"s", {5, -3, 40}}}, std::nullopt, {}}),
         "### 营收\n\n```mermaid\nxychart-beta\n  x-axis [\"a\", \"b\", \"c\"]\n  y-axis \"\" -3 --> 44\n  bar [5, -3, "
         "40]\n```\n"},
        {md(C::Chart{"L", m::ChartKind::line, "万元", {"a"}, {{"s", {100}}}, "备注", {}}),
         "### L\n\n```mermaid\nxychart-beta\n  x-axis [\"a\"]\n  y-axis \"万元\" 0 --> 111\n  line [100]\n```\n\n备注\n"},
        {md(C::Chart{"P", m::ChartKind::pie, std::nullopt, {"x", "y", "z"}, {{"s", {1, 2.5}}}, std::nullopt, {}}),
         "### P\n\n```mermaid\npie showData\n  \"x\" : 1\n  \"y\" : 2.5\n```\n"},
        {md(C::Chart{"两组", m::ChartKind::bar, "%", {"a"}, {{"s1", {12.5}}, {"s2", {std::nullopt}}}, std::nullopt, {}}),
         "### 两组\n\n|  | s1 | s2 |\n| --- | --- | --- |\n| a | 12.5% | — |\n"},
        {md(C::Flow{"流程", {{"一", std::nullopt, {}}, {"二", "细", {}}, {"三", std::nullopt, {}}}}),
         "### 流程\n\n```mermaid\nflowchart TD\n  s0[\"一\"]\n  s1[\"二<br/>细\"]\n  s2[\"三\"]\n  s0 --> s1 --> "
         "s2\n```\n"},
        {md(C::Fishbone{"P", {{"A", {{"a1", {}}, {"a2", {}}}}, {"B", {}}}}),
         "### 原因分析：P\n\n```mermaid\nmindmap\n  n1((\"P\"))\n    n2[\"A\"]\n      n3[\"a1\"]\n      "
         "n4[\"a2\"]\n    n5[\"B\"]\n```\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(ExportNotes, TranscriptParagraphs) {
    ExportMaterial material;
    material.transcript.speakers = {{0, "甲", true}};
    // Each segment is id, speaker, start, end and text. The pause is counted from the end of one
    // segment to the start of the next: 2000 to 5000 is 3000 ms and splits, 6000 to 8999 is 2999
    // ms and joins. The last segment follows without a pause but has another speaker, so it stands
    // alone.
    material.transcript.segments = {{1, 0, 0, 1000, "hello"},   {2, 0, 1000, 2000, "world"},
                                    {3, 0, 5000, 6000, "你好"},  {4, 0, 8999, 9000, "世界"},
                                    {5, 0, 12000, 12500, "ok,"}, {6, 0, 12500, 12600, "go"},
                                    {7, 3, 12600, 12700, "谁"}};
    const auto got = paragraphs(material);
    // Fatal on a wrong count, because the lines below index into the result.
    ASSERT_EQ(got.size(), 4u);
    // Joined Latin words get a space between them; the Chinese pieces below get none.
    EXPECT_EQ(got[0].text, "hello world");
    EXPECT_EQ(got[1].text, "你好世界");  // 3000 ms apart: split; 2999 ms: joined
    EXPECT_EQ(got[2].text, "ok, go");
    // Speaker 3 is not in the transcript's speaker list, so a substitute name is used.
    EXPECT_EQ(got[3].speaker, "未知");
}

}  // namespace
