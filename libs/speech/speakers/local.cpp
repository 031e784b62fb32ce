/*
 * Decides which transcript speaker sat at the microphone by measuring how active the system track
 * is under the lines. `local_speaker` first asks `has_audio` about both tracks, then reads the
 * system samples of one line after another, lets `side_of` classify them and adds the line's
 * length to its speaker's totals. The choice is made from those totals once the lines are read.
 */
#include "speech/speakers/local.h"

#include <map>

#include "speech/audio/level.h"
#include "speech/audio/samples.h"
#include "speech/transcribe/draft.h"

namespace fs = std::filesystem;

namespace speech::speakers::local {

namespace {

constexpr std::size_t frame = 320;
constexpr float active_db = -50.0f;
constexpr std::uint64_t enough_ms = 10000;
constexpr float local_share = 0.8f;

struct Totals {
    std::uint64_t mic = 0;
    std::uint64_t system = 0;
};

// The side of a line from the share of its 20 ms frames in which the system
// track is active; samples missing at the end of the track count as silence.
std::optional<Side> side_of(std::span<const float> system, std::uint32_t start_ms, std::uint32_t end_ms) {
    if (start_ms >= end_ms) return std::nullopt;
    std::uint64_t active = 0;
    for (std::size_t at = 0; at < system.size(); at += frame) {
        if (audio::frame_level(system.subspan(at, std::min(frame, system.size() - at))) > active_db) ++active;
    }
    // Rounds up to whole frames: lengths are multiples of 16 samples (1 ms), so adding 304 is
    // enough. 21 ms is 336 samples, (336 + 304) / 320 = 2 frames; even 1 ms gives 1, so the
    // division below does not meet zero.
    const std::uint64_t expected = (audio::ms_to_samples(end_ms) - audio::ms_to_samples(start_ms) + frame - 16) / frame;
    const float r = static_cast<float>(active) / static_cast<float>(expected);
    if (r <= 0.1f) return Side::Mic;
    if (r >= 0.5f) return Side::System;
    return std::nullopt;
}

}  // namespace

audio::wav::OsResult<bool> has_audio(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Tested before `ec`, which may be set as well when the path is missing; the other order could
    // turn a missing track into an error.
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) return std::unexpected(ec);
    if (!fs::is_regular_file(status)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(ec);
    return size > audio::wav::canonical_header_size;
}

Result<std::optional<std::uint32_t>> local_speaker(const fs::path& folder,
                                                   std::span<const transcribe::DraftLine> lines) {
    for (const char* name : {"system.wav", "mic.wav"}) {
        const auto audio = has_audio(folder / name);
        if (!audio || !*audio) return std::optional<std::uint32_t>();
    }
    auto system = SPEECH_TRY(audio::wav::WavReader::open(folder / "system.wav"));

    std::map<std::uint32_t, Totals> totals;
    for (const auto& line : lines) {
        auto& t = totals[line.speaker];
        if (line.start_ms >= line.end_ms) continue;
        auto samples = system.read(audio::ms_to_samples(line.start_ms), audio::ms_to_samples(line.end_ms));
        if (!samples) return std::unexpected(SpeechError::context("读取录音", samples.error()));
        const auto side = side_of(*samples, line.start_ms, line.end_ms);
        const std::uint64_t duration = line.end_ms - line.start_ms;
        // A line without a clear side counts for neither total, so it does not lower its speaker's
        // microphone share.
        if (side == Side::Mic) t.mic += duration;
        else if (side == Side::System) t.system += duration;
    }

    std::uint64_t remote = 0;
    for (const auto& [speaker, t] : totals) remote += t.system;
    if (remote < enough_ms) return std::optional<std::uint32_t>();
    // Speakers are tried in ascending number, so the lowest that qualifies wins. 12 s at the
    // microphone against 2 s remote is 0.86 and passes; against 4 s it is 0.75 and fails.
    for (const auto& [speaker, t] : totals) {
        if (t.mic >= enough_ms &&
            static_cast<float>(t.mic) >= local_share * static_cast<float>(t.mic + t.system))
            return std::optional<std::uint32_t>(speaker);
    }
    return std::optional<std::uint32_t>();
}

}  // namespace speech::speakers::local
