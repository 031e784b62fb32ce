/*
 * Runs the queue's jobs on coroutine workers, one for each lane whose work function is set. A
 * worker asks Queue::next for a job, runs it through dispatch on the blocking pool, settles it
 * with conclude and starts over; with nothing to take, it sleeps on a timer that Queue::notify
 * cuts short. Context stands between the running work and the queue and thins out progress
 * reports. set_work has to come before start, which copies the work. After close, interrupted jobs
 * stay in the store for the next load.
 */
#include "app/jobs/runner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/core/core.h"
#include "app/core/runtime.h"
#include "app/events.h"
#include "app/jobs/summarize.h"
#include "app/jobs/transcribe.h"
#include "app/llm/service.h"
#include "app/log.h"
#include "app/settings/service.h"
#include "app/speech/blocking.h"
#include "app/speech/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/usage/usage.h"

namespace app::jobs {

namespace asio = boost::asio;
using events::ServerEvent;

namespace {

constexpr std::string_view log_target = "jobs";
constexpr int lane_count = 3;
constexpr std::chrono::seconds close_wait{10};

using Pool = asio::thread_pool::executor_type;

// An import counts as transcribed. A finished download has no counter, although failure_counter
// has one for a failed download.
std::optional<usage::Counter> success_counter(const Task& task) {
    if (std::holds_alternative<Task::Summarize>(task.value)) return usage::Counter::minutes;
    if (std::holds_alternative<Task::DownloadModel>(task.value)) return std::nullopt;
    return usage::Counter::transcribed;
}

usage::Counter failure_counter(const Task& task) {
    if (std::holds_alternative<Task::Summarize>(task.value)) return usage::Counter::minutes_failed;
    if (std::holds_alternative<Task::DownloadModel>(task.value)) return usage::Counter::model_download_failed;
    return usage::Counter::transcribe_failed;
}

}  // namespace

// ---- the runner's state ---------------------------------------------------------------

struct Queue::Runner final : Notifier {
    // One idle worker's wait: a timer on the worker's strand.
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& strand) : timer(strand) {}
        asio::steady_timer timer;
        bool notified = false;  // under the runner's mutex
    };

    std::mutex mutex;
    Work work;
    bool started = false;
    bool closing = false;
    int workers = 0;
    std::condition_variable all_gone;
    std::weak_ptr<core::Runtime> runtime;
    std::list<std::shared_ptr<Waiter>> waiters;

    // The flag serves a worker that has enlisted but does not wait yet, the cancel one that
    // already waits. A timer is not thread-safe, so it is cancelled on its own strand, and the
    // closure's shared_ptr keeps the waiter alive if it is dismissed first.
    void notify_all() override {
        std::lock_guard lock(mutex);
        for (const auto& w : waiters) {
            w->notified = true;
            asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
        }
    }

    // Each round of a worker gets a new waiter with a clear flag, so an old notification cannot
    // cut a later wait short.
    std::shared_ptr<Waiter> enlist(const asio::any_io_executor& strand) {
        auto waiter = std::make_shared<Waiter>(strand);
        std::lock_guard lock(mutex);
        waiters.push_back(waiter);
        return waiter;
    }

    void dismiss(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex);
        waiters.remove(waiter);
    }

    // On the waiter's strand: until notified or `idle_wait` has passed.
    asio::awaitable<void> wait(const std::shared_ptr<Waiter>& waiter) {
        {
            std::lock_guard lock(mutex);
            if (waiter->notified || closing) co_return;
            // Timeout and cancellation both send the worker back to the queue, so the error code
            // is ignored. The mutex is released before the co_await, because it must not be held
            // across a suspension.
            waiter->timer.expires_after(idle_wait);
        }
        // A notification posts its cancel to this strand, so it cannot slip
        // between the check above and the start of the wait.
        auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }

    bool is_closing() {
        std::lock_guard lock(mutex);
        return closing;
    }
};

std::shared_ptr<Queue::Runner> make_runner() { return std::make_shared<Queue::Runner>(); }

void Queue::notify() const { m_runner->notify_all(); }

bool Queue::closing() const { return m_runner->is_closing(); }

void Queue::set_work(Work work) {
    std::lock_guard lock(m_runner->mutex);
    m_runner->work = std::move(work);
}

// ---- the context --------------------------------------------------------------------

Context::Context(std::string job_id, std::shared_ptr<Queue> queue, CancelToken token, Clock clock)
    : m_job_id(std::move(job_id)),
      m_queue(std::move(queue)),
      m_token(std::move(token)),
      m_clock(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

// Passes a report on when it is the first, its stage is new, report_interval has gone by since the
// last one sent, or progress is exactly 1. After 0.50, an immediate 0.51 of the same stage is
// dropped and not made up later, while 1.0 goes out at once.
void Context::report(std::string_view stage, std::optional<float> progress) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        const auto now = m_clock();
        // A clock that went back counts as no time passed.
        const auto since = now > m_last_at ? now - m_last_at : std::chrono::steady_clock::duration::zero();
        const bool final_report = progress && *progress == 1.0f;
        if (m_last_stage && *m_last_stage == stage && since < report_interval && !final_report) return;
        m_last_stage = std::string(stage);
        m_last_at = now;
    }
    m_queue->report(m_job_id, stage, progress);
}

// Reports that come after this are dropped before they reach the queue. This matters for a failed
// job, whose entry still exists and would otherwise be changed.
void Context::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

// ---- dispatch ---------------------------------------------------------------------------

namespace {

// After a transcription: the meeting's minutes, when they are switched on,
// a model is configured and the meeting has none yet.
Result<void> queue_minutes(Queue& queue, std::string_view meeting_id) {
    const auto& core = *queue.core();
    const auto meeting =
        APP_TRY(core.db()->read([&](store::Connection& c) { return store::meetings::get(c, meeting_id); }));
    if (!core.settings()->get().minutes.auto_generate) return {};
    if (!core.llm()->is_configured(llm::Scene::minutes)) return {};
    if (meeting.has_minutes) return {};
    auto added = queue.add(Task{Task::Summarize{std::string(meeting_id), std::nullopt, std::nullopt}});
    // Conflict means that minutes for the meeting are already queued or running, so nothing more
    // is needed.
    if (!added && added.error().is(error::Kind::Conflict)) return {};
    return added;
}

Result<void> run_transcription(Context& context, std::string_view meeting_id, const Work& work) {
    context.report(preparing_stage, std::nullopt);
    // Null when no session is kept for the meeting, as after a restart, since sessions exist only
    // in memory. The session leaves the queue for good, so a retry of the job runs without it.
    KeptLive live = context.queue()->take_live(meeting_id);
    const CancelToken cancel = context.speech_cancel();
    const StageProgress progress = [&context](std::string_view stage, float fraction) {
        context.report(stage, fraction);
    };
    if (!work.transcribe_then_pack) {
        APP_TRY(speech::blocking<void>([&] { return work.transcribe(meeting_id, progress, cancel, std::move(live)); }));
        return queue_minutes(*context.queue(), meeting_id);
    }
    // The minutes need only the transcript: they start beside the packing.
    std::optional<Result<void>> minutes;
    const std::function<void()> saved = [&] {
        // Sharing comes first, so that the minutes can be taken as soon as they are queued; next
        // would otherwise skip them because their meeting has a running job.
        context.queue()->share_meeting(context.job_id());
        minutes = queue_minutes(*context.queue(), meeting_id);
    };
    APP_TRY(speech::blocking<void>(
        [&] { return work.transcribe_then_pack(meeting_id, progress, cancel, std::move(live), saved); }));
    // If `saved` was called, its result is reused and no second request is made; if not, the
    // minutes are queued now. An error from the packing has already returned above, even when
    // minutes were queued.
    return minutes ? *minutes : queue_minutes(*context.queue(), meeting_id);
}

Result<void> run_download(Context& context, std::string_view model_id, const Work& work) {
    const CancelToken cancel = context.speech_cancel();
    context.report(connecting_stage, std::nullopt);
    const ByteProgress progress = [&context](std::uint64_t received, std::uint64_t expected) {
        // Without an expected size the report carries no fraction, which also avoids a division by
        // zero. With 50 of 200 bytes the fraction is 0.25.
        if (expected == 0) context.report(downloading_stage, std::nullopt);
        else context.report(downloading_stage, static_cast<float>(received) / static_cast<float>(expected));
    };
    APP_TRY(speech::blocking<void>([&] { return work.download(model_id, progress, cancel); }));
    const auto& core = *context.queue()->core();
    // An error here fails the job although the download itself is done, and then no event is sent
    // and no transcription retried.
    APP_TRY(core.speech()->settle_model());
    core.events().send(ServerEvent{ServerEvent::ModelsChanged{}});
    // Retries failed transcriptions and imports whatever their error was, since the missing model
    // may have been the cause.
    context.queue()->resume_transcriptions();
    return {};
}

Result<void> dispatch_unguarded(Context& context, const Task& task, const Work& work) {
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Task::Summarize>) return work.summarize(context, v);
            else if constexpr (std::is_same_v<T, Task::DownloadModel>) return run_download(context, v.model_id, work);
            else return run_transcription(context, v.meeting_id, work);
        },
        task.value);
}

}  // namespace

// Turns exceptions into errors, so that conclude can mark the job as failed. One that escaped
// would end the worker's coroutine and leave its lane without a worker for the rest of the queue's
// life.
Result<void> dispatch(Context& context, const Task& task, const Work& work) {
    try {
        return dispatch_unguarded(context, task, work);
    } catch (const std::exception& e) {
        return std::unexpected(AppError::internal(std::string(job_crashed), e.what()));
    } catch (...) {
        return std::unexpected(AppError::internal(std::string(job_crashed), "unknown exception"));
    }
}

Work default_work(const std::shared_ptr<core::Core>& core) {
    Work work;
    // The functions hold the core weakly, so keeping them in the runner does not keep the core
    // alive. Once it is gone they answer Cancelled, which conclude treats as a cancelled job and
    // not as a failure.
    std::weak_ptr<core::Core> weak = core;
    work.download = [weak](std::string_view model_id, const ByteProgress& progress,
                           const CancelToken& cancel) -> Result<void> {
        const auto core = weak.lock();
        if (!core) return std::unexpected(AppError::cancelled());
        auto done = core->speech()->store().download(model_id, progress, cancel);
        if (!done) return std::unexpected(AppError::from_speech(done.error()));
        return {};
    };
    work.transcribe = [weak](std::string_view meeting_id, const StageProgress& progress, const CancelToken& cancel,
                             KeptLive live) -> Result<void> {
        const auto core = weak.lock();
        if (!core) return std::unexpected(AppError::cancelled());
        return transcribe::Work{std::string(meeting_id), core, progress, cancel}.run(std::move(live));
    };
    work.transcribe_then_pack = [weak](std::string_view meeting_id, const StageProgress& progress,
                                       const CancelToken& cancel, KeptLive live,
                                       const std::function<void()>& saved) -> Result<void> {
        const auto core = weak.lock();
        if (!core) return std::unexpected(AppError::cancelled());
        return transcribe::Work{std::string(meeting_id), core, progress, cancel, saved}.run(std::move(live));
    };
    work.summarize = [weak](Context& context, const Task::Summarize& task) -> Result<void> {
        const auto core = weak.lock();
        if (!core) return std::unexpected(AppError::cancelled());
        return summarize::run(*core, context, task);
    };
    return work;
}

// ---- the workers --------------------------------------------------------------------------

namespace {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> call(F f) {
    co_return f();
}

// Runs `f` on the blocking pool and resumes on the caller's executor.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(const Pool& pool, F f) {
    // The worker is suspended here, which leaves its io thread free while `f` blocks. An exception
    // thrown by `f` comes out of this co_await.
    co_return co_await asio::co_spawn(pool, call(std::move(f)), asio::use_awaitable);
}

// Counts the worker while its coroutine frame lives.
struct Presence {
    explicit Presence(std::shared_ptr<Queue::Runner> r) : runner(std::move(r)) {}
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;
    ~Presence() {
        std::lock_guard lock(runner->mutex);
        if (--runner->workers == 0) runner->all_gone.notify_all();
    }
    std::shared_ptr<Queue::Runner> runner;
};

// Counts the outcome and finishes or fails the job.
void conclude(Queue& queue, const Taken& taken, const Result<void>& outcome) {
    auto& usage = *queue.core()->usage();
    Result<void> settled;
    if (outcome) {
        // Success is tested first, so work that completed despite a late cancel still counts as
        // succeeded. A cancelled run adds to no counter.
        if (const auto counter = success_counter(taken.task)) usage.add(*counter, 1);
        settled = queue.finish(taken.id, Ending::succeeded);
    } else if (outcome.error().is(error::Kind::Cancelled)) {
        settled = queue.finish(taken.id, Ending::cancelled);
    } else if (taken.token.cancelled()) {
        // Work stopped by its token may come back with some other error. Because the token was
        // signalled, the job is removed and not shown as failed.
        log::debug(log_target, "任务取消时的错误", {{"error", outcome.error().debug()}});
        settled = queue.finish(taken.id, Ending::cancelled);
    } else {
        usage.add(failure_counter(taken.task), 1);
        settled = queue.fail(taken.id, outcome.error());
    }
    // finish and fail have already updated memory and sent their events, so a store error is only
    // logged and the worker goes on.
    if (!settled) log::error(log_target, "任务收尾失败", {{"error", settled.error().debug()}});
}

// `presence` is a parameter so that the count also drops for a worker the
// runtime never started.
asio::awaitable<void> work_lane(std::weak_ptr<Queue> weak, int lane, std::shared_ptr<Queue::Runner> runner,
                                Pool pool, Work work, [[maybe_unused]] std::shared_ptr<Presence> presence) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    for (;;) {
        // The strong pointer is taken anew each round, so a worker keeps the queue alive for no
        // more than one round at a time.
        auto queue = weak.lock();
        if (!queue || runner->is_closing()) co_return;
        // Enlisted before asking, so that a job added meanwhile wakes it.
        const auto waiter = runner->enlist(strand);
        auto taken = co_await on_pool(pool, [&queue, lane] { return queue->next(lane); });
        if (!taken) {
            co_await runner->wait(waiter);
            runner->dismiss(waiter);
            continue;
        }
        runner->dismiss(waiter);

        // Closures handed to co_await capture by reference only: g++ 12 may
        // destroy a temporary of a co_await expression twice.
        Context context(taken->id, queue, taken->token);
        const Result<void> outcome = co_await on_pool(pool, [&context, &taken, &work] {
            return dispatch(context, taken->task, work);
        });
        context.close();
        // Closing: the job stays in the store as it was and resumes at the
        // next start.
        if (runner->is_closing()) co_return;
        co_await on_pool(pool, [&queue, &taken, &outcome] {
            conclude(*queue, *taken, outcome);
            return true;
        });
        // Signals copies of the token that outlive the run. A retried job has a fresh token and is
        // not affected.
        taken->token.cancel();
    }
}

}  // namespace

void Queue::start(const std::shared_ptr<core::Runtime>& runtime) {
    Work work;
    {
        std::lock_guard lock(m_runner->mutex);
        if (m_runner->started || m_runner->closing) return;
        m_runner->started = true;
        m_runner->runtime = runtime;
        work = m_runner->work;
    }
    // A lane without its function gets no worker; its jobs can be added but stay queued.
    const bool has[lane_count] = {work.transcribe || work.transcribe_then_pack, static_cast<bool>(work.summarize),
                                  static_cast<bool>(work.download)};
    for (int lane = 0; lane < lane_count; ++lane) {
        if (!has[lane]) continue;
        {
            std::lock_guard lock(m_runner->mutex);
            // Counted before the coroutine is spawned, so that close does not see zero while a
            // worker is about to run. Presence lowers the count again.
            ++m_runner->workers;
        }
        auto presence = std::make_shared<Presence>(m_runner);
        asio::co_spawn(asio::make_strand(runtime->io()),
                       work_lane(weak_from_this(), lane, m_runner, runtime->blocking_pool().get_executor(), work,
                                 std::move(presence)),
                       [](const std::exception_ptr& failure) { log::error_from(log_target, "任务线程异常退出", failure); });
    }
}

void Queue::close() {
    std::shared_ptr<core::Runtime> runtime;
    {
        std::lock_guard lock(m_runner->mutex);
        if (m_runner->closing) return;
        m_runner->closing = true;
        runtime = m_runner->runtime.lock();
    }
    // Idle workers wake, find is_closing true at the top of their next round and leave.
    m_runner->notify_all();
    {
        // Running work stops; its rows stay "running" for the next start.
        std::lock_guard lock(m_mutex);
        for (const Entry& e : m_entries)
            if (e.job.state == JobState::running) e.token.cancel();
    }
    // Waiting on one of the runtime's own threads could block the very thread that the workers
    // need to resume on.
    if (!runtime || runtime->running_in_this_thread()) return;
    std::unique_lock lock(m_runner->mutex);
    // wait_for releases the mutex while it sleeps, which lets Presence lower the count. After 10
    // seconds close returns even if workers are still running.
    if (!m_runner->all_gone.wait_for(lock, close_wait, [&] { return m_runner->workers == 0; }))
        log::warn(log_target, "任务线程未能按时结束");
}

}  // namespace app::jobs
