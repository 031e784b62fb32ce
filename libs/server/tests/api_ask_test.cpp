// The ask routes and the tool relay routes over the real server and app,
// with a scripted language-model service on 127.0.0.2 and, for the coding
// agent, a shell program that calls the relay with curl.

#include <atomic>
#include <functional>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/settings/service.h"
#include "llm/client.h"
#include "server/tests/api_fixture.h"
#include "server/tests/codex_fake.h"
#include "server/tests/provider_fixture.h"
#include "server/tests/serve_child.h"
#include "support/testing/eventually.h"

namespace server::testkit {
namespace {

using Json = nlohmann::json;
using app::testing::read_file;
using app::testing::write_file;
using namespace llm_test;
using namespace std::chrono_literals;
using domain::event::ServerEvent;
using support::testing::eventually;

// Bounds only a failing test: a busy machine may take long to answer.
constexpr auto event_limit = 120s;

// The text streamed in pieces of about 10 bytes, never inside a character.
Script text_stream(const std::string& text) {
    std::vector<Json> chunks;
    for (std::size_t i = 0; i < text.size();) {
        // The cut at 10 bytes moves on past continuation bytes (10xxxxxx), since half a character
        // would not be valid UTF-8 in the chunk's JSON. For "预算定为十万元", 21 bytes of 3-byte
        // characters, the cut at 10 falls inside the fourth character and moves to 12, so the
        // pieces are 12 and 9 bytes.
        std::size_t end = std::min(text.size(), i + 10);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        chunks.push_back(text_chunk(text.substr(i, end - i)));
        i = end;
    }
    chunks.push_back(finish_chunk("stop"));
    return openai_stream(std::move(chunks));
}

// One server-sent event with no finish chunk after it, for replies that break off or hang after
// some text.
std::string sse_text(const std::string& text) { return "data: " + text_chunk(text).dump() + "\n\n"; }

// The ask scene on the given service kind, model "m1".
std::string use_ask_model(app::settings::SettingsService& settings, domain::settings::ModelServiceDraft draft) {
    // The service must exist before its models can be set, and the scene needs the id that adding
    // it returns. Hence the three steps in this order.
    const auto id = ok(settings.add_service(draft));
    ok(settings.update_service(id, {.models = std::vector<domain::settings::LlmModel>{{"m1"}}}));
    domain::settings::LlmScenes scenes;
    scenes.ask = domain::settings::ModelChoice{id, "m1", std::nullopt};
    ok(settings.update({.llm_scenes = scenes}));
    return id;
}

// HoldsProvider stands before ApiTest among the bases, so the fake service is up before the app is
// made and goes down after it. The constructor can therefore use the provider's address for the
// model it sets up. The provider answers requests with the scripted replies in the order they were
// queued, so a test must queue them in the order the app will ask.
class AskApi : public HoldsProvider, public ApiTest {
protected:
    explicit AskApi(domain::settings::LlmProtocol protocol = domain::settings::LlmProtocol::openai) {
        use_ask_model(*app->settings(), {"custom", protocol, provider.url("/v1"), std::string("k"), std::nullopt});
        // Drops the events that the settings changes caused, so that a test starts with its own.
        events();
    }

    // Makes a meeting and, when there are lines, a transcript of one segment per line. Line i gets
    // id i + 1, speaker i % 2 and a start of i * 5,000 ms: the second line is segment 2, spoken by
    // 李四, from 5,000 to 9,000 ms. Without lines the meeting has no transcript, which one test
    // needs for its refusal.
    void meeting(const std::string& id, const std::string& title, std::vector<std::string> lines,
                 std::int64_t started_at = 1'700'000'000'000) {
        add_meeting(id, started_at, title);
        if (lines.empty()) return;
        domain::meeting::Transcript t;
        t.speakers = {{0, "张三", true}, {1, "李四", true}};
        for (std::uint32_t i = 0; i < lines.size(); ++i)
            t.segments.push_back({i + 1, i % 2, i * 5'000, i * 5'000 + 4'000, lines[i]});
        app::testing::seed::transcript(db(), id, "t-" + id, t);
    }

    // Returns the parsed reply with the thread, the question and the answer still being written.
    // The text of the answer comes later as events, so a caller goes on with until_done and the
    // answer's id.
    Json ask(Json body) {
        auto reply = post("/v1/ask", body.dump());
        EXPECT_EQ(reply.status(), 200) << reply.body;
        return Json::parse(reply.body);
    }

    // The ask events up to askDone of `id` (and askPredicted after it when
    // `predicted`), as their JSON forms.
    std::vector<Json> until_done(const std::string& id, bool predicted = false) {
        std::vector<Json> seen;
        bool done = false;
        // One deadline for the whole wait, not one per event: a steady flow of other events cannot
        // keep a failing test going.
        const auto until = std::chrono::steady_clock::now() + event_limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            auto got = receiver->recv_for(left);
            if (!got) break;
            const auto* e = std::get_if<ServerEvent>(&*got);
            // The receiver can also hand over something other than a ServerEvent, which is passed
            // over.
            if (!e) continue;
            auto json = Json::parse(domain::json::write_text(*e));
            // Ask events of other answers are kept too, so a caller with several answers open must
            // look at the ids.
            if (!std::string(e->type()).starts_with("ask")) continue;
            seen.push_back(json);
            if (json["type"] == "askDone" && json["message"]["id"] == id) {
                done = true;
                if (!predicted) break;
            }
            // This ends the wait whichever answer the prediction belongs to. If it comes before
            // the awaited askDone, the check below fails.
            if (json["type"] == "askPredicted") break;
        }
        EXPECT_TRUE(done) << "no askDone for " << id;
        return seen;
    }
    // The message of the first askDone in the list, whatever its id, or null when there is none. A
    // test with several answers must see to it that the one it means ends first.
    static Json done_message(const std::vector<Json>& seen) {
        for (const auto& e : seen)
            if (e["type"] == "askDone") return e["message"];
        return Json();
    }
    static std::vector<std::string> types(const std::vector<Json>& seen) {
        std::vector<std::string> out;
        for (const auto& e : seen) out.push_back(e["type"]);
        return out;
    }
    // The messages as stored, read back through the API in the order of the conversation:
    // question, answer, question, answer.
    Json messages(const std::string& thread) { return Json::parse(get("/v1/ask/threads/" + thread).body); }
};

// The braces make a JSON object, because each inner list is a pair that starts with a string.
Json meeting_scope(const std::string& id) { return {{"type", "meeting"}, {"meetingId", id}}; }
Json all_scope() { return {{"type", "all"}}; }

// The second line holds the answer to the tests' questions, so the scripted replies cite [2].
const std::vector<std::string> budget_lines{"我们先看预算。", "预算定为十万元，由财务审批。", "下周一提交方案。"};

TEST_F(AskApi, AMeetingQuestionIsAnsweredFromItsTranscriptWithCitations) {
    meeting("m1", "预算会", budget_lines);
    provider.then(text_stream("预算定为十万元[2]，由财务审批【2】。"));
    // The guess at the next question comes as a list item in quotes; the number and the quotes are
    // gone from the predicted question checked below.
    provider.then(text_stream("1. “谁来审批预算？”"));
    const auto started = ask({{"scope", meeting_scope("m1")}, {"question", "  预算定了吗？\n"}});
    EXPECT_EQ(started["thread"]["title"], "预算定了吗？");
    EXPECT_EQ(started["question"]["text"], "预算定了吗？");
    EXPECT_EQ(started["answer"]["state"], "streaming");
    // The answer's time is the question's plus 1, so sorting by time keeps the two in order.
    EXPECT_EQ(started["answer"]["createdAt"].get<std::int64_t>(), started["question"]["createdAt"].get<std::int64_t>() + 1);
    const std::string id = started["answer"]["id"];
    // Waits past askDone, since the guessed question is sent after it.
    const auto seen = until_done(id, true);
    const auto kinds = types(seen);
    EXPECT_TRUE(in_order(kinds, {"askStep", "askCited", "askDelta", "askDone", "askPredicted"}));
    for (const auto& e : seen) {
        // askDone carries its ids inside the message, so the two checks below would not find them.
        if (e["type"] == "askDone") continue;
        EXPECT_EQ(e["messageId"], id);
        EXPECT_EQ(e["threadId"], started["thread"]["id"]);
    }
    const auto done = done_message(seen);
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["text"], "预算定为十万元[[1]]，由财务审批[[1]]。");
    ASSERT_EQ(done["citations"].size(), 1u);
    // Segment 2 is the line with index 1: it starts at 1 * 5,000 ms and its speaker is 1 % 2 = 1,
    // 李四.
    EXPECT_EQ(done["citations"][0]["segmentId"], 2);
    EXPECT_EQ(done["citations"][0]["startMs"], 5000);
    EXPECT_EQ(done["citations"][0]["speaker"], "李四");
    EXPECT_EQ(done["steps"], Json::parse(R"([{"type":"read","meetingId":"m1","title":"预算会"}])"));
    EXPECT_EQ(seen.back()["question"], "谁来审批预算？");
    // One meeting: no tools and no query expansion.
    const auto request = provider.body(0);
    EXPECT_FALSE(request.contains("tools"));
    EXPECT_NE(request.dump().find("# 会议资料"), std::string::npos);
    const auto stored = messages(started["thread"]["id"]);
    ASSERT_EQ(stored.size(), 2u);
    // What the last event said and what was stored must be the same, so a client that missed the
    // events can read the thread instead.
    EXPECT_EQ(stored[1], done);
}

// The same fixture with the other protocol for the service. Nothing else differs, so the tests on
// it compare the two wire formats.
class AskApiAnthropic : public AskApi {
protected:
    AskApiAnthropic() : AskApi(domain::settings::LlmProtocol::anthropic) {}
};

TEST_F(AskApiAnthropic, TheSameAnswerStreamsFromTheOtherProtocolWithItsThinking) {
    meeting("m1", "预算会", budget_lines);
    // The third argument is the model's thinking, which must end up in `reasoning` and not in the
    // text.
    provider.then(anthropic_stream(anthropic_text("十万元[2]。", "end_turn", "先找预算")));
    // The reply to the guess at a next question. The test ends its wait at askDone and does not
    // look at it.
    provider.then(anthropic_stream(anthropic_text("无")));
    const auto started = ask({{"scope", meeting_scope("m1")}, {"question", "预算多少"}});
    const auto seen = until_done(started["answer"]["id"]);
    const auto done = done_message(seen);
    EXPECT_EQ(done["text"], "十万元[[1]]。");
    EXPECT_EQ(done["reasoning"], "先找预算");
    EXPECT_TRUE(done["thoughtMs"].is_number());
    EXPECT_TRUE(in_order(types(seen), {"askReasoning", "askCited", "askDelta", "askDone"}));
}

// Over all meetings the model is given tools, so one answer takes several requests: the first
// reply asks for a search, the second answers with what the search found, and the third serves the
// guess at the next question.
TEST_F(AskApi, ToolModeLooksUpWithTheMeetingTools) {
    meeting("m1", "预算会", budget_lines);
    meeting("m2", "招聘会", {"招聘两名工程师。"}, 1'700'100'000'000);
    provider.then(openai_stream({tool_chunk(0, "c1", "search_meetings", R"({"query":"招聘"})"), finish_chunk("tool_calls")}));
    // The budget meeting has three lines, so [4] points past them. In the finished text it is
    // [[1]], the first source cited.
    provider.then(text_stream("招聘两名工程师[4]。"));
    provider.then(text_stream("无"));
    const auto started = ask({{"scope", all_scope()}, {"question", "预算和招聘怎么定的"}});
    const auto done = done_message(until_done(started["answer"]["id"]));
    EXPECT_EQ(done["state"], "done");
    // The first request already carries material found beforehand, along with the three tools; the
    // model can search for more but starts with something.
    const auto first = provider.body(0);
    ASSERT_TRUE(first.contains("tools"));
    EXPECT_EQ(first["tools"].size(), 3u);
    EXPECT_NE(first.dump().find("# 已找到的资料"), std::string::npos);
    bool searched = false;
    // Other steps may stand beside the search, so the loop looks for this one anywhere in the
    // list.
    for (const auto& s : done["steps"]) searched = searched || (s["type"] == "search" && s["query"] == "招聘");
    EXPECT_TRUE(searched) << done.dump();
    ASSERT_EQ(done["citations"].size(), 1u) << done.dump();
    // The first event was a tool call: the answer starts a new paragraph.
    EXPECT_TRUE(done["text"].get<std::string>().starts_with("\n\n"));
    EXPECT_NE(done["text"].get<std::string>().find("[[1]]"), std::string::npos);
    EXPECT_FALSE(done["searched"].empty());
}

// The service refuses the request with tools, and the app turns to retrieval without failing the
// answer. The replies are used in this order: the refusal, keywords to widen the search, the
// answer, and the guess at a next question.
TEST_F(AskApi, AModelWithoutToolsFallsBackToRetrievalOnce) {
    meeting("m1", "预算会", budget_lines);
    provider.then(reply(400, R"({"error":{"message":"tools are not supported by this model"}})"));
    provider.then(text_stream(R"({"keywords":["经费"],"from":null,"to":null})"));
    provider.then(text_stream("十万元[2]。"));
    provider.then(text_stream("无"));
    const auto started = ask({{"scope", all_scope()}, {"question", "预算多少"}});
    const auto done = done_message(until_done(started["answer"]["id"]));
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["text"], "十万元[[1]]。");
    std::vector<std::string> steps;
    for (const auto& s : done["steps"]) steps.push_back(s["type"]);
    // The steps show the retrieval run and nothing of the refused attempt.
    EXPECT_EQ(steps, (std::vector<std::string>{"expand", "gather"}));
    // Body 2 is the third request, the one that was answered; a request that still had tools would
    // have been refused again.
    EXPECT_FALSE(provider.body(2).contains("tools"));
}

// The service says the prompt is too long and the app asks once more by itself. The client sees
// one finished answer, and the material is listed as a single step although it was sent twice.
TEST_F(AskApi, ATooLongContextHalvesTheMaterialAndTriesAgain) {
    meeting("m1", "预算会", budget_lines);
    provider.then(reply(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"));
    provider.then(text_stream("十万元[2]。"));
    provider.then(text_stream("无"));
    const auto started = ask({{"scope", meeting_scope("m1")}, {"question", "预算多少"}});
    const auto done = done_message(until_done(started["answer"]["id"]));
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["text"], "十万元[[1]]。");
    EXPECT_EQ(done["steps"].size(), 1u);
}

TEST_F(AskApi, StopKeepsWrittenTextAndARetryRewritesOnlyTheLastFailedAnswer) {
    meeting("m1", "预算会", budget_lines);
    // Sends one piece of text and then hangs, so the answer stays open until it is stopped.
    provider.then(stall(sse_text("部分回答")));
    auto started = ask({{"scope", meeting_scope("m1")}, {"question", "预算多少"}});
    const std::string thread = started["thread"]["id"];
    std::string id = started["answer"]["id"];
    // The stop must come after some text has arrived: with text an answer ends as done, without
    // text as failed. This loop takes events off the receiver up to the first delta and leaves the
    // later askDone for until_done.
    while (auto got = receiver->recv_for(event_limit)) {
        const auto* e = std::get_if<ServerEvent>(&*got);
        if (e && std::holds_alternative<ServerEvent::AskDelta>(e->value)) break;
    }
    EXPECT_EQ(post("/v1/ask/messages/" + id + "/stop").status(), 204);
    auto done = done_message(until_done(id));
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["text"], "部分回答");
    EXPECT_TRUE(done["durationMs"].is_number());
    // Stopping is harmless to repeat: a finished answer and an unknown id both give 204, so a
    // client need not know whether the answer has just ended.
    EXPECT_EQ(post("/v1/ask/messages/" + id + "/stop").status(), 204);
    EXPECT_EQ(post("/v1/ask/messages/nothing/stop").status(), 204);
    // The stopped answer counts as done, and a retry is for failed ones.
    EXPECT_REPLY(post("/v1/ask/messages/" + id + "/retry", "{}"), 409,
                 failure_body("conflict", "只能重试最后一条失败的回复"));

    // Stopped before any text: failed, then retried in place.
    provider.then(stall());
    // A second question in the same thread, whose reply hangs before its first piece of text.
    started = ask({{"threadId", thread}, {"scope", meeting_scope("m1")}, {"question", "谁审批"}});
    id = started["answer"]["id"];
    // Stopped once the model was asked: a stop before that would leave the
    // stalling reply to the retry.
    ASSERT_TRUE(eventually([&] { return provider.requests().size() == 2; }, event_limit));
    EXPECT_EQ(post("/v1/ask/messages/" + id + "/stop").status(), 204);
    done = done_message(until_done(id));
    EXPECT_EQ(done["state"], "failed");
    EXPECT_EQ(done["error"], "已停止回答");
    provider.then(text_stream("财务审批[2]。"));
    provider.then(text_stream("无"));
    auto retried = post("/v1/ask/messages/" + id + "/retry", R"({"model":null})");
    ASSERT_EQ(retried.status(), 200) << retried.body;
    // The retry writes into the same message and keeps its id. That is why the thread holds 4
    // messages at the end, two questions and two answers, and not a fifth for the retry.
    EXPECT_EQ(Json::parse(retried.body)["id"], id);
    EXPECT_EQ(Json::parse(retried.body)["state"], "streaming");
    done = done_message(until_done(id));
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["text"], "财务审批[[1]]。");
    const auto stored = messages(thread);
    ASSERT_EQ(stored.size(), 4u);
    // Retrying the first answer (not the last message) is refused.
    EXPECT_REPLY(post("/v1/ask/messages/" + std::string(stored[1]["id"]) + "/retry", "{}"), 409,
                 failure_body("conflict", "只能重试最后一条失败的回复"));
}

TEST_F(AskApi, AFloodOfQuestionsWaitsForTurnsAndEveryOneIsAnswered) {
    meeting("m1", "预算会", budget_lines);
    constexpr int questions = 40;
    constexpr int turns = 8;  // answers written at once
    // Shared with the provider's threads, which may outlive this test's end
    // (the suggested questions come after each answer).
    struct Gate {
        // `inside` counts the requests being answered now and `most` its highest value. Once
        // `open` is set it stays set. The mutex guards all three, as each request may run on a
        // thread of its own.
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        int most = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // Each request to the model waits until as many as may run at once are
    // in; then all go on.
    for (int i = 0; i < 2 * questions; ++i) {
        // There are 80 of these for 40 questions: one for the answer and one for the guess that
        // follows it. Both kinds pass the gate, so the limit checked at the end covers them
        // together.
        provider.then([gate](llm_test::Connection& c) {
            {
                std::unique_lock lock(gate->mutex);
                gate->most = std::max(gate->most, ++gate->inside);
                // The gate opens when the eighth request is in, which shows that eight really run
                // at once. With a lower limit, the requests would sit here until the wait below
                // runs out.
                if (gate->inside >= turns) gate->open = true;
                gate->changed.notify_all();
                // The time limit keeps a wrong count from hanging the test; the request then goes
                // on with the gate still shut.
                gate->changed.wait_for(lock, 60s, [&] { return gate->open; });
            }
            // Sent with the lock released, so that other requests can enter and be counted while
            // this one writes.
            text_stream("十万元。")(c);
            std::lock_guard lock(gate->mutex);
            --gate->inside;
        });
    }
    std::set<std::string> waiting;
    for (int i = 0; i < questions; ++i)
        waiting.insert(ask({{"scope", meeting_scope("m1")}, {"question", "预算多少" + std::to_string(i)}})["answer"]["id"]);
    int failed = 0;
    while (!waiting.empty()) {
        // The 60 seconds are for each event, not for the whole flood; the loop goes on as long as
        // events keep coming.
        auto got = receiver->recv_for(60s);
        ASSERT_TRUE(got) << waiting.size() << " answers never ended";
        const auto* e = std::get_if<ServerEvent>(&*got);
        const auto* done = e ? std::get_if<ServerEvent::AskDone>(&e->value) : nullptr;
        if (!done) continue;
        // erase returns 1 just the first time an id is seen, so an answer is counted at most once
        // and foreign ids not at all.
        if (waiting.erase(done->message.id) && done->message.state != domain::ask::MessageState::done) ++failed;
    }
    EXPECT_EQ(failed, 0);
    // Requests for guessed questions may still be running on the provider's threads, so `most` is
    // read under the lock.
    std::lock_guard lock(gate->mutex);
    EXPECT_LE(gate->most, turns);
}

TEST_F(AskApi, AStalledServiceKeepsNoOtherServiceWaitingAndItsQueueShowsAsWaiting) {
    meeting("m1", "预算会", budget_lines);
    constexpr int turns = 8;  // answers one service writes at once
    // The service the fixture set up is the healthy one. Its id is named in the question below, so
    // that the choice does not rest on the default.
    const auto healthy_choice = app->settings()->get().llm.scenes.ask.value();
    const Json healthy_model{{"serviceId", healthy_choice.service_id}, {"model", healthy_choice.model}, {"effort", nullptr}};
    // A second service that accepts every request and sends nothing until
    // the client goes (or the test ends).
    struct Stall {
        // `inside` is raised for each request and not lowered again, so it counts every request
        // the stalled service has had.
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        bool released = false;
    };
    auto stall = std::make_shared<Stall>();
    // A second address gives the app a separate service with a queue of its own.
    llm_test::FakeProvider stalled("127.0.0.3");
    // Scripts for 18 requests: more than the 8 expected, so that a request beyond the limit would
    // be taken in and counted instead of finding no reply.
    for (int i = 0; i < 2 * turns + 2; ++i)
        stalled.then([stall](llm_test::Connection& c) {
            {
                std::lock_guard lock(stall->mutex);
                ++stall->inside;
            }
            stall->changed.notify_all();
            // Waits for the client to hang up and looks at `released` every 100 ms. The lock is
            // held just for that look, so other handlers can count themselves in.
            while (!c.wait_closed(100ms)) {
                std::lock_guard lock(stall->mutex);
                if (stall->released) break;
            }
        });
    const auto stalled_id = ok(app->settings()->add_service(
        {"stalled", domain::settings::LlmProtocol::openai, stalled.url("/v1"), std::string("k"), std::nullopt}));
    ok(app->settings()->update_service(stalled_id, {.models = std::vector<domain::settings::LlmModel>{{"m1"}}}));
    const Json stalled_model{{"serviceId", stalled_id}, {"model", "m1"}, {"effort", nullptr}};

    std::set<std::string> open;
    // Fills every turn the stalled service has. Each question opens a thread of its own, since a
    // thread takes no new question while its answer is being written.
    for (int i = 0; i < turns; ++i)
        open.insert(ask({{"scope", meeting_scope("m1")}, {"question", "预算多少" + std::to_string(i)}, {"model", stalled_model}})
                        ["answer"]["id"]);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(stall->mutex);
            return stall->inside == turns;
        },
        event_limit));
    // One more for the stalled service waits, and says so.
    const std::string queued =
        ask({{"scope", meeting_scope("m1")}, {"question", "还在吗"}, {"model", stalled_model}})["answer"]["id"];
    // The healthy service answers while all of the stalled one's are open.
    provider.then(text_stream("十万元。"));
    provider.then(text_stream("无"));
    const std::string healthy =
        ask({{"scope", meeting_scope("m1")}, {"question", "预算多少"}, {"model", healthy_model}})["answer"]["id"];
    // The receiver has kept the events since the first question, so this list also holds the
    // askWaiting of the queued answer, sent before the healthy one was asked.
    const auto seen = until_done(healthy);
    EXPECT_EQ(done_message(seen)["state"], "done");
    bool waiting_shown = false;
    for (const auto& e : seen) {
        if (e["type"] == "askDone") {
            // An answer of the stalled service that ended here would mean its turn was given up,
            // and the test would prove nothing about waiting.
            EXPECT_FALSE(open.contains(e["message"]["id"])) << e.dump();
        } else if (e["type"] == "askWaiting") {
            EXPECT_NE(e["messageId"], healthy);
            waiting_shown = waiting_shown || e["messageId"] == queued;
        }
    }
    EXPECT_TRUE(waiting_shown);
    {
        std::lock_guard lock(stall->mutex);
        // Still 8 after the healthy answer is done: the ninth request has not reached the stalled
        // service.
        EXPECT_EQ(stall->inside, turns);
    }
    // Stopping a waiting answer ends it at once, without a turn.
    EXPECT_EQ(post("/v1/ask/messages/" + queued + "/stop").status(), 204);
    // The queued answer is the first to end after the healthy one, so done_message finds the right
    // message. It had no text, so it ends as failed.
    const auto stopped = done_message(until_done(queued));
    EXPECT_EQ(stopped["state"], "failed");
    EXPECT_EQ(stopped["error"], "已停止回答");
    // The stopped answers close their connections, which ends the handlers' loops.
    for (const auto& id : open) EXPECT_EQ(post("/v1/ask/messages/" + id + "/stop").status(), 204);
    {
        std::lock_guard lock(stall->mutex);
        // Lets a handler go even if it has not noticed the closed connection, so the provider can
        // shut down when the test ends.
        stall->released = true;
    }
}

TEST_F(AskApi, EditingAQuestionForksANewConversation) {
    meeting("m1", "预算会", budget_lines);
    // Replies for two rounds, each an answer and then the guess at the next question.
    for (const char* text : {"十万元[2]。", "无", "财务[2]。", "无"}) provider.then(text_stream(text));
    auto first = ask({{"scope", meeting_scope("m1")}, {"question", "预算多少"}});
    const std::string thread = first["thread"]["id"];
    until_done(first["answer"]["id"]);
    // The next question is guessed after askDone: the next scripted replies
    // are for the second question only once that guess has had its reply.
    ASSERT_TRUE(eventually([&] { return provider.requests().size() == 2; }, event_limit));
    // The request count rises when a request arrives; this also waits until its reply has gone
    // out.
    ASSERT_TRUE(provider.wait_idle());
    auto second = ask({{"threadId", thread}, {"scope", meeting_scope("m1")}, {"question", "谁审批"}});
    until_done(second["answer"]["id"]);
    ASSERT_TRUE(eventually([&] { return provider.requests().size() == 4; }, event_limit));
    ASSERT_TRUE(provider.wait_idle());

    // An edit must name a question. Here it names an answer and is refused before the model is
    // asked, so the replies queued next are still unused.
    EXPECT_REPLY(post("/v1/ask", Json{{"threadId", thread},
                                      {"editMessageId", second["answer"]["id"]},
                                      {"scope", meeting_scope("m1")},
                                      {"question", "x"}}
                                     .dump()),
                 409, failure_body("conflict", "消息已失效，请重新打开对话"));
    provider.then(text_stream("财务部[2]。"));
    provider.then(text_stream("无"));
    // Edits the second question of the thread. The round before it is copied into a new thread,
    // then the new question is asked there.
    auto edited = ask({{"threadId", thread},
                       {"editMessageId", second["question"]["id"]},
                       {"scope", meeting_scope("m1")},
                       {"question", "谁来审批？"}});
    EXPECT_NE(edited["thread"]["id"], thread);
    EXPECT_EQ(edited["thread"]["title"], "谁来审批？");
    until_done(edited["answer"]["id"]);
    const auto old_messages = messages(thread);
    // The old thread is left as it was, with both rounds.
    EXPECT_EQ(old_messages.size(), 4u);
    const auto forked = messages(edited["thread"]["id"]);
    // Two copied messages and two new ones. The old second question and its answer are not carried
    // over.
    ASSERT_EQ(forked.size(), 4u);
    EXPECT_EQ(forked[0]["text"], "预算多少");
    // The copies have ids of their own, so stopping or retrying a message in one thread cannot hit
    // the other.
    EXPECT_NE(forked[0]["id"], old_messages[0]["id"]);
    EXPECT_EQ(forked[1]["text"], old_messages[1]["text"]);
    EXPECT_EQ(forked[2]["text"], "谁来审批？");
    EXPECT_EQ(forked[3]["text"], "财务部[[1]]。");
    // Both threads are listed, the newest first.
    const auto threads = Json::parse(get("/v1/ask/threads").body);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0]["id"], edited["thread"]["id"]);
}

// Refusals must leave no trace, so one thread is opened first and the number of threads and
// messages is checked after the cases.
TEST_F(AskApi, BadQuestionsAreRefusedAndNothingIsStored) {
    meeting("m1", "预算会", budget_lines);
    meeting("m0", "未转写", {});
    // This answer never gets its reply, so the thread stays busy for the case that sends a second
    // question to it.
    provider.then(stall());
    auto running = ask({{"scope", meeting_scope("m1")}, {"question", std::string(5000, 'a')}});
    // Of the 5,000 letters sent, 4,000 are kept: a long question is cut, not refused.
    EXPECT_EQ(running["question"]["text"].get<std::string>().size(), 4000u);
    const std::string thread = running["thread"]["id"];
    struct Case {
        Json body;
        int status;
        std::string code;
        std::string message;
    };
    // One case for each check a question can fail: its text, an edit without a thread, the folder,
    // the meeting, the missing transcript, the thread, the running answer and the form of the
    // scope. The status follows the kind: 400 for a bad request, 404 for something not there, 409
    // for something not possible at the moment.
    const std::vector<Case> cases{
        {{{"scope", all_scope()}, {"question", " \n\t"}}, 400, "invalid", "消息不能为空"},
        {{{"scope", all_scope()}, {"question", "x"}, {"editMessageId", "e"}}, 400, "invalid", "请在原对话中编辑消息"},
        {{{"scope", {{"type", "folder"}, {"folderId", "nope"}}}, {"question", "x"}}, 404, "not_found", "文件夹不存在或已删除"},
        {{{"scope", meeting_scope("nope")}, {"question", "x"}}, 404, "not_found", "会议不存在或已删除"},
        {{{"scope", meeting_scope("m0")}, {"question", "x"}}, 409, "conflict", "会议尚未转写，请先完成转写再开始对话"},
        {{{"scope", all_scope()}, {"question", "x"}, {"threadId", "nope"}}, 404, "not_found", "对话不存在或已删除"},
        {{{"scope", all_scope()}, {"question", "x"}, {"threadId", thread}}, 409, "conflict", "正在生成回复，请稍后再发送"},
        {{{"scope", {{"type", "planet"}}}, {"question", "x"}}, 400, "invalid", "请求格式无效"},
    };
    for (const auto& c : cases)
        EXPECT_REPLY(post("/v1/ask", c.body.dump()), c.status, failure_body(c.code, c.message), c.body.dump());
    // The body is valid JSON; the content type alone gets it refused.
    EXPECT_REPLY(call(support::http::Method::post, "/v1/ask", Json{{"scope", all_scope()}, {"question", "x"}}.dump(),
                      "text/plain"),
                 400, failure_body("invalid", "请求格式无效"));
    // Just the thread opened at the start, with its one question and one answer.
    EXPECT_EQ(Json::parse(get("/v1/ask/threads").body).size(), 1u);
    EXPECT_EQ(messages(thread).size(), 2u);
    // Deleting stops the answer; the thread and its messages are gone.
    EXPECT_EQ(del("/v1/ask/threads/" + thread).status(), 204);
    // The askDone comes even though the thread is deleted, so a client waiting for it does not
    // hang.
    until_done(running["answer"]["id"]);
    EXPECT_REPLY(get("/v1/ask/threads/" + thread), 404, failure_body("not_found", "对话不存在或已删除"));
    // Deleting again gives 204 as well, while reading the same thread gives 404.
    EXPECT_EQ(del("/v1/ask/threads/" + thread).status(), 204);
    EXPECT_EQ(Json::parse(get("/v1/ask/threads").body).size(), 0u);
    EXPECT_REPLY(post("/v1/ask/messages/" + std::string(running["answer"]["id"]) + "/retry", "{}"), 404,
                 failure_body("not_found", "回答不存在或已删除"));
}

// Two outcomes are allowed: the request is refused whole, or each bad byte is replaced. Here 0xFF
// and 0xFE would become two U+FFFD between the characters around them. What must not happen is raw
// bytes in the store, from where they would spoil later JSON.
TEST_F(AskApi, AQuestionWithBytesThatAreNotUtf8IsRefusedOrStoredValid) {
    meeting("m1", "预算会", budget_lines);
    provider.then(text_stream("好[1]。"));
    provider.then(text_stream("无"));
    const auto reply =
        post("/v1/ask", std::string(R"({"scope":{"type":"meeting","meetingId":"m1"},"question":"预算)") + "\xff\xfe" + "多少\"}");
    if (reply.status() == 400) {
        // The model was not asked in this case, so the queued replies stay unused.
        EXPECT_EQ(reply.body, failure_body("invalid", "请求格式无效"));
        return;
    }
    ASSERT_EQ(reply.status(), 200) << reply.body;
    const auto started = Json::parse(reply.body);
    EXPECT_EQ(started["question"]["text"], "预算\uFFFD\uFFFD多少");
    until_done(started["answer"]["id"]);
}

// ---- a coding agent through the relay ------------------------------------------

// The agent: a shell program that lists the run's tools, calls
// search_meetings through the relay and answers citing line 1.
std::shared_ptr<const llm::client::Environment> agent_environment(std::filesystem::path dir) {
    auto env = std::make_shared<llm::client::Environment>();
    // Stands in for starting a real agent program. The directory is captured by value, because the
    // function is called long after this one has returned.
    env->agent_run = [dir](const llm::client::Config&, std::string_view, const llm::client::Request& request,
                           const llm::client::DeltaSink& sink, const support::CancelToken&) -> llm::Result<std::string> {
        // Without the relay this agent has nothing to do. The error tells the app that the run had
        // no tools.
        if (!request.mcp) return std::unexpected(llm::LlmError::tools_unsupported());
        std::string url;
        // The relay's address, with the key of this run in it, reaches the agent as an environment
        // variable of the MCP server.
        for (const auto& [k, v] : request.mcp->env)
            if (k == "KELVARY_MCP_RELAY") url = v;
        // Kept so that the test can try the same address again after the run has ended.
        write_file(dir / "relay-url", url);
        const auto script = dir / "agent.sh";
        // The GET lists the tools, the POST calls one, and the output of both goes to files for
        // the test to read. What is printed is the answer alone, because stdout is read as the
        // agent's text.
        write_file(script,
                   "curl -s \"$KELVARY_MCP_RELAY\" > '" + (dir / "tools.json").string() + "'\n"
                   "curl -s -X POST -H 'Content-Type: application/json' "
                   "-d '{\"name\":\"search_meetings\",\"arguments\":{\"query\":\"预算\"}}' \"$KELVARY_MCP_RELAY\" > '" +
                       (dir / "found.txt").string() + "'\n"
                   "echo '预算是十万元[1]。'\n");
        const std::string command = "KELVARY_MCP_RELAY='" + url + "' sh '" + script.string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return std::unexpected(llm::LlmError::connection_lost());
        std::string out;
        char buffer[256];
        while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
        // Reports a tool call before the text, as a real agent would; the text follows in one
        // piece.
        sink(llm::client::delta::ToolStarted{});
        sink(llm::client::delta::Text{out});
        return out;
    };
    return env;
}

// The message of the next askDone event; null when none comes.
Json next_ask_done(auto& receiver) {
    // Takes events off the receiver until an askDone comes, for whichever answer. It fits tests
    // with one answer open, and the time limit starts anew with each event.
    while (auto got = receiver.recv_for(event_limit)) {
        const auto* e = std::get_if<ServerEvent>(&*got);
        if (e && std::holds_alternative<ServerEvent::AskDone>(e->value))
            return Json::parse(domain::json::write_text(*e))["message"];
    }
    return Json();
}

// One meeting, "预算会", whose one line says the budget.
void seed_budget_meeting(auto& db) {
    // Takes a store of any type that the seed helpers accept. With one meeting of one line, [1] is
    // the only number an answer can cite.
    app::store::meetings::NewMeeting m;
    m.id = "m1";
    m.title = "预算会";
    m.started_at = 1'700'000'000'000;
    m.status = domain::meeting::MeetingStatus::ready;
    app::testing::seed::meeting(db, m);
    domain::meeting::Transcript t;
    t.speakers = {{0, "张三", true}};
    t.segments = {{1, 0, 0, 4000, "预算定为十万元。"}};
    app::testing::seed::transcript(db, "m1", "t-m1", t);
}

// Made before the app, whose agent writes into it.
struct HoldsScratch {
    // A base class and not a member, because bases are built first: the directory must exist when
    // its path is passed to ApiTest's constructor.
    app::testing::TempDir scratch;
};

class AskAgentApi : public HoldsScratch, public HoldsProvider, public ApiTest {
protected:
    AskAgentApi() : ApiTest(nullptr, agent_environment(scratch.path())) {
        // The agent kind needs neither address nor key; the run goes to the environment's
        // agent_run.
        use_ask_model(*app->settings(), {"claude-code", domain::settings::LlmProtocol::openai, "", std::nullopt, std::nullopt});
        events();
    }
};

TEST_F(AskAgentApi, TheAgentCallsTheRunsToolsByItsKeyUntilTheRunEnds) {
    seed_budget_meeting(db());

    auto reply = post("/v1/ask", Json{{"scope", all_scope()}, {"question", "预算多少"}}.dump());
    ASSERT_EQ(reply.status(), 200) << reply.body;
    const std::string id = Json::parse(reply.body)["answer"]["id"];
    const Json done = next_ask_done(*receiver);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["state"], "done") << done.dump();
    // Searched for and not compared whole, since a tool call before the text can put an empty
    // paragraph in front of it.
    EXPECT_NE(done["text"].get<std::string>().find("预算是十万元[[1]]。"), std::string::npos) << done.dump();
    ASSERT_EQ(done["citations"].size(), 1u);
    bool searched = false;
    for (const auto& s : done["steps"]) searched = searched || s["type"] == "search";
    EXPECT_TRUE(searched) << done.dump();

    const auto tools = Json::parse(read_file(scratch / "tools.json"));
    // Written by the agent's GET, so this is the list as the relay gave it, not as the app holds
    // it.
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]["name"], "search_meetings");
    EXPECT_EQ(tools[0]["readOnly"], true);
    EXPECT_NE(read_file(scratch / "found.txt").find("预算会"), std::string::npos);

    // The key is long and random, and dies with the run.
    const std::string url = read_file(scratch / "relay-url");
    // The key is the last part of the address.
    const std::string key = url.substr(url.rfind('/') + 1);
    EXPECT_GE(key.size(), 32u);
    const auto path = url.substr(url.find("/v1/"));
    // Sends no bearer token: for the relay the key in the path is what admits a caller. The
    // requests below can therefore fail just because of the key.
    const auto open_call = [&](support::http::Method method, const std::string& p, std::optional<std::string> body) {
        support::http::Request request{.method = method, .url = server->url() + p};
        if (body) {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = *body;
        }
        return *support::http::Client().send(request);
    };
    const auto ended = failure_body("not_found", "这次运行已结束，不能再使用工具");
    EXPECT_REPLY(open_call(support::http::Method::get, path, std::nullopt), 404, ended);
    EXPECT_REPLY(open_call(support::http::Method::post, path, R"({"name":"search_meetings","arguments":{}})"), 404, ended);
    // A key that no run was given gets the same answer as one whose run has ended, so the reply
    // does not tell the two apart.
    EXPECT_REPLY(open_call(support::http::Method::get, "/v1/tools/" + std::string(64, '0'), std::nullopt), 404, ended);
}

// ---- an agent that answers without the tools, or cannot log in ----------------

// What the agent does in tool mode (it is given our MCP server) and how
// often it was started.
struct ToolModeAgent {
    // The counters are atomic because the runs happen on the server's threads and the test reads
    // them. `tool_mode` must be set before the question is asked: calling an empty std::function
    // throws.
    std::atomic<int> runs{0};
    std::atomic<int> tool_runs{0};
    std::function<llm::Result<std::string>(const llm::client::Request&, const llm::client::DeltaSink&)> tool_mode;
};

std::shared_ptr<const llm::client::Environment> tool_mode_agent(std::shared_ptr<ToolModeAgent> script) {
    auto env = std::make_shared<llm::client::Environment>();
    env->agent_run = [script](const llm::client::Config&, std::string_view, const llm::client::Request& request,
                              const llm::client::DeltaSink& sink,
                              const support::CancelToken&) -> llm::Result<std::string> {
        ++script->runs;
        // A request with our MCP server goes to the test's own function. Every other request gets
        // one fixed text, so that text in the answer shows that retrieval wrote it.
        if (request.mcp) {
            ++script->tool_runs;
            return script->tool_mode(request, sink);
        }
        sink(llm::client::delta::Text{"检索后的回答。"});
        return std::string("检索后的回答。");
    };
    return env;
}

struct HoldsToolModeAgent {
    // Held in a base for the same reason as the scratch directory: ApiTest's constructor is given
    // an agent made from it. It is shared because the app's environment keeps a copy of the
    // pointer.
    std::shared_ptr<ToolModeAgent> script = std::make_shared<ToolModeAgent>();
};

class AskScriptedAgentApi : public HoldsToolModeAgent, public HoldsProvider, public ApiTest {
protected:
    AskScriptedAgentApi() : ApiTest(nullptr, tool_mode_agent(script)) {
        use_ask_model(*app->settings(), {"claude-code", domain::settings::LlmProtocol::openai, "", std::nullopt, std::nullopt});
        events();
        seed_budget_meeting(db());
    }
    // The question covers all meetings, which is what makes the app try the agent with tools
    // first.
    Json ask_and_wait() {
        auto reply = post("/v1/ask", Json{{"scope", all_scope()}, {"question", "预算多少"}}.dump());
        EXPECT_EQ(reply.status(), 200) << reply.body;
        return next_ask_done(*receiver);
    }
};

// It never reached the relay (Gemini CLI in a folder it does not trust
// ignores our server): that is no answer "from what was found", it is a
// run without tools, and the question is answered from retrieval instead.
TEST_F(AskScriptedAgentApi, AnAgentThatNeverReachedItsToolsIsAnsweredByRetrieval) {
    // Returns text as a success, without ever calling the relay.
    script->tool_mode = [](const llm::client::Request&, const llm::client::DeltaSink& sink) -> llm::Result<std::string> {
        sink(llm::client::delta::Text{"凭预先找到的资料回答。"});
        return std::string("凭预先找到的资料回答。");
    };
    const auto done = ask_and_wait();
    EXPECT_EQ(done["state"], "done") << done.dump();
    // The exact comparison also shows that the text streamed by the first run was dropped, not
    // kept in front of the new one.
    EXPECT_EQ(done["text"], "检索后的回答。") << done.dump();
    EXPECT_EQ(script->tool_runs.load(), 1);
}

// Codex with one of its lite models: its MCP process listed the tools and
// its run kept them in the model's request, and the model answered from the
// material it was given without a call. That is the answer, made once.
class AskCodexApi : public HoldsScratch, public HoldsProvider, public ApiTest {
protected:
    // As a member it is built after the bases, so the scratch directory is there, and before the
    // constructor's body, which names the service that uses it.
    CodexFake codex{scratch.path(), "预算定为十万元[1]。"};
    AskCodexApi() : ApiTest(nullptr, std::make_shared<llm::client::Environment>()) {
        use_ask_model(*app->settings(), {"codex", domain::settings::LlmProtocol::openai, "", std::nullopt, std::nullopt});
        events();
        seed_budget_meeting(db());
    }
};

TEST_F(AskCodexApi, ACodexRunThatListedTheToolsAndCalledNoneIsTheAnswer) {
    auto reply = post("/v1/ask", Json{{"scope", all_scope()}, {"question", "预算多少"}}.dump());
    ASSERT_EQ(reply.status(), 200) << reply.body;
    const Json done = next_ask_done(*receiver);
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_NE(done["text"].get<std::string>().find("预算定为十万元"), std::string::npos) << done.dump();
    // One run, and it had the tools. A fallback to retrieval would have added a second.
    EXPECT_EQ(codex.runs(), "tools\n");
}

// A refused login fails the answer at once; the retrieval run would only
// meet it again.
TEST_F(AskScriptedAgentApi, ANotLoggedInAgentIsNotTriedAgainByRetrieval) {
    // The same kind of run as above, but it ends with an error that another run cannot cure.
    script->tool_mode = [](const llm::client::Request&, const llm::client::DeltaSink&) -> llm::Result<std::string> {
        return std::unexpected(llm::LlmError::not_logged_in("Claude Code", "claude"));
    };
    const auto done = ask_and_wait();
    EXPECT_EQ(done["state"], "failed") << done.dump();
    EXPECT_EQ(done["error"], "Claude Code 未登录，请在终端运行 claude 完成登录") << done.dump();
    // Counts runs of both kinds, so a retrieval run after the failed login would make it 2.
    EXPECT_EQ(script->runs.load(), 1);
}

}  // namespace
}  // namespace server::testkit

// ---- an answer cut off by kill -9 --------------------------------------------------

namespace server::testkit {
namespace {

// Calls a server in another process, where the fixture's helpers do not reach, so the token is
// added by hand. It throws when there is no reply at all; any status but 200 is recorded as a
// failure.
Json serve_call(const Started& s, support::http::Method method, const std::string& path, std::optional<std::string> body) {
    support::http::Request request{.method = method, .url = s.url + path};
    request.headers.push_back({"Authorization", "Bearer " + s.token});
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = *body;
    }
    auto reply = support::http::Client().send(request);
    if (!reply) throw std::runtime_error(reply.error().message);
    EXPECT_EQ(reply->status(), 200) << path << ": " << reply->body;
    return Json::parse(reply->body);
}

TEST(AskServe, AnAnswerKilledMidwayIsMarkedFailedAndTheThreadGoesOn) {
    app::testing::TempDir tmp;
    const auto data = tmp / "data";
    // Lives in the test's own process, so it outlives the killed server and serves the next one at
    // the same address.
    FakeProvider provider("127.0.0.2");
    {
        // The data is prepared by an app in this process. The block closes it before the server
        // process opens the same directory.
        auto app = ok(app::App::open(data, app::testing::options_for(data)));
        use_ask_model(*app->settings(), {"custom", domain::settings::LlmProtocol::openai, provider.url("/v1"),
                                         std::nullopt, std::nullopt});
        app::store::meetings::NewMeeting m;
        m.id = "m1";
        m.title = "预算会";
        m.started_at = 1'700'000'000'000;
        m.status = domain::meeting::MeetingStatus::ready;
        app::testing::seed::meeting(app->db(), m);
        domain::meeting::Transcript t;
        t.speakers = {{0, "张三", true}};
        t.segments = {{1, 0, 0, 4000, "预算定为十万元。"}};
        app::testing::seed::transcript(app->db(), "m1", "t-m1", t);
    }
    // The answer has begun and cannot end, so the kill is sure to hit it midway.
    provider.then(stall(sse_text("写到一半")));
    std::string thread;
    std::string answer;
    {
        Started s = start(data);
        const auto started = serve_call(s, support::http::Method::post, "/v1/ask",
                                        Json{{"scope", meeting_scope("m1")}, {"question", "预算多少"}}.dump());
        thread = started["thread"]["id"];
        answer = started["answer"]["id"];
        // The question's reply does not show that the model has been asked; the request arriving
        // at the provider does.
        ASSERT_TRUE(eventually([&] { return !provider.requests().empty(); }, event_limit));
        ASSERT_EQ(provider.requests().size(), 1u);
        ::kill(s.child.pid(), SIGKILL);
        // SIGKILL is 9, so the status is 137. The process had no chance to mark the answer itself.
        EXPECT_EQ(status_after(s.child), 128 + SIGKILL);
    }
    // The new process finds the answer still marked as streaming and turns it into a failed one,
    // which is what makes the retry below possible.
    Started s = start(data);
    auto stored = serve_call(s, support::http::Method::get, "/v1/ask/threads/" + thread, std::nullopt);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["state"], "failed");
    EXPECT_EQ(stored[1]["error"], "Kelvary 已退出");
    provider.then(text_stream("十万元[1]。"));
    provider.then(text_stream("无"));
    const auto retried =
        serve_call(s, support::http::Method::post, "/v1/ask/messages/" + answer + "/retry", std::string("{}"));
    EXPECT_EQ(retried["state"], "streaming");
    // There is no event receiver for another process, so the thread is read again until the state
    // changes. The result is not looked at: after a timeout the state is still "streaming" and the
    // next check fails.
    eventually(
        [&] {
            stored = serve_call(s, support::http::Method::get, "/v1/ask/threads/" + thread, std::nullopt);
            return stored[1]["state"] != "streaming";
        },
        event_limit);
    EXPECT_EQ(stored[1]["state"], "done");
    EXPECT_EQ(stored[1]["text"], "十万元[[1]]。");
    // Closing its standard input asks the server to end by itself, and the status 0 shows that it
    // did so in order.
    s.child.close_in();
    EXPECT_EQ(status_after(s.child), 0);
}

}  // namespace
}  // namespace server::testkit
