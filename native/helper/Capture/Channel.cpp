/*
 * Keeps one track fed from a source that may vanish and return. maintain() does the upkeep and
 * ends in open(), whose result reaches opened() at once or later through finish_open(); receive()
 * clears the failure and writes the source's blocks to the file at the timeline's position. A
 * failed open or a stale source sets m_reopen_at, and a maintain() call acts on it. Answers from
 * elsewhere carry a generation that close() raises, so an answer to an earlier open or test is
 * ignored.
 */
#include "Capture/Channel.h"

#include <algorithm>
#include <exception>

namespace helper::capture {

Result<std::unique_ptr<Channel>> Channel::create(SourceKind kind, const std::filesystem::path& directory) {
    auto path = directory / track_name(kind);
    auto file = support::WavFile::create(path, support::WavFile::Mode::continuing);
    if (!file) return std::unexpected(file.error());
    return std::unique_ptr<Channel>(new Channel(kind, std::move(path), std::move(*file)));
}

Channel::Channel(SourceKind kind, std::filesystem::path path, support::WavFile file)
    : m_kind(kind), m_path(std::move(path)), m_file(std::move(file)) {}

void Channel::close() {
    ++m_generation;
    m_source.reset();
    m_opening = false;
    m_inspecting = false;
    m_reopen_at.reset();
    m_inspect_at.reset();
    m_muted_since.reset();
    m_resampler.reset();
}

void Channel::open(double now, const Opener& opener) {
    close();
    std::optional<OpenResult> result;
    try {
        result = opener(m_kind, m_generation);
    } catch (const std::exception&) {
        result = std::unexpected(Error{});
    }
    if (!result) {
        m_opening = true;
        return;
    }
    opened(std::move(*result), now);
}

void Channel::finish_open(std::int64_t generation, OpenResult result, double now) {
    // close() clears m_opening, but a newer open may have set it again; only the generation then
    // tells a late result from the awaited one.
    if (!m_opening || generation != m_generation) return;
    m_opening = false;
    opened(std::move(result), now);
}

void Channel::opened(OpenResult result, double now) {
    if (result) {
        m_source = std::move(*result);
        m_last_data_at = now;
        return;  // the failure stays until data arrives
    }
    std::string reason = result.error().is_helper() ? result.error().message
                                                    : std::string("无法打开") + std::string(display_name(m_kind));
    // With no data in between, a failure at 10 s that fails again at 12 s keeps since at 10 and is
    // retried at 14.
    const double since = m_failure ? m_failure->since : now;
    m_failure = ChannelFailure{std::move(reason), since};
    m_reopen_at = now + retry_seconds;
}

void Channel::finish_inspection(std::int64_t generation, bool stale, double now) {
    if (!m_inspecting || generation != m_generation) return;
    m_inspecting = false;
    if (stale) m_reopen_at = now;
}

void Channel::maintain(double now, const Opener& opener, const Inspector& inspector) {
    // The open in hand reads the devices as they are now; what fell due
    // meanwhile is looked at once it ends.
    if (m_opening) return;
    // An invalidation that came during a test in hand is tested after it.
    if (m_inspect_at && now >= *m_inspect_at && !m_inspecting) {
        m_inspect_at.reset();
        if (!m_source) {
            m_reopen_at = now;
        } else {
            const std::optional<bool> stale = inspector ? inspector(m_kind, m_source, m_generation) : m_source->is_stale();
            if (!stale) {
                m_inspecting = true;
            } else if (*stale) {
                m_reopen_at = now;
            }
        }
    }
    // m_last_data_at starts at the open time, so a source that never delivers is also reopened,
    // once more than 3 s have passed.
    if (m_source && now - m_last_data_at > stall_seconds) {
        if (!m_failure)
            m_failure = ChannelFailure{std::string(display_name(m_kind)) + "已断开，正在重连", now};
        m_reopen_at = now;
    }
    if (m_reopen_at && now >= *m_reopen_at) open(now, opener);
}

Result<void> Channel::receive(std::span<const float> samples, double t, const Timeline& timeline) {
    if (!m_source) return {};
    m_last_data_at = std::max(m_last_data_at, t);
    m_failure.reset();

    if (m_kind == SourceKind::microphone) {
        const bool silent = std::all_of(samples.begin(), samples.end(),
                                        [](float s) { return std::abs(s) < silence_threshold; });
        if (!silent) {
            m_muted_since.reset();
        } else if (!m_muted_since) {
            m_muted_since = t;
        }
    }
    // While the timeline is stopped, blocks still count as signs of life and for the mute watch,
    // but nothing is written or metered.
    if (!timeline.is_running()) return {};

    const auto out = m_resampler.convert(samples, m_source->sample_rate());
    std::span<const float> written(out);
    const std::int64_t expected = timeline.position(t);
    const std::int64_t diff = expected - m_file.frames();
    // With 48000 frames in the file and 50000 expected, the gap of 2000 exceeds the tolerance of
    // 1600 and is padded; a gap of 1000 is left alone.
    if (diff > alignment_tolerance) {
        if (auto padded = m_file.pad(expected); !padded) return padded;
    } else if (diff < -alignment_tolerance) {
        // With 50000 frames in the file and 48000 expected, 2000 overlap: a block of 960 is
        // dropped whole, one of 3000 loses its first 2000.
        const auto cut =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), -diff));
        written = written.subspan(cut);
    }
    if (auto wrote = m_file.write_samples(written); !wrote) return wrote;
    m_meter.add(written);
    return {};
}

}  // namespace helper::capture
