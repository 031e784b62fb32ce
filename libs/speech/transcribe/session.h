#pragma once

// A transcription session follows one recording from its first sample to its
// last and gathers what the speaker timeline needs: the level of every 20 ms
// frame of the levelled mix, which frames carry remote audio and which the
// local user's voice, the speech spans of the voice-activity segmenter and
// the voiceprints of each span. Finishing it builds the speaker timeline.
//
//   transcribe::session::Session session(engine);
//   for (each block of the recording, in order) session.feed(block.mix, sides);
//   speakers::label::Timeline timeline = std::move(session).finish();
//
// Whole-recording transcription feeds it block by block, live transcription
// while recording. The session is owned by the thread that feeds it; other
// threads get copies through `timeline_input`. Memory is bounded except for
// one float and two bits per 20 ms and the speech records (the float goes to
// a file when the session holds its levels apart): the gain keeps about 4 s
// of audio, and the voiceprint history is cut back, in steps of at least
// 20 s, to 2 s before the last quiet point.
//
// Positions are absolute u64 samples at 16 kHz from the recording's start.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "speech/audio/gain.h"
#include "speech/audio/level.h"
#include "speech/recognize/recognizer.h"
#include "speech/speakers/held.h"
#include "speech/speakers/label.h"
#include "speech/speakers/timeline.h"
#include "speech/transcribe/audio.h"

struct SherpaOnnxVoiceActivityDetector;

namespace speech::recognize {
class SpeechSpans;
}
namespace speech::recognize::engine {
class SpeechEngine;
}

namespace speech::transcribe::file {
class Tracks;
}


namespace speech::transcribe::session {

// Frame levels a session holding them apart gathers before it hands them
// over as one piece: 8192 frames (about 164 s, 32 KB).
inline constexpr std::size_t held_level_piece = 8192;

// The level envelope of a recording's mix: the level of every whole 100 ms
// block (block i covers positions 1600·i to 1600·i + 1599). Samples may come
// in pieces of any size; a partial block at the end is never measured.
class Levels {
public:
    void push(std::span<const float> samples) { m_blocks.push(samples); }
    // Room for a recording of `samples` samples (an optional hint).
    void reserve(std::uint64_t samples) { m_blocks.reserve(samples); }
    const std::vector<float>& levels() const { return m_blocks.levels(); }

private:
    audio::BlockLevels m_blocks{1600};
};

class Session {
public:
    // Segments with the engine's voice-activity detector (60 s buffer), or
    // with energy spans when the engine has none or it cannot be made; takes
    // voiceprints with the engine's provider, when it has one. Never fails.
    explicit Session(const recognize::engine::SpeechEngine& engine);
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;

    // The next mixed samples (following the previous ones without a gap) and,
    // for a two-track recording, the side signals of the same range (only
    // `system` and `gated` are read). Audio is released to the segmenter
    // only with 2 s received after it, so that the gain sees ahead.
    void feed(std::span<const float> mix, const file::SideAudio* sides);

    // A hint that the recording holds `samples` samples: the per-frame lists
    // take their room at once instead of growing by doubling.
    void reserve(std::uint64_t samples);

    // Keeps the windows' voiceprints apart from the speech records, beyond
    // the first `in_memory` in an unnamed file in `dir`, and the frame levels
    // in another, in pieces of `held_level_piece` (whole-recording
    // transcription, where nothing reads the records or the levels before
    // `finish`). Call before `reserve` and the first `feed`.
    void hold_voiceprints_in(const std::filesystem::path& dir,
                             std::size_t in_memory = speakers::held::default_in_memory);
    // The same over stores of the caller's (tests), the levels in pieces of
    // `piece` frames.
    void hold_voiceprints(speakers::held::HeldVoiceprints held);
    void hold_frame_levels(speakers::held::HeldVoiceprints held, std::size_t piece = held_level_piece);

    // Flushes everything, builds the speaker timeline and keeps its
    // centroids. The session is done afterwards.
    speakers::label::Timeline finish();

    // After `finish`: the failed read of voiceprints or levels held in a
    // file, if any; the timeline is then not to be used.
    std::optional<std::error_code> held_read_error() const;

    // Copies of what the timeline is built from (of the levels, only those
    // not yet held apart).
    speakers::timeline::Input timeline_input() const;

    // The speaker centroids kept for live labelling.
    void keep_centroids(std::vector<speakers::Voiceprint> centroids) { m_centroids = std::move(centroids); }
    const std::vector<speakers::Voiceprint>& centroids() const { return m_centroids; }

    // Read-only views for tests and live labelling; with the levels held
    // apart, `frame_levels` has only the latest ones (fewer than a piece).
    const std::vector<float>& frame_levels() const { return m_frame_levels.levels(); }
    const std::optional<speakers::timeline::FrameFlags>& system_active() const { return m_system_active; }
    const std::optional<speakers::timeline::FrameFlags>& mic_active() const { return m_mic_active; }
    const std::vector<std::shared_ptr<const speakers::timeline::Speech>>& speeches() const { return m_speeches; }
    std::uint64_t history_start() const { return m_history_start; }
    std::size_t history_size() const { return m_history.size(); }
    std::uint64_t quiet_at() const { return m_quiet_at; }
    // Samples released to the segmenter so far.
    std::uint64_t released() const { return m_gain.emitted; }

    // Advancing with samples the gain has released (the shared step of
    // `feed` and `finish`); exposed for tests that drive the segmenter
    // directly.
    void advance(std::span<const float> samples);

    // A session over a segmenter of the caller's (tests).
    Session(std::unique_ptr<recognize::SpeechSpans> segmenter,
            std::shared_ptr<const speakers::voiceprint::Embed> embed);

private:
    void add_speech(recognize::SampleRange span);
    std::vector<float> whole_frame_levels();

    audio::gain::GainWindow m_gain;
    std::vector<float> m_history;
    std::uint64_t m_history_start = 0;
    audio::BlockLevels m_frame_levels{320};
    std::vector<float> m_system_rest;
    std::vector<float> m_mic_rest;
    std::optional<speakers::timeline::FrameFlags> m_system_active;
    std::optional<speakers::timeline::FrameFlags> m_mic_active;
    std::vector<std::shared_ptr<const speakers::timeline::Speech>> m_speeches;
    std::vector<speakers::Voiceprint> m_centroids;
    std::unique_ptr<recognize::SpeechSpans> m_segmenter;
    std::shared_ptr<const speakers::voiceprint::Embed> m_embed;
    std::unique_ptr<speakers::held::HeldVoiceprints> m_held;
    std::unique_ptr<speakers::held::HeldVoiceprints> m_held_levels;  // pieces of the frame levels, in order
    std::uint64_t m_held_level_count = 0;                            // levels in those pieces
    std::size_t m_level_piece = held_level_piece;
    std::uint64_t m_quiet_at = 0;
    std::uint64_t m_expected = 0;
};

// The speech segments a fed (and, at the end of a stretch, flushed) detector
// has finished, as ranges [start, min(limit, start + n)) counted like the fed
// samples; empty ranges are skipped.
std::vector<recognize::SampleRange> drain_vad(SherpaOnnxVoiceActivityDetector* vad, std::uint64_t limit);

// The samples recorded so far: the longer of the two tracks; a track that
// cannot be opened or is not yet a track counts 0. Never fails.
std::uint64_t recorded_samples(file::Tracks& tracks);

// The utterances of one chunk that pass the noise test against the
// recording's level envelope; `chunk` is the chunk's ungained audio, its
// first sample at `chunk_start`.
std::vector<recognize::Utterance> drop_noise_segments(std::vector<recognize::Utterance> utterances,
                                                      const Levels& levels, std::span<const float> chunk,
                                                      std::uint64_t chunk_start);

// The span [a, b) cut by the timeline's turns into pieces of one speaker
// each: joined where the speaker repeats, pieces under 300 ms merged into a
// neighbour, the first starting at a and the last ending at b. A span no
// turn overlaps is one piece with the speaker the timeline assigns to it.
std::vector<recognize::SpeechSpan> turn_pieces(std::uint64_t a, std::uint64_t b,
                                               const speakers::label::Timeline& timeline);

}  // namespace speech::transcribe::session
