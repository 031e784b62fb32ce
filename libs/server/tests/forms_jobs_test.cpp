/*
 * Holds the JSON contract for background jobs, the speech model catalog, the storage report and
 * the app information, plus the one request that imports a speech model. Written answers are
 * compared as whole strings, and request bodies either read into the struct or are refused.
 */
#include "server/forms/jobs.h"

#include <gtest/gtest.h>

#include "server/forms/error_body.h"
#include "server/forms/request.h"

namespace {

using namespace server::forms;

TEST(JobForms, Answers) {
    EXPECT_EQ(write_body(std::vector<domain::jobs::Job>{}), "[]");
    // The enumerator import_ is written without its underscore, as "import".
    const domain::jobs::Job failed{"j1", domain::jobs::JobKind::import_, domain::jobs::JobState::failed, "m1",
                                   std::nullopt, "导入", std::nullopt, "文件损坏", 1700000000000};
    EXPECT_EQ(write_body(std::vector<domain::jobs::Job>{failed}),
              R"([{"id":"j1","kind":"import","state":"failed","meetingId":"m1","modelId":null,"stage":"导入","progress":null,"error":"文件损坏","startedAt":1700000000000}])");
    // The size is 2 to the 53rd plus one, which a double cannot hold, so a detour through floating
    // point would show as ...992.
    EXPECT_EQ(write_body(speech::models::CatalogEntry{"sense", "SenseVoice", "多语言", "中文、英文", std::nullopt,
                                                      9007199254740993ull, true, false, true}),
              R"({"id":"sense","name":"SenseVoice","description":"多语言","languages":"中文、英文","sizeBytes":9007199254740993,"installed":true,"active":false,"recommended":true,"unavailable":null})");
    // The database size is the largest unsigned 64-bit value; a signed conversion would print -1.
    EXPECT_EQ(write_body(StorageReport{"/data", 1, 2, 18446744073709551615ull, 3}),
              R"({"path":"/data","audioBytes":1,"modelBytes":2,"databaseBytes":18446744073709551615,"meetingCount":3})");
    EXPECT_EQ(write_body(AppInfo{"1.0.0", true, ""}), R"({"version":"1.0.0","demo":true,"executable":""})");
}

TEST(JobForms, ImportBody) {
    // Unknown keys are ignored, but a repeated key is refused below even when both values agree.
    EXPECT_EQ(read_body<ImportSpeechModel>(json_content_type, R"({"path":"/m","x":1})"), ImportSpeechModel{"/m"});
    EXPECT_FALSE(read_body<ImportSpeechModel>(json_content_type, "{}"));
    EXPECT_FALSE(read_body<ImportSpeechModel>(json_content_type, R"({"path":1})"));
    EXPECT_FALSE(read_body<ImportSpeechModel>(json_content_type, R"({"path":"/a","path":"/a"})"));
}

}  // namespace
