/*
 * Records several audio sources into one track each and keeps the tracks aligned on a shared
 * timeline. Sources are opened through an opener that either works in place or hands the open to a
 * worker; their samples, invalidations and results return as posted blocks that carry a channel
 * generation. A repeating tick maintains the channels, posts the gap filling, refreshes headers
 * and reports levels and notices. Halting closes the sources and freezes the timeline before the
 * tracks are padded to it, and both pausing and stopping go through it.
 */
#include "Capture/RecordingSession.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace helper::capture {

namespace {
constexpr auto tick_interval = std::chrono::milliseconds(200);
constexpr double sleep_jump_seconds = 2;
constexpr double sleep_notice_seconds = 10;
constexpr double failure_notice_seconds = 2;
constexpr double mute_notice_seconds = 10;

// The text of a failed track write: a user-facing error as it is, any other
// with the write failure's prefix.
std::string write_failure(const Error& error) {
    return error.is_helper() ? error.message : "写入录音失败：" + error.message;
}
}  // namespace

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize bytes; the cast comes first so that the product is formed
    // in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::shared_ptr<RecordingSession> RecordingSession::create(SessionSetup setup) {
    // The constructor is private, so make_shared cannot reach it. The session must be owned by a
    // shared_ptr, because its callbacks are built from weak_from_this().
    return std::shared_ptr<RecordingSession>(new RecordingSession(std::move(setup)));
}

RecordingSession::RecordingSession(SessionSetup setup) : m_setup(std::move(setup)) {
    // _exit ends the process at once, without running destructors or atexit handlers.
    if (!m_setup.fail_exit) m_setup.fail_exit = [] { ::_exit(1); };
    if (!m_setup.free_space) m_setup.free_space = available_bytes;
    m_slept = m_setup.clock->sleep_total();
}

void RecordingSession::prepare() {
    for (const auto kind : m_setup.kinds) {
        if (m_setup.audio.prepare) m_setup.audio.prepare(kind);
    }
}

Result<void> RecordingSession::start() {
    std::error_code error;
    std::filesystem::create_directories(m_setup.directory, error);
    if (error) return std::unexpected(helper_error("创建录音目录失败：" + error.message()));

    for (const auto kind : m_setup.kinds) {
        auto channel = Channel::create(kind, m_setup.directory);
        if (!channel) {
            m_channels.clear();
            return std::unexpected(channel.error());
        }
        m_channels.push_back(std::move(*channel));
    }

    // A continued recording resumes at the end of its longest track: with 48000 and 32000 frames
    // on disk the timeline starts at 48000, and the shorter track is brought up to it by later
    // padding.
    m_timeline.recorded = 0;
    for (const auto& channel : m_channels)
        m_timeline.recorded = std::max(m_timeline.recorded, channel->file().frames());
    m_timeline.started_at.reset();
    // The opens must finish inside this call, since has_source() is asked right after it to decide
    // between success and failure.
    run(true);

    const bool any_open =
        std::any_of(m_channels.begin(), m_channels.end(), [](const auto& c) { return c->has_source(); });
    if (any_open) {
        m_setup.report(RecordingEvent::ready());
        std::weak_ptr<RecordingSession> weak = weak_from_this();
        m_setup.queue->start_timer(tick_interval, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
        m_timer = true;
        return {};
    }

    // Nothing to record: keep tracks that hold audio from an earlier run.
    std::string reason = "录音启动失败";
    // The first channel with a failure, in the order of the configured kinds, supplies the reason;
    // the general text remains when none has one.
    for (const auto& channel : m_channels) {
        if (channel->failure()) {
            reason = channel->failure()->reason;
            break;
        }
    }
    m_activity.reset();
    // The paths are collected while the channels still exist; the files are removed only after the
    // channels are gone.
    std::vector<std::filesystem::path> empty;
    for (const auto& channel : m_channels) {
        if (channel->file().frames() == 0) empty.push_back(channel->path());
    }
    m_channels.clear();
    for (const auto& path : empty) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return std::unexpected(helper_error(reason));
}

void RecordingSession::run(bool wait) {
    if (!m_activity && m_setup.begin_activity) m_activity = m_setup.begin_activity();
    const double now = m_setup.clock->host_time();
    if (!m_timeline.started_at) m_timeline.started_at = now;
    // Time slept while halted is no sleep during the recording.
    m_slept = m_setup.clock->sleep_total();
    const auto open = opener(wait);
    for (auto& channel : m_channels) channel->open(now, open);
}

// Does nothing when already halted, so stopping after a pause neither moves the timeline nor pads
// again. The time is read before the sources close, which keeps the time spent closing out of the
// recording.
Result<void> RecordingSession::halt() {
    if (!m_timeline.started_at) return {};
    const double now = m_setup.clock->host_time();
    for (auto& channel : m_channels) {
        channel->close();
        // Levels read 0 while paused, also at the first tick after the pause.
        channel->meter().reset();
    }
    // position() needs started_at, so the new length is taken before the reset. With 16000 frames
    // recorded, a start at 10.0 s and now at 12.5 s, it becomes 16000 + 40000 = 56000.
    m_timeline.recorded = m_timeline.position(now);
    m_timeline.started_at.reset();
    for (auto& channel : m_channels) {
        if (auto padded = channel->file().pad(m_timeline.recorded); !padded) return padded;
    }
    m_activity.reset();
    return {};
}

Result<void> RecordingSession::pause() {
    return halt();
}

// Ignored while the timeline runs. The opens may go to the worker here, so a channel can still be
// without a source when this returns.
void RecordingSession::resume() {
    if (!m_timeline.started_at) run(false);
}

Result<void> RecordingSession::stop() {
    // The timer goes first, so no further tick reports levels after the final event. A failed pad
    // or finish returns early, and then "stopped" is not reported.
    if (m_timer) m_setup.queue->cancel_timer();
    if (auto halted = halt(); !halted) return halted;
    for (auto& channel : m_channels) {
        if (auto finished = channel->file().finish(); !finished) return finished;
    }
    m_setup.report(RecordingEvent::stopped(elapsed_now()));
    return {};
}

// Chooses how a channel gets its source: an opener that returns the result directly, or one that
// returns nothing now and delivers through finish_open() later. The second is used only when the
// caller need not wait and the audio system says an open may block.
Opener RecordingSession::opener(bool wait) {
    if (wait || !m_setup.audio.open_may_wait) {
        return [this](SourceKind kind, std::int64_t generation) { return open_source(kind, generation); };
    }
    // The open goes to the worker; its result comes back through the queue
    // and is dropped there when the channel was closed meanwhile.
    return [this](SourceKind kind, std::int64_t generation) -> std::optional<OpenResult> {
        std::weak_ptr<RecordingSession> weak = weak_from_this();
        RecordingQueue* queue = m_setup.queue;
        m_opens.post([this, weak, queue, kind, generation] {
            // Shared because the result is move-only while a std::function needs a copyable
            // closure. It starts out as an error, which is what the channel receives if the open
            // throws.
            auto result = std::make_shared<OpenResult>(std::unexpected(Error{}));
            try {
                *result = open_source(kind, generation);
            } catch (const std::exception&) {
                // Stays a failure of no particular kind: "无法打开…".
            }
            queue->post([weak, kind, generation, result] {
                if (auto self = weak.lock()) self->finish_open(kind, generation, std::move(*result));
            });
        });
        return std::nullopt;
    };
}

Inspector RecordingSession::inspector() {
    if (!m_setup.audio.open_may_wait) return {};
    return [this](SourceKind kind, std::shared_ptr<AudioSource> source,
                  std::int64_t generation) -> std::optional<bool> {
        std::weak_ptr<RecordingSession> weak = weak_from_this();
        RecordingQueue* queue = m_setup.queue;
        m_opens.post([weak, queue, kind, source = std::move(source), generation]() mutable {
            bool stale = true;
            try {
                stale = source->is_stale();
            } catch (const std::exception&) {
                // A source that cannot say is taken for stale.
            }
            // The worker gives up its reference before the answer is posted, so it does not keep
            // the source alive while the channel acts on that answer.
            source.reset();
            queue->post([weak, kind, generation, stale] {
                auto self = weak.lock();
                if (!self) return;
                const double now = self->m_setup.clock->host_time();
                for (auto& channel : self->m_channels) {
                    if (channel->kind() == kind) channel->finish_inspection(generation, stale, now);
                }
            });
        });
        return std::nullopt;
    };
}

void RecordingSession::finish_open(SourceKind kind, std::int64_t generation, OpenResult result) {
    for (auto& channel : m_channels) {
        if (channel->kind() == kind) channel->finish_open(generation, std::move(result), m_setup.clock->host_time());
    }
}

// May run on the worker thread, so it leaves the channels alone. The callbacks it builds only post
// to the queue, and the generation they carry ties them to this one open.
OpenResult RecordingSession::open_source(SourceKind kind, std::int64_t generation) {
    std::weak_ptr<RecordingSession> weak = weak_from_this();
    RecordingQueue* queue = m_setup.queue;
    auto invalidation = [weak, queue, kind, generation] {
        queue->post([weak, kind, generation] {
            auto self = weak.lock();
            if (!self) return;
            for (auto& channel : self->m_channels) {
                // A signal from a source that has since been closed or replaced carries an old
                // generation and must not invalidate its successor.
                if (channel->kind() == kind && channel->generation() == generation) {
                    channel->invalidate(self->m_setup.clock->host_time());
                }
            }
        });
    };
    auto data = [weak, queue, kind, generation](std::span<const float> samples, double t) {
        // The span belongs to the caller and the block runs later, so the samples are copied.
        queue->post([weak, kind, generation, copy = std::vector<float>(samples.begin(), samples.end()), t] {
            if (auto self = weak.lock()) self->deliver(kind, generation, copy, t);
        });
    };
    return m_setup.audio.open(kind, std::move(invalidation), std::move(data));
}

void RecordingSession::deliver(SourceKind kind, std::int64_t generation, const std::vector<float>& samples,
                               double t) {
    for (auto& channel : m_channels) {
        if (channel->kind() != kind || channel->generation() != generation) continue;
        // A block stamped ahead of the clock is placed at the present: with the clock at 12.0 s
        // and t at 12.3 s, 12.0 is used. Earlier stamps pass unchanged.
        const double at = std::min(m_setup.clock->host_time(), t);
        if (auto received = channel->receive(samples, at, m_timeline); !received)
            fail(write_failure(received.error()));
        return;
    }
}

// The error event goes out before fail_exit, which by default does not return.
void RecordingSession::fail(const std::string& message) {
    m_setup.report(RecordingEvent::error(message));
    m_setup.fail_exit();
}

// The timer keeps running through a pause; then the source upkeep and gap filling are skipped,
// while headers, the disk check, levels and notices go on.
void RecordingSession::tick() {
    ++m_ticks;
    const double now = m_setup.clock->host_time();
    if (m_timeline.started_at) {
        const double slept = m_setup.clock->sleep_total();
        // If the sleep total grows from 100 s to 160 s between two ticks, the channels are told to
        // reopen and the sleep notice is due for ten seconds. The baseline moves at each running
        // tick, so short sleeps do not add up to a jump.
        if (slept - m_slept > sleep_jump_seconds) {
            m_woke_until = now + sleep_notice_seconds;
            for (auto& channel : m_channels) channel->reopen_at(now);
        }
        m_slept = slept;
        const auto open = opener(false);
        const auto inspect = inspector();
        for (auto& channel : m_channels) channel->maintain(now, open, inspect);
        std::weak_ptr<RecordingSession> weak = weak_from_this();
        // Posted rather than called, so that audio blocks already waiting in the queue are written
        // first and silence does not take their place.
        m_setup.queue->post([weak] {
            if (auto self = weak.lock()) self->fill_gaps();
        });
    }
    if (m_ticks % 25 == 0) {
        for (auto& channel : m_channels) {
            if (auto header = channel->file().update_header(); !header) {
                fail(write_failure(header.error()));
                return;
            }
            (void)channel->file().sync();  // a failed flush leaves the samples written
        }
    }
    // True at the first tick and then at each 150th after it, so low space is noticed right after
    // the start.
    if (m_ticks % 150 == 1) check_disk();

    float system = 0;
    float mic = 0;
    for (auto& channel : m_channels) {
        const float level = channel->meter().level();
        channel->meter().reset();
        (channel->kind() == SourceKind::system ? system : mic) = level;
    }
    m_setup.report(RecordingEvent::levels(elapsed_now(), system, mic));
    update_notice(now);
}

// Checks the timeline again because a pause may have run between the tick's post and this block.
// With the target at 100000 and a track at 80000 the lag of 20000 exceeds fill_lag, so the track
// is padded to 92000; a lag of exactly 16000 is left alone.
void RecordingSession::fill_gaps() {
    if (!m_timeline.started_at) return;
    const std::int64_t target = m_timeline.position(m_setup.clock->host_time());
    for (auto& channel : m_channels) {
        if (target - channel->file().frames() > fill_lag) {
            // Half a second is left for audio still on its way; receive() lines it up.
            if (auto padded = channel->file().pad(target - fill_keep); !padded) {
                fail(write_failure(padded.error()));
                return;
            }
        }
    }
}

void RecordingSession::check_disk() {
    const auto free = m_setup.free_space(m_setup.directory);
    // Unknown free space counts as enough.
    m_disk_is_low = free && *free < static_cast<std::uint64_t>(low_disk_bytes);
}

// Picks one notice by rank: low disk space, then the first channel with a lasting failure or a
// muted microphone, then the recent sleep. While halted only the disk notice can stand. An event
// is sent only on a change, and an empty notice clears the last one.
void RecordingSession::update_notice(double now) {
    std::optional<std::string> notice;
    if (m_disk_is_low) {
        notice = "磁盘空间不足，录音可能中断";
    } else if (m_timeline.started_at) {
        for (const auto& channel : m_channels) {
            if (channel->failure() && now - channel->failure()->since > failure_notice_seconds) {
                notice = channel->failure()->reason;
                break;
            }
            if (channel->kind() == SourceKind::microphone && channel->muted_since() &&
                now - *channel->muted_since() > mute_notice_seconds) {
                notice = "麦克风无声音：可能已静音";
                break;
            }
        }
        if (!notice && now < m_woke_until) notice = "电脑曾进入睡眠，期间未录音";
    }
    if (notice == m_notice) return;
    m_notice = notice;
    m_setup.report(RecordingEvent::notice(notice));
}

std::int64_t RecordingSession::elapsed_now() const {
    return elapsed_ms(m_timeline.position(m_setup.clock->host_time()));
}

}  // namespace helper::capture
