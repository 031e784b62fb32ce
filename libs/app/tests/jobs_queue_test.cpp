// The persistent job queue: equality of tasks, adding and replacing, taking
// work by lane, the meeting status each change leaves, retry and cancel, and
// loading after the program ended.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/jobs/queue.h"
#include "app/store/jobs.h"
#include "domain/id/id.h"
#include "engine_fixtures.h"
#include "jobs_fixture.h"
#include "speech/transcribe/live.h"

namespace app::testing {
namespace {

using jobs::Ending;
using jobs::Queue;

TEST(JobTasks, AreTheSameWorkByLaneAndKeyOnly) {
    struct Case {
        Task a, b;
        bool same;
        const char* note;
    };
    // Transcription and import share a lane and are keyed by the meeting, so they count as one
    // work. The last case has equal keys, "m1", but lanes 2 and 0, so an equal key alone is not
    // enough.
    const Case cases[] = {
        {transcribe("m1"), import_("m1"), true, "transcribe and import of one meeting"},
        {transcribe("m1"), transcribe("m2"), false, "two meetings"},
        {summarize("m1", "短一点"), summarize("m1", std::nullopt), true, "instructions are not compared"},
        {transcribe("m1"), summarize("m1"), false, "other lane, same meeting"},
        {download("base"), download("base"), true, "one model"},
        {download("base"), download("qwen3-asr"), false, "two models"},
        {download("m1"), transcribe("m1"), false, "a model id equal to a meeting id"},
    };
    for (const auto& c : cases) EXPECT_EQ(jobs::same_work(c.a, c.b), c.same) << c.note;
    EXPECT_EQ(jobs::lane_of(import_("m")), 0);
    EXPECT_EQ(jobs::lane_of(summarize("m")), 1);
    EXPECT_EQ(jobs::lane_of(download("m")), 2);
}

TEST_F(JobsTest, AddingStoresTheJobAndMarksItsMeeting) {
    add_meeting("m1");
    auto queue = load();
    // The meeting has no transcript here; adding a summary does not ask for one.
    ASSERT_TRUE(queue->add(summarize("m1", "写短一点")));

    const auto listed = queue->list();
    ASSERT_EQ(listed.size(), 1u);
    const Job& job = listed[0];
    EXPECT_TRUE(domain::id::is_id(job.id));
    EXPECT_EQ(job.kind, JobKind::summarize);
    EXPECT_EQ(job.state, JobState::queued);
    EXPECT_EQ(job.meeting_id, "m1");
    EXPECT_EQ(job.model_id, std::nullopt);
    EXPECT_EQ(job.stage, "排队中");

    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    // The row and the entry in memory must agree in every field that Job compares.
    EXPECT_EQ(stored[0].job, job);
    EXPECT_EQ(stored[0].payload,
              R"({"type":"summarize","meetingId":"m1","instruction":"写短一点","model":null})");
    EXPECT_EQ(status("m1"), std::make_pair(MeetingStatus::summarizing, std::optional<std::string>()));
    EXPECT_EQ(events(), (std::vector<std::string>{"jobChanged:summarize:queued:排队中", "meetingChanged:m1"}));

    // A download belongs to no meeting, so a single event follows and no meetingChanged.
    ASSERT_TRUE(queue->add(download("base")));
    EXPECT_EQ(rows()[1].payload, R"({"type":"downloadModel","modelId":"base"})");
    EXPECT_EQ(queue->list()[1].kind, JobKind::model_download);
    EXPECT_EQ(queue->list()[1].model_id, "base");
    EXPECT_EQ(events(), (std::vector<std::string>{"jobChanged:modelDownload:queued:排队中"}));
}

TEST_F(JobsTest, AnEqualJobInProgressRefusesTheNewOneAndAFailedOneIsReplaced) {
    add_meeting("m1");
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("m1")));
    const std::string first = queue->list()[0].id;

    // Queued.
    auto refused = queue->add(import_("m1"));
    ASSERT_FALSE(refused);
    // The import is refused although the queued job is a transcription, because both are the same
    // work for m1.
    EXPECT_EQ(refused.error(), AppError::conflict("任务正在进行"));
    // Running.
    ASSERT_TRUE(queue->next(0));
    EXPECT_EQ(queue->add(transcribe("m1")).error(), AppError::conflict("任务正在进行"));
    // The refused calls left the list as it was, with the first job only.
    EXPECT_EQ(ids(queue->list()), std::vector<std::string>{first});

    // Failed: replaced in one step.
    ASSERT_TRUE(queue->fail(first, AppError::unavailable("识别模型未下载")));
    // Throws away the events so far, so that the check below sees only the replacement.
    events();
    ASSERT_TRUE(queue->add(import_("m1")));
    const auto listed = queue->list();
    ASSERT_EQ(listed.size(), 1u);
    // The replacement is a new job with its own id, not the failed one started again.
    EXPECT_NE(listed[0].id, first);
    EXPECT_EQ(listed[0].kind, JobKind::import_);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(status("m1"), std::make_pair(MeetingStatus::transcribing, std::optional<std::string>()));
    // The old entry is reported gone before the new one appears, and the meeting is announced
    // once, after both.
    EXPECT_EQ(events(), (std::vector<std::string>{"jobRemoved", "jobChanged:import:queued:排队中", "meetingChanged:m1"}));

    // Other meetings and other models are other work.
    add_meeting("m2");
    EXPECT_TRUE(queue->add(transcribe("m2")));
    EXPECT_TRUE(queue->add(download("base")));
    EXPECT_TRUE(queue->add(download("qwen3-asr")));
    // The finished checks above leave "base" queued, so a second download of it is refused like a
    // second transcription.
    EXPECT_EQ(queue->add(download("base")).error(), AppError::conflict("任务正在进行"));
}

TEST_F(JobsTest, NextTakesTheLanesWorkButNeverTwoJobsOfOneMeeting) {
    for (const char* m : {"a", "b"}) add_meeting(m);
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("a")));
    ASSERT_TRUE(queue->add(summarize("a")));
    ASSERT_TRUE(queue->add(summarize("b")));
    ASSERT_TRUE(queue->add(download("base")));
    const auto listed = queue->list();

    // There are lanes 0 to 2; asking for another gives nothing and is no error.
    EXPECT_FALSE(queue->next(3));
    const auto first = queue->next(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, listed[0].id);
    EXPECT_EQ(first->task, transcribe("a"));
    EXPECT_EQ(queue->list()[0].state, JobState::running);
    // Taking a job also stores its running state, which is what lets a later load recognise work
    // that was broken off.
    EXPECT_EQ(rows()[0].job.state, JobState::running);

    // a's minutes wait for its transcription; b's do not.
    const auto minutes = queue->next(1);
    ASSERT_TRUE(minutes);
    EXPECT_EQ(minutes->task, summarize("b"));
    // The minutes of a are still in the queue, but a's transcription is running, so the lane has
    // nothing to give out.
    EXPECT_FALSE(queue->next(1));
    // A download is held back by no meeting.
    const auto fetch = queue->next(2);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->task, download("base"));
    // The only job of lane 0 is already running, and a running job is not handed out twice.
    EXPECT_FALSE(queue->next(0));

    // Once a's transcription is over, its minutes can run.
    add_transcript("a");
    // Finishing removes the transcription, and with it the hold on a's other work.
    ASSERT_TRUE(queue->finish(first->id, Ending::succeeded));
    const auto after = queue->next(1);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->task, summarize("a"));
}

TEST_F(JobsTest, ACancelledQueuedJobIsNeverTaken) {
    add_meeting("m1");
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("m1")));
    ASSERT_TRUE(queue->cancel(queue->list()[0].id));
    // Both copies must be gone: the entry, or next would still hand it out, and the row, or the
    // next load would bring it back.
    EXPECT_FALSE(queue->next(0));
    EXPECT_TRUE(queue->list().empty());
    EXPECT_TRUE(rows().empty());
}

TEST_F(JobsTest, FinishingDerivesTheMeetingStatusFromWhatRemains) {
    struct Case {
        const char* note;
        bool transcript;
        bool cancelled;
        std::optional<Task> other;  // another job of the meeting, queued
        bool other_failed;
        MeetingStatus status;
        std::optional<std::string> error;
    };
    // Jobs that remain decide first: a queued summary gives summarizing, a failed one gives failed
    // with its message. With no job left, a transcript makes the meeting ready, even after a
    // cancellation. Without a transcript, a cancellation gives interrupted and a success gives
    // failed with a message.
    const Case cases[] = {
        {"success with a transcript", true, false, std::nullopt, false, MeetingStatus::ready, std::nullopt},
        {"success without transcript", false, false, std::nullopt, false, MeetingStatus::failed, "处理已中止"},
        {"cancelled without transcript", false, true, std::nullopt, false, MeetingStatus::interrupted, std::nullopt},
        {"cancelled with a transcript", true, true, std::nullopt, false, MeetingStatus::ready, std::nullopt},
        {"minutes queued meanwhile", true, false, summarize("m"), false, MeetingStatus::summarizing, std::nullopt},
        {"a failed job remains", true, false, summarize("m"), true, MeetingStatus::failed, "模型输出格式不符"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        // The cases share one database and all use the meeting "m", so each starts from empty
        // tables and loads a new queue.
        sql("DELETE FROM job; DELETE FROM meeting;");
        add_meeting("m");
        if (c.transcript) add_transcript("m");
        auto queue = load();
        ASSERT_TRUE(queue->add(transcribe("m")));
        const auto taken = queue->next(0);
        ASSERT_TRUE(taken);
        if (c.other) {
            // Accepted while the transcription runs, because a summary is in another lane.
            ASSERT_TRUE(queue->add(*c.other));
            if (c.other_failed) {
                // Index 1 is the job just added. It fails without having been taken by next, so
                // fail does not need a running job.
                ASSERT_TRUE(queue->fail(queue->list()[1].id, AppError::unavailable("模型输出格式不符")));
            }
        }
        events();
        ASSERT_TRUE(queue->finish(taken->id, c.cancelled ? Ending::cancelled : Ending::succeeded));
        EXPECT_EQ(status("m"), std::make_pair(c.status, c.error));
        // Only the finished job goes; the other one stays, also when it has failed.
        EXPECT_EQ(queue->list().size(), c.other ? 1u : 0u);
        EXPECT_EQ(rows().size(), c.other ? 1u : 0u);
        // The meeting is announced in every case, even when only its job ended and the status is
        // ready as it was at the start.
        EXPECT_EQ(events(), (std::vector<std::string>{"jobRemoved", "meetingChanged:m"}));
    }
}

TEST_F(JobsTest, FailingKeepsTheStageAndShowsTheMessage) {
    add_meeting("m1");
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("m1")));
    const auto taken = queue->next(0);
    // Gives the job a stage and a progress, so that the failure has something to keep and
    // something to clear.
    queue->report(taken->id, "识别语音", 0.5f);
    events();
    ASSERT_TRUE(queue->fail(taken->id, AppError::internal("数据库", "disk I/O error")));
    const Job job = queue->list()[0];
    EXPECT_EQ(job.state, JobState::failed);
    EXPECT_EQ(job.stage, "识别语音");
    EXPECT_EQ(job.progress, std::nullopt);
    // An internal error shows a general message; its detail, "disk I/O error", appears neither in
    // the list nor in the row.
    EXPECT_EQ(job.error, "发生未知错误");
    EXPECT_EQ(rows()[0].job.error, "发生未知错误");
    // The failure stores the stage reached, while progress reports alone leave the stored stage
    // unchanged.
    EXPECT_EQ(rows()[0].job.stage, "识别语音");
    EXPECT_EQ(status("m1"), std::make_pair(MeetingStatus::failed, std::optional<std::string>("发生未知错误")));
    EXPECT_EQ(events(), (std::vector<std::string>{"jobChanged:transcribe:failed:识别语音", "meetingChanged:m1"}));
    EXPECT_FALSE(queue->is_busy("m1"));
    // Unknown ids are no error for the runner's calls.
    EXPECT_TRUE(queue->fail("gone", AppError::cancelled()));
    // A worker may report the end of a job that was removed meanwhile, so these calls succeed
    // without doing anything.
    EXPECT_TRUE(queue->finish("gone", Ending::succeeded));
}

TEST_F(JobsTest, ProgressOfARunningJobDoesNotRefreshItsMeeting) {
    add_meeting("m1");
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("m1")));
    const auto taken = queue->next(0);
    events();
    queue->report(taken->id, "准备中", std::nullopt);
    queue->report(taken->id, "识别语音", 1.7f);
    queue->report(taken->id, "识别语音", -3.0f);
    // The report without a figure announces the meeting, the two with a figure do not. Progress is
    // held within 0 and 1: 1.7 becomes 1.00 and -3.0 becomes 0.00.
    EXPECT_EQ(events(), (std::vector<std::string>{"jobChanged:transcribe:running:准备中", "meetingChanged:m1",
                                                  "jobChanged:transcribe:running:识别语音:1.00",
                                                  "jobChanged:transcribe:running:识别语音:0.00"}));
    // Progress is never stored.
    EXPECT_EQ(rows()[0].job.stage, "排队中");
    // A report for an unknown job is ignored and sends no event.
    queue->report("gone", "识别语音", 0.5f);
    EXPECT_TRUE(events().empty());
}

TEST_F(JobsTest, RetryPutsAFailedJobBackInItsPlace) {
    for (const char* m : {"a", "b"}) add_meeting(m);
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("a")));
    ASSERT_TRUE(queue->add(transcribe("b")));
    const auto first = queue->next(0);
    ASSERT_TRUE(queue->fail(first->id, AppError::not_configured("识别模型未下载")));
    // Sets a count in the row that the retry has to clear; otherwise the check for 0 below would
    // hold without any reset.
    sql("UPDATE job SET interruptions = 2 WHERE id = '" + first->id + "'");

    // Unlike fail and finish, retry returns an error for an unknown id, as does cancel.
    EXPECT_EQ(queue->retry("gone").error(), AppError::not_found("任务已结束"));
    events();
    ASSERT_TRUE(queue->retry(first->id));
    const Job job = queue->list()[0];
    // The same job goes on: it keeps its id and its first place, while state, stage and error
    // start over.
    EXPECT_EQ(job.id, first->id);
    EXPECT_EQ(job.state, JobState::queued);
    EXPECT_EQ(job.stage, "排队中");
    EXPECT_EQ(job.error, std::nullopt);
    EXPECT_EQ(interruptions(first->id), 0);
    EXPECT_EQ(rows()[0].job.state, JobState::queued);
    EXPECT_EQ(status("a"), std::make_pair(MeetingStatus::transcribing, std::optional<std::string>()));
    EXPECT_EQ(events(), (std::vector<std::string>{"jobChanged:transcribe:queued:排队中", "meetingChanged:a"}));
    // It runs before b, added after it.
    EXPECT_EQ(queue->next(0)->id, first->id);
    events();
    // Retrying a running or queued job changes nothing.
    EXPECT_TRUE(queue->retry(first->id));
    // The first job is running and the second still queued, so both harmless cases are covered;
    // neither may send an event or change a state.
    EXPECT_TRUE(queue->retry(queue->list()[1].id));
    EXPECT_EQ(queue->list()[0].state, JobState::running);
    EXPECT_TRUE(events().empty());
}

TEST_F(JobsTest, CancelRemovesWaitingJobsAtOnceAndSignalsRunningOnes) {
    for (const char* m : {"a", "b", "c"}) add_meeting(m);
    // Only b gets a transcript. That is why dismissing its failed summary leaves it ready, while c
    // ends as interrupted.
    add_transcript("b");
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("a")));
    ASSERT_TRUE(queue->add(summarize("b")));
    ASSERT_TRUE(queue->add(transcribe("c")));
    const auto listed = queue->list();
    const auto running = queue->next(0);  // a
    ASSERT_EQ(running->id, listed[0].id);
    const auto minutes = queue->next(1);  // b
    ASSERT_TRUE(queue->fail(minutes->id, AppError::unavailable("模型输出格式不符")));
    events();

    EXPECT_EQ(queue->cancel("gone").error(), AppError::not_found("任务已结束"));
    // Running: signalled, left to its worker.
    ASSERT_TRUE(queue->cancel(running->id));
    EXPECT_TRUE(running->token.cancelled());
    // All three are still listed: cancelling a running job only sets its token, and the entry goes
    // when the worker calls finish.
    EXPECT_EQ(queue->list().size(), 3u);
    EXPECT_TRUE(events().empty());
    // Failed minutes of a transcribed meeting: dismissed, meeting ready.
    ASSERT_TRUE(queue->cancel(minutes->id));
    // The failure's message is cleared together with the status.
    EXPECT_EQ(status("b"), std::make_pair(MeetingStatus::ready, std::optional<std::string>()));
    // Queued transcription without transcript: interrupted.
    ASSERT_TRUE(queue->cancel(listed[2].id));
    EXPECT_EQ(status("c"), std::make_pair(MeetingStatus::interrupted, std::optional<std::string>()));
    EXPECT_EQ(ids(queue->list()), std::vector<std::string>{running->id});
    EXPECT_EQ(rows().size(), 1u);
    // Two removals, each followed by its meeting. The cancelled running job has no part in this,
    // as it is not over yet.
    EXPECT_EQ(events(), (std::vector<std::string>{"jobRemoved", "meetingChanged:b", "jobRemoved", "meetingChanged:c"}));
}

TEST_F(JobsTest, CancellingAMeetingsJobsAndAskingWhetherItIsBusy) {
    for (const char* m : {"a", "b"}) add_meeting(m);
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("a")));
    ASSERT_TRUE(queue->add(summarize("a")));
    ASSERT_TRUE(queue->add(transcribe("b")));
    const auto running = queue->next(0);
    EXPECT_TRUE(queue->is_busy("a"));
    EXPECT_FALSE(queue->is_busy("z"));

    queue->cancel_for_meeting("a");
    // The token was handed out by next; cancelling through the queue reaches the copy that the
    // worker holds.
    EXPECT_TRUE(running->token.cancelled());
    // The running one stays until its worker finishes it.
    EXPECT_EQ(ids(queue->list()), (std::vector<std::string>{running->id, queue->list()[1].id}));
    // The queued summary of a went at once, so b's job has moved up to second place.
    EXPECT_EQ(queue->list()[1].meeting_id, "b");
    ASSERT_TRUE(queue->finish(running->id, Ending::cancelled));
    // Only the running job still kept a busy, as its queued one was already removed.
    EXPECT_FALSE(queue->is_busy("a"));

    // A failed job does not make its meeting busy.
    const auto b = queue->next(0);
    ASSERT_TRUE(queue->fail(b->id, AppError::unavailable("x")));
    EXPECT_FALSE(queue->is_busy("b"));
}

TEST_F(JobsTest, DeletingTheMeetingTakesItsRowsAndCancellingRemovesTheEntries) {
    add_meeting("m1");
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("m1")));
    // Removes the meeting behind the queue's back. Its job row goes with it, but the loaded queue
    // still holds the entry until the cancellation.
    sql("DELETE FROM meeting WHERE id = 'm1'");
    EXPECT_TRUE(rows().empty());
    events();
    queue->cancel_for_meeting("m1");
    // The cancellation has to work on the entry in memory even though neither the row nor the
    // meeting exists.
    EXPECT_TRUE(queue->list().empty());
    // No meeting is left to change.
    EXPECT_EQ(events(), (std::vector<std::string>{"jobRemoved", "meetingChanged:m1"}));
}

TEST_F(JobsTest, LoadingRequeuesInterruptedJobsAndGivesUpAfterTheThirdTime) {
    add_meeting("m1");
    {
        // The block ends the queue's life while its job is still stored as running, as if the
        // program had stopped in the middle of the work.
        auto queue = load();
        ASSERT_TRUE(queue->add(transcribe("m1")));
        const auto taken = queue->next(0);
        queue->report(taken->id, "识别语音", 0.4f);
    }
    const std::string id = rows()[0].job.id;
    sql("UPDATE job SET stage = '识别语音' WHERE id = '" + id + "'");  // the stage as a failure would keep it
    // Each load that finds the job running raises its count by one. The counts 1 and 2 put it back
    // in the queue; the load after the loop is the third and marks it failed instead.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        auto queue = load();
        const Job job = queue->list().at(0);
        EXPECT_EQ(job.state, JobState::queued);
        // Requeuing keeps the stored stage, unlike a retry, which sets it back to the waiting
        // text.
        EXPECT_EQ(job.stage, "识别语音");
        EXPECT_EQ(job.progress, std::nullopt);
        EXPECT_EQ(interruptions(id), start);
        EXPECT_EQ(rows()[0].job.state, JobState::queued);
        // Stores the job as running again; without this the next load would find it queued and
        // have no interruption to count.
        ASSERT_TRUE(queue->next(0));  // and the program ends again
    }
    auto queue = load();
    const Job job = queue->list().at(0);
    EXPECT_EQ(job.state, JobState::failed);
    EXPECT_EQ(job.error, "处理多次中断，已停止");
    EXPECT_EQ(status("m1"), std::make_pair(MeetingStatus::failed, std::optional<std::string>("处理多次中断，已停止")));
    // A retry starts the count again.
    ASSERT_TRUE(queue->retry(id));
    // With the count back at 0, the job can again be interrupted twice before it is given up.
    EXPECT_EQ(interruptions(id), 0);
}

TEST_F(JobsTest, LoadingDropsRowsWhosePayloadCannotBeRead) {
    add_meeting("m1");
    // Rows 01, 02 and 04 cannot be read: no JSON, an unknown type, a missing meeting id. Row 03
    // can, in spite of an unknown field and a space at the end, and row 05 is a plain download.
    sql(R"(INSERT INTO job(id, kind, state, meeting_id, model_id, payload, stage, error, started_at) VALUES
        ('01', 'transcribe', 'queued', 'm1', NULL, 'not json', '排队中', NULL, 5),
        ('02', 'transcribe', 'queued', 'm1', NULL, '{"type":"sing","meetingId":"m1"}', '排队中', NULL, 5),
        ('03', 'summarize', 'failed', 'm1', NULL, '{"type":"summarize","meetingId":"m1","extra":1} ', '生成纪要', '失败了', 7),
        ('04', 'transcribe', 'queued', 'm1', NULL, '{"type":"transcribe"}', '排队中', NULL, 5),
        ('05', 'modelDownload', 'queued', NULL, 'base', '{"type":"downloadModel","modelId":"base"}', '排队中', NULL, 9))");
    auto queue = load();
    const auto listed = queue->list();
    ASSERT_EQ(listed.size(), 2u);
    // A failed job is loaded as it was, with its stage, error and start time; only interrupted
    // ones are changed.
    EXPECT_EQ(listed[0], (Job{"03", JobKind::summarize, JobState::failed, "m1", std::nullopt, "生成纪要", std::nullopt,
                              "失败了", 7}));
    EXPECT_EQ(listed[1].id, "05");
    // The unreadable rows are deleted from the table as well, not just left out of the list.
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(JobsTest, AnUnknownKindInTheTableStopsTheLoad) {
    // Here the payload is valid and only the kind column is unknown. That fails the whole load,
    // while an unreadable payload costs just its own row.
    sql(R"(INSERT INTO job(id, kind, state, meeting_id, model_id, payload, stage, error, started_at) VALUES
        ('01', 'sing', 'queued', NULL, 'x', '{"type":"downloadModel","modelId":"x"}', '排队中', NULL, 5))");
    // Called directly and not through load(), which expects success, so that the error can be
    // looked at.
    auto loaded = jobs::Queue::load(core);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(error::Kind::Internal));
}

TEST_F(JobsTest, ResumingRetriesFailedTranscriptionsOnly) {
    for (const char* m : {"a", "b", "c"}) add_meeting(m);
    auto queue = load();
    ASSERT_TRUE(queue->add(transcribe("a")));
    ASSERT_TRUE(queue->add(import_("b")));
    ASSERT_TRUE(queue->add(summarize("c")));
    // Lane 0 gives the jobs of a and b in turn, lane 1 that of c, so all three end as failed.
    for (int lane : {0, 0, 1}) {
        const auto taken = queue->next(lane);
        ASSERT_TRUE(taken);
        ASSERT_TRUE(queue->fail(taken->id, AppError::not_configured("识别模型未下载")));
    }
    queue->resume_transcriptions();
    const auto listed = queue->list();
    EXPECT_EQ(listed[0].state, JobState::queued);
    // An import counts as a transcription here, so b is queued again along with a; the failed
    // summary of c is left alone.
    EXPECT_EQ(listed[1].state, JobState::queued);
    EXPECT_EQ(listed[2].state, JobState::failed);
}

// A live session over an empty folder: it hears nothing and idles.
jobs::KeptLive idle_session(const std::filesystem::path& folder) {
    // The engine is a scripted one from the test fixtures, so no speech model is needed.
    auto engine = ::speech::testing::scripted_engine(::speech::recognize::local_batching, ::speech::testing::echo_length);
    return jobs::keep_live(
        ::speech::transcribe::live::LiveSession::start(engine, folder, {::speech::recorder::Track::System}));
}

TEST_F(JobsTest, ARecordingsLiveSessionIsKeptForItsTranscriptionOnce) {
    for (const char* m : {"a", "b"}) add_meeting(m);
    auto queue = load();
    EXPECT_FALSE(queue->take_live("a"));

    auto live = idle_session(tmp.path());
    // Remembers the address before the session is moved into the queue, to prove later that the
    // same session comes back and not another.
    const auto* session = live.get();
    ASSERT_TRUE(queue->add_transcription("a", std::move(live)));
    // A null session is allowed: the transcription is queued as usual and take_live has nothing to
    // give for b.
    ASSERT_TRUE(queue->add_transcription("b", nullptr));
    const auto listed = queue->list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].kind, JobKind::transcribe);
    EXPECT_EQ(status("a").first, MeetingStatus::transcribing);
    EXPECT_FALSE(queue->take_live("b"));
    const auto taken = queue->take_live("a");
    EXPECT_EQ(taken.get(), session);
    // Taking hands over ownership, so the queue keeps nothing for a second caller.
    EXPECT_FALSE(queue->take_live("a")) << "taken once";
}

TEST_F(JobsTest, ARefusedTranscriptionOrACancelledMeetingDropsItsLiveSession) {
    add_meeting("a");
    auto queue = load();
    ASSERT_TRUE(queue->add(import_("a")));
    // An import of the meeting is queued: the same work.
    EXPECT_EQ(queue->add_transcription("a", idle_session(tmp.path())).error(),
              AppError::conflict("任务正在进行"));
    // The session passed with the refused job must not stay behind, or the queued import would
    // find a live session it never came with.
    EXPECT_FALSE(queue->take_live("a"));
    EXPECT_EQ(queue->list().size(), 1u);

    add_meeting("b");
    ASSERT_TRUE(queue->add_transcription("b", idle_session(tmp.path())));
    queue->cancel_for_meeting("b");
    EXPECT_FALSE(queue->take_live("b"));
    // What remains is the import of a; cancelling b removed its job and its session together.
    EXPECT_EQ(queue->list().size(), 1u);
}

TEST_F(JobsTest, AfterARestartTheTranscriptionIsQueuedWithoutItsLiveSession) {
    add_meeting("a");
    {
        auto queue = load();
        // The session lives only in this queue's memory, while the job is also written to the
        // database.
        ASSERT_TRUE(queue->add_transcription("a", idle_session(tmp.path())));
    }
    auto queue = load();
    ASSERT_EQ(queue->list().size(), 1u);
    EXPECT_EQ(queue->list()[0].state, JobState::queued);
    // The new queue is built from the rows alone, so the job comes back without a session and has
    // to be transcribed without one.
    EXPECT_FALSE(queue->take_live("a"));
}

}  // namespace
}  // namespace app::testing
