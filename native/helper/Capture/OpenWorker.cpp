/*
 * Hands jobs from post() to one thread through a mutex-guarded queue; the destructor sets
 * m_stopping, wakes the thread and joins it.
 */
#include "Capture/OpenWorker.h"

namespace helper::capture {

OpenWorker::~OpenWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void OpenWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_all();
}

void OpenWorker::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping) return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The job runs unlocked so that post() and the destructor can take the mutex while it
        // waits.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace helper::capture
