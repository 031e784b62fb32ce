#pragma once

// One capture source joined to one WAV track. The channel keeps its source
// alive (staleness test after a device change, reconnect after 3 s without
// data, retry of a failed open every 2 s), watches the microphone for digital
// silence and places every block at its position on the timeline.
//
// Not thread-safe: everything runs on the recording queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Capture/AudioSource.h"
#include "Capture/LevelMeter.h"
#include "Capture/Resampler.h"
#include "Capture/Timeline.h"
#include "Support/HelperError.h"
#include "Support/WavFile.h"

namespace helper::capture {

using OpenResult = Result<std::unique_ptr<AudioSource>>;
// Opens a source for a kind; the generation is the channel's after its close.
// None: the open goes on elsewhere and its result comes through
// Channel::finish_open().
using Opener = std::function<std::optional<OpenResult>(SourceKind, std::int64_t generation)>;
// Tests a source for staleness. None: the test goes on elsewhere and its
// result comes through Channel::finish_inspection(). The source is shared so
// that a close meanwhile does not end it under the test.
using Inspector =
    std::function<std::optional<bool>(SourceKind, std::shared_ptr<AudioSource>, std::int64_t generation)>;

struct ChannelFailure {
    std::string reason;
    double since = 0;  // host time the trouble began; survives retries
};

class Channel {
  public:
    // Tolerance of the timeline alignment in either direction, in frames.
    static constexpr std::int64_t alignment_tolerance = 1600;
    static constexpr double stall_seconds = 3;
    static constexpr double retry_seconds = 2;
    static constexpr float silence_threshold = 1e-7f;

    // Opens or continues the kind's track in `directory`; a failure is the
    // track's "创建录音文件失败：…".
    static Result<std::unique_ptr<Channel>> create(SourceKind kind, const std::filesystem::path& directory);

    // Releases the source (ending its capture) and resets the reopen machinery;
    // the generation rises so that blocks of the old source are dropped.
    void close();
    // Closes, then opens through the opener. A failure becomes `failure()` and
    // a retry 2 s later.
    void open(double now, const Opener& opener);
    // The result of an open that went on elsewhere, as it arrives; ignored
    // (the source released) when the channel was closed since.
    void finish_open(std::int64_t generation, OpenResult result, double now);
    // The result of a staleness test that went on elsewhere; ignored when the
    // channel was closed since.
    void finish_inspection(std::int64_t generation, bool stale, double now);
    // Per-tick upkeep: staleness test, stall test, due reopen. Waits while an
    // open goes on elsewhere. Without an inspector the source is asked here.
    void maintain(double now, const Opener& opener, const Inspector& inspector = {});
    // One block of source samples whose first sample is at host time t.
    // Fails only when the track cannot be written ("写入录音失败：…").
    Result<void> receive(std::span<const float> samples, double t, const Timeline& timeline);
    // The source reported a possible device change: test it 0.3 s later.
    void invalidate(double now) { m_inspect_at = now + 0.3; }
    // Forces a reopen at the next upkeep (after a sleep).
    void reopen_at(double when) { m_reopen_at = when; }

    SourceKind kind() const { return m_kind; }
    const std::filesystem::path& path() const { return m_path; }
    support::WavFile& file() { return m_file; }
    const support::WavFile& file() const { return m_file; }
    bool has_source() const { return m_source != nullptr; }
    bool is_opening() const { return m_opening; }
    bool is_inspecting() const { return m_inspecting; }
    std::int64_t generation() const { return m_generation; }
    const std::optional<ChannelFailure>& failure() const { return m_failure; }
    std::optional<double> muted_since() const { return m_muted_since; }
    std::optional<double> reopen_time() const { return m_reopen_at; }
    std::optional<double> inspect_time() const { return m_inspect_at; }
    LevelMeter& meter() { return m_meter; }
    const Resampler& resampler() const { return m_resampler; }

  private:
    Channel(SourceKind kind, std::filesystem::path path, support::WavFile file);
    void opened(OpenResult result, double now);

    SourceKind m_kind;
    std::filesystem::path m_path;
    support::WavFile m_file;
    Resampler m_resampler;
    std::shared_ptr<AudioSource> m_source;
    bool m_opening = false;
    bool m_inspecting = false;
    std::int64_t m_generation = 0;
    double m_last_data_at = 0;
    std::optional<double> m_reopen_at;
    std::optional<double> m_inspect_at;
    std::optional<ChannelFailure> m_failure;
    std::optional<double> m_muted_since;
    LevelMeter m_meter;
};

}  // namespace helper::capture
