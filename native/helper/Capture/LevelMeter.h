#pragma once

// Energy of the samples a channel wrote since the last tick, and its reading
// as a level from 0 (-60 dB or below) to 1 (-10 dB or above).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace helper::capture {

struct LevelMeter {
    float energy = 0;
    std::int64_t count = 0;

    void add(std::span<const float> samples) {
        for (const float s : samples) energy += s * s;
        count += static_cast<std::int64_t>(samples.size());
    }

    float level() const {
        if (count < 1) return 0;
        const float db = 10.0f * std::log10(energy / static_cast<float>(count) + 1e-12f);
        const float v = (db + 60.0f) / 50.0f;
        if (!(v > 0)) return 0;  // also catches NaN
        return std::min(v, 1.0f);
    }

    void reset() { *this = {}; }
};

}  // namespace helper::capture
