#include "app/speakers/speakers.h"

#include <gtest/gtest.h>

#include "domain/text/utf8.h"

namespace {

namespace speakers = app::speakers;
using domain::meeting::Transcript;
using domain::minutes::Ref;
using speakers::Guess;
using speakers::SpeakerGuess;

Transcript unnamed_speakers() {
    Transcript t;
    t.speakers = {{0, "王五", true}, {1, "说话人 2", false}, {2, "说话人 3", false}};
    t.segments = {{1, 0, 0, 1000, "  大家好 "}, {2, 1, 1500, 2000, "我是老张"}, {3, 7, 2500, 3000, "嗯"}};
    return t;
}

TEST(SpeakersPrompt, ListsUnnamedSpeakersAndPlaceholders) {
    const auto text = speakers::prompt(unnamed_speakers(), {}, "");
    EXPECT_TRUE(text.starts_with("任务：判断会议转写中尚未命名的说话人各自是谁。\n\n# 转写\n\n每句一行"));
    EXPECT_NE(text.find("\n\n[1] 王五：  大家好 \n[2] 说话人 2：我是老张\n[3] 未知：嗯\n\n\n# 参考信息"), std::string::npos);
    EXPECT_NE(text.find("- 尚未命名的说话人：说话人 2、说话人 3\n- 日程上的参会人：（无）\n- 录音者本人：（未填写）\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("一个都判断不了时输出 {\"guesses\":[]}。\n"));

    const auto filled = speakers::prompt(unnamed_speakers(), {"张三", "李四"}, "王五");
    EXPECT_NE(filled.find("- 日程上的参会人：张三、李四\n- 录音者本人：王五\n"), std::string::npos);
}

TEST(SpeakersPrompt, StopsAfterTheLineThatCrosses15000Characters) {
    Transcript t;
    t.speakers = {{0, "甲", true}};
    // "[n] 甲：" is 6 characters, with the line feed a line is 7 + text.
    t.segments = {{1, 0, 0, 0, std::string(14993, 'a')},  // exactly 15000: the next line is still added
                  {2, 0, 0, 0, "b"},                      // crosses the limit
                  {3, 0, 0, 0, "c"}};
    const auto text = speakers::prompt(t, {}, "");
    EXPECT_NE(text.find("[2] 甲：b\n"), std::string::npos);
    EXPECT_EQ(text.find("[3] 甲：c"), std::string::npos);
}

TEST(SpeakersVerified, KeepsOnlyUsableGuesses) {
    const auto t = unnamed_speakers();
    const std::string long_name = "欧阳" + std::string(28, 'x');
    const auto out = speakers::verified(
        {
            {"说话人2", " 老张 ", " 自我介绍 ", 2u},     // label without its space matches
            {"王五", "王小五", "", 1u},                  // already named
            {"说话人 3", "老张", "", std::nullopt},       // same name as an accepted guess
            {"说话人 2", "张伟", "", std::nullopt},       // same speaker again
            {"说话人 9", "赵六", "", std::nullopt},       // no such speaker
            {"说话人 3", "   ", "", std::nullopt},        // blank
            {"说话人 3", "说话人甲", "", std::nullopt},   // a placeholder
            {"说话人 3", "王五", "", std::nullopt},       // a named speaker's name
            {"说话人 3", long_name, "r", 99u},            // cut to 20, unknown sentence
        },
        t);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (SpeakerGuess{1, "老张", "自我介绍", Ref{2, 1500}}));
    EXPECT_EQ(out[1], (SpeakerGuess{2, std::string(domain::text::first_chars(long_name, 20)), "r", std::nullopt}));
    EXPECT_EQ(domain::text::char_count(out[1].name), 20u);
}

}  // namespace
