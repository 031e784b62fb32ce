#pragma once

// Who spoke when: the speech records a transcription session gathers. Each
// record is one speech span with the voiceprints of its overlapping 1.5 s
// windows; the speaker timeline clusters those voiceprints into speakers.
// Positions are absolute u64 sample counts at 16 kHz from the recording's
// start, ends exclusive.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "speech/speakers/voiceprint.h"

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

}  // namespace speech::speakers::timeline
