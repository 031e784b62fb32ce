#include "app/minutes/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/minutes/wording.h"

namespace {

using app::minutes::prompt::Extract;
using app::minutes::prompt::Material;
using app::minutes::prompt::Part;
using domain::meeting::Segment;
using domain::meeting::Speaker;
namespace prompt = app::minutes::prompt;

// 2025-03-12 (a Wednesday) 10:05 in UTC+8.
constexpr std::int64_t wednesday_morning = 1741745100000;

class MinutesPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
        m.meeting_id = "m1";
        m.title = "预算会";
        m.started_at = wednesday_morning;
        m.duration_ms = 60001;
        m.language = "zh";
        m.speakers = {{0, "张三", true}, {1, "说话人 2", false}};
        m.segments = {{1, 0, 1000, 2000, "  我们下周定预算 "}, {2, 1, 3000, 4000, "好的"}, {3, 7, 5000, 6000, "谁在说"}};
    }
    Material m;
};

TEST_F(MinutesPrompt, LinesCarryNumberStarSpeakerAndTrimmedText) {
    m.marks = {0, 1500, 1800};  // before every segment, and twice inside the first
    const auto marked = prompt::marked_sentences(m);
    EXPECT_EQ(marked, (std::unordered_set<std::uint32_t>{1}));
    EXPECT_EQ(prompt::line(m, m.segments[0], marked), "[1]★ 张三：我们下周定预算");
    EXPECT_EQ(prompt::line(m, m.segments[2], marked), "[3] 未知：谁在说");
    EXPECT_EQ(prompt::transcript(m, m.segments), "[1]★ 张三：我们下周定预算\n[2] 说话人 2：好的\n[3] 未知：谁在说");
    m.marks = {3500};
    EXPECT_EQ(prompt::marked_sentences(m), (std::unordered_set<std::uint32_t>{2}));
    m.segments.clear();
    EXPECT_TRUE(prompt::marked_sentences(m).empty());
}

TEST_F(MinutesPrompt, MeetingInformationHasThreeLinesUnlessMoreIsKnown) {
    // Shares of the 15 characters of the texts as written: 张三 10, 说话人 2
    // two; the unknown speaker's three count in the total only.
    EXPECT_EQ(prompt::meeting_info(m),
              "- 日期：2025-03-12（周三）10:05\n- 时长：2 分钟\n- 说话的人：张三（说了 66%）、说话人 2（说了 13%）");
    m.attendees = {"张三", "李四"};
    m.user_name = "王五";
    m.title_locked = true;
    EXPECT_EQ(prompt::meeting_info(m),
              "- 日期：2025-03-12（周三）10:05\n- 时长：2 分钟\n- 说话的人：张三（说了 66%）、说话人 2（说了 13%）\n"
              "- 日程上的参会人：张三、李四\n- 录音者本人：王五\n- 会前的标题：预算会");
    const std::pair<std::uint32_t, const char*> durations[] = {{60000, "1 分钟"}, {60001, "2 分钟"}, {0, "0 分钟"}};
    for (const auto& [ms, text] : durations) {
        m.duration_ms = ms;
        EXPECT_NE(prompt::meeting_info(m).find(std::string("- 时长：") + text + "\n"), std::string::npos) << ms;
    }
    m.speakers.clear();
    m.segments.clear();
    EXPECT_NE(prompt::meeting_info(m).find("- 说话的人：\n"), std::string::npos);
}

TEST_F(MinutesPrompt, WholeMeetingPromptWithoutNotesMarksOrVocabulary) {
    m.notes = " \n  \n";
    const std::string p = prompt::whole_meeting(m);
    EXPECT_NE(p.find("- 本月底 2025-03-31，下月底 2025-04-30\n\n# 转写\n\n每句一行：[句子编号] 说话人：内容。\n\n[1] 张三："),
              std::string::npos);
    EXPECT_NE(p.find("[3] 未知：谁在说\n\n# 任务\n"), std::string::npos);
    EXPECT_NE(p.find(std::string(app::minutes::wording::format) +
                     "\n\n## 其他要求\n\n- 全部使用简体中文；原话为其他语言时译为中文，人名、产品名、系统名保留原文。\n"
                     "\n现在开始输出，第一行是 head。\n"),
              std::string::npos);
    EXPECT_EQ(p.find("{{"), std::string::npos);
    EXPECT_TRUE(p.starts_with("# 会议信息\n\n- 日期：2025-03-12（周三）10:05\n"));
}

TEST_F(MinutesPrompt, SectionsCarryNotesGlossaryMarksAndInstructions) {
    m.notes = "\n  记得预算上限 \n";
    m.vocabulary = {"星河", "北辰"};
    m.marks = {3000};
    m.instructions = {"写短一点", "用表格"};
    const std::string p = prompt::whole_meeting(m);
    EXPECT_NE(p.find("下月底 2025-04-30\n本场会议可能出现的人名、项目名和术语（转写中同音或近音的写法按此改正）：星河、北辰。\n"
                     "\n# 用户在会上记的笔记\n"),
              std::string::npos);
    EXPECT_NE(p.find("以笔记为准；观点或结论不一致时，两种说法都写出，并注明哪一种来自笔记。\n\n记得预算上限\n\n# 转写"),
              std::string::npos);
    EXPECT_NE(p.find("内容。带 ★ 的句子是用户在会上标记的重点，其内容不得遗漏。\n\n\n[1] 张三"), std::string::npos);
    EXPECT_NE(p.find("[2]★ 说话人 2：好的"), std::string::npos);
    EXPECT_NE(p.find("系统名保留原文。\n- 用户的要求（与上文写法冲突时以此为准，输出格式和引用规则不变）：写短一点\n"
                     "- 用户的要求（与上文写法冲突时以此为准，输出格式和引用规则不变）：用表格\n\n现在开始输出"),
              std::string::npos);
}

TEST_F(MinutesPrompt, SizeCountsCharactersOfLinesAndLineFeeds) {
    // "[1] 张三：我们下周定预算" is 14 characters, "[2] 说话人 2：好的" 12, "[3] 未知：谁在说" 10.
    EXPECT_EQ(m.chars(), 15u + 13u + 11u);
    m.segments.clear();
    EXPECT_EQ(m.chars(), 0u);
    EXPECT_TRUE(m.split(100).empty());
}

// Four segments whose lines are 10 characters with their line feeds.
Material four_lines() {
    Material m;
    m.speakers = {{0, "A", false}, {1, "B", false}};
    for (std::uint32_t i = 0; i < 4; ++i) m.segments.push_back({i + 1, 0, i * 1000, i * 1000 + 900, "xxx"});
    return m;
}

TEST(MinutesSplit, PartsFollowTheBudgetAndTheBestCut) {
    auto m = four_lines();
    EXPECT_EQ(m.chars(), 40u);
    EXPECT_EQ(m.split(40), (std::vector<Part>{{0, 4}}));
    EXPECT_EQ(m.split(1000), (std::vector<Part>{{0, 4}}));
    // A line longer than the budget is a part of its own.
    EXPECT_EQ(m.split(5), (std::vector<Part>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    // Equal pauses: the earlier cut wins.
    EXPECT_EQ(m.split(30), (std::vector<Part>{{0, 2}, {2, 2}}));
    // A speaker change with no pause outranks a 499 ms pause.
    m.segments[2].start_ms = m.segments[1].end_ms + 499;
    m.segments[3].start_ms = m.segments[2].end_ms;
    m.segments[3].speaker = 1;
    EXPECT_EQ(m.split(30), (std::vector<Part>{{0, 3}, {3, 1}}));
    // A longer pause outranks it.
    m.segments[2].start_ms = m.segments[1].end_ms + 501;
    EXPECT_EQ(m.split(30), (std::vector<Part>{{0, 2}, {2, 2}}));
}

TEST_F(MinutesPrompt, MergeGroupsExtractsByTopic) {
    const std::vector<Extract> extracts = {
        {"fact", "议题A", "文本1", {1, 2}},
        {"summary", "", " 文本3 ", {4}},
        {"view", " 议题A", "文本2", {3}},
        {"quote", "议题B", "原话", {5}},
    };
    const std::string p = m.merge(extracts);
    EXPECT_NE(p.find("\n\n## 议题A\n- 事实：文本1 [1,2]\n- 看法：文本2 [3]\n\n## 其他\n- summary：文本3 [4]\n\n## 议题B\n- 原话：原话 [5]\n\n# 任务\n"),
              std::string::npos);
    EXPECT_EQ(p.find("{{"), std::string::npos);
}

TEST_F(MinutesPrompt, ExtractionPromptsNumberThePartAndListEarlierTopics) {
    const std::string first = m.extract({1, 2}, 2, 3, {});
    EXPECT_NE(first.find("# 转写（第 2 段，共 3 段）\n\n每句一行：[句子编号] 说话人：内容。\n\n[2] 说话人 2：好的\n[3] 未知：谁在说\n\n# 任务"),
              std::string::npos);
    EXPECT_NE(first.find("- 按时间顺序输出。\n\n# 输出"), std::string::npos);
    EXPECT_EQ(first.find("其他要求"), std::string::npos);
    const std::string later = m.extract({0, 1}, 3, 3, {"A", "B"});
    EXPECT_NE(later.find("- 按时间顺序输出。\n- 前面各段已出现的议题：A、B。\n\n# 输出"), std::string::npos);
}

}  // namespace
