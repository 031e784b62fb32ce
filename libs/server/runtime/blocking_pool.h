#pragma once

// Threads for work that blocks: helper runs, file copies, language-model
// calls. Work never waits behind other work for a thread: when no thread is
// idle a new one starts, up to `max_threads` (beyond that work queues, up to
// `max_queued` waiting). A thread idle for `idle_time` ends. Thread-safe.
//
// With a few threads and a bounded queue the same class is the lane for
// short store reads: many waiting requests take a queue entry each, not a
// thread each, and a flood beyond the bound is turned away at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/processors.h"

namespace server::runtime {

class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 256;
        std::chrono::milliseconds idle_time{10'000};
        std::size_t max_queued = static_cast<std::size_t>(-1);
        // Added to the niceness each thread starts with (that of the thread
        // whose submit started it). Raised for bulk work, so that short
        // requests on other threads get a processor at once when every one
        // is busy.
        int nice = 0;
    };

    BlockingPool() : BlockingPool(Options{}) {}
    explicit BlockingPool(Options options);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `work`; false (and nothing runs) once shutdown has begun, when
    // `max_queued` works already wait, or when it needs a thread the system
    // will not start and the pool has none. An exception escaping `work` is
    // logged and the thread goes on.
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

// The processors this process may run on: fewer than the machine has when
// it is pinned or limited. At least 1.
using ::support::usable_processors;

}  // namespace server::runtime
