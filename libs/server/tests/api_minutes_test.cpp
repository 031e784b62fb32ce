// The minutes routes over a real app whose job queue runs the summarize job
// against a language model served on 127.0.0.2 (a hosted service to the
// app, so no context probing): queuing a generation, the streamed blocks on
// the event stream, the published version, failures and cancellation
// mid-stream, and editing, reading and restoring versions.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/jobs/queue.h"
#include "app/jobs/runner.h"
#include "app/settings/service.h"
#include "app/store/corrections.h"
#include "app/store/minutes.h"
#include "server/tests/api_fixture.h"
#include "server/tests/provider_fixture.h"
#include "support/testing/eventually.h"

namespace server::testkit {
namespace {

using namespace std::chrono_literals;
using namespace llm_test;
using nlohmann::json;

using support::testing::eventually;

// Builds a factory that loads the real job queue from the core, then replaces its work with a Work
// in which only the summarize member is filled from the default work. The other members stay as
// default construction leaves them, so these tests exercise summarizing alone. If loading fails,
// the factory hands the queue's error on instead of a queue.
JobsFactory summarizing() {
    return [](const std::shared_ptr<app::core::Core>& core) -> app::Result<std::shared_ptr<app::jobs::Jobs>> {
        auto queue = app::jobs::Queue::load(core);
        if (!queue) return std::unexpected(queue.error());
        app::jobs::Work work;
        // The job comes from the default work, so the tests run the app's own summarize code
        // against the scripted model server and not a stub.
        work.summarize = app::jobs::default_work(core).summarize;
        (*queue)->set_work(std::move(work));
        return std::shared_ptr<app::jobs::Jobs>(*queue);
    };
}

// The model's answer is one JSON object per line. This head carries the title, which later also
// becomes the meeting's title.
const std::string head = R"({"type":"head","title":"预算评审","tldr":"定了上限 [2]","keywords":["预算","上限"]})";
// The seeded transcript has sentences 1 to 5, so reference 2 can be kept and 999 points at
// nothing. After checking, the point must have exactly one reference left.
const std::string topic = R"({"type":"topic","title":"预算上限","summary":"定为120万","points":[{"text":"一月120万","refs":[2,999]}]})";
const std::string decisions = R"({"type":"decisions","items":[{"text":"按上限执行","refs":[4]}]})";
// Each object ends with a newline, so all three lines are complete. A run over this answer gives
// one head and two blocks, the topic and the decisions.
const std::string answer = head + "\n" + topic + "\n" + decisions + "\n";
// A correction answer with nothing to change. It still counts as a finished correction, so a later
// run for the same transcript sends no correction request.
const std::string no_fixes = R"({"fixes":[]})";

// A head and a topic, then the service reports an error that is not retried.
Script fails_after_topic() {
    return [](Connection& c) {
        // Status 200 is sent before anything goes wrong, so the failure reaches the app as an
        // event inside the stream and not as an HTTP error.
        c.begin_chunked(200, "text/event-stream");
        // The topic line ends with its newline before the error event follows, so the app already
        // has a head and one complete block when the run fails.
        c.chunk("data: " + text_chunk(head + "\n" + topic + "\n").dump() + "\n\n");
        c.chunk(R"(data: {"error":{"message":"服务内部错误","type":"invalid_request_error"}})" "\n\n");
        c.end_chunked();
    };
}

// HoldsProvider is the first base, so it is constructed before ApiTest opens the app and destroyed
// after it. The constructor body can therefore use the provider's address, and the app does not
// outlive the server it talks to.
class MinutesApiTest : protected HoldsProvider, public ApiTest {
protected:
    MinutesApiTest() : ApiTest(summarizing()) {
        app::testing::use_minutes_model(*app->settings(), provider.url("/v1"), "sk-test");
    }

    // A meeting with five transcribed sentences.
    void transcribed(const std::string& id) {
        add_meeting(id);
        domain::meeting::Transcript t;
        const char* texts[] = {"开始吧", "一月120万", "二月95万", "那就按上限执行", "散会"};
        // Ids start at 1 to match the references in the scripted answers, while the text array is
        // read with i - 1. Sentence 2 runs from 20000 to 28000 and holds the text at index 1.
        for (std::uint32_t i = 1; i <= 5; ++i) t.segments.push_back({i, 0, i * 10000, i * 10000 + 8000, texts[i - 1]});
        t.speakers.push_back({0, "张三", true});
        // The transcript id is "t-" plus the meeting id. A test below updates the row 't-m1' by
        // that name, so the two must change together.
        app::testing::seed::transcript(db(), id, "t-" + id, t);
    }
    // Asks the store directly whether the correction pass is recorded as done for this meeting.
    bool corrected(const std::string& id) {
        return ok(db().read([&](app::store::Connection& c) { return app::store::corrections::done(c, id); }));
    }
    // A failed job can stay in this list with its state, so an empty list says more than that
    // nothing is running.
    json jobs_now() { return json::parse(get("/v1/jobs").body); }
    json meeting(const std::string& id) { return json::parse(get("/v1/meetings/" + id).body); }
    // Counts the stored versions in the database, so a version that is not the current one is
    // counted too.
    std::size_t versions(const std::string& id) {
        return ok(db().read([&](app::store::Connection& c) { return app::store::minutes::versions(c, id); })).size();
    }
    // Collects events until `last` arrived.
    std::vector<std::string> events_until(const std::string& last) {
        std::vector<std::string> seen;
        // Events already handed out are not returned again by events(), so each poll appends to
        // what was seen before. The result of the wait is ignored on purpose: on a timeout the
        // caller gets the incomplete list, and its own check fails and prints it.
        eventually([&] {
            for (auto& e : events()) seen.push_back(std::move(e));
            return std::find(seen.begin(), seen.end(), last) != seen.end();
        });
        return seen;
    }
};

// Runs the whole path twice. The first run needs two model requests, correction then minutes, and
// the second needs one, because the transcript is already marked as corrected.
TEST_F(MinutesApiTest, AGenerationCorrectsStreamsAndPublishesCheckedMinutes) {
    transcribed("m1");
    // Scripted replies are used in the order they are added, so this one answers the correction
    // request. The JSON sits behind a greeting and inside a code fence, and must still be accepted
    // as a correction.
    provider.then(openai_text_stream("好的：\n```json\n" + no_fixes + "\n```"));
    provider.then(openai_text_stream(answer));
    // Drops the events caused by the setup, so the sequence checked below starts with the
    // generation.
    events();
    // An instruction of blanks only is accepted like a missing one.
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", R"({"instruction":"   "})"), 204, "");
    const auto seen = events_until("jobRemoved");
    // Two minutesBlock events are expected, one for the topic line and one for the decisions line.
    // The head has an event of its own.
    EXPECT_TRUE(in_order(seen, {"jobChanged", "minutesStarted", "minutesHead", "minutesBlock", "minutesBlock",
                                "meetingChanged:m1", "jobRemoved"}))
        << testing::PrintToString(seen);
    ASSERT_TRUE(eventually([&] { return meeting("m1").at("minutes") != nullptr; }));

    // The correction request came first and marked the transcript.
    const auto seen_requests = provider.requests();
    // One request for the correction and one for the minutes. A retry or an extra call would
    // change the count.
    ASSERT_EQ(seen_requests.size(), 2u);
    EXPECT_NE(provider.body(0)["messages"].back()["content"].get<std::string>().find("任务：校正会议转写"),
              std::string::npos);
    EXPECT_TRUE(corrected("m1"));

    const auto detail = meeting("m1");
    const auto& minutes = detail.at("minutes");
    EXPECT_EQ(minutes.at("title"), "预算评审");
    EXPECT_EQ(detail.at("meeting").at("title"), "预算评审");
    // The head line is not a block, so three lines of answer leave two blocks.
    ASSERT_EQ(minutes.at("blocks").size(), 2u);
    // The reference to a sentence the transcript lacks is gone.
    EXPECT_EQ(minutes.at("blocks")[0].at("points")[0].at("refs").size(), 1u) << minutes.dump();
    EXPECT_TRUE(jobs_now().empty());

    // The stored version reads back by its id.
    const std::string version = minutes.at("id");
    const auto read = get("/v1/meetings/m1/minutes/" + version);
    ASSERT_EQ(read.status(), 200) << read.body;
    EXPECT_EQ(json::parse(read.body), minutes);

    // A second run skips the correction pass: one request only.
    provider.then(openai_text_stream(answer));
    // Only one reply was added for this run. A second correction request would take the minutes
    // answer and leave the summary without one.
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{}"), 204, "");
    events_until("jobRemoved");
    // Two requests from the first run plus one from this run.
    EXPECT_EQ(provider.requests().size(), 3u);
    EXPECT_EQ(versions("m1"), 2u);
}

// A refused correction does not stop the minutes, but the transcript stays unmarked, so the next
// run asks for the correction again. Each run therefore makes two requests.
TEST_F(MinutesApiTest, AFailedCorrectionRequestStillGivesMinutesAndIsTriedAgainNextTime) {
    transcribed("m1");
    // The refusal must not be retried within the run, because a second attempt would take the
    // minutes answer queued next.
    provider.then(reply(400, R"({"error":{"message":"请求无效","type":"invalid_request_error"}})"));
    provider.then(openai_text_stream(answer));
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{}"), 204, "");
    // Waits for the stored version and for the empty job list, so the next generation is not
    // posted while this job is still listed.
    ASSERT_TRUE(eventually([&] { return versions("m1") == 1 && jobs_now().empty(); })) << jobs_now().dump();
    EXPECT_FALSE(corrected("m1"));

    provider.then(openai_text_stream(no_fixes));
    provider.then(openai_text_stream(answer));
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{}"), 204, "");
    ASSERT_TRUE(eventually([&] { return versions("m1") == 2 && jobs_now().empty(); })) << jobs_now().dump();
    EXPECT_TRUE(corrected("m1"));
    EXPECT_EQ(provider.requests().size(), 4u);
}

TEST_F(MinutesApiTest, FailureOrCancellationMidStreamKeepsTheEarlierMinutes) {
    transcribed("m1");
    provider.then(openai_text_stream(no_fixes));
    provider.then(openai_text_stream(answer));
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{}"), 204, "");
    ASSERT_TRUE(eventually([&] { return versions("m1") == 1 && jobs_now().empty(); }));
    // Keeps the whole minutes document, so the later comparisons would notice a change to any part
    // of it and not just to its id.
    const json before = meeting("m1").at("minutes");

    // The model service fails after a topic: the job fails with its text,
    // the transcript and the earlier minutes stay.
    provider.then(fails_after_topic());
    // The transcript was corrected in the first run, so the failing stream answers the minutes
    // request itself.
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{}"), 204, "");
    // With earlier minutes in place the failed job stays listed, so the wait is for its state and
    // not for an empty list.
    ASSERT_TRUE(eventually([&] {
        const auto listed = jobs_now();
        return !listed.empty() && listed[0].at("state") == "failed";
    }));
    const auto failed = jobs_now()[0];
    EXPECT_NE(failed.at("error").get<std::string>().find("服务内部错误"), std::string::npos) << failed.dump();
    EXPECT_EQ(versions("m1"), 1u);
    EXPECT_EQ(meeting("m1").at("minutes"), before);
    // The meeting shows the failure as its status even though its earlier minutes are still there
    // to read.
    EXPECT_EQ(meeting("m1").at("meeting").at("status"), "failed");
    EXPECT_TRUE(corrected("m1"));
    // Cancelling a failed job clears it from the list. The lookup of the first listed job further
    // down then finds the new job and not this one.
    EXPECT_REPLY(post("/v1/jobs/" + failed.at("id").get<std::string>() + "/cancel"), 204, "");

    // Cancelled while the model writes: no half-written version.
    provider.then(stall("data: " + text_chunk(head + "\n" + topic + "\n").dump() + "\n\n"));
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{}"), 204, "");
    // A draft shows that the app has already taken in part of the stream. Cancelling before that
    // would not test an interruption in the middle of writing.
    ASSERT_TRUE(eventually([&] { return meeting("m1").at("draft") != nullptr; }))
        << meeting("m1").dump();
    const std::string job = jobs_now()[0].at("id");
    EXPECT_REPLY(post("/v1/jobs/" + job + "/cancel"), 204, "");
    ASSERT_TRUE(eventually([&] { return jobs_now().empty(); }));
    EXPECT_EQ(versions("m1"), 1u);
    EXPECT_EQ(meeting("m1").at("minutes"), before);
    // The draft goes with the cancelled job, while the version count and the current minutes stay
    // as they were.
    EXPECT_EQ(meeting("m1").at("draft"), nullptr);
}

// The counterpart to the test above: with no earlier minutes to protect, the part that arrived
// before the failure is published as the meeting's minutes.
TEST_F(MinutesApiTest, AFailureAfterATopicKeepsTheDraftOfAMeetingWithoutMinutes) {
    transcribed("m1");
    ok(db().transaction([](app::store::Tx& tx) -> app::Result<void> {
        app::store::Connection& c = tx;
        // Marks the transcript as corrected in the database, so the run goes straight to the
        // minutes and the failing stream is not spent on a correction request.
        APP_TRY(c.execute("UPDATE transcript SET corrected = 1 WHERE id = 't-m1'"));
        return {};
    }));
    provider.then(fails_after_topic());
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{}"), 204, "");
    // Here the job leaves the list by itself, unlike the failed job of a meeting that already had
    // minutes.
    ASSERT_TRUE(eventually([&] { return jobs_now().empty(); })) << jobs_now().dump();
    const auto minutes = meeting("m1").at("minutes");
    ASSERT_NE(minutes, nullptr);
    EXPECT_EQ(minutes.at("title"), "预算评审");
    // Only the topic was complete when the error came, so there is one block.
    EXPECT_EQ(minutes.at("blocks").size(), 1u);
}

TEST_F(MinutesApiTest, GenerationIsRefusedWithoutTranscriptOrModel) {
    add_meeting("empty");
    EXPECT_REPLY(post("/v1/meetings/empty/minutes", "{}"), 409, failure_body("conflict", "无法生成纪要：尚未转写"));
    EXPECT_REPLY(post("/v1/meetings/nope/minutes", "{}"), 404, failure_body("not_found", "会议不存在或已删除"));
    transcribed("m1");
    // A model chosen in the request must name a service that exists in the settings.
    EXPECT_EQ(post("/v1/meetings/m1/minutes", R"({"model":{"serviceId":"gone","model":"x"}})").status(), 400);
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{"), 400, failure_body("invalid", "请求格式无效"));
    // None of the refused requests may leave a job behind, not even for m1, which has a
    // transcript.
    EXPECT_TRUE(jobs_now().empty());
}

TEST_F(MinutesApiTest, EditsMakeNewVersionsThatCanBeReadAndRestored) {
    transcribed("m1");
    // The second meeting really exists, so the 404 replies below are about the version not
    // belonging to it and not about an unknown meeting.
    transcribed("m2");
    provider.then(openai_text_stream(no_fixes));
    provider.then(openai_text_stream(answer));
    EXPECT_REPLY(post("/v1/meetings/m1/minutes", "{}"), 204, "");
    ASSERT_TRUE(eventually([&] { return versions("m1") == 1 && jobs_now().empty(); }));
    const json generated = meeting("m1").at("minutes");
    const std::string first = generated.at("id");

    // The blocks go back exactly as they were generated, so the edit changes just the title,
    // summary and keywords.
    json edit{{"title", "改过的标题"}, {"tldr", "新的摘要"}, {"keywords", json::array({"预算"})},
              {"blocks", generated.at("blocks")}};
    const auto saved = put("/v1/meetings/m1/minutes", edit.dump());
    ASSERT_EQ(saved.status(), 200) << saved.body;
    const auto edited = json::parse(saved.body);
    // Saving an edit adds a version with its own id. The generated one keeps its id and its old
    // title, which is read back below.
    EXPECT_NE(edited.at("id"), first);
    EXPECT_EQ(edited.at("edited"), true);
    EXPECT_EQ(meeting("m1").at("meeting").at("title"), "改过的标题");
    EXPECT_EQ(json::parse(get("/v1/meetings/m1/minutes/" + first).body).at("title"), "预算评审");

    // Another meeting's version is not found through this one.
    EXPECT_REPLY(get("/v1/meetings/m2/minutes/" + first), 404, failure_body("not_found", "纪要版本不存在"));
    EXPECT_REPLY(post("/v1/meetings/m2/minutes/" + first + "/restore"), 404,
                 failure_body("not_found", "纪要版本不存在"));
    // An edit must carry the whole document. A title alone is refused.
    EXPECT_EQ(put("/v1/meetings/m1/minutes", R"({"title":"x"})").status(), 400);

    const auto restored = post("/v1/meetings/m1/minutes/" + first + "/restore");
    ASSERT_EQ(restored.status(), 200) << restored.body;
    // Restoring makes the old version current again under its own id and does not copy it into a
    // new one.
    EXPECT_EQ(json::parse(restored.body).at("id"), first);
    EXPECT_EQ(meeting("m1").at("minutes").at("id"), first);
}

}  // namespace
}  // namespace server::testkit
