// The assist group over a real App and a scripted provider.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/settings/service.h"
#include "app/store/meetings.h"
#include "app/store/transcripts.h"
#include "server/tests/api_fixture.h"
#include "server/tests/codex_fake.h"
#include "server/tests/failure_bodies.h"
#include "server/tests/provider_fixture.h"

namespace {

using namespace server;
using namespace server::testkit;
using Json = nlohmann::json;

// HoldsProvider comes first in the base list so the scripted provider is constructed before the
// app and destroyed after it. The constructor needs that order too, since it reads the provider's
// URL. Only m1 gets a transcript and an action; m2 stays bare, so a test can ask for a run on a
// meeting that cannot have one.
class Assist : public HoldsProvider, public ApiTest {
  protected:
    Assist() {
        add_meeting("m1");
        add_meeting("m2");
        domain::meeting::Transcript t;
        t.speakers = {{0, "张三", true}};
        // The refs in the scripted tool calls use these leading numbers: 2 for the budget line, 1
        // for the weekly report.
        t.segments = {{1, 0, 0, 1000, "周报周五前交。"}, {2, 0, 1000, 2000, "预算表也整理一下。"}};
        app::testing::seed::transcript(db(), "m1", "v1", t, 1);
        app::testing::seed::action(db(), "m1", "a1", "写周报", std::nullopt, 0);
        auto settings = app->settings();
        // The id returned here ties the setup together: the model is then added to that service,
        // and the scene choice names both, so the three calls must keep this order.
        const auto id = ok(settings->add_service({"custom",
                                                  domain::settings::LlmProtocol::openai,
                                                  provider.url("/v1"),
                                                  std::string("sk-test"),
                                                  {}}));
        ok(settings->update_service(
            id, {.models = std::vector<domain::settings::LlmModel>{{"test-model", {}, {}, {}}}}));
        ok(settings->update({.llm_scenes = domain::settings::LlmScenes{
                                 {}, domain::settings::ModelChoice{id, "test-model", {}}, {}}}));
    }
    // Queues one streamed reply holding a single tool call. The arguments go in as dumped JSON
    // text, and the finish reason "tool_calls" marks the turn as a call. Queue a plain text reply
    // after the last call to give the run its closing turn.
    void propose(const std::string& name, const Json& args) {
        provider.then(llm_test::openai_stream(
            {llm_test::tool_chunk(0, "c1", name, args.dump()), llm_test::finish_chunk("tool_calls")}));
    }
    Json latest() { return Json::parse(get("/v1/assist/meetings/m1").body); }
    // Polls until the status leaves "running", for at least 2000 x 10 ms = 20 s, then throws,
    // which fails the test. A null reply, as before any run, also counts as settled, so start the
    // run first.
    Json settled() {
        for (int i = 0; i < 2000; ++i) {
            auto set = latest();
            if (set["status"] != "running") return set;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the run did not end");
    }
};

TEST_F(Assist, RunReviewApplyAndUndo) {
    // A known meeting without a run answers 200 with null; only an unknown meeting is a 404.
    EXPECT_REPLY(get("/v1/assist/meetings/m1"), 200, "null");
    EXPECT_REPLY(get("/v1/assist/meetings/gone"), 404,
                 R"({"code":"not_found","message":"会议不存在或已删除"})");
    EXPECT_REPLY(post("/v1/assist/meetings/m2"), 409,
                 R"({"code":"conflict","message":"会议尚未转写，请先完成转写再生成处理建议"})");

    // All three replies are queued before the run starts, because it may ask for them at once.
    // Their order also fixes the indexes below: the added action is proposals[0], the completed
    // one proposals[1].
    propose("propose_add_action", {{"text", "整理预算表"}, {"reason", "会上提到"}, {"refs", {2}}});
    propose("propose_complete_action", {{"action", "A1"}, {"reason", "已交"}, {"refs", {1}}});
    provider.then(llm_test::openai_text_stream("补上一条，完成一条。"));
    const auto started = post("/v1/assist/meetings/m1");
    ASSERT_EQ(started.status(), 200);
    const auto id = Json::parse(started.body)["id"].get<std::string>();
    const auto set = settled();
    ASSERT_EQ(set["status"], "ready");
    ASSERT_EQ(set["proposals"].size(), 2u);
    const auto add = set["proposals"][0]["id"].get<std::string>();
    const auto complete = set["proposals"][1]["id"].get<std::string>();
    EXPECT_REPLY(post("/v1/assist/change-sets/" + id + "/stop"), 409,
                 R"({"code":"conflict","message":"这组建议已不在生成中"})");
    // The "edits" key is required even when there is nothing to edit; leaving it out makes the
    // body invalid.
    EXPECT_REPLY(post("/v1/assist/change-sets/" + id + "/apply", R"({"accept":[]})"), 400, invalid_body);

    Json edit = set["proposals"][0]["op"];
    edit["draft"]["text"] = "整理预算表并发给财务";
    // The brace depth matters: {add} becomes a one-element array, and the extra pair around
    // proposalId and op makes "edits" an array holding one object.
    const Json body{{"accept", {add}}, {"edits", {{{"proposalId", add}, {"op", edit}}}}};
    EXPECT_REPLY(post("/v1/assist/change-sets/" + id + "/apply",
                      Json{{"accept", Json::array()}, {"edits", body["edits"]}}.dump()),
                 400, R"({"code":"invalid","message":"修改的提议须一并执行"})");
    // Drains the events raised so far, so that the comparison below sees only those of the apply.
    events();
    const auto applied = Json::parse(post("/v1/assist/change-sets/" + id + "/apply", body.dump()).body);
    EXPECT_EQ(applied["proposals"][0]["status"], "applied");
    // One of the two proposals is still pending, so the set stays ready; rejecting that last one
    // below turns it to done.
    EXPECT_EQ(applied["status"], "ready");
    EXPECT_TRUE(applied["undoable"]);
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1", "changeSetChanged"}));

    const auto rejected =
        Json::parse(post("/v1/assist/change-sets/" + id + "/reject", Json{{"ids", {complete}}}.dump()).body);
    EXPECT_EQ(rejected["status"], "done");
    EXPECT_REPLY(post("/v1/assist/change-sets/nope/reject", R"({"ids":[]})"), 404,
                 R"({"code":"not_found","message":"处理建议不存在或已删除"})");

    // Undo still works once the set is done, but only one apply was made, so a second undo finds
    // nothing left.
    ASSERT_EQ(post("/v1/assist/change-sets/" + id + "/undo").status(), 200);
    EXPECT_REPLY(post("/v1/assist/change-sets/" + id + "/undo"), 409,
                 R"({"code":"conflict","message":"没有可撤销的操作"})");
}

// Apply is all or nothing. The valid completion is listed ahead of the blank edit, yet after both
// refusals the two proposals must still be pending with the original text.
TEST_F(Assist, AUserEditTheStoreRefusesAppliesNothing) {
    propose("propose_add_action", {{"text", "整理预算表"}, {"reason", "会上提到"}, {"refs", {2}}});
    propose("propose_complete_action", {{"action", "A1"}, {"reason", "已交"}, {"refs", {1}}});
    provider.then(llm_test::openai_text_stream("好了。"));
    ASSERT_EQ(post("/v1/assist/meetings/m1").status(), 200);
    const auto set = settled();
    ASSERT_EQ(set["proposals"].size(), 2u);
    const auto id = set["id"].get<std::string>();
    const auto add = set["proposals"][0]["id"].get<std::string>();
    const auto complete = set["proposals"][1]["id"].get<std::string>();
    for (const auto* text : {"   ", ""}) {
        Json edit = set["proposals"][0]["op"];
        edit["draft"]["text"] = text;
        const Json body{{"accept", {complete, add}}, {"edits", {{{"proposalId", add}, {"op", edit}}}}};
        EXPECT_EQ(post("/v1/assist/change-sets/" + id + "/apply", body.dump()).status(), 400) << text;
    }
    // A body far beyond any real list is read and changes nothing it does not name.
    Json many{{"accept", Json::array()}, {"edits", Json::array()}};
    // None of these ids belongs to the set, and the reply is still 200: unknown ids are passed
    // over, not refused.
    for (int i = 0; i < 100000; ++i) many["accept"].push_back("p" + std::to_string(i));
    EXPECT_EQ(post("/v1/assist/change-sets/" + id + "/apply", many.dump()).status(), 200);
    const auto after = latest();
    EXPECT_EQ(after["proposals"][0]["status"], "pending");
    EXPECT_EQ(after["proposals"][1]["status"], "pending");
    EXPECT_EQ(after["proposals"][0]["op"]["draft"]["text"], "整理预算表");
}

TEST_F(Assist, StopAndSecondStart) {
    // The stalled reply holds the run in "running", so the two conflicts below do not depend on
    // timing.
    provider.then(llm_test::stall());
    const auto started = post("/v1/assist/meetings/m1");
    ASSERT_EQ(started.status(), 200);
    const auto id = Json::parse(started.body)["id"].get<std::string>();
    EXPECT_REPLY(post("/v1/assist/meetings/m1"), 409,
                 R"({"code":"conflict","message":"正在生成处理建议，请稍后再试"})");
    // Both keys are present, so the refusal comes from the run's state and not from the shape of
    // the body.
    EXPECT_REPLY(post("/v1/assist/change-sets/" + id + "/apply", R"({"accept":[],"edits":[]})"), 409,
                 R"({"code":"conflict","message":"这组建议仍在生成中"})");
    EXPECT_REPLY(post("/v1/assist/change-sets/" + id + "/stop"), 204, "");
    // Polls instead of reading once, so the run may still be winding down after the 204. Stopped
    // without proposals, it ends as done, not ready.
    EXPECT_EQ(settled()["status"], "done");
}

}  // namespace

namespace {

// Made before the app, whose agent writes into it.
struct HoldsCodex {
    // Must stay above codex, whose initializer uses this path; members are built in declaration
    // order and destroyed in reverse.
    app::testing::TempDir scratch;
    CodexFake codex{scratch.path(), "会上没有需要新增或更新的待办。"};
};

// Codex with one of its lite models listed the tools, had them in the
// model's request and found nothing to propose: the run is done with its
// note, not "所选模型不支持工具调用", and Codex ran once.
class AssistCodex : public HoldsCodex, public ApiTest {
  protected:
    AssistCodex() : ApiTest(nullptr, std::make_shared<llm::client::Environment>()) {
        add_meeting("m1");
        domain::meeting::Transcript t;
        t.speakers = {{0, "张三", true}};
        t.segments = {{1, 0, 0, 1000, "周报周五前交。"}};
        app::testing::seed::transcript(db(), "m1", "v1", t, 1);
        auto settings = app->settings();
        const auto id = ok(settings->add_service(
            {"codex", domain::settings::LlmProtocol::openai, "", std::nullopt, std::nullopt}));
        // This "m1" is a model id and has no link to the meeting of the same name.
        ok(settings->update_service(id, {.models = std::vector<domain::settings::LlmModel>{{"m1", {}, {}, {}}}}));
        ok(settings->update({.llm_scenes = domain::settings::LlmScenes{
                                 {}, domain::settings::ModelChoice{id, "m1", {}}, {}}}));
    }
};

TEST_F(AssistCodex, ARunThatListedTheToolsAndProposedNothingIsDone) {
    ASSERT_EQ(post("/v1/assist/meetings/m1").status(), 200);
    Json set;
    // Allows at least 12000 x 10 ms = 120 s, against 20 s in the other fixture. Running out does
    // not throw: the last reply is kept in set, and the status check fails and prints it.
    for (int i = 0; i < 12000; ++i) {
        set = Json::parse(get("/v1/assist/meetings/m1").body);
        if (set["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(set["status"], "done") << set.dump();
    EXPECT_EQ(set["note"], "会上没有需要新增或更新的待办。") << set.dump();
    EXPECT_EQ(codex.runs(), "tools\n");
}

}  // namespace
