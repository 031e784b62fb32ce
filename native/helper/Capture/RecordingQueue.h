#pragma once

// The serial queue that owns a recording: every block runs alone and in
// submission order, together with one repeating timer.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace helper::capture {

class RecordingQueue {
  public:
    virtual ~RecordingQueue() = default;
    // Runs `block` on the queue after the blocks already submitted. Safe from any thread.
    virtual void post(std::function<void()> block) = 0;
    // Calls `handler` on the queue every `interval`, the first time one
    // interval from now; replaces an earlier timer.
    virtual void start_timer(std::chrono::milliseconds interval, std::function<void()> handler) = 0;
    // Stops the timer; no handler starts after this returns on the queue.
    virtual void cancel_timer() = 0;
};

// A queue with a thread of its own and a steady-clock timer.
class SerialQueue final : public RecordingQueue {
  public:
    SerialQueue();
    ~SerialQueue() override;  // runs nothing more; joins the thread
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> block) override;
    void start_timer(std::chrono::milliseconds interval, std::function<void()> handler) override;
    void cancel_timer() override;

    // Runs `body` on the queue and waits for its result.
    template <class F>
    auto call(F body) -> decltype(body()) {
        std::packaged_task<decltype(body())()> task(std::move(body));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

  private:
    using Clock = std::chrono::steady_clock;
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_blocks;
    std::optional<Clock::time_point> m_next_tick;
    std::chrono::milliseconds m_interval{0};
    std::function<void()> m_handler;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace helper::capture
