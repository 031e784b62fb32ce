#pragma once

// The one owner of the recording in progress: the whole application has at
// most one. A start request becomes a meeting folder and a meeting row, the
// recorder (the helper program, or the file recorder for demos), a
// keep-awake activity and three companions that live as long as the
// recording: the watchdog thread "recording" (levels, live lines, the
// automatic stop; every 200 ms), a short thread that starts the live
// transcription, and the live outline task on the runtime. The service owns
// both threads: the end of the recording wakes them, and they are joined at
// the stop (a live start still loading its engine, which cannot be cut
// short, at the next start or at close). On stop the
// tracks are finished, duration and marks are stored, and the meeting is
// queued for transcription with the live session, which the job finishes.
//
//   Idle --reserve--> Busy "starting" --start_blocking--> Active "recording" <--> "paused"
//   Active --take (stop, discard, automatic stop)--> Busy "saving" --> Idle
//
// Every change of the public state is announced as a `recording` event,
// always after the state lock is released. Start, stop and discard block on
// child processes, files and the store: run them on a worker thread.
//
// Lock order: the state lock first, then the recorder's status lock or the
// live session's board lock, never the reverse.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/error.h"
#include "app/meetings/active_recording.h"
#include "app/recording/auto_stop.h"
#include "app/recording/outline.h"
#include "app/recording/snapshot.h"
#include "app/recording/start.h"
#include "app/store/meetings.h"
#include "domain/recording/live.h"
#include "speech/clock.h"
#include "speech/system/stay_active.h"
#include "support/cancel.h"

namespace app::core {
class Core;
class Runtime;
}
namespace app::jobs {
class Jobs;
}
namespace speech::recorder {
class Recorder;
}
namespace speech::recognize::engine {
class SpeechEngine;
}
namespace speech::transcribe::live {
class LiveSession;
}

namespace app::recording {

using domain::recording::Live;
using domain::recording::LiveLine;
using domain::recording::LiveOutline;
using domain::recording::Phase;

inline constexpr std::string_view already_recording = "已有录音正在进行";
inline constexpr std::string_view not_recording = "当前未在录音";
inline constexpr std::string_view no_source = "至少选择一路声音";

// Live transcription of the running recording: not yet set up, running (with
// the board version up to which the watchdog has published lines), or off
// for a reason shown to the user.
struct LivePending {};
struct LiveRunning {
    std::unique_ptr<::speech::transcribe::live::LiveSession> session;
    std::uint64_t cursor = 0;
};
struct LiveUnavailable {
    std::string reason;
};
using LiveSlot = std::variant<LivePending, LiveRunning, LiveUnavailable>;

// The running recording, moved out whole when it is taken.
struct Recording {
    Recording();
    Recording(Recording&&) = delete;
    ~Recording();

    outline::Outline outline;
    LiveSlot live;
    Live state;  // phase "recording" or "paused"
    std::filesystem::path folder;
    bool system = false;
    bool mic = false;
    AutoStop auto_stop;
    ::speech::Clock::time_point started;  // just after the recorder started
    std::unique_ptr<::speech::recorder::Recorder> recorder;
    support::CancelToken cancel;  // fired when the recording is taken
    std::shared_ptr<outline::Task> outline_task;  // none without a runtime
    std::optional<::speech::system::StayActive> stay_active;
};

class RecordingService final : public meetings::ActiveRecording, public std::enable_shared_from_this<RecordingService> {
public:
    struct Options {
        // The watchdog's sleeps and the recording's start instant; the
        // steady clock when null. Tests move time on by themselves.
        std::shared_ptr<const ::speech::Clock> clock;
        std::chrono::milliseconds watchdog_period{200};
        // Where the live outline task runs; none: no live outline.
        std::shared_ptr<core::Runtime> runtime;
        // Builds the live transcription's engine for a meeting; it may end
        // early, with any result, once `stop` fires (the recording ended).
        // Empty: the core's speech service.
        std::function<Result<std::shared_ptr<const ::speech::recognize::engine::SpeechEngine>>(
            const std::string& meeting_id, const support::CancelToken& stop)>
            live_engine;
    };

    // `jobs` may be null: stopping then fails to queue the transcription
    // with Unavailable "任务队列未启动" (the tracks stay).
    static std::shared_ptr<RecordingService> create(std::shared_ptr<core::Core> core, std::shared_ptr<jobs::Jobs> jobs,
                                                     Options options);
    static std::shared_ptr<RecordingService> create(std::shared_ptr<core::Core> core,
                                                     std::shared_ptr<jobs::Jobs> jobs) {
        return create(std::move(core), std::move(jobs), Options{});
    }

    RecordingService(const RecordingService&) = delete;
    RecordingService& operator=(const RecordingService&) = delete;
    // close().
    ~RecordingService() override;

    // Ends the threads of the recordings: wakes them and waits for them,
    // a live start for the rest of its engine load. A recording still
    // running stays as it is, without watchdog, live transcription or
    // outline; those of a later start end at once. Idempotent; blocks.
    void close();

    // Held by whoever put the slot into a transition; dropping it returns the
    // slot to idle (announcing a null state) only while the slot is still in
    // that transition.
    class Vacate {
    public:
        Vacate(std::shared_ptr<RecordingService> service, Phase phase)
            : m_service(std::move(service)), m_phase(phase) {}
        Vacate(Vacate&& other) noexcept = default;
        Vacate& operator=(Vacate&&) = delete;
        Vacate(const Vacate&) = delete;
        ~Vacate();

    private:
        std::shared_ptr<RecordingService> m_service;
        Phase m_phase;
    };

    // Claims the idle slot with the prepared state (phase "starting") and
    // announces it. Conflict "已有录音正在进行" otherwise; nothing changes.
    Result<Vacate> reserve(Live live);

    // With the slot reserved: finds the helper, creates the folder, inserts
    // the meeting row, starts the recorder (returns once it records), makes
    // the recording active and starts its companions. Announces `recording`
    // and `meetingChanged`. A failure undoes the folder and the row of a
    // recorder that did not start, and leaves the slot reserved for the
    // caller's Vacate. Returns the meeting id. Blocks.
    Result<std::string> start_blocking(store::meetings::NewMeeting meeting, Live live);

    // The whole start of a request: Invalid "至少选择一路声音" without a track,
    // then the meeting row and live state made from it, reserve and
    // start_blocking (the slot returns to idle on failure). Returns the
    // meeting id. Blocks.
    Result<std::string> start(StartRequest request);

    // Takes the recording (of that meeting, when given), stops the recorder,
    // cuts trailing silence at `cut_ms` when the live transcription has
    // caught up, stores duration and marks, queues the transcription, counts
    // usage, returns the slot to idle and announces `meetingChanged`.
    // Conflict "当前未在录音" without a recording (of that meeting). Blocks.
    // After the recording ended by itself (and until the next start) a stop
    // of it succeeds once, without doing anything: the user asked for what
    // has happened.
    Result<void> stop_blocking(std::optional<std::string> meeting_id, std::optional<std::string> notice,
                               std::optional<std::uint32_t> cut_ms);

    // Moves the running recording out, leaving the slot "saving" (announced),
    // and ends its companions. Conflict "当前未在录音" without a recording (of
    // that meeting).
    Result<std::unique_ptr<Recording>> take(std::optional<std::string_view> meeting_id,
                                            std::optional<std::string> notice);

    // Stops the recorder and removes the recording with its meeting;
    // `meetingRemoved` after a complete removal, else `meetingChanged`. The
    // first removal failure is returned; the slot ends idle. Blocks.
    Result<void> discard();

    // Only in phase "recording" (resp. "paused") is the recorder called; a
    // recorder failure is returned with the phase unchanged and nothing
    // announced. Otherwise the state is announced.
    Result<void> pause();
    Result<void> resume();
    // Toggles a mark 2.5 s before the current recording time: a mark less
    // than 1.5 s away from it is removed, else one is appended.
    Result<void> mark();
    // mark, then the marks as they stand stored with the meeting; nothing is
    // stored once the recording has ended meanwhile.
    Result<void> mark_and_store();
    // Restarts the silence timer of the automatic stop.
    Result<void> keep();

    // ---- ActiveRecording ---------------------------------------------------------
    bool is_recording() const override;
    bool is_recording_meeting(std::string_view meeting_id) const override;
    void rename(std::string_view meeting_id, std::string_view title) override;

    Snapshot snapshot() const;

    // The state lock, held, with the running recording of that meeting.
    class Held {
    public:
        Recording& operator*() const { return *m_recording; }
        Recording* operator->() const { return m_recording; }

    private:
        friend class RecordingService;
        Held(std::unique_lock<std::mutex> lock, Recording* recording)
            : m_lock(std::move(lock)), m_recording(recording) {}
        std::unique_lock<std::mutex> m_lock;
        Recording* m_recording;
    };
    // None when that meeting is not the running recording.
    std::optional<Held> active(std::string_view meeting_id);

    const std::shared_ptr<core::Core>& core() const { return m_core; }
    const ::speech::Clock& clock() const { return *m_clock; }

private:
    struct Idle {};
    struct Busy {
        Live state;
    };
    struct Active {
        std::unique_ptr<Recording> recording;
    };
    using State = std::variant<Idle, Busy, Active>;

    RecordingService(std::shared_ptr<core::Core> core, std::shared_ptr<jobs::Jobs> jobs, Options options);

    Recording* active_locked(std::string_view meeting_id);
    void vacate(Phase phase);
    // Sends `state`, a change made under `lock`, and releases the lock. The
    // announcing lock is taken before the state lock goes, so states leave in
    // the order they were made: an older state held up on a slow thread can
    // never follow a newer one, such as a recording after its end.
    void announce(std::unique_lock<std::mutex> lock, std::optional<Live> state) const;
    Result<void> queue_transcription(const std::string& meeting_id,
                                     std::unique_ptr<::speech::transcribe::live::LiveSession> live);
    Result<void> remove_meeting(const std::string& meeting_id) const;
    // A change under the state lock to the running recording; announced after.
    template <class F>
    Result<void> change(F&& body);
    Elapsed since_start(const Recording& recording) const;

    // What a stop does with a companion: waits for it, or leaves it to end
    // by itself (a load that cannot be cut short), joined later.
    enum class AtStop : std::uint8_t { wait, leave };
    // A thread the service started for a recording, joined by the service.
    struct Companion {
        std::string meeting_id;
        support::CancelToken stop;  // the recording's: fired when it is taken, or at close
        AtStop at_stop = AtStop::wait;
        std::shared_ptr<std::atomic<bool>> ended;  // set as its last step
        std::thread thread;
    };
    // Starts `body` on a thread owned by the service; std::system_error when
    // there is none. Companions that have ended are joined meanwhile.
    void start_companion(const std::string& meeting_id, const support::CancelToken& stop, AtStop at_stop,
                         std::function<void()> body);
    // After a take: joins the meeting's companions that a stop waits for or
    // that have ended, except the calling thread (an automatic stop runs on
    // the watchdog); a live start still loading stays for later.
    void end_companions(std::string_view meeting_id);
    static void join(std::vector<Companion>& companions);

    static void watchdog(std::weak_ptr<RecordingService> service, std::string meeting_id,
                         support::CancelToken stop);
    void start_live(const std::string& meeting_id, const support::CancelToken& stop);
    std::shared_ptr<outline::Task> start_outline(const std::string& meeting_id, support::CancelToken cancel);
    enum class Ending { asked, by_itself, out_of_space };
    // stop_blocking's work. Out of space, the meeting is stored "interrupted"
    // with the reason and no transcription is queued.
    Result<void> save(std::optional<std::string> meeting_id, std::optional<std::string> notice,
                      std::optional<std::uint32_t> cut_ms, Ending ending);
    // One pass of the watchdog; false when it is to end.
    bool watch_once(const std::string& meeting_id);

    std::shared_ptr<core::Core> m_core;
    std::shared_ptr<jobs::Jobs> m_jobs;
    std::shared_ptr<const ::speech::Clock> m_clock;
    std::chrono::milliseconds m_period;
    std::shared_ptr<core::Runtime> m_runtime;
    decltype(Options::live_engine) m_live_engine;
    mutable std::mutex m_mutex;  // the state lock
    mutable std::mutex m_announcing;  // taken under the state lock, held while sending
    State m_state;
    std::optional<std::string> m_ended;  // the meeting that ended by itself since the last start
    // Taken neither with the state lock nor while joining.
    std::mutex m_companions_mutex;
    std::vector<Companion> m_companions;
    bool m_closed = false;
};

}  // namespace app::recording
