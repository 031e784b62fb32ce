/*
 * Pins the stored JSON form of a job's Task: the exact text written for its variants, and what is
 * accepted or refused on reading. The first test goes from value to text and back; the second
 * feeds hand-written texts to from_json and compares the error message. Changing a key, a tag or
 * the key order breaks these tests, and with them the reading or byte-for-byte writing of payloads
 * in this form.
 */
#include <gtest/gtest.h>

#include "domain/jobs/task.h"
#include "test_util.h"

using domain::jobs::Task;
using domain::settings::ModelChoice;
using domain::testing::Case;
using domain::testing::error_of;

TEST(JobPayload, EveryVariantWritesEveryKeyAndReadsBackEqual) {
    // Optional members without a value are written as null instead of being left out, and an empty
    // instruction stays "" so that it remains distinct from none.
    const std::vector<std::pair<Task, std::string>> cases = {
        {{Task::Transcribe{"m1"}}, R"({"type":"transcribe","meetingId":"m1"})"},
        {{Task::Import{"m1"}}, R"({"type":"import","meetingId":"m1"})"},
        {{Task::Summarize{"m1", std::nullopt, std::nullopt}},
         R"({"type":"summarize","meetingId":"m1","instruction":null,"model":null})"},
        {{Task::Summarize{"m1", "", ModelChoice{"s", "m", std::nullopt}}},
         R"({"type":"summarize","meetingId":"m1","instruction":"","model":{"serviceId":"s","model":"m","effort":null}})"},
        {{Task::Summarize{"m1", "重点写决定", ModelChoice{"s", "m", "high"}}},
         R"({"type":"summarize","meetingId":"m1","instruction":"重点写决定","model":{"serviceId":"s","model":"m","effort":"high"}})"},
        {{Task::DownloadModel{"sense-voice"}}, R"({"type":"downloadModel","modelId":"sense-voice"})"},
    };
    for (const auto& [task, text] : cases) {
        EXPECT_EQ(task.to_json(), text);
        auto back = Task::from_json(text);
        // Stops here on failure, because the next check dereferences the result.
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, task);
    }
}

TEST(JobPayload, ReadingRules) {
    // Tags must match exactly; a capital letter or a trailing space makes an unknown variant.
    const std::string tags = "one of `transcribe`, `import`, `summarize`, `downloadModel`";
    // An empty error means the text is accepted. Unknown keys are ignored, but a repeated known
    // key is refused. In the array form the tag is not counted, so ["transcribe","m","n"] has
    // length 2. There summarize may drop its last element, the model, but not the instruction as
    // well, which would leave length 1.
    const std::vector<Case> cases = {
        {R"({"meetingId":"m","type":"transcribe"})", ""},
        {R"({"type":"summarize","meetingId":"m"})", ""},
        {R"({"type":"downloadModel","modelId":"x","meetingId":"m"})", ""},
        {R"({"type":"modelDownload","modelId":"x"})", "unknown variant `modelDownload`, expected " + tags},
        {R"({"type":"Transcribe","meetingId":"m"})", "unknown variant `Transcribe`, expected " + tags},
        {R"({"type":"transcribe ","meetingId":"m"})", "unknown variant `transcribe `, expected " + tags},
        {R"({"type":"transcribe"})", "missing field `meetingId`"},
        {R"({"type":"transcribe","meetingId":null})", "invalid type: null, expected a string"},
        {R"({"type":"downloadModel"})", "missing field `modelId`"},
        {R"({"type":"summarize","meetingId":"m","model":"gpt"})", "invalid type: string \"gpt\", expected struct ModelChoice"},
        {R"({"type":"summarize","meetingId":"m","model":{"model":"m"}})", "missing field `serviceId`"},
        {R"({"type":"summarize","meetingId":"m","model":["s","m"]})",
         "invalid length 2, expected struct ModelChoice with 3 elements"},
        {R"({"type":"summarize","meetingId":"m","instruction":"a","instruction":"b"})", "duplicate field `instruction`"},
        {R"({"type":"import","type":"import","meetingId":"m"})", "duplicate field `type`"},
        {R"({"meetingId":"m"})", "missing field `type`"},
        {R"("transcribe")", "invalid type: string \"transcribe\", expected internally tagged enum Task"},
        {"{\"type\":\"import\",\"meetingId\":\"m\"}\n", ""},
        {R"({"type":"import","meetingId":"m"}{})", "trailing characters"},
        {R"({"type":"import","meetingId":"m"},)", "trailing characters"},
        {R"(["transcribe","m"])", ""},
        {R"(["transcribe","m","n"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["summarize","m",null])", ""},
        {R"(["summarize","m"])", "invalid length 1, expected struct variant Task::Summarize with 3 elements"},
        {R"(["summarize","m",null,null,1])", "invalid length 4, expected 3 elements in sequence"},
        {R"([])", "missing field `type`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(Task::from_json(c.text)), c.error) << c.text;

    // Keys missing on input come back as null, so reading and rewriting may lengthen a text
    // without changing its meaning.
    auto bare = Task::from_json(R"({"type":"summarize","meetingId":"m"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->to_json(), R"({"type":"summarize","meetingId":"m","instruction":null,"model":null})");
    auto empty = Task::from_json(R"({"type":"summarize","meetingId":"m","instruction":""})");
    ASSERT_TRUE(empty);
    // The empty string has to arrive as a present value; turning it into nullopt would lose the
    // difference from a missing instruction.
    EXPECT_EQ(std::get<Task::Summarize>(empty->value).instruction, std::optional<std::string>(""));
}
