#pragma once

// Whether a recognized span was speech or background noise, judged after
// recognition from the recording's 100 ms level envelope and, for short
// spans of middling contrast, from the voicing of the samples. Pure
// computation on 16 kHz mono samples.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace speech::audio::noise {

// One window of a slice and its frame level.
struct Frame {
    std::span<const float> window;  // views the caller's slice
    float level = 0.0f;             // dB
};

// Every whole window of `size` samples taken every `step` samples from the
// start of `samples`; nothing when the slice is shorter than one window.
std::vector<Frame> frame_levels(std::span<const float> samples, std::size_t size, std::size_t step);

// The levels above -100 dB, in order.
std::vector<float> audible_levels(std::span<const float> levels);

// True when the span [start_ms, end_ms] (ms from the recording's start,
// start_ms <= end_ms) holds speech. `envelope` is the recording's level of
// every 100 ms block (block i covers ms 100·i to 100·i + 99); `slice` is
// ungained audio covering the span whose first sample lies at `slice_ms`.
// Whenever the evidence is missing (span beyond the envelope, too few
// audible levels around it) the span counts as speech. When the quietest
// tenth around the span is digital silence, a span close to the audible
// floor is judged by its own sound: steady or unpitched is noise.
bool is_speech(std::span<const float> envelope, std::uint32_t start_ms, std::uint32_t end_ms,
               std::span<const float> slice, std::uint32_t slice_ms);

}  // namespace speech::audio::noise
