/*
 * Covers three formats kept around a meeting: the transcript, the speaker timeline, and the
 * corrections found in a free-text reply. Transcript and timeline are tested in both directions,
 * with exact output and then equality after reading. Corrections are only read: object_span first
 * cuts the JSON object out of the reply, and Answer::from_json then reads that piece. The formats
 * differ in strictness, since a transcript needs its keys while a correction fills gaps with
 * defaults.
 */
#include <gtest/gtest.h>

#include "domain/json/reply.h"
#include "domain/meeting/corrections.h"
#include "domain/meeting/timeline.h"
#include "domain/meeting/transcript.h"
#include "test_util.h"

namespace meeting = domain::meeting;
namespace timeline = domain::timeline;
namespace corrections = domain::corrections;

namespace {

using domain::testing::Case;
using domain::testing::error_of;

}  // namespace

TEST(Transcript, WritesEveryKeyInOrderAndReadsBackEqual) {
    // Segment values stand in key order: id, speaker, startMs, endMs, text. The end time is the
    // largest 32-bit unsigned value, and the text holds a line break and quotes that must be
    // escaped.
    const std::vector<std::pair<meeting::Transcript, std::string>> cases = {
        {{}, R"({"segments":[],"speakers":[]})"},
        {{{{1, 0, 0, 4294967295u, "你好\n\"世界\""}}, {{0, "发言人 1", false}, {1, "王芳", true}}},
         R"({"segments":[{"id":1,"speaker":0,"startMs":0,"endMs":4294967295,"text":"你好\n\"世界\""}],)"
         R"("speakers":[{"index":0,"name":"发言人 1","named":false},{"index":1,"name":"王芳","named":true}]})"},
    };
    for (const auto& [transcript, text] : cases) {
        EXPECT_EQ(transcript.to_json(), text);
        auto back = meeting::Transcript::from_json(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, transcript);
    }
}

TEST(Transcript, RefusesWhatDoesNotFit) {
    // The % marks where a raw JSON token goes, so a case can insert a number, a negative or a
    // quoted string while the rest of the document stays valid.
    const std::string seg = R"({"id":1,"speaker":0,"startMs":%,"endMs":2,"text":"t"})";
    auto with_start = [&](const std::string& v) {
        std::string s = seg;
        s.replace(s.find('%'), 1, v);
        return R"({"segments":[)" + s + R"(],"speakers":[]})";
    };
    // A number written with a fraction or exponent counts as floating point even when it is whole,
    // so 1e3 is refused and shown as 1000.0. Minus zero is refused as well, though the message
    // prints it as 0.
    const std::vector<Case> cases = {
        {R"({"segments":[]})", "missing field `speakers`"},
        {R"({})", "missing field `segments`"},
        {with_start("4294967295"), ""},
        {with_start("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {with_start("-1"), "invalid value: integer `-1`, expected u32"},
        {with_start("1.5"), "invalid type: floating point `1.5`, expected u32"},
        {with_start("1e3"), "invalid type: floating point `1000.0`, expected u32"},
        {with_start("-0"), "invalid value: integer `0`, expected u32"},
        {with_start("\"5\""), "invalid type: string \"5\", expected u32"},
        {R"({"segments":[],"speakers":[{"index":0,"name":"a"}]})", "missing field `named`"},
        // unknown keys are skipped, whatever they hold
        {R"({"segments":[{"id":1,"speaker":0,"startMs":0,"endMs":2,"text":"t","confidence":{"a":[0.9]}}],"speakers":[]})",
         ""},
        {R"({"segments":null,"speakers":[]})", "invalid type: null, expected a sequence"},
        // the positional form, every element required
        {R"([[[1,0,0,2,"t"]],[[0,"a",true]]])", ""},
        {R"([[[1,0,0,2]],[]])", "invalid length 4, expected struct Segment with 5 elements"},
        {R"([[[1,0,0,2,"t",9]],[]])", "trailing characters"},
        {"{\"segments\":[],\"speakers\":[]}\n", ""},
        {R"({"segments":[],"speakers":[]}x)", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(meeting::Transcript::from_json(c.text)), c.error) << c.text;
}

TEST(Timeline, WritesThePlainFormWithoutOverlapsAndReadsBothForms) {
    const timeline::Stored plain{{{0, 1500, 0}, {1500, 4000, 1}}, {}};
    // One overlap is enough to switch the output from the bare array to an object with both keys.
    const timeline::Stored both{{{0, 1500, 0}}, {{1200, 1500, 1}}};
    EXPECT_EQ(plain.to_json(), R"([{"start_ms":0,"end_ms":1500,"speaker":0},{"start_ms":1500,"end_ms":4000,"speaker":1}])");
    EXPECT_EQ(both.to_json(),
              R"({"turns":[{"start_ms":0,"end_ms":1500,"speaker":0}],"overlaps":[{"start_ms":1200,"end_ms":1500,"speaker":1}]})");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ((timeline::Turn{1, 2, 3}.to_json()), R"({"start_ms":1,"end_ms":2,"speaker":3})");
    for (const auto& t : {plain, both}) {
        auto back = timeline::Stored::from_json(t.to_json());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, t);
    }
}

TEST(Timeline, ReadsEitherFormOrNeither) {
    // When neither form fits, this single message replaces the specific cause, such as a missing
    // or repeated key. Text after a complete value is still reported separately.
    const std::string neither = "data did not match any variant of untagged enum Stored";
    // The object form needs both keys, even when overlaps is empty. A turn may be given as [start,
    // end, speaker], but a fourth element makes it unreadable, whereas an unknown key in an object
    // is ignored.
    const std::vector<Case> cases = {
        {"[]", ""},
        {R"({"turns":[]})", neither},
        {R"({"turns":[],"overlaps":[]})", ""},
        {R"({"overlaps":[],"turns":[],"extra":1})", ""},
        {R"({"turns":[],"turns":[],"overlaps":[]})", neither},
        {R"([{"start_ms":0,"end_ms":1,"speaker":0,"extra":true}])", ""},
        {R"([[0,1,0]])", ""},
        {R"([[0,1,0,5]])", neither},
        {R"([{"start_ms":0,"end_ms":1}])", neither},
        {R"("x")", neither},
        {"[] x", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(timeline::Stored::from_json(c.text)), c.error) << c.text;
    auto list = timeline::Stored::from_json("[[0,1,7]]");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->turns, (std::vector<timeline::Turn>{{0, 1, 7}}));
}

TEST(Corrections, ReadsRepliesWithDefaults) {
    struct Want {
        std::string reply;
        std::optional<std::vector<corrections::Fix>> fixes;  // none: unreadable
    };
    // Missing parts of a fix take defaults, id 0 and empty strings, so [4] reads as {4, "", ""}.
    // Defaults do not cover wrong types: the id "3" and a null list fail. Two objects in one reply
    // are refused instead of one being picked.
    const std::vector<Want> cases = {
        {"{}", std::vector<corrections::Fix>{}},
        {R"({"fixes":[]})", std::vector<corrections::Fix>{}},
        {R"({"fixes":[{"from":"其实","to":"奇石"}]})", std::vector<corrections::Fix>{{0, "其实", "奇石"}}},
        {"好的，修正如下：\n```json\n{\"fixes\":[{\"id\":3,\"from\":\"a\",\"to\":\"b\"}]}\n```\n以上。",
         std::vector<corrections::Fix>{{3, "a", "b"}}},
        {R"({"fixes":[[4]]})", std::vector<corrections::Fix>{{4, "", ""}}},
        {R"({"fixes":[]} {"fixes":[]})", std::nullopt},
        {R"({"fixes":[{"id":"3","from":"a","to":"b"}]})", std::nullopt},
        {R"({"fixes":null})", std::nullopt},
        {"没有可修正的内容", std::nullopt},
        {"} {", std::nullopt},
    };
    for (const auto& c : cases) {
        auto span = domain::json::object_span(c.reply);
        // A reply without an object span becomes an error result, so both kinds of unreadable
        // reply meet the same check.
        auto read = span ? corrections::Answer::from_json(*span) : domain::json::Result<corrections::Answer>(
                                                                          std::unexpected(domain::json::Error{}));
        EXPECT_EQ(read.has_value(), c.fixes.has_value()) << c.reply;
        // Compares contents only when both sides have them; a mismatch in readability has already
        // been reported above.
        if (read && c.fixes) {
            EXPECT_EQ(read->fixes, *c.fixes) << c.reply;
        }
    }
}
