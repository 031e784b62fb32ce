#pragma once

// The persistent job queue: the long tasks that carry a meeting from audio
// to minutes (import, transcribe, summarize) and the speech-model downloads.
// Every job lives twice, as an entry in memory and as a row of table `job`,
// and the two change together under the entries' lock. At load, jobs that
// were running when the program ended go back to the queue; a job
// interrupted a third time is given up ("处理多次中断，已停止").
//
// A job is queued, running or failed; one that ends without failing is
// removed (entry and row). Each task has a lane (0 transcriptions and
// imports, 1 minutes, 2 downloads) with one worker each (runner.h), and two
// tasks are the same work when lane and key (meeting or model id) are equal.
// One meeting never has two running jobs, whatever their lanes.
//
// Thread-safe. The entries' lock is always taken before the store's
// connection lock, and events go out after it is released. Operations that
// write the store block: call them off the event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "app/jobs/jobs.h"
#include "domain/jobs/enums.h"
#include "support/cancel.h"

namespace app::core {
class Core;
}

namespace app::jobs {

struct Work;
using domain::jobs::JobKind;
using domain::jobs::JobState;
using CancelToken = support::CancelToken;

inline constexpr std::string_view in_progress = "任务正在进行";
inline constexpr std::string_view job_gone = "任务已结束";
inline constexpr std::string_view waiting_stage = "排队中";
inline constexpr std::string_view interrupted_too_often = "处理多次中断，已停止";
inline constexpr std::string_view processing_stopped = "处理已中止";
// A job running when the program ended goes back to the queue this many
// times; the next interruption fails it.
inline constexpr std::int64_t max_interruptions = 2;

// Lane of a task: 0 Transcribe and Import, 1 Summarize, 2 DownloadModel.
int lane_of(const Task& task);
// The meeting id, or the model id of a download.
std::string_view key_of(const Task& task);
// Same lane and byte-equal key; nothing else is compared.
bool same_work(const Task& a, const Task& b);
JobKind kind_of(const Task& task);
// The meeting a task works on; none for a download.
std::optional<std::string_view> meeting_of(const Task& task);

// How a job that did not fail ended.
enum class Ending { succeeded, cancelled };

// What `next` hands a worker.
struct Taken {
    std::string id;
    Task task;
    CancelToken token;
};

// Wakes every worker waiting at that moment; remembers nothing for later
// waiters. Set by the runner.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void notify_all() = 0;
};

class Queue final : public Jobs, public std::enable_shared_from_this<Queue> {
public:
    // Reads every row: unreadable payloads are deleted, rows left running
    // are requeued (and failed when interrupted too often). A store failure
    // ends the load. Blocks.
    static Result<std::shared_ptr<Queue>> load(std::shared_ptr<core::Core> core);

    // The clock of `started_at` (Unix ms); for tests.
    void set_clock(std::function<std::int64_t()> now_ms);
    // The work behind each kind of job (runner.h); before start. Load sets
    // this build's work.
    void set_work(Work work);

    // ---- jobs::Jobs --------------------------------------------------------------
    Result<void> add(Task task) override;
    Result<void> add_transcription(std::string_view meeting_id, KeptLive live) override;
    KeptLive take_live(std::string_view meeting_id) override;
    bool is_busy(std::string_view meeting_id) const override;
    void cancel_for_meeting(std::string_view meeting_id) override;
    std::vector<Job> list() const override;
    Result<void> retry(std::string_view job_id) override;
    Result<void> cancel(std::string_view job_id) override;
    void start(const std::shared_ptr<core::Runtime>& runtime) override;  // runner.cpp
    void close() override;                                              // runner.cpp

    // ---- the runner's ---------------------------------------------------------------
    // The first queued job of the lane whose token is not signalled and
    // whose meeting has no running job (a shared one aside); marks it running.
    std::optional<Taken> next(int lane);
    // The running job no longer needs its meeting to itself: a transcription
    // that has saved its transcript and only packs the audio now. The other
    // lanes may start work on the meeting beside it (its minutes), and a job
    // of the meeting that ends meanwhile derives the meeting's status as if
    // this one had ended too. Nothing when the job is gone.
    void share_meeting(std::string_view job_id);
    // The job failed with `error`: failed in memory, in its row and on its
    // meeting. The store's failure is returned after memory and events.
    Result<void> fail(std::string_view job_id, const AppError& error);
    // The job succeeded or was cancelled: removed, its meeting's status
    // derived from what remains. The store's failure is returned after
    // memory and events.
    Result<void> finish(std::string_view job_id, Ending ending);
    // Sets the running job's stage and progress in memory and announces it;
    // nothing when the job is gone.
    void report(std::string_view job_id, std::string_view stage, std::optional<float> progress);
    // Retries every failed Transcribe and Import, in queue order.
    void resume_transcriptions();

    const std::shared_ptr<core::Core>& core() const { return m_core; }
    // Whether close() has begun.
    bool closing() const;

    // The runner's notifier and worker bookkeeping (runner.cpp).
    struct Runner;

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue() override;

private:
    struct Entry {
        Job job;
        Task task;
        CancelToken token;
        bool shared = false;  // see share_meeting
    };

    explicit Queue(std::shared_ptr<core::Core> core);

    Entry* find(std::string_view id);
    void announce(const Job& job) const;
    void removed(std::string_view job_id) const;
    void notify() const;

    std::shared_ptr<core::Core> m_core;
    std::function<std::int64_t()> m_now;
    mutable std::mutex m_mutex;  // guards m_entries
    // Held from a change until its events are sent; taken only while m_mutex
    // is held. Without it a worker could announce a job running before the
    // call that queued it announced the job queued.
    std::mutex m_announcing;
    std::vector<Entry> m_entries;
    // Never held together with m_mutex.
    std::mutex m_live_mutex;  // guards m_kept
    std::vector<std::pair<std::string, KeptLive>> m_kept;  // (meeting id, session)
    std::shared_ptr<Runner> m_runner;
};

// App::Options::jobs for the persistent queue with this build's work.
Result<std::shared_ptr<Jobs>> load_queue(const std::shared_ptr<core::Core>& core);

}  // namespace app::jobs
