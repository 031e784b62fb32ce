#pragma once

// The shell's asynchronous runtime: a few worker threads that run the backend
// start, command tasks and timers, so the main thread (the window event loop)
// never waits. Tasks may block for a while (opening the database); work that
// blocks long belongs to the application's own pools.

#include <chrono>
#include <functional>
#include <memory>

namespace shell::runtime {

class Runtime {
public:
    explicit Runtime(unsigned threads);
    ~Runtime();  // stop(), then joins the threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a worker thread. Thread-safe. After stop() tasks are dropped.
    void spawn(std::function<void()> task);
    // Runs `task` on a worker thread once `delay` has passed.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

    // Drops queued tasks and pending timers, waits for running tasks to end.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace shell::runtime
