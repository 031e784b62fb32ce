#pragma once

// Sample positions and times shared by every audio path: mono at 16,000
// samples per second; positions are u64 sample counts from the start of a
// track, times are u32 milliseconds computed from samples, rounded down.

#include <cstdint>

namespace speech::audio {

inline constexpr std::uint32_t sample_rate = 16000;
inline constexpr std::uint64_t samples_per_ms = sample_rate / 1000;

// samples × 1000 / 16000, rounded down (wraps like a u32 beyond ~49 days).
constexpr std::uint32_t samples_to_ms(std::uint64_t samples) {
    return static_cast<std::uint32_t>(samples / samples_per_ms);
}

constexpr std::uint64_t ms_to_samples(std::uint32_t ms) { return std::uint64_t{ms} * samples_per_ms; }

}  // namespace speech::audio
