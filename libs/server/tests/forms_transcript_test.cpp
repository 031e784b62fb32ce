/*
 * Fixes the JSON around transcripts: the exact text written for views and speaker guesses, the
 * bodies accepted for edits, and the answer that find_guess_answer picks out of free reply text.
 * Edit bodies follow the strict rules of read_body, while the reply search tolerates surrounding
 * prose and missing keys, but not ambiguous or badly typed answers.
 */
#include "server/forms/transcript.h"

#include <gtest/gtest.h>

#include "server/forms/error_body.h"
#include "server/forms/request.h"

namespace {

using namespace server::forms;

TEST(TranscriptForms, ViewAndGuessesWriteEveryKey) {
    // An empty transcript still writes all its keys: null for the version and empty lists for the
    // rest.
    EXPECT_EQ(write_body(TranscriptView{}), R"({"versionId":null,"segments":[],"speakers":[],"corrections":[]})");
    // The segment is given by position as id, speaker, start, end and text, so the two zeros are
    // the speaker index and the start time.
    const TranscriptView view{"v1", {{1, 0, 0, 1500, "你好"}}, {{0, "张三", true}}, {{1, "在线", "再现", "同音"}}};
    EXPECT_EQ(write_body(view),
              R"({"versionId":"v1","segments":[{"id":1,"speaker":0,"startMs":0,"endMs":1500,"text":"你好"}],"speakers":[{"index":0,"name":"张三","named":true}],"corrections":[{"segmentId":1,"original":"在线","corrected":"再现","reason":"同音"}]})");
    EXPECT_EQ(write_body(std::vector<SpeakerGuess>{{0, "张三", "自我介绍", domain::minutes::Ref{3, 4000}},
                                                   {1, "李四", "称呼", std::nullopt}}),
              R"([{"index":0,"name":"张三","reason":"自我介绍","evidence":{"segmentId":3,"startMs":4000}},{"index":1,"name":"李四","reason":"称呼","evidence":null}])");
}

TEST(TranscriptForms, EditBodies) {
    // The spaces around the text are kept, and the keys may come in another order than the
    // members.
    EXPECT_EQ(read_body<UpdateSegment>(json_content_type, R"({"text":" 新 ","versionId":"v"})"), (UpdateSegment{"v", " 新 "}));
    EXPECT_FALSE(read_body<UpdateSegment>(json_content_type, R"({"text":"x"})"));
    EXPECT_EQ(read_body<RevertCorrection>(json_content_type, R"({"versionId":"v"})"), (RevertCorrection{"v", std::nullopt, std::nullopt}));
    // A null "corrected" reads the same as a missing one.
    EXPECT_EQ(read_body<RevertCorrection>(json_content_type, R"({"versionId":"v","segmentId":4,"corrected":null})"),
              (RevertCorrection{"v", 4, std::nullopt}));
    EXPECT_EQ(read_body<RenameSpeaker>(json_content_type, R"({"versionId":"v","index":2,"name":"王五"})"), (RenameSpeaker{"v", 2, "王五"}));
    for (const char* bad : {R"({"versionId":"v","index":-1,"name":"a"})", R"({"versionId":"v","index":1.5,"name":"a"})",
                            R"({"versionId":"v","index":1,"index":1,"name":"a"})"})
        EXPECT_FALSE(read_body<RenameSpeaker>(json_content_type, bad)) << bad;
    // The array form gives the values in key order, with the version first.
    EXPECT_EQ(read_body<MergeSpeakers>(json_content_type, R"(["v",1,0])"), (MergeSpeakers{"v", 1, 0}));
    EXPECT_FALSE(read_body<MergeSpeakers>(json_content_type, R"({"versionId":"v","from":1})"));
}

TEST(TranscriptForms, FindingTheGuessAnswer) {
    struct Case {
        std::string reply;
        std::optional<GuessAnswer> expected;
    };
    // The object may sit inside prose and a code fence. Missing texts become empty strings and
    // missing evidence stays empty, but evidence that is negative or fractional refuses the whole
    // answer. With two objects in the reply neither is chosen, even though they are equal.
    const std::vector<Case> cases = {
        {"{}", GuessAnswer{}},
        {R"({"guesses":[]})", GuessAnswer{}},
        {"好的：\n```json\n{\"guesses\":[{\"speaker\":\"说话人1\",\"name\":\"张三\",\"reason\":\"r\",\"evidence\":3}]}\n```",
         GuessAnswer{{{"说话人1", "张三", "r", 3}}}},
        {R"({"guesses":[{"name":"李四","x":1}]})", GuessAnswer{{{"", "李四", "", std::nullopt}}}},
        {R"({"guesses":[{"evidence":null}]})", GuessAnswer{{{"", "", "", std::nullopt}}}},
        {R"({"guesses":[]} 然后 {"guesses":[]})", std::nullopt},
        {R"({"guesses":[{"evidence":-1}]})", std::nullopt},
        {R"({"guesses":[{"evidence":2.5}]})", std::nullopt},
        {R"({"guesses":[],"guesses":[]})", std::nullopt},
        {"没有结果", std::nullopt},
        {"} {", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_guess_answer(c.reply), c.expected) << c.reply;
}

}  // namespace
