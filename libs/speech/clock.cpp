/*
 * Supplies the process-wide real clock, whose sleep waits on the cancel flag when one is given.
 */
#include "speech/clock.h"

#include <thread>

namespace speech {
namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    bool sleep(std::chrono::milliseconds duration, const CancelFlag* cancel) const override {
        if (cancel) return cancel->wait_for(duration);
        // Without a flag nothing can cut the wait short, hence false.
        std::this_thread::sleep_for(duration);
        return false;
    }
};

}  // namespace

const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace speech
