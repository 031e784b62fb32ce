#pragma once

// Echo ducking. With loudspeakers, the microphone also records the remote
// side a moment after the system track plays it. `analyze` compares the two
// tracks in 20 ms frames, decides where the microphone carries speech of its
// own and where only that echo, and fades the echo-only stretches out of the
// microphone. Pure computation on 16 kHz mono samples of the same time range.

#include <span>
#include <vector>

namespace speech::audio::duck {

// Three signals of the longer input's length; a sample missing from the
// shorter input counts as 0.
struct Ducked {
    std::vector<float> mix;     // system + ducked microphone: what a listener hears without the echo
    std::vector<float> ducked;  // the microphone with its echo-only stretches faded out
    std::vector<float> gated;   // the ducked microphone only near its own speech, 0 elsewhere
};

// Never fails; empty inputs give three empty vectors. The judgement of a
// frame looks up to 10 s back and 120 ms ahead, so callers pass history
// before (and a little audio after) the range they keep.
Ducked analyze(std::span<const float> system, std::span<const float> mic);

}  // namespace speech::audio::duck
