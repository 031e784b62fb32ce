#pragma once

// Turn recognition and the draft transcript. Once the speaker timeline is
// known, the recording is recognized turn by turn, with the stretches where
// the local user talked over the remote side taken out of the first pass and
// recognized again from the microphone in a second pass; `draft` joins both
// passes into time-ordered lines with speakers. Times are u32 ms from the
// recording's start; a turn time t is position 16·t.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech/cancel.h"
#include "speech/error.h"
#include "speech/recognize/recognizer.h"
#include "speech/speakers/label.h"
#include "speech/transcribe/audio.h"

namespace speech::recognize::engine {
class SpeechEngine;
}

namespace speech::transcribe {

namespace session {
class Levels;
}

// One line of the draft transcript.
struct DraftLine {
    std::string text;
    std::uint32_t speaker = 0;   // speaker number of the timeline; 0 when none was found
    std::uint32_t start_ms = 0;  // opened up to 300 ms earlier into the pause before it
    std::uint32_t end_ms = 0;

    friend bool operator==(const DraftLine&, const DraftLine&) = default;
};

// What a transcription gives the transcription job.
struct Draft {
    std::string engine;                  // the engine's label
    std::vector<DraftLine> lines;        // by start, then end
    speakers::label::Timeline timeline;  // the speaker timeline used
    std::uint32_t duration_ms = 0;       // the recording's length

    friend bool operator==(const Draft&, const Draft&) = default;
};

// A second-pass sentence and the speaker it belongs to.
using SpeakerUtterance = std::pair<recognize::Utterance, std::uint32_t>;

// Builds the draft: every first-pass utterance gets the speaker the timeline
// assigns to its time; a second-pass sentence is dropped when at least 80 %
// of its pairs of adjacent letters or digits already occur in first-pass
// lines of other speakers within 1 s of it (a repetition of the echo). Lines
// are sorted by (start, end), first pass first among equals, and each is
// opened up to 300 ms earlier, never before the previous line's end. Never
// fails.
Draft draft(const recognize::engine::SpeechEngine& engine, std::span<const recognize::Utterance> first,
            std::span<const SpeakerUtterance> second, const speakers::label::Timeline& timeline,
            std::uint32_t duration_ms);

}  // namespace speech::transcribe

namespace speech::transcribe::session {

// The turn spans with the timeline's overlaps of the same speaker taken out;
// a cut that falls into a pause between turns moves back to the end of the
// turn before it or forward to the start of the turn after it. Pieces
// shorter than 300 ms are dropped; spans without an overlap of their speaker
// pass unchanged.
std::vector<recognize::SpeechSpan> spans_by_turn(std::span<const recognize::SpeechSpan> spans,
                                                 const speakers::label::Timeline& timeline);

// Recognizes the timeline's overlaps (bounded by `total` samples) from the
// microphone, each sentence paired with its overlap's speaker. No overlaps:
// nothing, without touching the engine. Fails only as span recognition does
// (cancelled, a read error, an engine error).
Result<std::vector<SpeakerUtterance>> rerecognize_turns(const recognize::engine::SpeechEngine& engine,
                                                        const speakers::label::Timeline& timeline,
                                                        std::uint64_t total, const Levels& levels,
                                                        const Reader& reader, const CancelFlag& cancel);

}  // namespace speech::transcribe::session
