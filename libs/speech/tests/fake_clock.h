#pragma once

// A clock for tests: time moves only when the code looks at it (by `tick`
// per look) or sleeps (by the time asked for), and sleeps return at once.
// Safe from several threads.

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "speech/clock.h"

namespace speech_test {

class FakeClock final : public speech::Clock {
public:
    explicit FakeClock(std::chrono::milliseconds tick = std::chrono::milliseconds(0)) : m_tick(tick) {}

    time_point now() const override {
        std::shared_future<void> hold;
        time_point at;
        {
            std::lock_guard lock(m_mutex);
            ++m_now_calls;
            m_now += m_tick;
            at = m_now;
            if (m_now_calls > m_hold_after) hold = m_hold;
        }
        if (hold.valid()) hold.wait();
        return at;
    }

    bool sleep(std::chrono::milliseconds duration, const speech::CancelFlag* cancel) const override {
        std::function<void(std::size_t)> hook;
        std::size_t count = 0;
        {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(duration);
            m_now += duration;
            hook = on_sleep;
            count = m_sleeps.size();
        }
        if (hook) hook(count);
        return cancel && cancel->cancelled();
    }

    // Moves the time on without a sleep (or back, with a negative step).
    void advance(std::chrono::steady_clock::duration step) {
        std::lock_guard lock(m_mutex);
        m_now += step;
    }

    // advance(); the look at the time after the next one then waits for
    // `until`, so that what the next look did stays in view until then.
    void advance_and_hold(std::chrono::steady_clock::duration step, std::shared_future<void> until) {
        std::lock_guard lock(m_mutex);
        m_now += step;
        m_hold_after = m_now_calls + 1;
        m_hold = std::move(until);
    }

    // How often the time has been looked at.
    std::size_t now_calls() const {
        std::lock_guard lock(m_mutex);
        return m_now_calls;
    }

    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

    std::chrono::milliseconds slept() const {
        std::chrono::milliseconds total{0};
        for (auto d : sleeps()) total += d;
        return total;
    }

    // Called after each sleep with the number of sleeps so far.
    std::function<void(std::size_t)> on_sleep;

private:
    std::chrono::milliseconds m_tick;
    mutable std::mutex m_mutex;
    mutable time_point m_now{};
    mutable std::vector<std::chrono::milliseconds> m_sleeps;
    mutable std::size_t m_now_calls = 0;
    std::size_t m_hold_after = static_cast<std::size_t>(-1);
    std::shared_future<void> m_hold;
};

}  // namespace speech_test
