/*
 * Runs tasks on a thread pool held behind Impl. spawn and spawn_after refuse work once the stopped
 * flag is set, and stop, also called by the destructor, sets it before it halts and joins the
 * pool.
 */
#include "runtime.h"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace shell::runtime {

namespace asio = boost::asio;

struct Runtime::Impl {
    explicit Impl(unsigned threads) : pool(threads) {}
    asio::thread_pool pool;
    std::atomic<bool> stopped{false};
};

Runtime::Runtime(unsigned threads) : m_impl(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
    if (m_impl->stopped.load()) return;
    asio::post(m_impl->pool, std::move(task));
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (m_impl->stopped.load()) return;
    // The handler holds the timer too, since destroying the timer would cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(m_impl->pool, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& error) {
        if (!error) task();
    });
}

void Runtime::stop() {
    if (m_impl->stopped.exchange(true)) return;
    m_impl->pool.stop();
    // Joining waits for running tasks, so a task must not call stop itself.
    m_impl->pool.join();
}

}  // namespace shell::runtime
