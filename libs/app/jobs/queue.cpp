/*
 * Holds the jobs in memory and mirrors their states into the store. A changing call takes the
 * entries' lock, updates entry and row, then trades that lock for the announcing lock through
 * support::hand_over and sends its events. add and retry make work available, next gives it to a
 * lane's worker, and finish or fail settles it; notify wakes idle workers when a job may have
 * become runnable. Live sessions wait in a list of their own, under a separate lock, until a
 * transcription takes them or they are dropped.
 */
#include "app/jobs/queue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <variant>

#include "app/core/core.h"
#include "app/events.h"
#include "app/jobs/runner.h"
#include "app/log.h"
#include "app/store/db.h"
#include "app/store/jobs.h"
#include "app/store/meetings.h"
#include "app/time.h"
#include "domain/id/id.h"
#include "speech/transcribe/live.h"
#include "support/hand_over.h"

namespace app::jobs {

namespace {

using domain::meeting::MeetingStatus;
using events::ServerEvent;

constexpr std::string_view target = "jobs";
// Both arrays are indexed by the position of the alternative held in Task::value, so they must
// keep its order. Index 2, a Summarize, gives lane 1 and kind summarize; a new alternative needs
// an entry in each.
constexpr std::array<int, 4> lanes{0, 0, 1, 2};
constexpr std::array<JobKind, 4> kinds{JobKind::transcribe, JobKind::import_, JobKind::summarize,
                                       JobKind::model_download};

// The status a new or retried job gives its meeting.
MeetingStatus busy_status(const Task& task) {
    return std::holds_alternative<Task::Summarize>(task.value) ? MeetingStatus::summarizing
                                                               : MeetingStatus::transcribing;
}

// Fills either meeting_id or model_id, never both; announce, fail and finish read a missing
// meeting_id as "no meeting to update". The time set here is that of queuing, and next replaces it
// when the job starts.
Job new_record(const Task& task, std::int64_t now) {
    Job job;
    job.id = domain::id::new_id();
    job.kind = kind_of(task);
    job.state = JobState::queued;
    if (const auto meeting = meeting_of(task)) job.meeting_id = std::string(*meeting);
    else job.model_id = std::string(key_of(task));
    job.stage = std::string(waiting_stage);
    job.started_at = now;
    return job;
}

}  // namespace

void DropLive::operator()(LiveSession* session) const { delete session; }

// The handle's own deleter pairs with this `new`.
KeptLive keep_live(LiveSession&& session) { return KeptLive(new LiveSession(std::move(session))); }

KeptLive keep_live(std::unique_ptr<LiveSession> session) { return KeptLive(session.release()); }

int lane_of(const Task& task) { return lanes[task.value.index()]; }

std::string_view key_of(const Task& task) {
    return std::visit(
        [](const auto& v) -> std::string_view {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Task::DownloadModel>) return v.model_id;
            else return v.meeting_id;
        },
        task.value);
}

// A Transcribe and an Import of one meeting are the same work, since both have lane 0, while its
// Summarize has lane 1 and may be queued beside them.
bool same_work(const Task& a, const Task& b) { return lane_of(a) == lane_of(b) && key_of(a) == key_of(b); }

JobKind kind_of(const Task& task) { return kinds[task.value.index()]; }

std::optional<std::string_view> meeting_of(const Task& task) {
    if (std::holds_alternative<Task::DownloadModel>(task.value)) return std::nullopt;
    return key_of(task);
}

Queue::Queue(std::shared_ptr<core::Core> core)
    : m_core(std::move(core)), m_now(&time::now_ms), m_runner(make_runner()) {}

Queue::~Queue() = default;

void Queue::set_clock(std::function<std::int64_t()> now_ms) {
    std::lock_guard lock(m_mutex);
    m_now = std::move(now_ms);
}

Result<std::shared_ptr<Queue>> Queue::load(std::shared_ptr<core::Core> core) {
    auto& db = *core->db();
    const auto rows = APP_TRY(db.read([](store::Connection& c) { return store::jobs::all(c); }));
    std::vector<Entry> entries;
    std::vector<std::string> given_up;
    for (const auto& row : rows) {
        auto task = Task::from_json(row.payload);
        if (!task) {
            log::warn(target, "任务内容无法读取，已删除", {{"job", row.job.id}});
            APP_TRY(db.transaction([&](store::Tx& tx) { return store::jobs::remove(tx, row.job.id); }));
            continue;
        }
        Job job = row.job;
        if (job.state == JobState::running) {
            // The program ended while it ran.
            const auto count = APP_TRY(db.transaction([&](store::Tx& tx) {
                return store::jobs::requeue_interrupted(tx, job.id);
            }));
            job.state = JobState::queued;
            // With max_interruptions at 2, counts of 1 and 2 leave the job queued and 3 gives it
            // up. It still joins the entries, because fail looks it up there once the queue
            // exists.
            if (count && *count > max_interruptions) given_up.push_back(job.id);
        }
        entries.push_back(Entry{std::move(job), std::move(*task), CancelToken{}});
    }
    auto queue = std::shared_ptr<Queue>(new Queue(core));
    queue->m_entries = std::move(entries);
    queue->set_work(default_work(core));
    for (const auto& id : given_up)
        APP_TRY(queue->fail(id, AppError::unavailable(std::string(interrupted_too_often))));
    return queue;
}

// The caller holds m_mutex. The pointer goes into a vector, so it is good only until the lock is
// released or an entry is added or erased.
Queue::Entry* Queue::find(std::string_view id) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.job.id == id; });
    return it == m_entries.end() ? nullptr : &*it;
}

void Queue::announce(const Job& job) const {
    const auto& events = m_core->events();
    events.send(ServerEvent{ServerEvent::JobChanged{job}});
    if (!job.meeting_id) return;
    // Progress of a running job does not refresh its meeting.
    if (job.state == JobState::running && job.progress) return;
    events.meeting_changed(*job.meeting_id);
}

void Queue::removed(std::string_view job_id) const {
    m_core->events().send(ServerEvent{ServerEvent::JobRemoved{std::string(job_id)}});
}

// Refuses the task while the same work is queued or running, but replaces a failed attempt at it.
// The store is written first: if the transaction fails, APP_TRY returns before m_entries is
// touched, and the failed job stays in both places.
Result<void> Queue::add(Task task) {
    std::unique_lock lock(m_mutex);
    std::vector<std::string> replaced;
    for (const Entry& e : m_entries) {
        if (!same_work(e.task, task)) continue;
        if (e.job.state != JobState::failed) return std::unexpected(AppError::conflict(std::string(in_progress)));
        replaced.push_back(e.job.id);
    }
    Job job = new_record(task, m_now());
    const std::string payload = task.to_json();
    APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        for (const auto& id : replaced) APP_TRY(store::jobs::remove(tx, id));
        if (job.meeting_id)
            APP_TRY(store::meetings::set_status(tx, *job.meeting_id, busy_status(task), std::nullopt));
        return store::jobs::insert(tx, job, payload);
    }));
    std::erase_if(m_entries, [&](const Entry& e) {
        return std::find(replaced.begin(), replaced.end(), e.job.id) != replaced.end();
    });
    m_entries.push_back(Entry{job, std::move(task), CancelToken{}});
    // `order` keeps the announcing lock until the return. A worker may choose the new job at once,
    // but its own hand_over has to wait for this one.
    const auto order = support::hand_over(lock, m_announcing);
    for (const auto& id : replaced) removed(id);
    announce(job);
    notify();
    return {};
}

// The session is stored before the job is added, because a worker may start the job and call
// take_live before add has returned.
Result<void> Queue::add_transcription(std::string_view meeting_id, KeptLive live) {
    LiveSession* const kept = live.get();
    if (live) {
        std::lock_guard lock(m_live_mutex);
        m_kept.emplace_back(std::string(meeting_id), std::move(live));
    }
    auto added = add(Task{Task::Transcribe{std::string(meeting_id)}});
    if (!added && kept) {
        // Only the session given here: one kept earlier for the meeting stays.
        KeptLive back;
        {
            std::lock_guard lock(m_live_mutex);
            const auto it = std::find_if(m_kept.begin(), m_kept.end(),
                                         [&](const auto& pair) { return pair.second.get() == kept; });
            // Another job of the meeting may have taken the session meanwhile, and then nothing is
            // left to withdraw. Otherwise it moves to `back`, declared outside the locked block so
            // that the session is destroyed after the lock is released.
            if (it != m_kept.end()) {
                back = std::move(it->second);
                m_kept.erase(it);
            }
        }
    }
    return added;
}

// Ownership leaves the queue, so a second call gives the next session kept for the meeting, or
// null. Filling the gap with the last pair changes the order of m_kept.
KeptLive Queue::take_live(std::string_view meeting_id) {
    std::lock_guard lock(m_live_mutex);
    const auto it = std::find_if(m_kept.begin(), m_kept.end(), [&](const auto& pair) { return pair.first == meeting_id; });
    if (it == m_kept.end()) return nullptr;
    KeptLive live = std::move(it->second);
    // The last pair moves into its place.
    if (it != m_kept.end() - 1) *it = std::move(m_kept.back());
    m_kept.pop_back();
    return live;
}

bool Queue::is_busy(std::string_view meeting_id) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
        return e.job.state != JobState::failed && meeting_of(e.task) == meeting_id;
    });
}

std::vector<Job> Queue::list() const {
    std::lock_guard lock(m_mutex);
    std::vector<Job> out;
    out.reserve(m_entries.size());
    for (const Entry& e : m_entries) out.push_back(e.job);
    return out;
}

std::optional<Taken> Queue::next(int lane) {
    std::unique_lock lock(m_mutex);
    std::vector<std::string_view> busy;
    for (const Entry& e : m_entries)
        if (e.job.state == JobState::running && !e.shared)
            if (const auto meeting = meeting_of(e.task)) busy.push_back(*meeting);
    Entry* chosen = nullptr;
    for (Entry& e : m_entries) {
        // A queued entry with a signalled token is about to be removed by cancel and must not be
        // started.
        if (lane_of(e.task) != lane || e.job.state != JobState::queued || e.token.cancelled()) continue;
        const auto meeting = meeting_of(e.task);
        // While meeting A has an unshared running transcription, A's minutes are passed over and
        // the lane may get those of meeting B instead.
        if (meeting && std::find(busy.begin(), busy.end(), *meeting) != busy.end()) continue;
        chosen = &e;
        break;
    }
    if (!chosen) return std::nullopt;
    chosen->job.state = JobState::running;
    chosen->job.started_at = m_now();
    // Copied under the lock, since `chosen` may dangle once other calls can change the vector. The
    // token's copy shares its signal with the entry's, which is how cancel reaches the worker.
    const Job job = chosen->job;
    Taken taken{job.id, chosen->task, chosen->token};
    const auto order = support::hand_over(lock, m_announcing);

    auto saved = m_core->db()->transaction([&](store::Tx& tx) {
        return store::jobs::set_state(tx, job.id, JobState::running, job.stage, std::nullopt);
    });
    // The job runs even if this write failed. Its row then still says queued, so a restart would
    // load it without counting an interruption.
    if (!saved) log::warn(target, "任务状态未能保存", {{"error", saved.error().debug()}});
    announce(job);
    return taken;
}

// Only scheduling changes, so no event is sent. The workers are woken because next may have
// skipped a queued job of this meeting that can run now.
void Queue::share_meeting(std::string_view job_id) {
    {
        std::lock_guard lock(m_mutex);
        Entry* entry = find(job_id);
        if (!entry || entry->job.state != JobState::running) return;
        entry->shared = true;
    }
    notify();
}

// Memory changes before the store, unlike in add and retry, so the job counts as failed even when
// the write does not succeed. The entry stays, without making its meeting busy, until it is
// retried, cancelled or replaced by the same work.
Result<void> Queue::fail(std::string_view job_id, const AppError& error) {
    if (error.is(error::Kind::Internal)) log::error(target, "后台任务失败", {{"error", error.debug()}});
    const std::string message = error.display();
    std::unique_lock lock(m_mutex);
    Entry* entry = find(job_id);
    if (!entry) return {};
    entry->job.state = JobState::failed;
    entry->job.progress.reset();
    entry->job.error = message;
    const Job job = entry->job;
    auto saved = m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        APP_TRY(store::jobs::set_state(tx, job.id, JobState::failed, job.stage, message));
        if (job.meeting_id) APP_TRY(store::meetings::set_status(tx, *job.meeting_id, MeetingStatus::failed, message));
        return {};
    });
    const auto order = support::hand_over(lock, m_announcing);
    announce(job);
    notify();
    return saved;
}

// The entry is gone whatever the store answers. If the transaction fails, the row remains and is
// read again at the next load.
Result<void> Queue::finish(std::string_view job_id, Ending ending) {
    std::unique_lock lock(m_mutex);
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.job.id == job_id; });
    if (it == m_entries.end()) return {};
    const Job job = it->job;
    m_entries.erase(it);

    // The meeting's last remaining job decides its status; one that only
    // packs the audio of a saved transcript counts as done.
    std::optional<Entry> other;
    if (job.meeting_id) {
        // The newest remaining entry decides: with a failed transcription followed by queued
        // minutes, the meeting shows summarizing.
        for (auto r = m_entries.rbegin(); r != m_entries.rend(); ++r) {
            if (meeting_of(r->task) == *job.meeting_id && !(r->shared && r->job.state == JobState::running)) {
                other = *r;
                break;
            }
        }
    }
    auto saved = m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        APP_TRY(store::jobs::remove(tx, job.id));
        if (!job.meeting_id) return {};
        const std::string& meeting = *job.meeting_id;
        if (other) {
            if (other->job.state == JobState::failed)
                return store::meetings::set_status(tx, meeting, MeetingStatus::failed, other->job.error);
            return store::meetings::set_status(tx, meeting, busy_status(other->task), std::nullopt);
        }
        // A meeting that cannot be read counts as having no transcript.
        const auto read = store::meetings::get(tx, meeting);
        // A transcript outweighs how the job ended, so cancelling the minutes leaves the meeting
        // ready. Without one, a cancelled job gives interrupted, and even a succeeded one gives
        // failed.
        if (read && read->has_transcript) return store::meetings::set_status(tx, meeting, MeetingStatus::ready, std::nullopt);
        if (ending == Ending::cancelled) return store::meetings::set_status(tx, meeting, MeetingStatus::interrupted, std::nullopt);
        return store::meetings::set_status(tx, meeting, MeetingStatus::failed, std::string(processing_stopped));
    });
    const auto order = support::hand_over(lock, m_announcing);
    removed(job.id);
    if (job.meeting_id) m_core->events().meeting_changed(*job.meeting_id);
    notify();
    return saved;
}

Result<void> Queue::retry(std::string_view job_id) {
    std::unique_lock lock(m_mutex);
    Entry* entry = find(job_id);
    if (!entry) return std::unexpected(AppError::not_found(std::string(job_gone)));
    if (entry->job.state != JobState::failed) return {};
    const Job& current = entry->job;
    // Written before memory, so a store error leaves the job failed in both places. Resetting the
    // interruptions keeps a job that was given up from being given up again at its very next one.
    APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        if (current.meeting_id)
            APP_TRY(store::meetings::set_status(tx, *current.meeting_id, busy_status(entry->task), std::nullopt));
        APP_TRY(store::jobs::set_state(tx, current.id, JobState::queued, waiting_stage, std::nullopt));
        return store::jobs::reset_interruptions(tx, current.id);
    }));
    entry->job.state = JobState::queued;
    entry->job.stage = std::string(waiting_stage);
    entry->job.error.reset();
    entry->job.progress.reset();
    // The worker signals the old token after settling a run, and next skips entries whose token is
    // signalled, so a retried job needs a fresh one.
    entry->token = CancelToken{};
    const Job job = entry->job;
    const auto order = support::hand_over(lock, m_announcing);
    announce(job);
    notify();
    return {};
}

Result<void> Queue::cancel(std::string_view job_id) {
    std::unique_lock lock(m_mutex);
    Entry* entry = find(job_id);
    if (!entry) return std::unexpected(AppError::not_found(std::string(job_gone)));
    // Signalled under the lock, so next cannot start a queued job between the unlock below and
    // finish, which takes m_mutex itself.
    entry->token.cancel();
    const bool running = entry->job.state == JobState::running;
    const std::string id = entry->job.id;
    lock.unlock();
    // A running job is finished by its worker once the work sees the token.
    if (running) return {};
    return finish(id, Ending::cancelled);
}

void Queue::cancel_for_meeting(std::string_view meeting_id) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const Entry& e : m_entries)
            if (meeting_of(e.task) == meeting_id) ids.push_back(e.job.id);
    }
    // cancel locks m_mutex and may erase entries, hence the ids gathered beforehand. A job that
    // ended meanwhile yields not_found, which is ignored. Running jobs are only signalled and may
    // still be working when this function returns.
    for (const auto& id : ids) (void)cancel(id);
    std::vector<KeptLive> dropped;
    {
        std::lock_guard lock(m_live_mutex);
        for (auto it = m_kept.begin(); it != m_kept.end();) {
            if (it->first == meeting_id) {
                dropped.push_back(std::move(it->second));
                it = m_kept.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The sessions end here, outside the lock.
}

void Queue::report(std::string_view job_id, std::string_view stage, std::optional<float> progress) {
    if (progress) {
        // std::clamp would let NaN through, because comparisons with it are false, so NaN becomes
        // "no progress" first. Otherwise 1.2 becomes 1.0 and -0.1 becomes 0.
        if (std::isnan(*progress)) progress.reset();
        else progress = std::clamp(*progress, 0.0f, 1.0f);
    }
    std::unique_lock lock(m_mutex);
    Entry* entry = find(job_id);
    if (!entry) return;
    // Only memory changes here; the row gets the stage reached if the job later fails.
    entry->job.stage = std::string(stage);
    entry->job.progress = progress;
    const Job job = entry->job;
    const auto order = support::hand_over(lock, m_announcing);
    announce(job);
}

void Queue::resume_transcriptions() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const Entry& e : m_entries)
            if (e.job.state == JobState::failed && lane_of(e.task) == 0) ids.push_back(e.job.id);
    }
    // Each retry stands alone: one that fails does not keep the others from being queued again.
    for (const auto& id : ids) (void)retry(id);
}

Result<std::shared_ptr<Jobs>> load_queue(const std::shared_ptr<core::Core>& core) {
    return APP_TRY(Queue::load(core));
}

}  // namespace app::jobs
