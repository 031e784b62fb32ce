#pragma once

// Time as the speech library's waits and throttles see it: retry pauses of
// the cloud recognizer, the model download's pauses between attempts and its
// progress throttle. The steady clock is the real one; tests hand in a clock
// of their own so that no test sleeps.

#include <chrono>

#include "speech/cancel.h"

namespace speech {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual time_point now() const = 0;

    // Waits `duration`, or less when `cancel` (if given) fires first.
    // True when the flag fired, before or during the wait. May be called from
    // several threads at once.
    virtual bool sleep(std::chrono::milliseconds duration, const CancelFlag* cancel) const = 0;
};

// std::chrono::steady_clock; a wait wakes at once when its flag fires.
const Clock& steady_clock();

}  // namespace speech
