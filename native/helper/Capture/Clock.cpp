#include "Capture/Clock.h"

#include <time.h>

namespace helper::capture {

namespace {
double seconds_of(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double SystemClock::host_time() const {
    return seconds_of(CLOCK_MONOTONIC);
}

double SystemClock::sleep_total() const {
    // Read the boot clock second so that a sleep between the reads cannot
    // make the total shrink.
    const double mono = seconds_of(CLOCK_MONOTONIC);
    const double boot = seconds_of(CLOCK_BOOTTIME);
    return boot - mono;
}

const SystemClock& SystemClock::instance() {
    static const SystemClock clock;
    return clock;
}

}  // namespace helper::capture
