/*
 * Broadcasts events through a ring of slots that the handles and listeners of one Channel share
 * under its mutex. send writes at tail and moves it on; each Receiver keeps its own position, and
 * take() compares that with tail and with the slot's position to choose between an event, a
 * Lagged, a Closed or nothing yet. A slot's remaining count says how many listeners still have to
 * read it, so the last one can move the event out. Blocked listeners are woken through the
 * condition variable, asynchronous ones through wakers, both after the lock is released.
 */
#include "app/events.h"

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace app::events {

namespace {

constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

struct Slot {
    std::uint64_t position = never;  // which send this slot holds
    std::size_t remaining = 0;       // listeners that still have to read it
    std::optional<ServerEvent> event;
};

}  // namespace

struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<Slot> slots = std::vector<Slot>(capacity);  // allocated once
    std::uint64_t tail = 0;                                 // position of the next send
    std::size_t receivers = 0;
    std::size_t senders = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> wakers;

    // Under the lock. Drops the listener's claim on a slot it will not read.
    void unclaim(std::uint64_t position) {
        // Position p lives in slot p % capacity, so 5 and 1029 share slot 5; the check on position
        // keeps a claim on an overwritten event from being taken off its successor.
        Slot& slot = slots[position % capacity];
        if (slot.position != position || slot.remaining == 0) return;
        if (--slot.remaining == 0) slot.event.reset();
    }

    // Under the lock. The copies let the callbacks run after it is released; a waker that calls
    // try_recv would otherwise lock the same mutex twice.
    std::vector<std::function<void()>> wakers_copy() {
        std::vector<std::function<void()>> out;
        out.reserve(wakers.size());
        for (const auto& [id, w] : wakers) out.push_back(w);
        return out;
    }
};

namespace {

// Under the lock: what a listener at `next` gets now, if anything.
std::optional<Received> take(Channel& ch, std::uint64_t& next) {
    // Caught up. Closed comes only from here, so events still waiting are read first.
    if (next == ch.tail) {
        if (ch.senders == 0) return Received(Closed{});
        return std::nullopt;
    }
    Slot& slot = ch.slots[next % capacity];
    // A slot is overwritten only once tail is more than capacity past next, so the subtractions
    // below cannot wrap. At next 0 and tail 1030, oldest is 6, skipped is 6 and reading goes on at
    // 6.
    if (slot.position != next) {
        // Overwritten: continue with the oldest event still held.
        const std::uint64_t oldest = ch.tail - capacity;
        const std::uint64_t skipped = oldest - next;
        next = oldest;
        return Received(Lagged{skipped});
    }
    ++next;
    if (--slot.remaining > 0) return Received(*slot.event);
    // The last listener to read the slot takes the event instead of a copy.
    std::optional<Received> out(std::in_place, std::move(*slot.event));
    slot.event.reset();
    return out;
}

void wake(const std::vector<std::function<void()>>& wakers) {
    for (const auto& w : wakers) w();
}

}  // namespace

// ---- Receiver ---------------------------------------------------------------------

Receiver::Receiver(Receiver&& other) noexcept
    : m_channel(std::move(other.m_channel)), m_next(other.m_next), m_id(other.m_id) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        release();
        m_channel = std::move(other.m_channel);
        m_next = other.m_next;
        m_id = other.m_id;
    }
    return *this;
}

Receiver::~Receiver() {
    release();
}

void Receiver::release() {
    if (!m_channel) return;
    std::lock_guard lock(m_channel->mutex);
    Channel& ch = *m_channel;
    // Positions below tail - capacity are already overwritten, so there is nothing to unclaim
    // there. The test comes first because the unsigned subtraction would wrap while tail is small.
    const std::uint64_t from = ch.tail > capacity ? std::max(m_next, ch.tail - capacity) : m_next;
    for (std::uint64_t p = from; p < ch.tail; ++p) ch.unclaim(p);
    --ch.receivers;
    ch.wakers.erase(m_id);
    m_channel.reset();
}

std::optional<Received> Receiver::try_recv() {
    std::lock_guard lock(m_channel->mutex);
    return take(*m_channel, m_next);
}

Received Receiver::recv() {
    std::unique_lock lock(m_channel->mutex);
    std::optional<Received> out;
    // The predicate does the reading: take() advances m_next and its result lands in out. The wait
    // ends on the first value, so no event is taken and then lost.
    m_channel->ready.wait(lock, [&] { return (out = take(*m_channel, m_next)).has_value(); });
    return std::move(*out);
}

std::optional<Received> Receiver::recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_channel->mutex);
    std::optional<Received> out;
    m_channel->ready.wait_for(lock, timeout, [&] { return (out = take(*m_channel, m_next)).has_value(); });
    return out;
}

void Receiver::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_channel->mutex);
    if (waker) m_channel->wakers[m_id] = std::move(waker);
    else m_channel->wakers.erase(m_id);
}

// ---- Events ---------------------------------------------------------------------------

Events::Events() : m_channel(std::make_shared<Channel>()) {
    m_channel->senders = 1;
}

Events::Events(const Events& other) : m_channel(other.m_channel) {
    std::lock_guard lock(m_channel->mutex);
    ++m_channel->senders;
}

Events& Events::operator=(const Events& other) {
    if (this == &other || m_channel == other.m_channel) return *this;
    Events copy(other);
    std::swap(m_channel, copy.m_channel);
    return *this;  // `copy` now releases the old channel
}

Events::~Events() {
    if (!m_channel) return;
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(m_channel->mutex);
        if (--m_channel->senders == 0) wakers = m_channel->wakers_copy();
    }
    m_channel->ready.notify_all();
    wake(wakers);
}

void Events::send(ServerEvent event) const {
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(m_channel->mutex);
        Channel& ch = *m_channel;
        // tail stays put, so every position below it was written to a slot, and a later subscriber
        // starts at the next real send.
        if (ch.receivers == 0) return;
        Slot& slot = ch.slots[ch.tail % capacity];
        slot.event = std::move(event);
        slot.position = ch.tail;
        slot.remaining = ch.receivers;
        ++ch.tail;
        if (!ch.wakers.empty()) wakers = ch.wakers_copy();
    }
    m_channel->ready.notify_all();
    wake(wakers);
}

Receiver Events::subscribe() const {
    std::lock_guard lock(m_channel->mutex);
    ++m_channel->receivers;
    // Starting at tail leaves out earlier events and agrees with remaining, which counts this
    // listener only from the next send on.
    return Receiver(m_channel, m_channel->tail, m_channel->next_id++);
}

void Events::meeting_changed(std::string_view meeting_id) const {
    send(ServerEvent{ServerEvent::MeetingChanged{std::string(meeting_id)}});
}

std::size_t Events::listener_count() const {
    std::lock_guard lock(m_channel->mutex);
    return m_channel->receivers;
}

}  // namespace app::events
