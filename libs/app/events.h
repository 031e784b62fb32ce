#pragma once

// The hub through which every part of the system announces a change: one
// broadcast channel of ServerEvent with room for 1024 events.
//
// Sending never blocks on listeners: with no listener the event is dropped;
// each event goes into the next of 1024 slots, replacing the oldest. Each
// listener reads the slots in order from where it subscribed; one that falls
// more than 1024 events behind is told how many it missed and then continues
// with the oldest event still held. Every listener sees the events in the
// order they were sent. All of it is thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "domain/event/event.h"

namespace app::events {

using domain::event::ServerEvent;

inline constexpr std::size_t capacity = 1024;

struct Channel;

// The listener missed `skipped` events; the next receive gives the oldest
// event still held.
struct Lagged {
    std::uint64_t skipped = 0;
    bool operator==(const Lagged&) const = default;
};

// Every sending handle is gone and everything sent was read.
struct Closed {
    bool operator==(const Closed&) const = default;
};

using Received = std::variant<ServerEvent, Lagged, Closed>;

// One listener. Move-only; unsubscribes when destroyed. Use it from one
// thread at a time.
class Receiver {
public:
    Receiver(Receiver&& other) noexcept;
    Receiver& operator=(Receiver&& other) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // The next event, waiting as long as it takes.
    Received recv();
    // The same, waiting at most `timeout`; none when nothing came.
    std::optional<Received> recv_for(std::chrono::milliseconds timeout);
    // Without waiting; none when nothing is there.
    std::optional<Received> try_recv();

    // Called (from the sending thread, without any lock held) after every
    // send and when the channel closes, so that an asynchronous listener can
    // wake its task and call try_recv. Must be quick and must not send.
    void set_waker(std::function<void()> waker);

private:
    friend class Events;
    Receiver(std::shared_ptr<Channel> channel, std::uint64_t next, std::uint64_t id)
        : m_channel(std::move(channel)), m_next(next), m_id(id) {}
    void release();

    std::shared_ptr<Channel> m_channel;
    std::uint64_t m_next = 0;  // position of the next event to read
    std::uint64_t m_id = 0;
};

// A sending handle. Copies are further handles on the same channel; the
// channel closes for listeners when the last handle is destroyed.
class Events {
public:
    // A new hub with no listener.
    Events();
    Events(const Events& other);
    Events& operator=(const Events& other);
    ~Events();

    void send(ServerEvent event) const;
    // A listener that receives every event sent after this call.
    Receiver subscribe() const;
    // Sends meetingChanged for the meeting.
    void meeting_changed(std::string_view meeting_id) const;

    std::size_t listener_count() const;

private:
    std::shared_ptr<Channel> m_channel;
};

}  // namespace app::events
