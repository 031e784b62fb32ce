// The live outline: when new live lines are worth a request, the prompt the
// model gets, how its answer is merged (settled topics, line starts, blank
// items), and the task's checks against a streaming model server on
// 127.0.0.1 with a hand-driven clock: waits after an update and after a
// failure, the event after each change, the end of the task when the
// recording is taken.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "app/core/runtime.h"
#include "app/prompt_text.h"
#include "app/recording/outline.h"
#include "app/settings/service.h"
#include "app_fixture.h"
#include "llm/tests/fake_provider.h"
#include "log_capture.h"
#include "store_fixture.h"

namespace app::recording::outline {
namespace {

using namespace std::chrono_literals;
using domain::event::ServerEvent;
using llm_test::Connection;
using llm_test::FakeProvider;
using testing::LogCapture;
using testing::ok;

// The count is of units, not bytes: one Chinese character takes three bytes in UTF-8, and the
// limits tested below are in characters.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Lines of `chars` characters each, ids from `first`, 10 s apart.
std::vector<LiveLine> lines(std::uint32_t first, std::size_t count, std::size_t chars,
                            std::optional<std::uint32_t> speaker = 0) {
    std::vector<LiveLine> out;
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back({first + i, speaker, (first + i) * 10'000, repeat("话", chars)});
    return out;
}

// The zone holds for the whole process and is not put back, so a test that checks the date in a
// prompt sets its own first.
void use_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// 2026-03-02 10:00 in Beijing, a Monday.
constexpr std::int64_t monday_ms = 1772416800000;

// ---- when to ask ------------------------------------------------------------------------

TEST(OutlineNext, AsksAfterEnoughNewTextAndEnoughTime) {
    struct Case {
        const char* note;
        bool updated;
        std::vector<LiveLine> given;
        std::uint64_t seconds;
        bool asks;
    };
    // The rows sit on both sides of each limit. Before the first update 300 characters ask at once
    // and 299 have to wait for 120 s; after an update even 500 wait for 120 s. 119 characters are
    // too few however long the wait in these rows.
    const Case cases[] = {
        {"nothing said", false, {}, 500, false},
        {"only blank lines", false, {{0, 0, 0, "   "}, {1, 0, 10, "\t"}}, 500, false},
        {"299 characters at first", false, lines(0, 1, 299), 119, false},
        {"300 characters at first", false, lines(0, 1, 300), 0, true},
        {"299 characters after 120 s", false, lines(0, 1, 299), 120, true},
        {"119 characters after 120 s", false, lines(0, 1, 119), 500, false},
        {"after an update, 500 characters 60 s later", true, lines(0, 5, 100), 60, false},
        {"after an update, 500 characters 120 s later", true, lines(0, 5, 100), 120, true},
        {"after an update, 119 characters much later", true, lines(0, 1, 119), 1000, false},
    };
    for (const auto& c : cases) {
        Outline outline;
        // The time of the last update alone marks the outline as updated; its summary and topics
        // can stay empty here.
        if (c.updated) outline.shown.updated_at = 1;
        EXPECT_EQ(outline.next(c.given, c.seconds, {}, "auto", monday_ms).has_value(), c.asks) << c.note;
    }
    // Lines already sent do not count again; a blank line does not count.
    Outline outline;
    outline.next_line = 3;
    auto given = lines(0, 3, 200);
    given.push_back({3, 0, 30'000, repeat("话", 150)});
    given.push_back({4, 0, 40'000, repeat(" ", 200)});
    EXPECT_FALSE(outline.next(given, 0, {}, "auto", monday_ms));
    const auto request = outline.next(given, 120, {}, "auto", monday_ms);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->next_line, 4u);
    // Every given line's start is known, not only the new ones.
    EXPECT_EQ(request->line_starts.size(), 5u);
    EXPECT_EQ(request->line_starts.at(1), 10'000u);
}

TEST(OutlineNext, ThePromptHoldsTheDateGlossarySettledTopicsCurrentPartAndNewLines) {
    // POSIX offsets count westward, so CST-8 is eight hours ahead of UTC.
    use_zone("CST-8");
    Outline outline;
    outline.shown.summary = "讨论预算";
    outline.shown.updated_at = 5;
    outline.shown.actions = {"张三周五前给报价"};
    for (std::uint32_t i = 0; i < 5; ++i)
        outline.shown.topics.push_back({"议题" + std::to_string(i), {"要点"}, i * 20'000});
    outline.next_line = 7;
    std::vector<LiveLine> given = lines(0, 7, 10);
    // A line without a speaker gets a general word in place of a number, and the spaces around its
    // text are dropped.
    given.push_back({7, std::nullopt, 70'000, "  那就这么定了  "});
    // The outline has been updated before, so this line brings the text and the 130 s passed below
    // bring the time that a request needs.
    given.push_back({8, 0, 80'000, repeat("好", 130)});

    const auto request = outline.next(given, 130, {"张三丰", "Kubernetes"}, "zh", monday_ms);
    ASSERT_TRUE(request);
    const std::string& p = request->prompt;
    EXPECT_TRUE(p.starts_with("任务：会议正在进行，实时整理要点，供参会者随时浏览、了解进展。\n\n# 输入\n\n"
                              "会议日期：2026-03-02（周一）\n"
                              "本场会议可能出现的人名、项目名和术语（转写中同音或近音的写法按此改正）：张三丰、Kubernetes。\n\n"
                              "已定稿的议题（不再输出）：\n- 议题0\n- 议题1\n\n"))
        << p;
    // The open topics as JSON, each with the first line at or after its start.
    EXPECT_NE(p.find("正在整理的部分（可修改、合并、改名）：\n"
                     R"({"summary":"讨论预算","topics":[{"title":"议题2","points":["要点"],"from":4},)"
                     R"({"title":"议题3","points":["要点"],"from":6},{"title":"议题4","points":["要点"],"from":8}],)"
                     R"("actions":["张三周五前给报价"]})"
                     "\n\n"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("格式为「[句子编号] 说话人：内容」：\n[7] 有人：那就这么定了\n[8] 说话人 1：" + repeat("好", 130) +
                     "\n\n# 规则\n"),
              std::string::npos)
        << p;
    // The language rule fills its line; the template's blank line follows.
    const std::string rule(prompt_text::language_rule("zh", ""));
    EXPECT_NE(p.find("- " + rule + "\n# 输出\n"), std::string::npos) << p;
    EXPECT_TRUE(p.ends_with("没有则为空数组。\n"));
    // The sample answer shows the model the same keys that apply reads back, with from as a line
    // number.
    EXPECT_NE(p.find(R"({"summary":"……","topics":[{"title":"……","points":["……"],"from":12}],"actions":["……"]})"
                     "\n"),
              std::string::npos);
}

TEST(OutlineNext, ABeginningOutlineHasNoSettledTopicsNoContentAndNoGlossary) {
    // Time 0 is a Thursday in UTC; in a zone west of it the date would still be the last day of
    // 1969.
    use_zone("UTC0");
    Outline outline;
    // With no glossary its whole line is left out, so the date is followed directly by the settled
    // topics. Empty topics and an empty current part keep their headings and say that there is
    // nothing yet.
    const auto request = outline.next(lines(0, 1, 300, std::nullopt), 0, {}, "auto", 0);
    ASSERT_TRUE(request);
    EXPECT_NE(request->prompt.find("会议日期：1970-01-01（周四）\n\n已定稿的议题（不再输出）：\n（无）\n\n"
                                   "正在整理的部分（可修改、合并、改名）：\n（还没有内容）\n"),
              std::string::npos)
        << request->prompt;
    EXPECT_NE(request->prompt.find("[0] 有人："), std::string::npos);
}

// ---- merging the answer -----------------------------------------------------------------

Request request_for(std::uint32_t next_line, std::map<std::uint32_t, std::uint32_t> starts) {
    // The prompt stays empty: what these tests expect of apply rests on the line starts and the
    // next line alone.
    return Request{"", std::move(starts), next_line};
}

TEST(OutlineApply, AReplyInProseOrACodeFenceIsReadAndMerged) {
    Outline outline;
    const auto r = request_for(9, {{0, 0}, {4, 40'000}});
    EXPECT_TRUE(outline.apply(r,
                              "好的，更新如下：\n```json\n"
                              R"({"summary":"  讨论预算  ","topics":[{"title":" 预算 ","points":["一月120万"],"from":4},)"
                              R"({"title":"人员","points":["招两人"]}],"actions":["  张三报价 ","  "]})"
                              "\n```\n以上。",
                              777));
    EXPECT_EQ(outline.shown.summary, "讨论预算");
    EXPECT_EQ(outline.shown.topics, (std::vector<OutlineTopic>{{"预算", {"一月120万"}, 40'000}, {"人员", {"招两人"}, 0}}));
    // Blank actions go; the others stay as written.
    EXPECT_EQ(outline.shown.actions, (std::vector<std::string>{"  张三报价 "}));
    // The time is the one handed to apply, and the next line is the one the request was made with,
    // not one worked out from the reply.
    EXPECT_EQ(outline.shown.updated_at, std::optional<std::int64_t>(777));
    EXPECT_EQ(outline.next_line, 9u);
}

TEST(OutlineApply, SettledTopicsStayInFrontAndCannotBeTakenAgain) {
    Outline outline;
    // With five topics shown, 0 and 1 are settled and 2 to 4 are open. The start of topic 1, 1000
    // ms, is what later topics fall back to when their line is missing or unknown.
    for (std::uint32_t i = 0; i < 5; ++i)
        outline.shown.topics.push_back({"议题" + std::to_string(i), {"旧"}, i * 1000});
    outline.shown.updated_at = 1;
    const auto r = request_for(20, {{10, 10'000}, {11, 11'000}});
    ASSERT_TRUE(outline.apply(r,
                              R"({"summary":"进展","topics":[)"
                              R"({"title":"议题1","points":["改名成已定稿的"],"from":10},)"  // a settled title: dropped
                              R"({"title":"没有要点","points":[],"from":10},)"                 // no points: dropped
                              R"({"title":"议题2","points":["新"],"from":11},)"
                              R"({"title":"新议题","points":["新"],"from":99},)"  // unknown line: last settled start
                              R"({"title":"也新","points":["新"],"from":null}],"actions":[]})",
                              2));
    EXPECT_EQ(outline.shown.topics,
              (std::vector<OutlineTopic>{{"议题0", {"旧"}, 0},
                                         {"议题1", {"旧"}, 1000},
                                         {"议题2", {"新"}, 11'000},
                                         {"新议题", {"新"}, 1000},
                                         {"也新", {"新"}, 1000}}));
    // An empty list of actions is a valid answer; leaving the key out is not, as the next test
    // shows.
    EXPECT_TRUE(outline.shown.actions.empty());
}

TEST(OutlineApply, AnUnusableReplyChangesNothing) {
    Outline before;
    before.shown.summary = "旧";
    before.shown.topics = {{"旧议题", {"旧"}, 0}};
    before.shown.updated_at = 1;
    before.next_line = 3;
    // The brackets balance, so only the depth of 100,000 arrays and their place among the actions
    // are wrong. A reader that calls itself once per level could run out of stack here.
    const std::string deep = "{\"summary\":\"新\",\"topics\":[{\"title\":\"议题\",\"points\":[\"点\"]}],\"actions\":" +
                             repeat("[", 100'000) + repeat("]", 100'000) + "}";
    const std::string replies[] = {
        deep,
        "{\"summary\":\"\xff\xfe\",\"topics\":[{\"title\":\"议题\",\"points\":[\"点\"]}],\"actions\":[]}",  // not UTF-8
        "没有内容",
        "} 反了 {",
        R"({"summary":"新","topics":[{"title":"议题","points":["点"]}]})",                      // no actions
        R"({"summary":"新","topics":[{"title":"议题","points":"点"}],"actions":[]})",           // wrong type
        R"({"summary":"  ","topics":[{"title":"议题","points":["点"]}],"actions":[]})",         // empty summary
        R"({"summary":"新","topics":[{"title":" ","points":["点"]}],"actions":[]})",            // no usable topic
        R"({"summary":"新","topics":[],"actions":["待办"]})",
        R"({"summary":"新","topics":[{"title":"议题","points":["点"],"from":-1}],"actions":[]})",  // not a line id
    };
    for (const auto& reply : replies) {
        // Cut short so that a failure on the deep reply does not print 200,000 brackets.
        const auto note = reply.substr(0, 120);
        // A fresh copy for each reply, so that a change made by one cannot carry over into the
        // check of the next.
        Outline outline = before;
        EXPECT_FALSE(outline.apply(request_for(9, {}), reply, 2)) << note;
        EXPECT_EQ(outline.shown, before.shown) << note;
        // An unmoved position means that the same lines go out again with the next request.
        EXPECT_EQ(outline.next_line, 3u) << note;
    }
}

// ---- the task ---------------------------------------------------------------------------------

const std::string good = R"({"summary":"讨论预算","topics":[{"title":"预算","points":["一月120万"],"from":0}],"actions":[]})";

// A complete answer in the form the provider streams it: all the text in one chunk, then the chunk
// that ends it.
llm_test::Script streamed(const std::string& text) {
    return llm_test::openai_stream({llm_test::text_chunk(text), llm_test::finish_chunk("stop")});
}

// The provider comes before the core, which talks to it.
struct HoldsProvider {
    FakeProvider provider;
};

// Drives a real task against the fake provider. The test plays the recorder: it adds lines, moves
// the clock and reads what the task sent. The provider sits in a base class because bases are
// built before members and destroyed after them, so it is there before the core opens and until
// the core is gone.
class OutlineTask : protected HoldsProvider, public ::testing::Test {
protected:
    // The temporary folder is declared before the core, so it exists when the core opens in it and
    // is removed only after the core is released.
    OutlineTask() : core(testing::open_core(tmp.path())) {
        testing::use_minutes_model(*core->settings(), provider.url("/v1"), "sk-test");
        switch_outline(true);
    }

    // The current minutes settings are read, changed in one field and written back whole, so the
    // rest of them keep their values.
    void switch_outline(bool on) {
        auto minutes = core->settings()->get().minutes;
        minutes.live_outline = on;
        ok(core->settings()->update({.minutes = minutes}));
    }

    Options options() {
        Options o;
        o.core = core;
        o.visit = [this](const std::function<void(View&)>& f) {
            // Held while f runs, so f sees the outline and the lines at one moment. The mutex is
            // not recursive: a visit or a send from inside f would deadlock.
            std::lock_guard lock(mutex);
            // No recording, no view: this false is what makes the check report that the task is
            // over.
            if (!recording) return false;
            // Changes made through the view land in the fixture's own outline, which the tests
            // read afterwards. The lines are handed out as a copy, or as nothing at all when there
            // is no live transcription.
            View view{outline, [this]() -> std::optional<std::vector<LiveLine>> {
                          if (!live) return std::nullopt;
                          return said;
                      }};
            f(view);
            return true;
        };
        o.send = [this](ServerEvent e) {
            std::lock_guard lock(mutex);
            // An event of another kind would throw here, so the task may send nothing but
            // outlines.
            sent.push_back(std::get<ServerEvent::LiveOutline>(e.value).outline);
        };
        o.cancel = cancel;
        // Time stands still unless a test moves it, so waits of minutes take no real time and
        // their edges are exact.
        o.clock.steady = [this] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now_s.load()); };
        o.clock.unix_ms = [] { return monday_ms; };
        return o;
    }
    // Five more seconds, then one check.
    bool tick() {
        // The check runs on the calling thread and returns after any request it makes has ended,
        // so results can be tested right away. A reply therefore has to be scripted before the
        // tick that asks for it.
        now_s += 5;
        return task->check();
    }
    void say(std::size_t chars) {
        std::lock_guard lock(mutex);
        // Ids count up from 0 without gaps, so the id of a line is also its place in the list.
        const auto id = static_cast<std::uint32_t>(said.size());
        said.push_back({id, 0, id * 1000, repeat("话", chars)});
    }
    std::size_t asked() const { return provider.requests().size(); }
    std::string prompt(std::size_t i) const {
        return provider.body(i)["messages"].back()["content"].get<std::string>();
    }

    testing::TempDir tmp;
    std::shared_ptr<core::Core> core;
    // Guards what the callbacks share with a task on another thread. Tests that run the check
    // themselves set and read the fields directly, as nothing else touches them meanwhile.
    std::mutex mutex;
    Outline outline;
    std::vector<LiveLine> said;
    bool live = true;
    bool recording = true;
    std::vector<LiveOutline> sent;
    support::CancelToken cancel;
    // Atomic because the task may read the time from a thread of its own.
    std::atomic<std::int64_t> now_s{1000};
    std::shared_ptr<Task> task = nullptr;
};

TEST_F(OutlineTask, UpdatesAfterEnoughTextThenWaitsTwoMinutes) {
    task = Task::create(options());
    say(200);
    EXPECT_TRUE(tick());
    EXPECT_EQ(asked(), 0u) << "299 characters or fewer: no request yet";
    // Brings the total to 300, the least that asks at once before the first update.
    say(100);
    provider.then(streamed("```json\n" + good + "\n```"));
    EXPECT_TRUE(tick());
    ASSERT_EQ(asked(), 1u);
    EXPECT_NE(prompt(0).find("[0] 说话人 1：" + repeat("话", 200) + "\n[1] 说话人 1："), std::string::npos);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].summary, "讨论预算");
    EXPECT_EQ(sent[0].updated_at, std::optional<std::int64_t>(monday_ms));
    EXPECT_EQ(outline.next_line, 2u);

    // 500 new characters: nothing until 120 s after the last request.
    say(500);
    // 23 ticks make 115 s since the request, and the one after them reaches 120 s.
    for (int i = 0; i < 23; ++i) EXPECT_TRUE(tick());
    EXPECT_EQ(asked(), 1u);
    provider.then(streamed(good));
    EXPECT_TRUE(tick());  // 120 s
    ASSERT_EQ(asked(), 2u);
    // Only the new line is sent; the current part is the outline so far.
    EXPECT_EQ(prompt(1).find("[0] "), std::string::npos);
    EXPECT_NE(prompt(1).find("[2] 说话人 1："), std::string::npos);
    EXPECT_NE(prompt(1).find(R"({"summary":"讨论预算","topics":[{"title":"预算","points":["一月120万"],"from":0}],)"),
              std::string::npos);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(OutlineTask, AFailedOrFruitlessRequestIsRetriedAfterThirtySecondsWithTheSameLines) {
    task = Task::create(options());
    say(300);
    LogCapture logs;
    // Refused by the server, as opposed to the second request below, which is answered with text
    // that holds no outline. Both must leave the outline and its position alone.
    provider.then([](Connection& c) {
        c.reply(400, "application/json", R"({"error":{"message":"账户余额不足","type":"invalid_request_error"}})");
    });
    EXPECT_TRUE(tick());
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(logs.count(spdlog::level::warn, "要点未能更新"), 1u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(outline.next_line, 0u);

    // More text does not shorten the wait: 420 characters are now due, and still nothing is asked
    // before 30 s have passed.
    say(120);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tick());  // 25 s
    EXPECT_EQ(asked(), 1u);
    provider.then(streamed("抱歉，我无法整理。"));
    EXPECT_TRUE(tick());  // 30 s
    ASSERT_EQ(asked(), 2u);
    EXPECT_NE(prompt(1).find("[0] 说话人 1："), std::string::npos) << "the same lines again";
    EXPECT_TRUE(sent.empty());

    // The wait after a second failure is again 30 s, not longer: five ticks pass quietly and the
    // sixth asks.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tick());
    provider.then(streamed(good));
    EXPECT_TRUE(tick());
    EXPECT_EQ(asked(), 3u);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(outline.next_line, 2u);
}

TEST_F(OutlineTask, AsksNothingWhileSwitchedOffUnconfiguredOrWithoutLiveTranscription) {
    task = Task::create(options());
    // Enough to ask at once, so in each tick below only the one condition taken away holds the
    // request back.
    say(400);
    switch_outline(false);
    EXPECT_TRUE(tick());
    switch_outline(true);
    live = false;  // live transcription pending or unavailable
    EXPECT_TRUE(tick());
    live = true;
    // Saved empty, this leaves the outline switched on but with no model to ask.
    domain::settings::LlmScenes none;
    ok(core->settings()->update({.llm_scenes = none}));
    EXPECT_TRUE(tick());
    EXPECT_EQ(asked(), 0u);
    EXPECT_TRUE(sent.empty());
}

TEST_F(OutlineTask, EndsWhenTheMeetingIsNoLongerRecordedOrWhenStopped) {
    task = Task::create(options());
    say(300);
    recording = false;
    EXPECT_FALSE(tick());
    EXPECT_EQ(asked(), 0u);

    // Stopped during a request: the request is cut short and its answer,
    // had it come, changes nothing.
    recording = true;
    std::promise<void> asked_once;
    // The headers go out before the signal, so the stop arrives with the answer open and its text
    // still a second away.
    provider.then([&](Connection& c) {
        c.begin_chunked(200, "text/event-stream");
        asked_once.set_value();
        std::this_thread::sleep_for(1s);
        c.chunk("data: " + llm_test::text_chunk(good).dump() + "\n\n");
    });
    // Runs on another thread because the check blocks until its request ends, and the stop has to
    // come during that time.
    auto checked = std::async(std::launch::async, [&] { return tick(); });
    asked_once.get_future().wait();
    task->stop();
    EXPECT_FALSE(checked.get());
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(outline.shown.updated_at);
    // A stopped task stays stopped, even though the recording is still going on.
    EXPECT_FALSE(task->check());
}

TEST_F(OutlineTask, RunsOnTheRuntimeUntilStopped) {
    auto runtime = core::Runtime::start({1, 2});
    auto o = options();
    // Real time between two checks. The test's own clock is not moved here, so after the first
    // update the 120 s never pass and exactly one outline is sent.
    o.period = 10ms;
    say(300);
    provider.then(streamed(good));
    task = Task::start(runtime, std::move(o));
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!sent.empty()) break;
        }
        // Slept outside the lock, which the task needs in order to send. The loop gives up after
        // about ten seconds.
        std::this_thread::sleep_for(5ms);
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(sent.size(), 1u);
    }
    // Watches the task without keeping it alive, to show that the runtime does not hold on to it
    // after the stop.
    const std::weak_ptr<Task> weak = task;
    task->stop();
    task.reset();
    // The loop lets go of the task once it has seen the stop.
    for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
    // Comes last, so that the loop above sees the task end by its own stop and not because the
    // runtime went away.
    runtime->stop();
}

}  // namespace
}  // namespace app::recording::outline
