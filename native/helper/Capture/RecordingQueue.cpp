/*
 * One worker thread serves a deque of blocks and a repeating timer, with a mutex guarding both and
 * the stop flag. Waiting blocks go before a due tick, and blocks and handlers run with the lock
 * released, so they may themselves post, start or cancel.
 */
#include "Capture/RecordingQueue.h"

namespace helper::capture {

SerialQueue::SerialQueue() {
    m_thread = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SerialQueue::post(std::function<void()> block) {
    {
        std::lock_guard lock(m_mutex);
        m_blocks.push_back(std::move(block));
    }
    m_wake.notify_all();
}

void SerialQueue::start_timer(std::chrono::milliseconds interval, std::function<void()> handler) {
    {
        std::lock_guard lock(m_mutex);
        m_interval = interval;
        m_handler = std::move(handler);
        m_next_tick = Clock::now() + interval;
    }
    m_wake.notify_all();
}

void SerialQueue::cancel_timer() {
    std::lock_guard lock(m_mutex);
    m_next_tick.reset();
    m_handler = nullptr;
}

void SerialQueue::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (!m_blocks.empty()) {
            auto block = std::move(m_blocks.front());
            m_blocks.pop_front();
            lock.unlock();
            block();
            lock.lock();
            continue;
        }
        if (m_next_tick && Clock::now() >= *m_next_tick) {
            // Fixed-rate schedule; after a long stall skip to the next slot in the future.
            *m_next_tick += m_interval;
            // At a 200 ms interval, a tick due at 1000 and served at 1050 is followed by one at
            // 1200; served at 1450, by one at 1650, so missed ticks are not made up in a burst.
            if (*m_next_tick < Clock::now()) m_next_tick = Clock::now() + m_interval;
            // A copy is called, since the handler may cancel or replace m_handler while it runs.
            auto handler = m_handler;
            lock.unlock();
            if (handler) handler();
            lock.lock();
            continue;
        }
        if (m_next_tick) {
            m_wake.wait_until(lock, *m_next_tick);
        } else {
            m_wake.wait(lock);
        }
    }
}

}  // namespace helper::capture
