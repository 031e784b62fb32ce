#pragma once

// Who spoke when: the speech records a transcription session gathers. Each
// record is one speech span with the voiceprints of its overlapping 1.5 s
// windows; `build` clusters those voiceprints into speakers and, for a
// two-track recording, uses the tracks as evidence: what is heard while the
// system track is quiet belongs to the microphone side, the rest to the
// remote side, each side is clustered apart and turns are cut where the
// audio changes sides. Positions are absolute u64 sample counts at 16 kHz
// from the recording's start, ends exclusive; frames are 320 samples (20 ms).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "speech/speakers/label.h"
#include "speech/speakers/local.h"
#include "speech/speakers/voiceprint.h"

namespace speech::speakers::held {
class HeldVoiceprints;
}

namespace speech::speakers::timeline {

// One voiceprint window of a span.
struct Window {
    Voiceprint embedding;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const Window&, const Window&) = default;
};

// One speech span with its voiceprints. Made once, never changed, and shared
// between threads (session, timeline assembly, live relabelling).
struct Speech {
    std::vector<Window> windows;  // in time order; empty when no voiceprint could be taken
    std::uint64_t start = 0;      // the span clamped to the audio it was taken from
    std::uint64_t end = 0;

    // The record of the span [span_start, span_end) over `audio`, the retained
    // samples whose first one lies at `audio_start`. The span is clamped to the
    // audio; null when nothing of it is there. Windows of 1.5 s every 0.75 s,
    // the last ending at the span's end (one window for a span of up to
    // 1.5 s); each window `embed` gives no voiceprint for is left out, and
    // without `embed` there are none. Calls `embed` on this thread.
    static std::shared_ptr<const Speech> from_span(std::span<const float> audio, std::uint64_t audio_start,
                                                   std::uint64_t span_start, std::uint64_t span_end,
                                                   const voiceprint::Embed* embed);

    friend bool operator==(const Speech&, const Speech&) = default;
};

// One flag a 20 ms frame, a bit each: a two-hour recording's two lists
// take 90 KB rather than 720.
using FrameFlags = std::vector<bool>;

// What a transcription session gathered about a recording.
struct Input {
    std::vector<float> levels;  // dB of every 20 ms frame of the session's audio
    std::vector<std::shared_ptr<const Speech>> speeches;  // in time order
    // Two-track recordings only, one flag per frame (frames beyond a list
    // count as not set): the system track above -50 dB; the echo-gated
    // microphone not all zero.
    std::optional<FrameFlags> system_active;
    std::optional<FrameFlags> mic_active;
};

// The same, read in place (what a session holds, without copying it).
struct View {
    std::span<const float> levels;
    std::span<const std::shared_ptr<const Speech>> speeches;
    const FrameFlags* system_active = nullptr;  // null: not a two-track recording
    const FrameFlags* mic_active = nullptr;
    // When set, the windows' voiceprints in record order (the records'
    // own are then empty); read from the start once per pass.
    held::HeldVoiceprints* held = nullptr;
};

// The timeline and what live labelling needs of it.
struct Built {
    label::Timeline timeline;             // algorithm 2
    std::vector<Voiceprint> centroids;    // one per speaker number; empty for a speaker without voiceprints
    std::uint32_t covered_ms = 0;         // end of the last speech record (0 without records)
};

// The algorithm number of the timelines `build` makes.
inline constexpr std::uint32_t algorithm = 2;

// The window labels that own each side of a two-track recording.
struct SideOwners {
    std::uint32_t mic_owner = 0;
    std::uint32_t system_owner = 0;
    std::map<std::uint32_t, local::Side> label_sides;  // labels with more windows on one side

    // From each window's label and side: the owner of a side is the label
    // with the most windows there among those with more there than on the
    // other side (the highest label on a tie); without one, `first_free`
    // (Mic) or `first_free` + 1 (System).
    static SideOwners make(std::span<const std::uint32_t> labels, std::span<const std::optional<local::Side>> sides,
                           std::uint32_t first_free);
};

// A stretch of a speech record with its window label (working record).
struct Piece {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<std::uint32_t> label;

    friend bool operator==(const Piece&, const Piece&) = default;
};

// The speaker timeline of a session's input. Never fails: without
// voiceprints everything is speaker 0; without the two-track flags the side
// steps are skipped; without `mic_active` there are no overlaps. Runs the
// clustering (bounded at 1500 voiceprints per call, once per side) on this
// thread.
Built build(const Input& input);
Built build_in_place(const View& input);

// The pieces of one record from its windows' labels: a window label per
// 100 ms step, changes shorter than 1 s smoothed away, every cut moved to the
// quietest 20 ms frame of `levels` within 400 ms of it.
std::vector<Piece> record_pieces(const Speech& speech, std::span<const std::uint32_t> window_labels,
                                 std::span<const float> levels);

}  // namespace speech::speakers::timeline
