#pragma once

// The runner of the job queue: one worker per lane, each a task of the
// application's event loop that takes the lane's next job, runs it on the
// blocking pool through `dispatch`, counts its outcome in the usage
// statistics and finishes or fails it in the queue. Between jobs a worker
// waits for the queue's notification, at most 5 s. A worker holds the queue
// only for one turn of its loop, so the workers end once the application has
// let go of the queue.
//
// For every job the worker makes a `Context`: the job reports its stage and
// progress through it (reports of one stage are thinned to one per 250 ms,
// the first of a stage and the one reaching 1.0 always pass) and sees that
// it was cancelled through its token.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/jobs/queue.h"

namespace app::jobs {

inline constexpr std::string_view preparing_stage = "准备中";
inline constexpr std::string_view connecting_stage = "连接中";
inline constexpr std::string_view downloading_stage = "下载中";
inline constexpr std::string_view job_crashed = "任务崩溃";
inline constexpr std::chrono::milliseconds report_interval{250};
inline constexpr std::chrono::seconds idle_wait{5};

// What one running job holds. Thread-safe.
class Context {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    Context(std::string job_id, std::shared_ptr<Queue> queue, CancelToken token, Clock clock = {});

    // Sets the job's stage and progress (clamped to 0..1; none: no measure)
    // and announces it, unless it repeats the last accepted stage within
    // 250 ms without reaching 1.0. Reports after the job ended are dropped.
    void report(std::string_view stage, std::optional<float> progress);
    // A flag that is set once the job is cancelled or over: for work on
    // blocking threads that polls (recognition, helper runs, downloads).
    CancelToken speech_cancel() const { return m_token; }

    const std::string& job_id() const { return m_job_id; }
    const std::shared_ptr<Queue>& queue() const { return m_queue; }

    // The job has ended: later reports are dropped.
    void close();

private:
    std::string m_job_id;
    std::shared_ptr<Queue> m_queue;
    CancelToken m_token;
    Clock m_clock;
    std::mutex m_mutex;
    std::optional<std::string> m_last_stage;
    std::chrono::steady_clock::time_point m_last_at{};
    bool m_closed = false;
};

// Reports the fraction of a stage: (stage text, fraction 0..1).
using StageProgress = std::function<void(std::string_view stage, float fraction)>;
// Reports bytes received of bytes expected (0: unknown).
using ByteProgress = std::function<void(std::uint64_t received, std::uint64_t expected)>;

// The work behind each kind of job, run on a blocking-pool thread. A kind
// without work leaves its lane without a worker: its jobs stay queued.
struct Work {
    // Transcribe and Import: carries the meeting from its audio to a stored
    // transcript (transcribe.h), finishing `live`, the live session its
    // recording left, when there is one.
    std::function<Result<void>(std::string_view meeting_id, const StageProgress& progress, const CancelToken& cancel,
                               KeptLive live)>
        transcribe;
    // The same in two steps: `saved` is called once the transcript is
    // stored, before the audio is packed, so that the minutes need not wait
    // for the packing. Used instead of `transcribe` when set.
    std::function<Result<void>(std::string_view meeting_id, const StageProgress& progress, const CancelToken& cancel,
                               KeptLive live, const std::function<void()>& saved)>
        transcribe_then_pack;
    // Summarize: writes the meeting's minutes.
    std::function<Result<void>(Context& context, const Task::Summarize& task)> summarize;
    // DownloadModel: fetches the model into the models folder.
    std::function<Result<void>(std::string_view model_id, const ByteProgress& progress, const CancelToken& cancel)>
        download;
};

// The work of this build over the application core: transcriptions by the
// transcribe job, minutes by the summarize job, model downloads through the
// speech service's store.
Work default_work(const std::shared_ptr<core::Core>& core);

// Runs one job's task (blocking) and returns its outcome. After a
// transcription it may queue the meeting's minutes (as soon as the
// transcript is saved, with `transcribe_then_pack`: the job then shares its
// meeting while it packs the audio); after a download it
// settles the chosen model, announces "modelsChanged" and retries failed
// transcriptions. An exception escaping the work is Unavailable "处理异常中断"
// (logged "后台线程崩溃"); one escaping the rest is Internal "任务崩溃".
Result<void> dispatch(Context& context, const Task& task, const Work& work);

// The runner's state of a queue (defined in runner.cpp).
std::shared_ptr<Queue::Runner> make_runner();

}  // namespace app::jobs
