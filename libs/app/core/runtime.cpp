/*
 * Runs an io_context on its own threads beside a thread pool, both held in one Impl. The handle
 * from start() carries a deleter that keeps destruction off the runtime's own threads, because
 * destruction goes through stop(), which joins them. Exceptions from tasks are caught and logged
 * on both sides, so one failing task does not end its thread.
 */
#include "app/core/runtime.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/log.h"

namespace app::core {

namespace asio = boost::asio;

struct Runtime::Impl {
    explicit Impl(const Options& options)
        : pool(std::max(1u, options.blocking_threads)), guard(asio::make_work_guard(io)) {}

    asio::io_context io;
    asio::thread_pool pool;
    // Keeps run() from returning while the loop has nothing queued. It is built from `io`, which
    // must therefore be declared before it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> loop;
    std::mutex stop_mutex;
    bool stopped = false;
};

std::shared_ptr<Runtime> Runtime::start(Options options) {
    // The last handle may be dropped inside a handler; joining from there
    // would wait for itself, so the shutdown moves to a thread of its own.
    return std::shared_ptr<Runtime>(new Runtime(options), [](Runtime* runtime) {
        if (runtime->running_in_this_thread()) std::thread([runtime] { delete runtime; }).detach();
        else delete runtime;
    });
}

Runtime::Runtime(Options options) : m_impl(std::make_unique<Impl>(options)) {
    const unsigned n = std::max(1u, options.loop_threads);
    m_impl->loop.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        // The raw pointer stays valid because stop() joins these threads before Impl is destroyed.
        m_impl->loop.emplace_back([impl = m_impl.get()] {
            // A handler's exception comes out of run() without stopping the io_context, so the
            // loop enters run() again. A normal return means the context was stopped, and the
            // thread ends.
            for (;;) {
                try {
                    impl->io.run();
                    return;
                } catch (const std::exception& e) {
                    log::error("core", "事件循环中的任务异常退出", {{"error", e.what()}});
                } catch (...) {
                    log::error("core", "事件循环中的任务异常退出");
                }
            }
        });
    }
}

Runtime::~Runtime() {
    stop();
}

asio::io_context& Runtime::io() {
    return m_impl->io;
}

asio::thread_pool& Runtime::blocking_pool() {
    return m_impl->pool;
}

void Runtime::post(std::function<void()> work) {
    asio::post(m_impl->io, std::move(work));
}

void Runtime::spawn_blocking(std::function<void()> work) {
    asio::post(m_impl->pool, [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            log::error("core", "后台线程崩溃", {{"error", e.what()}});
        } catch (...) {
            log::error("core", "后台线程崩溃");
        }
    });
}

bool Runtime::running_in_this_thread() const {
    return m_impl->io.get_executor().running_in_this_thread() ||
           m_impl->pool.get_executor().running_in_this_thread();
}

void Runtime::stop() {
    // Held through the joins, so a second caller waits until the shutdown is complete before it
    // sees `stopped`.
    std::lock_guard lock(m_impl->stop_mutex);
    if (m_impl->stopped) return;
    m_impl->stopped = true;
    m_impl->guard.reset();
    m_impl->io.stop();
    for (auto& t : m_impl->loop)
        if (t.joinable()) t.join();
    // Stopped only after the loop threads are joined, so no loop handler is still running by then.
    // Queued pool work is abandoned; join() waits for the work already running.
    m_impl->pool.stop();
    m_impl->pool.join();
}

}  // namespace app::core
