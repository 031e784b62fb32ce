#pragma once

// The program's asynchronous runtime, shared by the application object, the
// local HTTP server and the desktop shell:
//
//  - the event loop: one io_context run by `loop_threads` threads. Timers,
//    sockets, coroutines and short hand-offs run here; nothing on it may
//    block (no SQLite, no file or child-process work, no waiting on locks
//    that blocking work holds).
//  - the blocking pool: `blocking_threads` threads for everything that
//    blocks (store transactions, file work, helper calls, recognition).
//
//   auto runtime = app::core::Runtime::start();
//   runtime->spawn_blocking([] { ... blocking work ... });
//   boost::asio::co_spawn(runtime->io(), task(), boost::asio::detached);  // with <boost/asio.hpp>
//
// Asio stays out of this header: code that needs the io_context or the pool
// includes <boost/asio.hpp> itself and calls io() or blocking_pool().
//
// Lifetime: the threads run until stop() or until the last shared handle is
// gone. Dropping the last handle on one of the runtime's own threads is safe:
// the shutdown then happens on a thread of its own. Handlers still queued at
// shutdown are destroyed without running.

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace app::core {

class Runtime {
public:
    struct Options {
        unsigned loop_threads = 2;
        unsigned blocking_threads = 8;
    };

    // Starts the threads (at least one of each).
    static std::shared_ptr<Runtime> start(Options options);
    static std::shared_ptr<Runtime> start() { return start(Options{}); }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::io_context& io();
    boost::asio::thread_pool& blocking_pool();

    // Runs `work` on the event loop. Thread-safe.
    void post(std::function<void()> work);
    // Runs `work` on the blocking pool. Thread-safe. An exception that
    // escapes `work` is logged and dropped; the thread lives on.
    void spawn_blocking(std::function<void()> work);

    // Whether the calling thread is one of this runtime's threads.
    bool running_in_this_thread() const;

    // Stops both, lets the running handlers finish and joins every thread.
    // Idempotent. Must not be called from one of the runtime's threads.
    void stop();

private:
    struct Impl;
    explicit Runtime(Options options);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace app::core
