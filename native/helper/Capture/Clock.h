#pragma once

// Clocks of the capture engine. Host time stops while the machine sleeps, so
// time asleep never becomes part of a recording; the sleep total grows by
// exactly the time slept.

namespace helper::capture {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds of a clock that stops during sleep (CLOCK_MONOTONIC).
    virtual double host_time() const = 0;
    // Seconds slept since boot: CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
    virtual double sleep_total() const = 0;
};

class SystemClock final : public Clock {
  public:
    double host_time() const override;
    double sleep_total() const override;
    // The one process-wide instance.
    static const SystemClock& instance();
};

}  // namespace helper::capture
