#pragma once

// Threads for work that blocks: helper runs, file copies, language-model
// calls. Work never waits behind other work for a thread: when no thread is
// idle a new one starts, up to `max_threads` (beyond that work queues). A
// thread idle for `idle_time` ends. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace server::runtime {

class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 256;
        std::chrono::milliseconds idle_time{10'000};
    };

    BlockingPool() : BlockingPool(Options{}) {}
    explicit BlockingPool(Options options);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `work`; false (and nothing runs) once shutdown has begun. An
    // exception escaping `work` is logged and the thread goes on.
    bool submit(std::function<void()> work);

    // Takes no more work, lets queued and running work finish, joins every
    // thread. Not from a pool thread.
    void shutdown();

    // Threads alive now.
    std::size_t threads() const;

private:
    void worker(std::uint64_t id);
    void reap();

    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_queue;
    std::map<std::uint64_t, std::thread> m_threads;
    std::vector<std::uint64_t> m_finished;  // ended threads not joined yet
    std::uint64_t m_next_id = 0;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

}  // namespace server::runtime
