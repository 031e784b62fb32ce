#pragma once

// Echo ducking. With loudspeakers, the microphone also records the remote
// side a moment after the system track plays it. `analyze` compares the two
// tracks in 20 ms frames, decides where the microphone carries speech of its
// own and where only that echo, and fades the echo-only stretches out of the
// microphone. Pure computation on 16 kHz mono samples of the same time range.

#include <cstddef>
#include <cstdint>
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

// A frame's judgement, the part of `analyze` that looks at other frames: the
// microphone is kept there, and it carries the local user's own speech
// nearby.
inline constexpr std::uint8_t kept = 1;
inline constexpr std::uint8_t own_nearby = 2;

// How far a frame's judgement looks, in frames: it depends only on the
// frames from `judged_before` before it to `judged_after` after it, so a
// frame judged inside a longer stretch with that much audio around it is
// judged as in the whole recording.
inline constexpr std::size_t judged_before = 515;
inline constexpr std::size_t judged_after = 9;

// The judgement of every 20 ms frame of the two slices (⌈longer/320⌉
// frames), as `analyze` makes it.
std::vector<std::uint8_t> judge(std::span<const float> system, std::span<const float> mic);

// The three signals from judgements made beforehand: `judgements[j]` is the
// judgement of frame j of a stretch of `length` samples, and `system` and
// `mic` are its samples from position `at` on. The fade counts no sample
// outside the stretch. `analyze` is apply(s, m, judge(s, m), 0, longer).
Ducked apply(std::span<const float> system, std::span<const float> mic, std::span<const std::uint8_t> judgements,
             std::size_t at, std::size_t length);

}  // namespace speech::audio::duck
