#pragma once

// An unbounded channel between threads: any number of senders, one receiver.
//
//   auto [tx, rx] = support::channel<Event>();
//   std::thread([tx = std::move(tx)] { tx.send(Event{}); }).detach();
//   while (auto event = rx.receive_for(500ms)) ...
//
// The channel is closed for the receiver once every sender has been dropped
// (after the values already sent have been taken), and for the senders once
// the receiver has been dropped: send() then gives the value back as false.
// Senders are copied to add senders; the receiver is moved only. All
// operations are thread-safe; none blocks except the receiver's waits.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace support {

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

// What a receive without a value found.
enum class ReceiveStatus : std::uint8_t {
    value,   // a value was taken
    empty,   // nothing within the wait; senders remain
    closed,  // nothing left and every sender is gone
};

template <class T>
class Sender {
public:
    Sender(const Sender& other) : m_state(other.m_state) {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver) return false;
            m_state->queue.push_back(std::move(value));
        }
        m_state->arrived.notify_one();
        return true;
    }

    // Drops this sender now; the receiver sees the channel closed once the
    // last one is gone.
    void reset() {
        if (!m_state) return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last) m_state->arrived.notify_all();
        m_state.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : m_state(std::move(other.m_state)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Waits at most `timeout` for a value; `status` tells why none came.
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout, ReceiveStatus* status = nullptr) const {
        std::unique_lock lock(m_state->mutex);
        m_state->arrived.wait_for(lock, timeout, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return take(status);
    }

    // Waits without a limit; nothing once the channel is closed and empty.
    std::optional<T> receive() const {
        std::unique_lock lock(m_state->mutex);
        m_state->arrived.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return take(nullptr);
    }

    // Never waits.
    std::optional<T> try_receive(ReceiveStatus* status = nullptr) const {
        std::unique_lock lock(m_state->mutex);
        return take(status);
    }

    // Drops the receiver now: later sends fail and queued values are freed.
    void reset() {
        if (!m_state) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver = false;
            dropped.swap(m_state->queue);
        }
        m_state.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    // Called with the lock held.
    std::optional<T> take(ReceiveStatus* status) const {
        if (!m_state->queue.empty()) {
            std::optional<T> value(std::move(m_state->queue.front()));
            m_state->queue.pop_front();
            if (status) *status = ReceiveStatus::value;
            return value;
        }
        if (status) *status = m_state->senders == 0 ? ReceiveStatus::closed : ReceiveStatus::empty;
        return std::nullopt;
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace support
