#pragma once

// Live transcription: while a meeting is recorded, a session transcribes the
// growing tracks ("system.wav", "mic.wav") line by line, with provisional
// speaker labels that are revised as voice material accumulates; when the
// recording stops, `finish` completes the transcript (the audio still left,
// the stretches where the speaker changes recognised again) and returns the
// same draft that whole-recording transcription gives, so the meeting need
// not be transcribed again from the start.
//
//   auto live = LiveSession::start(engine, folder, recorder::chosen_tracks(system, mic));
//   every ~200 ms:  auto [lines, cursor] = live.lines_since(cursor);   // show them
//                   live.position_ms(); live.problem();                // status
//   after stop:     auto draft = live.finish(progress, cancel);        // on the job's thread
//
// Threads: `start` runs two threads of its own, the worker (reads, cuts,
// recognises, publishes; it holds a "正在录音" activity) and the relabeller
// (re-clusters the speakers in the background). They share nothing with the
// caller but the board behind one mutex and the stop flag, and end before
// the session does: its owner may then release the engine or remove the
// folder. `lines_since`,
// `position_ms` and `problem` may be called from any thread at any time;
// `finish` and destruction need sole use.
//
// Failures while recording never end the session: they show in `problem`
// (the error's display text) and are retried, the wait doubling from 250 ms
// to 30 s; the next success clears them. `finish` fails on any error.
//
// Units: positions are absolute u64 samples at 16 kHz from the recording's
// start; times are u32 ms (samples / 16, rounded down).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "domain/recording/live.h"
#include "speech/cancel.h"
#include "speech/clock.h"
#include "speech/error.h"
#include "speech/recognize/recognizer.h"
#include "speech/recorder/recorder.h"
#include "speech/speakers/label.h"
#include "speech/speakers/voiceprint.h"
#include "speech/transcribe/audio.h"
#include "speech/transcribe/chunker.h"
#include "speech/transcribe/draft.h"

namespace speech::recognize::engine {
class SpeechEngine;
}
namespace speech::transcribe::session {
class Session;
}

namespace speech::transcribe::live {

// One published line.
struct BoardLine {
    std::uint64_t version = 0;             // the board version at which it last changed
    std::string text;                      // never changes once published
    std::optional<std::uint32_t> speaker;  // revised as speakers are re-clustered
    std::uint32_t index = 0;               // its place in the transcript: its identity
    std::uint32_t start_ms = 0;            // shown up to 300 ms before it was heard

    friend bool operator==(const BoardLine&, const BoardLine&) = default;
};

// What the worker publishes; guarded by `mutex`.
struct Board {
    mutable std::mutex mutex;
    std::vector<BoardLine> lines;        // in order; entries are never removed
    std::optional<std::string> problem;  // the last failure, cleared by the next success
    std::uint64_t version = 0;           // raised by every publication that adds or changes a line
    std::uint32_t position_ms = 0;       // the start of the earliest audio not yet recognised
};

// Waits and back-offs of the worker; the defaults are the product's.
struct Timings {
    std::chrono::milliseconds idle{250};           // wait when no chunk is ready
    std::chrono::milliseconds first_backoff{250};  // wait after the first failure, doubled per failure
    std::chrono::milliseconds max_backoff{30'000};
};

// One group of speech spans recognised during the recording, and its lines.
struct RecordedGroup {
    std::vector<recognize::SampleRange> spans;  // absolute
    std::size_t first_line = 0;
    std::size_t end_line = 0;  // exclusive
};

// A recognised group of a chunk: absolute positions, absolute sentence times.
struct ChunkGroup {
    recognize::Group group;
    std::vector<recognize::Utterance> sentences;
};

class Worker;

class LiveSession {
  public:
    // Starts the worker and the relabeller on the tracks of `folder` that
    // `tracks` names (the files may not exist yet). Never fails; throws
    // std::system_error only when a thread cannot be started. `clock` (the
    // steady clock when null) paces the worker's waits.
    static LiveSession start(std::shared_ptr<const recognize::engine::SpeechEngine> engine,
                             const std::filesystem::path& folder, const std::vector<recorder::Track>& tracks,
                             std::shared_ptr<const Clock> clock = nullptr, Timings timings = {});

    LiveSession(LiveSession&&) noexcept;
    LiveSession& operator=(LiveSession&&) noexcept;
    // Sets the stop flag and waits for the threads: the worker ends within
    // one wait, or once the recognition it is running sees the flag (a cloud
    // request or retry wait ends at once, a local pass runs out); its state
    // and the activity are released, then the relabeller ends after the clustering
    // it is running. Moving a session onto another does the same first.
    ~LiveSession();

    // Every line whose version is above `cursor` (0: all), in order, and the
    // board's version to pass next time. A line comes again when its speaker
    // changes.
    std::pair<std::vector<domain::recording::LiveLine>, std::uint64_t> lines_since(
        std::uint64_t cursor) const;
    std::uint32_t position_ms() const;
    std::optional<std::string> problem() const;

    // Stops the worker and completes the transcript: the rest of the tracks
    // (a rest under 300 ms is not recognised), the groups whose speakers
    // changed or that hold double talk recognised again by turn, the double
    // talk from the microphone. Progress runs from 0 to 1 (0.9 once all audio
    // is recognised). Blocks for about the recogniser's time. Errors:
    // cancelled (looked at before each chunk and between recognition waves),
    // context "读取录音" for a failed read, the engine's errors unchanged,
    // engine "实时转写意外中断" when the worker is gone (a second `finish`, or
    // a worker that ended by an unexpected failure).
    Result<Draft> finish(const Progress& progress, const CancelFlag& cancel);

  private:
    LiveSession() = default;
    void end_threads();

    std::shared_ptr<Board> m_board;
    CancelFlag m_stop;
    std::thread m_relabeller;  // ends once the worker's state is gone
    std::thread m_worker;
    std::future<std::unique_ptr<Worker>> m_state;
};

// The recognised groups of a chunk: levelled with the automatic gain, cut
// into speech spans by a fresh detector (the whole chunk is one span without
// one), grouped and recognised in waves of as many packs as the recogniser
// takes at once. Fails with engine "切句模型加载失败：模型文件可能已损坏"
// when no detector can be made, or with the engine's error (cancelled once
// `cancel`, none when null, fires).
Result<std::vector<ChunkGroup>> recognize_chunk(const recognize::engine::SpeechEngine& engine,
                                                const chunker::Chunk& chunk, const CancelFlag* cancel = nullptr);

// The speaker whose centroid lies nearest the sum of the unit voiceprints
// of the session's windows overlapping [start_ms, end_ms): none without such
// windows; speaker 0 with at most one centroid; else the largest dot
// product, the lowest index on ties.
std::optional<std::uint32_t> nearest_speaker(const session::Session& session, std::uint32_t start_ms,
                                             std::uint32_t end_ms);

// The sum of the unit voiceprints of the windows overlapping the sample
// range [from, to); none when no window overlaps.
std::optional<speakers::Voiceprint> mean_voiceprint(const session::Session& session, std::uint64_t from,
                                                    std::uint64_t to);

}  // namespace speech::transcribe::live
