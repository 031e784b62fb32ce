#pragma once

// The engine of the record command: one channel and track per source kind, all
// on one timeline, driven by a 0.2 s tick on the recording queue that keeps
// the sources alive, fills gaps, rewrites headers every 5 s, checks the disk
// every 30 s and reports levels and notices.
//
// Every member function except prepare() runs on the recording queue; nothing
// is locked. Sources hand their blocks over by posting to the queue; callbacks
// hold the session weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Capture/AudioSource.h"
#include "Capture/Channel.h"
#include "Capture/Clock.h"
#include "Capture/OpenWorker.h"
#include "Capture/RecordingEvent.h"
#include "Capture/RecordingQueue.h"
#include "Capture/Timeline.h"
#include "Support/HelperError.h"

namespace helper::capture {

struct SessionSetup {
    std::filesystem::path directory;
    std::vector<SourceKind> kinds;  // system first, then microphone
    AudioSystem audio;
    // Writes one event at once; called on the queue only.
    std::function<void(const RecordingEvent&)> report;
    RecordingQueue* queue = nullptr;
    const Clock* clock = &SystemClock::instance();
    // Ends the process after a write failure was reported (status 1).
    std::function<void()> fail_exit;
    // Bytes available to the user on the folder's volume; none when unknown.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // Keeps the machine from idle sleep while the timeline runs; the returned
    // guard ends it. May be empty.
    std::function<std::shared_ptr<void>()> begin_activity;
};

class RecordingSession : public std::enable_shared_from_this<RecordingSession> {
  public:
    static constexpr std::int64_t low_disk_bytes = 500000000;
    static constexpr std::int64_t fill_lag = 16000;
    static constexpr std::int64_t fill_keep = 8000;

    static std::shared_ptr<RecordingSession> create(SessionSetup setup);

    // Outside the queue, before start: the audio system's preparation of
    // each kind, in order.
    void prepare();
    // Creates the folder, opens or continues the tracks, runs the timeline and
    // opens the sources; "ready" and the tick timer when one source opened.
    Result<void> start();
    // Closes the sources, freezes the timeline and pads the tracks up to it.
    Result<void> pause();
    void resume();
    // Stops the tick, pauses, completes every track; "stopped" last.
    Result<void> stop();

    void tick();
    void fill_gaps();

    const Timeline& timeline() const { return m_timeline; }
    const std::vector<std::unique_ptr<Channel>>& channels() const { return m_channels; }
    const std::optional<std::string>& notice() const { return m_notice; }

  private:
    explicit RecordingSession(SessionSetup setup);

    // `wait`: open the sources before returning, even where an open may
    // wait on the sound server (the start, which must know what opened).
    void run(bool wait);
    Result<void> halt();
    OpenResult open_source(SourceKind kind, std::int64_t generation);
    Opener opener(bool wait);
    void finish_open(SourceKind kind, std::int64_t generation, OpenResult result);
    // Where an open may wait on the server, so may a staleness test: it goes
    // to the worker too. Empty otherwise (the channel asks on the queue).
    Inspector inspector();
    void deliver(SourceKind kind, std::int64_t generation, const std::vector<float>& samples, double t);
    void check_disk();
    void update_notice(double now);
    std::int64_t elapsed_now() const;
    void fail(const std::string& message);

    SessionSetup m_setup;
    std::vector<std::unique_ptr<Channel>> m_channels;
    Timeline m_timeline;
    bool m_timer = false;
    std::shared_ptr<void> m_activity;
    std::int64_t m_ticks = 0;
    std::optional<std::string> m_notice;
    double m_slept = 0;
    double m_woke_until = 0;
    bool m_disk_is_low = false;
    // Last member: it is destroyed first and waits for an open in hand,
    // which still uses the setup.
    OpenWorker m_opens;
};

// Bytes available to an unprivileged user on the volume of `path` (statvfs).
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

}  // namespace helper::capture
