#pragma once

// Whole-recording transcription: a finished recording (a folder with
// "system.wav" and "mic.wav") or one WAV track (an imported file the helper
// decoded) becomes a draft transcript with its speaker timeline.
//
//   auto draft = transcribe::file::transcribe_file(engine, Source::folder(dir), std::nullopt,
//                                                 [](float done) { ... }, cancel);
//
// The recording is read in 30 s blocks through a transcription session that
// builds the speaker timeline (15 % of the progress), then recognized turn by
// turn (the rest), then the stretches of double talk once more from the
// microphone. The recording is never held in memory as a whole. Blocks the
// calling thread for about the recognizer's time. Nothing is written
// anywhere but the voiceprints and frame levels the speaker timeline is
// built from, which wait in unnamed files beside the audio (gone with the
// process) and stay in memory when that cannot be written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "speech/audio/wav.h"
#include "speech/cancel.h"
#include "speech/error.h"
#include "speech/recognize/recognizer.h"
#include "speech/speakers/label.h"
#include "speech/transcribe/audio.h"
#include "speech/transcribe/draft.h"

namespace speech::recognize::engine {
class SpeechEngine;
}

namespace speech::transcribe::file {

// What to transcribe.
struct Source {
    enum class Kind : std::uint8_t { file, folder };
    Kind kind = Kind::folder;
    std::filesystem::path path;

    static Source file(std::filesystem::path p) { return {Kind::file, std::move(p)}; }
    static Source folder(std::filesystem::path p) { return {Kind::folder, std::move(p)}; }
};

// The tracks of a recording folder; each reader opens its file on first use.
// An absent reader means that track was not recorded. One thread at a time.
class Tracks {
public:
    Tracks(std::optional<audio::wav::WavReader> system, std::optional<audio::wav::WavReader> mic)
        : m_system(std::move(system)), m_mic(std::move(mic)) {}

    audio::wav::WavReader* system() { return m_system ? &*m_system : nullptr; }
    audio::wav::WavReader* mic() { return m_mic ? &*m_mic : nullptr; }

    // The audio of [from, to). With both tracks, each is read with up to
    // 10.9 s of history and 0.22 s of look-ahead, which the echo ducking
    // judges by, and the five signals are cut to the window: shorter when
    // both tracks end earlier, zeros where one ended. The error of a failed
    // read.
    audio::wav::OsResult<TrackAudio> read(std::uint64_t from, std::uint64_t to);

    // For a recording that no longer grows and holds `total` samples (the
    // longer track): every read from now on keeps the echo judgement of the
    // frames it saw with their whole context, one byte per 20 ms, and a
    // window whose frames are all judged is then read without its history,
    // look-ahead and analysis. The audio read stays the same to the bit.
    void remember_judgements(std::uint64_t total);

    // Bytes held for the remembered judgements (tests).
    std::size_t judgement_bytes() const;

private:
    bool all_judged(std::uint64_t from, std::uint64_t to) const;
    audio::wav::OsResult<TrackAudio> read_judged(std::uint64_t from, std::uint64_t to);
    void keep_judgements(std::span<const std::uint8_t> judgements, std::uint64_t c, std::uint64_t n);
    std::vector<std::uint8_t> judgements(std::uint64_t first, std::uint64_t end) const;

    std::optional<audio::wav::WavReader> m_system;
    std::optional<audio::wav::WavReader> m_mic;
    std::uint64_t m_total = 0;
    bool m_remembering = false;
    // The judgement of every frame, two bits each, four frames a byte; only
    // those within `m_judged` count.
    std::vector<std::uint8_t> m_judgements;
    // The frames judged so far as [first, end) ranges, ascending, apart and
    // not touching: one while the blocks are read in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_judged;
};

// History read before a window of both tracks: 547 frames (about 10.9 s).
inline constexpr std::uint64_t duck_history = 175040;
// Look-ahead read after it: 11 frames.
inline constexpr std::uint64_t duck_look_ahead = 3520;
// The block of whole-recording reading: 30 s.
inline constexpr std::uint64_t block = 480000;

// Transcribes a recording. `given` is a timeline kept from an earlier
// transcription of the same recording: used as it is when its algorithm is
// the current one (no session then, and reading is 2 % of the progress),
// else ignored. Progress runs from 0 to 1.
//
// Errors: "未录到声音" (audio: a folder without tracks), the track's own
// errors ("<name> 无法识别：格式不支持或文件已损坏", context "读取录音"),
// context "读取音频" for a read that fails (also of the voiceprints held in
// the unnamed file), SpeechError::cancelled() (looked
// at before every 30 s block and between recognition waves), the engine's
// errors unchanged. A failure returns nothing else: no partial transcript,
// no timeline.
Result<Draft> transcribe_file(const recognize::engine::SpeechEngine& engine, const Source& source,
                              const std::optional<speakers::label::Timeline>& given, const Progress& progress,
                              const CancelFlag& cancel);

// Each turn as the span [16·start_ms, min(16·end_ms, total)) tagged with its
// speaker; spans empty after clamping are left out.
std::vector<recognize::SpeechSpan> turn_ranges(std::span<const speakers::label::Turn> turns, std::uint64_t total);

}  // namespace speech::transcribe::file
