#include "server/runtime/blocking_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "app/log.h"

namespace server::runtime {

BlockingPool::BlockingPool(Options options) : m_options(options) {
    if (m_options.max_threads == 0) m_options.max_threads = 1;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> work) {
    reap();
    std::lock_guard lock(m_mutex);
    if (m_stopping) return false;
    const bool thread_free = m_idle > m_queue.size() || m_threads.size() < m_options.max_threads;
    if (!thread_free && m_queue.size() >= m_options.max_queued) return false;
    m_queue.push_back(std::move(work));
    // A thread that is idle takes it; count it as taken so that two quick
    // submits do not both count on the same idle thread.
    if (m_idle >= m_queue.size()) {
        m_ready.notify_one();
        return true;
    }
    if (m_threads.size() < m_options.max_threads) {
        const std::uint64_t id = m_next_id++;
        try {
            m_threads.emplace(id, std::thread([this, id] { worker(id); }));
        } catch (const std::system_error& e) {
            // No thread to be had (the account's task limit): a live thread
            // takes the work when its own is done; with none, the work is
            // taken back so that it never runs after its caller gave up.
            app::log::warn("kelvary_server::pool", "无法启动后台线程", {{"error", e.what()}});
            if (m_threads.size() > m_finished.size()) return true;
            m_queue.pop_back();
            return false;
        }
    }
    return true;
}

void BlockingPool::worker(std::uint64_t id) {
    // Linux keeps a niceness per thread, inherited from the thread that
    // started this one; a failure leaves the thread as it was.
    if (m_options.nice > 0) {
        const auto self = static_cast<id_t>(::gettid());
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, self);
        if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(now + m_options.nice, 19));
    }
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            if (m_stopping) break;
            ++m_idle;
            const bool woke = m_ready.wait_for(lock, m_options.idle_time,
                                               [&] { return !m_queue.empty() || m_stopping; });
            --m_idle;
            if (!woke) break;  // idle too long
            continue;
        }
        std::function<void()> work = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            app::log::error("kelvary_server::pool", "后台线程崩溃", {{"error", e.what()}});
        } catch (...) {
            app::log::error("kelvary_server::pool", "后台线程崩溃", {{"error", "unknown exception"}});
        }
        work = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
    }
    m_finished.push_back(id);
}

void BlockingPool::reap() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(m_mutex);
        for (std::uint64_t id : m_finished) {
            auto it = m_threads.find(id);
            if (it == m_threads.end()) continue;
            done.push_back(std::move(it->second));
            m_threads.erase(it);
        }
        m_finished.clear();
    }
    for (std::thread& t : done) t.join();
}

void BlockingPool::shutdown() {
    std::map<std::uint64_t, std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_ready.notify_all();
    }
    // Threads end once the queue is empty; join them all.
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            threads.merge(m_threads);
            m_finished.clear();
        }
        if (threads.empty()) break;
        for (auto& [id, t] : threads) t.join();
        threads.clear();
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size() - m_finished.size();
}

}  // namespace server::runtime
