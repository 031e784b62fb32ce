#pragma once

// The recording's one timeline: frame N of every track belongs to the same
// moment, across pauses, stalls, device changes and sleep.

#include <cmath>
#include <cstdint>
#include <optional>

namespace helper::capture {

inline constexpr double frames_per_second = 16000.0;

struct Timeline {
    // Frames at 16 kHz that belong to the recording before the running stretch.
    std::int64_t recorded = 0;
    // Host time (seconds) at which the running stretch began; none while halted.
    std::optional<double> started_at;

    bool is_running() const { return started_at.has_value(); }

    // Frame index of host time t; may lie below `recorded` for t before the start.
    std::int64_t position(double t) const {
        if (!started_at) return recorded;
        // std::round rounds halves away from zero.
        return recorded + static_cast<std::int64_t>(std::round((t - *started_at) * frames_per_second));
    }
};

// Event milliseconds of a frame position, truncated toward zero.
inline std::int64_t elapsed_ms(std::int64_t frames) {
    return frames * 1000 / 16000;
}

}  // namespace helper::capture
