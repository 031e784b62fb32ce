/*
 * Runs one meeting recording at a time through a single slot, m_state, which goes from Idle to
 * Busy (starting), Active, Busy (saving) and back to Idle. Starting claims the slot, prepares
 * folder and database row, launches the recorder and then adds helper threads for the watchdog,
 * the live transcript and the outline. Ending goes through take(), which moves the recording out
 * under m_mutex so that one caller alone finishes it; only then are threads joined, the recorder
 * stopped and results stored or removed. State changes are made under m_mutex and passed with that
 * lock to announce(). The watchdog ends a recording through the same save() as a user's stop.
 */
#include "app/recording/service.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/core/core.h"
#include "app/jobs/jobs.h"
#include "app/log.h"
#include "app/meetings/recovery.h"
#include "app/meetings/title.h"
#include "app/meetings/service.h"
#include "app/settings/service.h"
#include "app/speech/service.h"
#include "app/store/db.h"
#include "app/time.h"
#include "app/usage/usage.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"
#include "speech/audio/wav.h"
#include "helper_client/helper.h"
#include "speech/recognize/engine.h"
#include "speech/recorder/recorder.h"
#include "speech/recorder/start.h"
#include "speech/transcribe/live.h"
#include "support/hand_over.h"
#include "support/places.h"

namespace app::recording {

namespace {

constexpr std::string_view target = "recording";

// Turns an empty string into no value, so that the meeting is stored without a folder or calendar
// event instead of with an empty id.
std::optional<std::string> present(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

using events::ServerEvent;
using ::speech::transcribe::live::LiveSession;

// A mark is set this long before the current recording time...
constexpr std::uint32_t mark_lead_ms = 2'500;
// ...and an existing mark closer than this to it is removed instead.
constexpr std::uint32_t mark_toggle_ms = 1'500;

// Subtracts the smaller from the larger, because an unsigned difference the other way round would
// wrap to a huge number.
std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// A NaN level counts as missing: the other level wins, and two NaNs give 0. Plain std::max would
// return a NaN given as its first argument, since every comparison with NaN is false.
float louder(float a, float b) {
    if (std::isnan(a)) return std::isnan(b) ? 0.0F : b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// Space held in the recording folder while recording and given back before
// the final save, so that a disk the tracks filled still takes the meeting's
// duration and state.
constexpr std::size_t reserve_bytes = 1024 * 1024;
constexpr std::string_view reserve_name = core::space_reserve_name;

// Writes real zeros instead of seeking to the end, because a sparse file would occupy no blocks
// and reserve nothing. A failure is only logged: the recording goes on without the reserve.
void hold_space(const std::filesystem::path& folder) {
    const std::string zeros(64 * 1024, '\0');
    std::ofstream out(folder / reserve_name, std::ios::binary | std::ios::trunc);
    // 1 MiB in blocks of 64 KiB makes 16 writes; a failed write clears the stream's good state and
    // ends the loop early.
    for (std::size_t held = 0; out && held < reserve_bytes; held += zeros.size()) out.write(zeros.data(), zeros.size());
    // Closing flushes what is still buffered, so the check of the stream has to follow it to
    // notice a disk that filled at the very end.
    out.close();
    if (!out) log::warn(target, "未能预留磁盘空间", {{"folder", folder.string()}});
}

// A file that is already gone is fine, and nothing useful can be done about other errors here, so
// the result is dropped.
void give_space_back(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove(folder / reserve_name, ignored);
}

// Less free than the reserve: what ended the recording was the full disk.
bool out_of_space(const std::filesystem::path& folder) {
    // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize. With
    // 4096-byte units, 200 blocks are 819,200 bytes and count as full, while 256 blocks are
    // exactly 1,048,576 and do not. watch_once() asks while the reserve file is still on disk, so
    // that space is not counted as free.
    struct statvfs info {};
    // When the file system cannot be asked, the disk is taken as not full and the recording ends
    // in the ordinary way.
    if (::statvfs(folder.c_str(), &info) != 0) return false;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize < reserve_bytes;
}

// Moves the elements `pick` chooses out of `from`, in their order.
template <class T, class Pick>
std::vector<T> pick_out(std::vector<T>& from, Pick pick) {
    std::vector<T> out;
    for (auto it = from.begin(); it != from.end();) {
        if (!pick(*it)) {
            ++it;
            continue;
        }
        // Moved out before the erase: erase shifts the later elements down by move assignment, and
        // assigning over a std::thread that is still joinable would terminate the program.
        out.push_back(std::move(*it));
        it = from.erase(it);
    }
    return out;
}

std::string out_of_space_reason(std::uint32_t duration_ms) {
    return "磁盘空间不足，录音已停止，已保存 " + std::to_string(usage::recording_minutes(duration_ms)) + " 分钟";
}

}  // namespace

Recording::Recording() = default;
Recording::~Recording() = default;

// Without a clock in the options, the process-wide steady clock is wrapped in a shared_ptr whose
// deleter does nothing, because the service does not own that object.
RecordingService::RecordingService(std::shared_ptr<core::Core> core, std::shared_ptr<jobs::Jobs> jobs,
                                   Options options)
    : m_core(std::move(core)),
      m_jobs(std::move(jobs)),
      m_clock(options.clock ? std::move(options.clock)
                            : std::shared_ptr<const ::speech::Clock>(&::speech::steady_clock(), [](const auto*) {})),
      m_period(options.watchdog_period),
      m_runtime(std::move(options.runtime)),
      m_live_engine(std::move(options.live_engine)) {}

RecordingService::~RecordingService() { close(); }

// ---- the threads of a recording ------------------------------------------------------

void RecordingService::start_companion(const std::string& meeting_id, const support::CancelToken& stop,
                                       AtStop at_stop, std::function<void()> body) {
    Companion companion{meeting_id, stop, at_stop, std::make_shared<std::atomic<bool>>(false), {}};
    // The thread holds its own reference to the flag, since the Companion is moved into the list
    // while the thread may already run. If the thread cannot be created, the constructor throws
    // before anything is registered, and start_blocking() handles that.
    companion.thread = std::thread([body = std::move(body), ended = companion.ended] {
        body();
        ended->store(true);
    });
    std::vector<Companion> done;
    {
        std::lock_guard lock(m_companions_mutex);
        // A thread started after close() is cancelled at once but still registered, so that the
        // close() in the destructor joins it.
        if (m_closed) stop.cancel();
        // Each start also clears away threads that have finished, so entries left behind by
        // earlier recordings do not pile up. They have set their flag as their last step, so
        // joining them takes hardly any time.
        done = pick_out(m_companions, [](const Companion& c) { return c.ended->load(); });
        m_companions.push_back(std::move(companion));
    }
    join(done);
}

void RecordingService::end_companions(std::string_view meeting_id) {
    std::vector<Companion> ending;
    {
        std::lock_guard lock(m_companions_mutex);
        // Picks this meeting's threads that a stop must wait for, plus those already finished. The
        // calling thread is left out because the watchdog gets here through save() and cannot join
        // itself; its entry stays until a later start or close() collects it.
        ending = pick_out(m_companions, [&](const Companion& c) {
            return c.meeting_id == meeting_id && (c.at_stop == AtStop::wait || c.ended->load()) &&
                   c.thread.get_id() != std::this_thread::get_id();
        });
    }
    join(ending);
}

// The list is emptied under the lock but joined without it: a watchdog in the middle of save()
// needs m_companions_mutex in end_companions(), and joining it with the mutex held would deadlock.
// A second call finds only threads added since.
void RecordingService::close() {
    std::vector<Companion> all;
    {
        std::lock_guard lock(m_companions_mutex);
        m_closed = true;
        all.swap(m_companions);
    }
    // All are cancelled before the first join, so that they wind down side by side instead of one
    // after the other.
    for (const Companion& c : all) c.stop.cancel();
    join(all);
}

void RecordingService::join(std::vector<Companion>& companions) {
    for (Companion& c : companions) {
        // The service's last handle can go with a watchdog pass: that thread
        // ends right after, touching nothing of the service.
        if (c.thread.get_id() == std::this_thread::get_id()) c.thread.detach();
        else if (c.thread.joinable()) c.thread.join();
    }
}

std::shared_ptr<RecordingService> RecordingService::create(std::shared_ptr<core::Core> core,
                                                           std::shared_ptr<jobs::Jobs> jobs, Options options) {
    // The service has to be owned by a shared_ptr, because reserve() and save() use
    // shared_from_this() and the background work uses weak_from_this().
    return std::shared_ptr<RecordingService>(new RecordingService(std::move(core), std::move(jobs), std::move(options)));
}

// Frees the slot however the scope is left, so each early error return of a start or a save gives
// it back without code of its own.
RecordingService::Vacate::~Vacate() {
    if (m_service) m_service->vacate(m_phase);
}

void RecordingService::vacate(Phase phase) {
    std::unique_lock lock(m_mutex);
    const auto* busy = std::get_if<Busy>(&m_state);
    // Only the phase this guard was made for is cleared. After a successful start the slot is
    // Active, and if a stop has already begun it is Busy with saving; the guard of the start must
    // leave both alone.
    if (!busy || busy->state.phase != phase) return;
    m_state = Idle{};
    announce(std::move(lock), std::nullopt);
}

// The caller gives up its lock on m_mutex here and must not touch guarded state afterwards. The
// state arrives as a copy made while the mutex was still held, and the result of the hand-over is
// kept until the event has been sent.
void RecordingService::announce(std::unique_lock<std::mutex> lock, std::optional<Live> state) const {
    const auto order = support::hand_over(lock, m_announcing);
    m_core->events().send(ServerEvent{ServerEvent::Recording{std::move(state)}});
}

// The caller must hold m_mutex, and the pointer is good only that long, since take() moves the
// recording away. Null while idle, starting or saving, and for another meeting's id, which is how
// late threads notice that their recording is gone.
Recording* RecordingService::active_locked(std::string_view meeting_id) {
    auto* active = std::get_if<Active>(&m_state);
    if (!active || active->recording->state.meeting_id != meeting_id) return nullptr;
    return active->recording.get();
}

// Clamped to zero, so a clock reading at or before the start does not give a negative time.
Elapsed RecordingService::since_start(const Recording& recording) const {
    const auto now = m_clock->now();
    return now > recording.started ? Elapsed(now - recording.started) : Elapsed::zero();
}

// ---- start ----------------------------------------------------------------------

Result<RecordingService::Vacate> RecordingService::reserve(Live live) {
    // The test for Idle and the switch to Busy happen under one lock, so of two simultaneous
    // starts one gets the slot and the other a conflict.
    std::unique_lock lock(m_mutex);
    if (!std::holds_alternative<Idle>(m_state))
        return std::unexpected(AppError::conflict(std::string(already_recording)));
    m_state = Busy{live};
    // From here on a late stop can no longer be answered with the success of the previous
    // recording that ended by itself.
    m_ended.reset();
    announce(std::move(lock), live);
    return Vacate(shared_from_this(), Phase::starting);
}

Result<void> RecordingService::remove_meeting(const std::string& meeting_id) const {
    // The folder goes first: if it cannot be removed, the row stays and the meeting is still known
    // to the database instead of leaving files that nothing refers to.
    APP_TRY(m_core->data_dir().remove_recording(meeting_id));
    return m_core->db()->transaction(
        [&](store::Tx& tx) -> Result<void> { return store::meetings::remove(tx, meeting_id); });
}

Result<std::string> RecordingService::start(StartRequest request) {
    if (!request.system && !request.mic) return std::unexpected(AppError::invalid(std::string(no_source)));

    store::meetings::NewMeeting meeting;
    meeting.started_at = time::now_ms();
    // A title of nothing but blanks counts as not given: the meeting gets the default title and is
    // not marked as locked.
    const std::string_view given = request.title ? domain::text::trim(*request.title) : std::string_view{};
    meeting.title = given.empty() ? meetings::default_title(meeting.started_at) : std::string(given);
    meeting.title_locked = !given.empty();
    meeting.id = domain::id::new_id();
    meeting.duration_ms = 0;
    meeting.status = domain::meeting::MeetingStatus::recording;
    meeting.imported = false;
    meeting.folder_id = present(std::move(request.folder_id));
    meeting.calendar_event_id = present(std::move(request.calendar_event_id));
    meeting.attendees = std::move(request.attendees);

    Live live;
    live.meeting_id = meeting.id;
    live.title = meeting.title;
    live.phase = Phase::starting;
    live.system = request.system;
    live.mic = request.mic;

    // The guard must be a named variable that lives until start_blocking() has returned; a
    // temporary would empty the slot before the start had even begun.
    const auto reserved = APP_TRY(reserve(live));
    return start_blocking(std::move(meeting), std::move(live));
}

Result<std::string> RecordingService::start_blocking(store::meetings::NewMeeting meeting, Live live) {
    // Copied because the meeting itself is moved into the insert below, while the id is needed to
    // the end.
    const std::string id = meeting.id;

    // Looked up before anything is created, so a missing helper fails without leaving a folder or
    // a row behind.
    auto helper = ::helper_client::Helper::locate();
    if (!helper) return std::unexpected(AppError::from_helper(helper.error()));

    const auto folder = m_core->data_dir().recording(id);
    if (const std::error_code ec = support::places::create_private_folders(folder))
        return std::unexpected(error::FileContext::doing(ec, "创建录音文件夹"));
    hold_space(folder);

    APP_TRY(m_core->db()->transaction(
        [&](store::Tx& tx) -> Result<void> { return meetings::insert_meeting_tx(tx, std::move(meeting)); }));

    auto recorder = ::speech::recorder::start_recorder(*helper, {folder, live.system, live.mic});
    if (!recorder) {
        // The row and the folder, with the reserve in it, already exist at this point and have to
        // be taken back when there is no recorder.
        APP_TRY(remove_meeting(id));
        return std::unexpected(AppError::from_speech(recorder.error()));
    }

    live.phase = Phase::recording;
    auto recording = std::make_unique<Recording>();
    recording->state = live;
    recording->folder = folder;
    recording->system = live.system;
    recording->mic = live.mic;
    // Must come from m_clock, the same clock since_start() reads, or the times given to the auto
    // stop would make no sense.
    recording->started = m_clock->now();
    recording->recorder = std::move(*recorder);
    recording->stay_active.emplace(::speech::system::StayActive::start());
    // Copied before the recording moves into m_state: once the lock below is released, another
    // thread may stop the recording and destroy it, so this function must not reach into it
    // without looking it up again.
    const support::CancelToken cancel = recording->cancel;
    {
        std::unique_lock lock(m_mutex);
        m_state = Active{std::move(recording)};
        announce(std::move(lock), live);
    }
    m_core->events().meeting_changed(id);

    try {
        // The watchdog gets a weak handle so that its loop does not keep the service alive.
        // Without this thread the recording still runs, but nothing ends it by itself or refreshes
        // its levels.
        start_companion(id, cancel, AtStop::wait,
                        [service = weak_from_this(), id, cancel] { watchdog(service, id, cancel); });
    } catch (const std::system_error& e) {
        log::error(target, "看守线程未能启动", {{"error", e.what()}});
    }
    try {
        // Only a load that cannot be cut short outlasts the stop: a stop
        // does not wait seconds for an engine nobody will use.
        start_companion(id, cancel, AtStop::leave, [this, id, cancel] { start_live(id, cancel); });
    } catch (const std::system_error& e) {
        // The recording goes on, transcribed from the tracks after it stops.
        log::warn(target, "实时转写不可用", {{"error", e.what()}});
        // The recording may have been stopped since it was published, in which case there is
        // nothing left to mark.
        std::lock_guard lock(m_mutex);
        if (auto* r = active_locked(id)) r->live = LiveUnavailable{"实时转写未能启动"};
    }
    // Started without the lock, because the task's visits take m_mutex themselves. A stop may come
    // in between; take() then saw no task to stop, so a task whose recording is gone is stopped
    // here.
    if (auto task = start_outline(id, cancel)) {
        std::lock_guard lock(m_mutex);
        if (auto* r = active_locked(id)) r->outline_task = std::move(task);
        else task->stop();
    }
    return id;
}

std::shared_ptr<outline::Task> RecordingService::start_outline(const std::string& meeting_id,
                                                              support::CancelToken cancel) {
    if (!m_runtime) return nullptr;
    outline::Options options;
    options.visit = [weak = weak_from_this(), meeting_id](const std::function<void(outline::View&)>& visit) {
        // Declared before the held recording, so that m_mutex is released before this handle goes:
        // if it is the last one, letting it go destroys the service together with the mutex.
        auto service = weak.lock();
        if (!service) return false;
        auto held = service->active(meeting_id);
        if (!held) return false;
        Recording& r = **held;
        outline::View view{r.outline, [&r]() -> std::optional<std::vector<LiveLine>> {
                               const auto* running = std::get_if<LiveRunning>(&r.live);
                               if (!running) return std::nullopt;
                               // Reading from 0 gives all lines and leaves the watchdog's own
                               // cursor alone, so no line is missing from its next event.
                               return running->session->lines_since(0).first;
                           }};
        visit(view);
        return true;
    };
    options.core = m_core;
    // Keeps the event channel itself instead of the service, so the task does not extend the
    // service's life.
    options.send = [events = m_core->events()](ServerEvent event) { events.send(std::move(event)); };
    options.cancel = std::move(cancel);
    return outline::Task::start(m_runtime, std::move(options));
}

// The service outlives this thread (it joins it), so it needs no handle of
// its own.
void RecordingService::start_live(const std::string& meeting_id, const support::CancelToken& stop) {
    // Only a placeholder, since a Result has to hold something; each branch that goes on replaces
    // it.
    Result<std::shared_ptr<const ::speech::recognize::engine::SpeechEngine>> engine =
        std::unexpected(AppError::unavailable({}));
    if (m_live_engine) {
        engine = m_live_engine(meeting_id, stop);
    } else if (auto ready = m_core->speech()->ready(); !ready) {
        engine = std::unexpected(ready.error());
    } else {
        // A stop during the readiness check ends the thread here, before the engine is requested.
        if (stop.cancelled()) return;
        engine = m_core->speech()->engine(*m_core->db(), meeting_id);
    }
    // The recording ended meanwhile: nobody will use the engine.
    if (stop.cancelled()) return;

    // The recording can still be taken between the last look at the token and this lock, so it is
    // looked up again. The session is created and attached under the same lock, so it cannot end
    // up with a recording already being saved.
    std::lock_guard lock(m_mutex);
    Recording* recording = active_locked(meeting_id);
    if (!recording) return;
    if (!engine) {
        log::warn(target, "实时转写不可用", {{"error", engine.error().debug()}});
        recording->live = LiveUnavailable{engine.error().display()};
        return;
    }
    try {
        auto session = LiveSession::start(*engine, recording->folder,
                                          ::speech::recorder::chosen_tracks(recording->system, recording->mic));
        recording->live = LiveRunning{std::make_unique<LiveSession>(std::move(session)), 0};
    } catch (const std::system_error& e) {
        log::warn(target, "实时转写不可用", {{"error", e.what()}});
        recording->live = LiveUnavailable{"实时转写未能启动"};
    }
}

// ---- stop -----------------------------------------------------------------------

Result<std::unique_ptr<Recording>> RecordingService::take(std::optional<std::string_view> meeting_id,
                                                          std::optional<std::string> notice) {
    // Without an id whatever is being recorded is taken. Moving the recording out and switching to
    // Busy under one lock decides races between a user's stop, a discard and the watchdog: the
    // first gets the recording, the others a conflict.
    std::unique_lock lock(m_mutex);
    auto* active = std::get_if<Active>(&m_state);
    if (!active || (meeting_id && active->recording->state.meeting_id != *meeting_id))
        return std::unexpected(AppError::conflict(std::string(not_recording)));
    std::unique_ptr<Recording> recording = std::move(active->recording);
    recording->state.phase = Phase::saving;
    recording->state.auto_stop_in_s.reset();
    if (notice) recording->state.notice = std::move(notice);
    // Wakes the watchdog from its sleep and tells a running engine load to give up. It has to
    // precede end_companions(), which would otherwise wait out the watchdog's period.
    recording->cancel.cancel();
    if (recording->outline_task) recording->outline_task->stop();
    Live state = recording->state;
    m_state = Busy{state};
    announce(std::move(lock), std::move(state));
    return recording;
}

Result<void> RecordingService::queue_transcription(const std::string& meeting_id,
                                                   std::unique_ptr<LiveSession> live) {
    // By now save() has stored duration and marks, so an error from here means that only the
    // transcription was not queued.
    if (!m_jobs) return std::unexpected(AppError::unavailable(std::string(meetings::no_queue)));
    return m_jobs->add_transcription(meeting_id, live ? jobs::keep_live(std::move(live)) : jobs::KeptLive{});
}

Result<void> RecordingService::stop_blocking(std::optional<std::string> meeting_id, std::optional<std::string> notice,
                                             std::optional<std::uint32_t> cut_ms) {
    return save(std::move(meeting_id), std::move(notice), cut_ms, Ending::asked);
}

Result<void> RecordingService::save(std::optional<std::string> meeting_id, std::optional<std::string> notice,
                                    std::optional<std::uint32_t> cut_ms, Ending ending) {
    auto taken = take(meeting_id, std::move(notice));
    if (!taken) {
        std::lock_guard lock(m_mutex);
        // A user's stop that comes just after the recording ended by itself finds nothing to take,
        // yet what was asked for has happened, so it succeeds. This works once, for that meeting
        // or for a stop without an id; the automatic endings get the conflict.
        if (ending != Ending::asked || !m_ended || (meeting_id && *meeting_id != *m_ended))
            return std::unexpected(taken.error());
        m_ended.reset();
        return {};
    }
    std::unique_ptr<Recording> recording = std::move(*taken);
    // From here the slot is freed on each way out. The optional allows freeing it early, ahead of
    // the final event.
    std::optional<Vacate> saving;
    saving.emplace(shared_from_this(), Phase::saving);
    const std::string id = recording->state.meeting_id;
    // The watchdog has to be finished before the recorder is stopped. An engine load may still be
    // running, but it looks the recording up again and finds it gone.
    end_companions(id);

    // A recorder that does not stop properly is only logged, because the audio already written is
    // still worth saving.
    if (auto stopped = recording->recorder->stop(); !stopped)
        log::warn(target, "录音组件未能正常停止", {{"error", stopped.error().display()}});
    // Read after the stop, since audio may be written until then.
    std::uint32_t duration = recording->recorder->status().elapsed_ms;

    // The position has to be read before the session is moved out further down, which leaves this
    // pointer with an empty session.
    auto* running = std::get_if<LiveRunning>(&recording->live);
    const auto position = running ? std::optional(running->session->position_ms()) : std::nullopt;
    if (const auto cut = cut_point(cut_ms, duration, position)) {
        // Each track is cut at the same point so that they stay aligned, and the stored duration
        // follows the cut.
        for (const auto track : ::speech::recorder::chosen_tracks(recording->system, recording->mic)) {
            const auto path = recording->folder / ::speech::recorder::file_name(track);
            if (auto cut_done = ::speech::audio::wav::truncate_wav(path, *cut); !cut_done)
                log::warn(target, "未能去除末尾的静音", {{"error", cut_done.error().display()}});
        }
        duration = *cut;
    }
    std::unique_ptr<LiveSession> live;
    if (running) live = std::move(running->session);

    give_space_back(recording->folder);
    const bool full = ending == Ending::out_of_space;
    // Tracks a failed write left unfinished get the sizes of what they hold.
    if (full) {
        // If no length can be recovered from the tracks, the recorder's own figure stays.
        if (const auto held = meetings::recover_tracks(recording->folder)) duration = *held;
    }
    const auto marks = recording->state.marks;
    // Duration, marks and, on a full disk, the interrupted status with its reason are stored
    // together or not at all, so no meeting shows a reason without its matching length.
    Result<void> result = m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        APP_TRY(store::meetings::set_duration(tx, id, duration));
        APP_TRY(store::meetings::set_marks(tx, id, marks));
        if (!full) return {};
        return store::meetings::set_status(tx, id, domain::meeting::MeetingStatus::interrupted,
                                           out_of_space_reason(duration));
    });
    // A recording ended by a full disk is not queued for transcription; its live session is simply
    // dropped on the next line.
    if (result && !full) result = queue_transcription(id, std::move(live));
    live.reset();
    if (result) {
        m_core->usage()->add(full ? usage::Counter::recordings_interrupted : usage::Counter::recordings, 1);
        m_core->usage()->add(usage::Counter::recording_minutes, usage::recording_minutes(duration));
    }
    if (result && ending != Ending::asked) {
        // Noted while the slot is still Busy. Once it is idle, a new start may clear m_ended, and
        // setting it after that would bring back the older meeting.
        std::lock_guard lock(m_mutex);
        m_ended = id;
    }
    // The slot is idle before the meeting is announced.
    saving.reset();
    m_core->events().meeting_changed(id);
    return result;
}

Result<void> RecordingService::discard() {
    auto taken = take(std::nullopt, std::nullopt);
    if (!taken) return std::unexpected(taken.error());
    std::unique_ptr<Recording> recording = std::move(*taken);
    const std::string id = recording->state.meeting_id;
    end_companions(id);
    if (auto stopped = recording->recorder->stop(); !stopped)
        log::warn(target, "丢弃录音时录音组件未能正常停止", {{"error", stopped.error().display()}});
    // Destroyed before the folder is removed, so that the recorder and the live session are gone
    // by the time their files disappear.
    recording.reset();

    const Result<void> removed = remove_meeting(id);
    vacate(Phase::saving);
    // If the removal failed, the meeting may still be there, so listeners are told to read it
    // again instead of dropping it.
    if (removed) m_core->events().send(ServerEvent{ServerEvent::MeetingRemoved{id}});
    else m_core->events().meeting_changed(id);
    return removed;
}

// ---- while recording --------------------------------------------------------------

template <class F>
Result<void> RecordingService::change(F&& body) {
    // The body runs with m_mutex held and so must not call methods that lock it. If it fails,
    // nothing is announced; if it succeeds without changing anything, the state is still sent.
    std::unique_lock lock(m_mutex);
    auto* active = std::get_if<Active>(&m_state);
    if (!active) return std::unexpected(AppError::conflict(std::string(not_recording)));
    APP_TRY(body(*active->recording));
    announce(std::move(lock), active->recording->state);
    return {};
}

Result<void> RecordingService::pause() {
    return change([](Recording& r) -> Result<void> {
        // Pausing twice succeeds without reaching the recorder again. The phase changes only after
        // the recorder has agreed, so the shown state does not run ahead of it.
        if (r.state.phase != Phase::recording) return {};
        if (auto paused = r.recorder->pause(); !paused) return std::unexpected(AppError::from_speech(paused.error()));
        r.state.phase = Phase::paused;
        return {};
    });
}

Result<void> RecordingService::resume() {
    return change([](Recording& r) -> Result<void> {
        if (r.state.phase != Phase::paused) return {};
        if (auto resumed = r.recorder->resume(); !resumed)
            return std::unexpected(AppError::from_speech(resumed.error()));
        r.state.phase = Phase::recording;
        return {};
    });
}

Result<void> RecordingService::mark() {
    return change([](Recording& r) -> Result<void> {
        // At 10,000 ms the mark goes to 7,500. An existing mark at 8,900 is 1,400 away and is
        // removed instead; one at 9,000 is exactly 1,500 away, so a second mark is added. In the
        // first 2.5 s the mark lands on 0 instead of wrapping below it.
        const std::uint32_t elapsed = r.recorder->status().elapsed_ms;
        const std::uint32_t at = elapsed < mark_lead_ms ? 0 : elapsed - mark_lead_ms;
        auto& marks = r.state.marks;
        const auto near = std::find_if(marks.begin(), marks.end(),
                                       [&](std::uint32_t m) { return distance(m, at) < mark_toggle_ms; });
        if (near != marks.end()) marks.erase(near);
        else marks.push_back(at);
        return {};
    });
}

Result<void> RecordingService::mark_and_store() {
    APP_TRY(mark());
    // mark() has released the lock by now, so the state is read afresh; if the recording has ended
    // completely in between, there is nothing to store. The database write runs without m_mutex
    // and replaces the whole list.
    const auto now = snapshot();
    if (!now.state) return {};
    return m_core->db()->transaction(
        [&](store::Tx& tx) { return store::meetings::set_marks(tx, now.state->meeting_id, now.state->marks); });
}

Result<void> RecordingService::keep() {
    return change([this](Recording& r) -> Result<void> {
        // Asking to keep recording is reported to the auto stop as something heard at this moment,
        // and the countdown disappears at once instead of at the next watchdog pass.
        r.auto_stop.heard(since_start(r), r.recorder->status().elapsed_ms);
        r.state.auto_stop_in_s.reset();
        return {};
    });
}

void RecordingService::rename(std::string_view meeting_id, std::string_view title) {
    // Also reaches a meeting that is starting or being saved. Only the state in memory changes;
    // the database is not written here.
    std::unique_lock lock(m_mutex);
    Live* live = nullptr;
    if (auto* busy = std::get_if<Busy>(&m_state)) live = &busy->state;
    else if (auto* active = std::get_if<Active>(&m_state)) live = &active->recording->state;
    if (!live || live->meeting_id != meeting_id) return;
    live->title = std::string(title);
    announce(std::move(lock), *live);
}

// ---- reading ----------------------------------------------------------------------

bool RecordingService::is_recording() const {
    std::lock_guard lock(m_mutex);
    // Starting and saving count as recording too, since the slot is taken during both.
    return !std::holds_alternative<Idle>(m_state);
}

bool RecordingService::is_recording_meeting(std::string_view meeting_id) const {
    std::lock_guard lock(m_mutex);
    if (const auto* busy = std::get_if<Busy>(&m_state)) return busy->state.meeting_id == meeting_id;
    if (const auto* active = std::get_if<Active>(&m_state)) return active->recording->state.meeting_id == meeting_id;
    return false;
}

Snapshot RecordingService::snapshot() const {
    Snapshot out;
    // Everything is read under one lock, so state, lines and outline belong together. While
    // starting or saving only the state is filled in, and when idle nothing is.
    std::lock_guard lock(m_mutex);
    if (const auto* busy = std::get_if<Busy>(&m_state)) {
        out.state = busy->state;
    } else if (const auto* active = std::get_if<Active>(&m_state)) {
        const Recording& r = *active->recording;
        out.state = r.state;
        if (const auto* running = std::get_if<LiveRunning>(&r.live)) out.lines = running->session->lines_since(0).first;
        out.outline = r.outline.shown;
    }
    return out;
}

std::optional<RecordingService::Held> RecordingService::active(std::string_view meeting_id) {
    std::unique_lock lock(m_mutex);
    Recording* recording = active_locked(meeting_id);
    if (!recording) return std::nullopt;
    // The result carries the lock: m_mutex stays locked as long as the caller keeps it, so the
    // caller must not call methods that lock it in the meantime.
    return Held(std::move(lock), recording);
}

// ---- the watchdog -------------------------------------------------------------------

void RecordingService::watchdog(std::weak_ptr<RecordingService> service, std::string meeting_id,
                                support::CancelToken stop) {
    ::pthread_setname_np(::pthread_self(), "recording");
    for (;;) {
        {
            auto strong = service.lock();
            if (!strong) return;
            // Held only for the sleep's length; a sleep cut short by a signal
            // goes on for the rest (the clock's own business). The end of the
            // recording wakes it.
            const auto clock = strong->m_clock;
            const auto period = strong->m_period;
            strong.reset();
            if (clock->sleep(period, &stop) || stop.cancelled()) return;
        }
        // Held for the whole pass. If every other handle goes meanwhile, the service is destroyed
        // on this very thread, the case in which join() detaches instead of joining.
        auto strong = service.lock();
        if (!strong || !strong->watch_once(meeting_id)) return;
    }
}

bool RecordingService::watch_once(const std::string& meeting_id) {
    // Read on each pass and before the lock is taken, so a changed limit applies to the recording
    // already running.
    const std::uint32_t limit_min = m_core->settings()->get().recording.auto_stop_silence_min;
    std::vector<LiveLine> lines;
    std::optional<std::string> stop_message;
    std::optional<std::uint32_t> cut;
    std::optional<std::filesystem::path> failed_in;
    std::uint32_t elapsed = 0;
    {
        std::unique_lock lock(m_mutex);
        Recording* r = active_locked(meeting_id);
        if (!r) return false;
        const auto status = r->recorder->status();
        std::optional<std::string> problem;
        if (auto* running = std::get_if<LiveRunning>(&r->live)) {
            // The cursor moves on with each pass, so a line is sent once; the fresh lines also
            // tell the auto stop that someone spoke.
            auto [fresh, cursor] = running->session->lines_since(running->cursor);
            lines = std::move(fresh);
            running->cursor = cursor;
            problem = running->session->problem();
        } else if (const auto* off = std::get_if<LiveUnavailable>(&r->live)) {
            problem = off->reason;
        }
        const Verdict verdict = r->auto_stop.check({
            .now = since_start(*r),
            .limit = std::chrono::minutes(limit_min),
            .written = status.elapsed_ms,
            .level = louder(status.system, status.mic),
            .voice = !lines.empty(),
            .paused = r->state.phase == Phase::paused,
        });
        r->state.elapsed_ms = status.elapsed_ms;
        r->state.system_level = status.system;
        r->state.mic_level = status.mic;
        // The recorder's notice goes before a problem of the live transcript; when there is
        // neither, an earlier notice disappears.
        r->state.notice = status.notice ? status.notice : problem;
        elapsed = status.elapsed_ms;
        // A recorder error outranks the silence verdict and leaves the end of the tracks uncut.
        if (status.error) {
            stop_message = std::string(auto_stopped) + *status.error;
            failed_in = r->folder;
        } else if (verdict.stop) {
            stop_message = verdict.message;
            cut = verdict.cut_ms;
        } else {
            r->state.auto_stop_in_s = verdict.countdown;
        }
        announce(std::move(lock), r->state);
    }
    if (!lines.empty()) m_core->events().send(ServerEvent{ServerEvent::LiveLines{std::move(lines)}});
    if (!stop_message) return true;

    Ending ending = Ending::by_itself;
    // Only a recorder error on a nearly full disk counts as out of space; an ending by silence is
    // treated as normal however little space is left.
    if (failed_in && out_of_space(*failed_in)) {
        ending = Ending::out_of_space;
        stop_message = out_of_space_reason(elapsed);
    }
    log::info(target, *stop_message);
    // Called after m_mutex is released, because take() locks it again. The id is passed so that a
    // different recording started in the meantime is not ended by mistake.
    if (auto stopped = save(meeting_id, *stop_message, cut, ending); !stopped)
        log::error(target, "自动结束录音失败", {{"error", stopped.error().display()}});
    return false;
}

}  // namespace app::recording
