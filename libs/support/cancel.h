#pragma once

// A cancellation flag shared between whoever may cancel (a job, a route, the
// user) and the work that checks it. Cheap to copy; copies share one flag.
// Thread-safe: `cancel` may be called from any thread at any time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace support {

class CancelToken {
public:
    // A fresh token that has not fired.
    CancelToken() : m_state(std::make_shared<State>()) {}

    // Fires the token; every copy sees it and every `wait_for` wakes up.
    void cancel() const {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->cancelled = true;
        }
        m_state->changed.notify_all();
    }

    bool cancelled() const {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->cancelled) return true;
        }
        return past_deadline();
    }

    // The same token that also counts as fired from `deadline` on, for work
    // that must end by then: its checks and waits stop at the deadline
    // without a thread to watch the clock. Cancelling it cancels the token.
    CancelToken until(std::chrono::steady_clock::time_point deadline) const {
        CancelToken limited = *this;
        limited.m_deadline = m_deadline ? std::min(*m_deadline, deadline) : deadline;
        return limited;
    }

    // Sleeps for `duration` unless the token fires first. Returns true when
    // it fired (before or during the wait).
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> duration) const {
        std::unique_lock lock(m_state->mutex);
        const auto fired = [&] { return m_state->cancelled; };
        if (!m_deadline) return m_state->changed.wait_for(lock, duration, fired);
        const auto left = *m_deadline - std::chrono::steady_clock::now();
        if (duration < left) return m_state->changed.wait_for(lock, duration, fired);
        return m_state->changed.wait_until(lock, *m_deadline, fired) || past_deadline();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };
    bool past_deadline() const { return m_deadline && std::chrono::steady_clock::now() >= *m_deadline; }

    std::shared_ptr<State> m_state;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

}  // namespace support
