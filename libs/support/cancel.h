#pragma once

// A cancellation flag shared between whoever may cancel (a job, a route, the
// user) and the work that checks it. Cheap to copy; copies share one flag.
// Thread-safe: `cancel` may be called from any thread at any time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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
        std::lock_guard lock(m_state->mutex);
        return m_state->cancelled;
    }

    // Sleeps for `duration` unless the token fires first. Returns true when
    // it fired (before or during the wait).
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> duration) const {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, duration, [&] { return m_state->cancelled; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace support
