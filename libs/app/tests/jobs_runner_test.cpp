// The job runner: workers per lane over a real queue and runtime, the
// outcome of a job (finished, failed, cancelled) and what it counts, the
// follow-up work of transcriptions and downloads, and the thinning of
// progress reports.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/core/runtime.h"
#include "app/jobs/runner.h"
#include "app/settings/service.h"
#include "app/usage/usage.h"
#include "domain/minutes/minutes.h"
#include "jobs_fixture.h"
#include "support/testing/eventually.h"

namespace app::testing {
namespace {

using namespace std::chrono_literals;
using jobs::ByteProgress;
using jobs::CancelToken;
using jobs::Context;
using jobs::StageProgress;
using jobs::Work;

using support::testing::eventually;

// A gate the fake work waits at until the test opens it.
struct Gate {
    // The flag is set under the mutex, and the notification follows after the inner scope has
    // released it, so a woken waiter does not block on it again. Nothing closes a gate: every
    // later pass() returns true at once.
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }
    // False when `cancel` fired first.
    bool pass(const CancelToken& cancel) {
        // The open flag is tested before the token, so an open gate lets even cancelled work
        // through. Firing a token does not signal the condition variable, hence the 5 ms wait that
        // looks at the token again. Called with a fresh CancelToken{}, which nobody else can fire,
        // it waits until open().
        std::unique_lock lock(mutex);
        while (!opened) {
            if (cancel.cancelled()) return false;
            changed.wait_for(lock, 5ms);
        }
        return true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// Owns a runtime from construction, but has no queue until start() is called, so a test can first
// put meetings and settings into the database that the queue is loaded over.
class RunnerTest : public JobsTest {
protected:
    RunnerTest() : runtime(core::Runtime::start({.loop_threads = 2, .blocking_threads = 4})) {}
    ~RunnerTest() override {
        // The queue is closed and let go while the runtime still turns, and the runtime stops
        // last. The pointer is null when a test never called start() or has reset the queue
        // itself.
        if (queue) queue->close();
        queue.reset();
        runtime->stop();
    }

    // The work is set before the workers start, so the first job taken already finds its
    // functions. Gates and counters that the work captures by reference must outlive the queue's
    // last running job.
    void start(Work work) {
        queue = load();
        queue->set_work(std::move(work));
        queue->start(runtime);
    }

    // Adds the counter up over every stored day, so a test running across midnight still gets the
    // whole number. Days without the key add nothing, and a counter never raised gives 0.
    std::uint64_t counted(usage::Counter counter) {
        const auto state = ok(db().read([](store::Connection& c) { return usage::load(c); }));
        std::uint64_t n = 0;
        for (const auto& [day, counts] : state.days)
            if (const auto it = counts.find(std::string(usage::key(counter))); it != counts.end()) n += it->second;
        return n;
    }
    // Finished and cancelled jobs leave the list while failed ones stay in it, so waiting for this
    // also proves that nothing failed.
    bool gone() { return queue->list().empty(); }
    // Works on a fresh copy of the list and gives nullopt past its end. That lets state_is() be
    // polled while jobs come and go, answering false for a place not filled yet.
    std::optional<Job> job(std::size_t i = 0) {
        const auto listed = queue->list();
        if (i >= listed.size()) return std::nullopt;
        return listed[i];
    }
    bool state_is(JobState state, std::size_t i = 0) {
        const auto j = job(i);
        return j && j->state == state;
    }

    // A language model for the minutes scene (a local service needs no key).
    void configure_minutes_model() { use_minutes_model(*core->settings(), "http://127.0.0.1:9/v1"); }

    std::shared_ptr<core::Runtime> runtime;
    std::shared_ptr<jobs::Queue> queue;
};

// Builds work that can only transcribe: the live session argument is dropped and every other
// function stays empty. A follow-up minutes job therefore stays in the queue, which later tests
// use to see whether one was added.
Work transcribing(std::function<Result<void>(std::string_view, const StageProgress&, const CancelToken&)> f) {
    Work work;
    work.transcribe = [f = std::move(f)](std::string_view meeting, const StageProgress& progress,
                                         const CancelToken& cancel, jobs::KeptLive) { return f(meeting, progress, cancel); };
    return work;
}

TEST_F(RunnerTest, RunsATranscriptionReportingItsStagesAndCountsIt) {
    add_meeting("m1");
    // The work stores the transcript itself. Without one the meeting would settle as failed even
    // though the work succeeded, as the last row of the outcomes test shows.
    start(transcribing([&](std::string_view meeting, const StageProgress& progress, const CancelToken&) {
        progress("识别语音", 0.5f);
        progress("识别语音", 1.0f);
        add_transcript(std::string(meeting));
        return Result<void>{};
    }));
    ASSERT_TRUE(queue->add(transcribe("m1")));
    // Events go out after the queue's lock is released: wait for the last.
    std::vector<std::string> seen;
    // events() hands out what has gathered since its last call, so each poll appends to the same
    // vector and the order survives several polls. The run is over when the last event but one is
    // the removal, with the meeting's change after it.
    ASSERT_TRUE(eventually([&] {
        for (auto& e : events()) seen.push_back(std::move(e));
        return seen.size() >= 2 && seen[seen.size() - 2] == "jobRemoved";
    }));
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(status("m1").first, MeetingStatus::ready);
    EXPECT_EQ(counted(usage::Counter::transcribed), 1u);
    // Queueing, starting and the preparing stage each come with a change of the meeting, while
    // progress within the job does not. The two reports of one stage follow at once, and the
    // second still shows because a report reaching 1.0 is never held back.
    EXPECT_EQ(seen, (std::vector<std::string>{
                            "jobChanged:transcribe:queued:排队中", "meetingChanged:m1",
                            "jobChanged:transcribe:running:排队中", "meetingChanged:m1",
                            "jobChanged:transcribe:running:准备中", "meetingChanged:m1",
                            "jobChanged:transcribe:running:识别语音:0.50",
                            "jobChanged:transcribe:running:识别语音:1.00",
                            "jobRemoved", "meetingChanged:m1"}));
}

TEST_F(RunnerTest, ATranscriptionAndADownloadRunAtOnceButTwoTranscriptionsTakeTurns) {
    for (const char* m : {"a", "b"}) add_meeting(m);
    std::atomic<int> transcribing_now{0}, most{0}, downloads{0};
    Gate both;
    Work work;
    work.transcribe = [&](std::string_view, const StageProgress&, const CancelToken& cancel, jobs::KeptLive) -> Result<void> {
        // Counts itself in and keeps the highest number seen. Two transcriptions running side by
        // side would leave 2 here.
        most = std::max(most.load(), ++transcribing_now);
        const bool passed = both.pass(cancel);
        --transcribing_now;
        if (!passed) return std::unexpected(AppError::cancelled());
        return {};
    };
    work.download = [&](std::string_view, const ByteProgress&, const CancelToken&) -> Result<void> {
        // The download waits for a running transcription, and that transcription waits at the gate
        // for the download. If the lanes did not run together, the wait would time out, the
        // download would fail and the gate would stay shut.
        ++downloads;
        // Opens only while a transcription is running: both lanes at once.
        if (!eventually([&] { return transcribing_now.load() == 1; })) return std::unexpected(AppError::unavailable("x"));
        both.open();
        return {};
    };
    start(std::move(work));
    ASSERT_TRUE(queue->add(transcribe("a")));
    ASSERT_TRUE(queue->add(transcribe("b")));
    ASSERT_TRUE(queue->add(download("base")));
    ASSERT_TRUE(eventually([&] { return gone(); }));
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_EQ(counted(usage::Counter::transcribed), 2u);
    EXPECT_EQ(counted(usage::Counter::model_download_failed), 0u);
}

TEST_F(RunnerTest, OutcomesAreCountedAndSettledByKind) {
    // One run of a job: what the work returns, whether a cancel arrives before it returns, and the
    // job, counters and meeting expected afterwards.
    struct Case {
        const char* note;
        bool cancel_first;                // cancelled while it runs
        std::optional<AppError> outcome;  // none: success
        std::optional<JobState> left;     // none: the job is gone
        std::uint64_t transcribed, failed;
        MeetingStatus status;
    };
    // After a cancel an error of whatever kind means cancelled: the job is gone, nothing is
    // counted and the meeting is interrupted. A success still counts as a success despite the
    // cancel. Its meeting ends as failed because this work stores no transcript.
    const Case cases[] = {
        {"failure", false, AppError::not_configured("识别模型未下载"), JobState::failed, 0, 1, MeetingStatus::failed},
        {"cancelled kind", true, AppError::cancelled(), std::nullopt, 0, 0, MeetingStatus::interrupted},
        {"other error after a cancel", true, AppError::unavailable("录音组件异常"), std::nullopt, 0, 0,
         MeetingStatus::interrupted},
        {"success after a cancel", true, std::nullopt, std::nullopt, 1, 0, MeetingStatus::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        // The cases share one database. Clearing the usage setting too makes the counters start
        // from 0, so each row can state absolute numbers.
        JobsTest::sql("DELETE FROM job; DELETE FROM meeting; DELETE FROM setting WHERE key = 'usage';");
        add_meeting("m");
        Gate started;
        Gate go;
        start(transcribing([&](std::string_view, const StageProgress&, const CancelToken& cancel) -> Result<void> {
            // The first gate tells the test that the work has begun, so the cancel hits a running
            // job and not a queued one. The work then waits until its token has fired, which makes
            // sure the outcome is returned after the cancel.
            started.open();
            if (c.cancel_first) eventually([&] { return cancel.cancelled(); });
            // Waits on a token of its own, not the job's, so a cancelled job also stays here and
            // the test can look at it while it is still running.
            go.pass(CancelToken{});
            if (c.outcome) return std::unexpected(*c.outcome);
            return {};
        }));
        ASSERT_TRUE(queue->add(transcribe("m")));
        started.pass(CancelToken{});
        if (c.cancel_first) {
            ASSERT_TRUE(queue->cancel(job()->id));
        }
        // Answered at once: the job is still there and running.
        EXPECT_TRUE(state_is(JobState::running));
        go.open();
        if (c.left) {
            ASSERT_TRUE(eventually([&] { return state_is(*c.left); }));
            EXPECT_EQ(job()->error, c.outcome->display());
        } else {
            ASSERT_TRUE(eventually([&] { return gone(); }));
        }
        EXPECT_EQ(status("m").first, c.status);
        EXPECT_EQ(counted(usage::Counter::transcribed), c.transcribed);
        EXPECT_EQ(counted(usage::Counter::transcribe_failed), c.failed);
        // The work refers to this round's gates and case, so the queue must be closed and dropped
        // before they go out of scope.
        queue->close();
        queue.reset();
    }
}

TEST_F(RunnerTest, ACrashOfTheWorkAndOfTheJobAreTold) {
    add_meeting("a");
    add_meeting("b");
    Work work;
    // The two exceptions end in different error texts, one for a throw inside the transcription
    // work and one for a throw from the job as a whole. Both jobs stay in the list as failed, and
    // the minutes failure is counted like an ordinary one.
    work.transcribe = [](std::string_view, const StageProgress&, const CancelToken&, jobs::KeptLive) -> Result<void> {
        throw std::runtime_error("boom");
    };
    work.summarize = [](Context&, const Task::Summarize&) -> Result<void> { throw std::logic_error("bad"); };
    start(std::move(work));
    ASSERT_TRUE(queue->add(transcribe("a")));
    ASSERT_TRUE(queue->add(summarize("b")));
    // Waits for both in one condition, since the order in which the two jobs end is not relied on.
    ASSERT_TRUE(eventually([&] { return state_is(JobState::failed, 0) && state_is(JobState::failed, 1); }));
    EXPECT_EQ(job(0)->error, "处理异常中断");
    EXPECT_EQ(job(1)->error, "发生未知错误");
    EXPECT_EQ(counted(usage::Counter::minutes_failed), 1u);
    // The workers go on.
    ASSERT_TRUE(queue->add(transcribe("a")));
    ASSERT_TRUE(eventually([&] { return state_is(JobState::failed, 1); }));
}

TEST_F(RunnerTest, AfterATranscriptionTheMinutesAreQueuedOnceWhenConfigured) {
    configure_minutes_model();
    for (const char* m : {"plain", "has-minutes", "queued"}) add_meeting(m);
    domain::minutes::Minutes minutes;
    minutes.id = "n1";
    minutes.meeting_id = "has-minutes";
    minutes.title = "纪要";
    // This meeting already has minutes, so its transcription must not bring new ones.
    seed::minutes(db(), minutes, true);
    Gate go;
    start(transcribing([&](std::string_view meeting, const StageProgress&, const CancelToken&) {
        // Holds the transcriptions until all four jobs are in the queue. Otherwise the first could
        // end early and add its minutes before the user's own request for \"queued\" is there.
        go.pass(CancelToken{});
        add_transcript(std::string(meeting));
        return Result<void>{};
    }));
    for (const char* m : {"plain", "has-minutes", "queued"}) ASSERT_TRUE(queue->add(transcribe(m)));
    ASSERT_TRUE(queue->add(summarize("queued", "只要结论")));  // waits for the transcription
    go.open();
    // Three transcriptions end and two minutes jobs remain: the one asked for by hand and the one
    // added for \"plain\". \"queued\" does not get a second job.
    ASSERT_TRUE(eventually([&] {
        const auto listed = queue->list();
        return listed.size() == 2 && listed[0].kind == JobKind::summarize && listed[1].kind == JobKind::summarize;
    }));
    const auto listed = queue->list();
    // The request made by hand entered the queue before any transcription ended, so it stands
    // first. The automatic one carries neither instruction nor model.
    EXPECT_EQ(listed[0].meeting_id, "queued");
    EXPECT_EQ(listed[1].meeting_id, "plain");
    EXPECT_EQ(rows()[1].payload, R"({"type":"summarize","meetingId":"plain","instruction":null,"model":null})");
    // No worker for minutes in this build of the runner: they wait.
    EXPECT_EQ(status("plain").first, MeetingStatus::summarizing);
    EXPECT_EQ(status("has-minutes").first, MeetingStatus::ready);
}

// The minutes need only the transcript: they run while the audio is still
// being packed, and the meeting shows what it has meanwhile. A pack that
// fails fails the transcription job and its meeting as it always did.
TEST_F(RunnerTest, TheMinutesStartOnceTheTranscriptIsSavedAndRunBesideThePacking) {
    configure_minutes_model();
    struct Case {
        std::string meeting;
        bool pack_fails;
        MeetingStatus after;
    };
    const std::vector<Case> cases = {
        {"packed", false, MeetingStatus::ready},
        {"pack-fails", true, MeetingStatus::failed},
    };
    for (const Case& c : cases) add_meeting(c.meeting);
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Gate>> packing;
    // The map is filled before the workers start and only read afterwards, so the work looks its
    // gate up without a lock.
    for (const Case& c : cases) packing[c.meeting] = std::make_unique<Gate>();
    std::atomic<int> minutes_running{0};
    std::vector<std::string> minutes_for;
    Work work;
    work.transcribe_then_pack = [&](std::string_view meeting, const StageProgress& progress, const CancelToken& cancel,
                                    jobs::KeptLive, const std::function<void()>& saved) -> Result<void> {
        add_transcript(std::string(meeting));
        // This call is what lets the minutes be queued. It comes before the packing stage is
        // reported, and the wait in the loop below relies on that order.
        saved();
        progress("压缩录音", 1.0F);
        if (!packing.at(std::string(meeting))->pass(cancel)) return std::unexpected(AppError::cancelled());
        if (meeting == "pack-fails") return std::unexpected(AppError::unavailable("压缩录音失败：原始录音已保留"));
        return {};
    };
    work.summarize = [&](Context&, const Task::Summarize& task) -> Result<void> {
        ++minutes_running;
        // The list is written on a worker's thread and read by the test, so both sides take the
        // mutex.
        std::lock_guard lock(mutex);
        minutes_for.push_back(task.meeting_id);
        return {};
    };
    start(std::move(work));
    // The failing case has to come last: its job stays in the list, and a case after it would
    // never see a list of exactly one job.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meeting);
        ASSERT_TRUE(queue->add(transcribe(c.meeting)));
        // The minutes run and end while the pack waits at its gate.
        ASSERT_TRUE(eventually([&] {
            const auto listed = queue->list();
            return listed.size() == 1 && listed[0].kind == JobKind::transcribe && listed[0].stage == "压缩录音";
        }));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(minutes_for.back(), c.meeting);
        }
        EXPECT_EQ(status(c.meeting).first, MeetingStatus::ready);
        packing.at(c.meeting)->open();
        ASSERT_TRUE(eventually([&] {
            const auto listed = queue->list();
            return listed.empty() || listed[0].state == JobState::failed;
        }));
        EXPECT_EQ(status(c.meeting).first, c.after);
    }
    // One minutes run for each meeting: neither the end of the pack nor its failure starts a
    // second.
    EXPECT_EQ(minutes_running.load(), 2);
    EXPECT_EQ(status("pack-fails").second, std::optional<std::string>("压缩录音失败：原始录音已保留"));
}

TEST_F(RunnerTest, WithoutAMinutesModelOrWithAutomaticMinutesOffNothingFollows) {
    add_meeting("a");
    add_meeting("b");
    start(transcribing([&](std::string_view meeting, const StageProgress&, const CancelToken&) {
        add_transcript(std::string(meeting));
        return Result<void>{};
    }));
    ASSERT_TRUE(queue->add(transcribe("a")));
    // A minutes job would wait in the list, as this work cannot run it. An empty list therefore
    // shows that none was added.
    ASSERT_TRUE(eventually([&] { return gone(); }));

    configure_minutes_model();
    auto settings = core->settings()->get();
    // The patch takes over the whole current minutes section and changes one switch, so the model
    // set just before stays configured and only the switch can explain the missing job.
    domain::settings::UpdateSettings patch;
    patch.minutes = settings.minutes;
    patch.minutes->auto_generate = false;
    ok(core->settings()->update(patch));
    ASSERT_TRUE(queue->add(transcribe("b")));
    ASSERT_TRUE(eventually([&] { return gone(); }));
    EXPECT_EQ(status("b").first, MeetingStatus::ready);
}

TEST_F(RunnerTest, ADownloadReportsBytesThenSettlesAndResumesFailedTranscriptions) {
    for (const char* m : {"a", "b", "c"}) add_meeting(m);
    // Set by the download's worker and read by the transcription's, hence atomic.
    std::atomic<bool> model_present{false};
    // Keeps the resumed transcriptions from finishing before the test has seen one of them
    // running.
    Gate transcriptions;
    Work work;
    work.transcribe = [&](std::string_view, const StageProgress&, const CancelToken&, jobs::KeptLive) -> Result<void> {
        if (!model_present) return std::unexpected(AppError::not_configured("识别模型未下载"));
        transcriptions.pass(CancelToken{});
        return {};
    };
    work.summarize = [](Context&, const Task::Summarize&) -> Result<void> {
        return std::unexpected(AppError::unavailable("模型输出格式不符"));
    };
    Gate go;
    work.download = [&](std::string_view model, const ByteProgress& progress, const CancelToken&) -> Result<void> {
        if (model == "broken") return std::unexpected(AppError::unavailable("模型下载失败：404"));
        go.pass(CancelToken{});
        // A total of 0 stands for an unknown size: the stage changes to downloading but the event
        // carries no fraction.
        progress(0, 0);
        // Must be set before the work returns, because the success of the download is what queues
        // the failed transcriptions again.
        model_present = true;
        return {};
    };
    start(std::move(work));
    ASSERT_TRUE(queue->add(transcribe("a")));
    // An import ends up in the same transcription function, so it fails for want of the model and
    // is resumed just like a plain transcription.
    ASSERT_TRUE(queue->add(import_("b")));
    ASSERT_TRUE(queue->add(summarize("c")));
    ASSERT_TRUE(eventually([&] {
        return state_is(JobState::failed, 0) && state_is(JobState::failed, 1) && state_is(JobState::failed, 2);
    }));
    // Drops the events of the three failures, so that the ones gathered later belong to the
    // download and what follows it.
    events();
    ASSERT_TRUE(queue->add(download("firered-asr2")));
    go.open();
    // The two transcriptions are queued again and run; the minutes stay failed.
    ASSERT_TRUE(eventually([&] { return queue->list().size() == 3 && state_is(JobState::running, 0); }));
    const auto seen = events();
    const auto has = [&](const std::string& e) { return std::find(seen.begin(), seen.end(), e) != seen.end(); };
    EXPECT_TRUE(has("jobChanged:modelDownload:running:连接中"));
    EXPECT_TRUE(has("jobChanged:modelDownload:running:下载中"));  // no measure while the size is unknown
    EXPECT_TRUE(has("modelsChanged"));
    EXPECT_EQ(job(2)->state, JobState::failed);
    transcriptions.open();
    ASSERT_TRUE(eventually([&] { return queue->list().size() == 1; }));

    ASSERT_TRUE(queue->add(download("broken")));
    // The failed minutes hold the first place, so the broken download is the second entry.
    ASSERT_TRUE(eventually([&] { return state_is(JobState::failed, 1); }));
    EXPECT_EQ(job(1)->error, "模型下载失败：404");
    EXPECT_EQ(counted(usage::Counter::model_download_failed), 1u);
}

TEST_F(RunnerTest, ClosingLeavesARunningJobToTheNextStart) {
    add_meeting("m1");
    Gate started;
    start(transcribing([&](std::string_view, const StageProgress&, const CancelToken& cancel) -> Result<void> {
        started.open();
        // The token is fired by close() here, not by a user's cancel. The work gives the same
        // answer in both cases, yet the stored job stays as running and the meeting as
        // transcribing.
        eventually([&] { return cancel.cancelled(); });
        return std::unexpected(AppError::cancelled());
    }));
    ASSERT_TRUE(queue->add(transcribe("m1")));
    started.pass(CancelToken{});
    queue->close();
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].job.state, JobState::running);
    EXPECT_EQ(status("m1").first, MeetingStatus::transcribing);
    queue.reset();

    // Loading again puts the job that was left running back to queued and notes one interruption
    // for it.
    auto again = load();
    EXPECT_EQ(again->list().at(0).state, JobState::queued);
    EXPECT_EQ(interruptions(stored[0].job.id), 1);
}

TEST_F(RunnerTest, WorkersEndOnceTheQueueIsReleased) {
    start(Work{.download = [](std::string_view, const ByteProgress&, const CancelToken&) { return Result<void>{}; }});
    std::weak_ptr<jobs::Queue> weak = queue;
    // The test lets go without calling close(), so the workers must find out by themselves that
    // nobody else holds the queue.
    queue.reset();
    // An idle worker holds the queue only while it waits (at most 5 s).
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// ---- the context ------------------------------------------------------------------

TEST_F(JobsTest, ReportsOfOneStageAreThinnedToOneIn250Ms) {
    add_meeting("m1");
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("m1")));
    // Takes the job by hand, without a worker, so that the context can be driven step by step from
    // the test.
    const auto taken = queue->next(0);
    // A clock moved by the steps themselves. The lambda reads it by reference, so each advance
    // counts from the next report on.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    Context context(taken->id, queue, taken->token, [&] { return now; });
    events();

    struct Step {
        std::chrono::milliseconds advance;
        const char* stage;
        std::optional<float> progress;
        bool applied;
        const char* note;
    };
    // With T as the first report: T+100 ms is refused, then 1.0 is taken and restarts the
    // interval. T+349 is 249 ms after that and refused, T+350 is exactly 250 ms and taken. A
    // change of stage passes at any time, in either direction.
    const Step steps[] = {
        {0ms, "识别语音", 0.10f, true, "first report"},
        {100ms, "识别语音", 0.11f, false, "same stage within 250 ms"},
        {0ms, "识别语音", 1.0f, true, "reaching 1.0 always passes"},
        {249ms, "识别语音", 0.5f, false, "still within 250 ms of the last accepted"},
        {1ms, "识别语音", 0.6f, true, "250 ms later"},
        {0ms, "压缩录音", 1.0f, true, "a new stage"},
        {-5000ms, "压缩录音", 0.2f, false, "a clock that went back counts as no time"},
        {0ms, "识别语音", std::nullopt, true, "back to an earlier stage"},
    };
    // Each call also empties the recorder, so a step sees only the event it caused itself.
    const auto job_events = [&] {
        const auto seen = events();
        return std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return e.starts_with("jobChanged"); });
    };
    for (const auto& s : steps) {
        now += s.advance;
        context.report(s.stage, s.progress);
        EXPECT_EQ(job_events(), s.applied ? 1 : 0) << s.note;
    }
    // A new stage would normally pass whatever the time, so the silence after this shows that the
    // closed context drops every report.
    context.close();
    context.report("新阶段", std::nullopt);
    EXPECT_TRUE(events().empty()) << "reports after the job ended";
}

}  // namespace
}  // namespace app::testing
