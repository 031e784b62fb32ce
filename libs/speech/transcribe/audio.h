#pragma once

// What span recognition reads of a recording: the audio of one window of
// positions, as the mix a listener hears and, when both tracks were
// recorded, the side signals of the echo ducking. Positions are absolute u64
// samples at 16 kHz from the recording's start.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "speech/error.h"

namespace speech::transcribe {

namespace file {

// The four side signals of a window, each as long as its mix.
struct SideAudio {
    std::vector<float> system;  // the system track
    std::vector<float> mic;     // the microphone track
    std::vector<float> ducked;  // the microphone with its echo-only stretches faded out
    std::vector<float> gated;   // the ducked microphone only around the local user's speech, 0 elsewhere

    friend bool operator==(const SideAudio&, const SideAudio&) = default;
};

// The audio of one window [from, to), shorter when the recording ends
// earlier.
struct TrackAudio {
    // Both tracks: system plus ducked microphone; one track: that track; a
    // single file: its samples.
    std::vector<float> mix;
    std::optional<SideAudio> sides;  // only when both tracks are read

    friend bool operator==(const TrackAudio&, const TrackAudio&) = default;
};

}  // namespace file

// Reads the window [from, to) of the recording.
using Reader = std::function<Result<file::TrackAudio>(std::uint64_t from, std::uint64_t to)>;

// Told the share of the work done, 0 to 1.
using Progress = std::function<void(float)>;

}  // namespace speech::transcribe
