/*
 * Checks a broadcast channel in which sending handles publish events and each subscriber reads
 * them at its own pace. A subscriber sees only what is sent after it subscribed, and one that
 * falls more than 1024 events behind first receives a count of what it missed. The channel closes
 * once the last sending handle is gone. Most tests send numbered events and turn what arrives into
 * short strings, so order, gaps and closing can be compared directly.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using app::events::Closed;
using app::events::Events;
using app::events::Lagged;
using app::events::Received;
using app::events::ServerEvent;

namespace {

ServerEvent numbered(int n) {
    return ServerEvent{ServerEvent::MeetingChanged{std::to_string(n)}};
}

// The meeting id of a received meetingChanged, or a description of what came.
std::string id_of(const Received& r) {
    if (const auto* e = std::get_if<ServerEvent>(&r)) {
        if (const auto* m = std::get_if<ServerEvent::MeetingChanged>(&e->value)) return m->meeting_id;
        return std::string(e->type());
    }
    // A gap and a closed channel become strings as well, so one comparison covers each possible
    // outcome.
    if (const auto* l = std::get_if<Lagged>(&r)) return "lagged " + std::to_string(l->skipped);
    return "closed";
}

}  // namespace

TEST(Events, EventsBeforeSubscribingAreLost) {
    Events hub;
    hub.send(numbered(1));
    auto rx = hub.subscribe();
    EXPECT_FALSE(rx.try_recv().has_value());
    hub.send(numbered(2));
    EXPECT_EQ(id_of(*rx.try_recv()), "2");
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Events, EveryListenerGetsEveryEventInOrder) {
    Events hub;
    auto a = hub.subscribe();
    auto b = hub.subscribe();
    Events other = hub;  // another sending handle on the same channel
    // Odd numbers go through the copy and even ones through the original, so the order must hold
    // across both handles.
    for (int i = 0; i < 10; ++i) (i % 2 ? other : hub).send(numbered(i));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(id_of(a.recv()), std::to_string(i));
        EXPECT_EQ(id_of(b.recv()), std::to_string(i));
    }
    EXPECT_EQ(hub.listener_count(), 2u);
}

TEST(Events, ListenerMoreThanCapacityBehindIsToldItLagged) {
    Events hub;
    auto slow = hub.subscribe();
    auto fast = hub.subscribe();
    // This sends 1025 events, one more than the channel holds. The fast listener takes event 0 at
    // once and stays within the limit; the slow one loses exactly that event.
    for (int i = 0; i < 1025; ++i) {
        hub.send(numbered(i));
        if (i == 0) {
            EXPECT_EQ(id_of(*fast.try_recv()), "0");
        }
    }
    EXPECT_EQ(id_of(*slow.try_recv()), "lagged 1");
    for (int i = 1; i < 1025; ++i) ASSERT_EQ(id_of(*slow.try_recv()), std::to_string(i));
    EXPECT_FALSE(slow.try_recv().has_value());

    // Far behind: told how many it missed, then the oldest still held.
    for (int i = 0; i < 5000; ++i) hub.send(numbered(i));
    // Of the 5000 new events the last 1024 are held, 3976 to 4999. The slow listener had read
    // everything before them, so it missed 5000 - 1024 = 3976.
    EXPECT_EQ(id_of(*slow.try_recv()), "lagged 3976");
    EXPECT_EQ(id_of(*slow.try_recv()), "3976");
    // The fast listener had read only event 0 of the first batch, so the other 1024 are lost to it
    // on top of the 3976.
    EXPECT_EQ(id_of(*fast.try_recv()), "lagged " + std::to_string(1024 + 3976));
    EXPECT_EQ(id_of(*fast.try_recv()), "3976");
}

// The boundary case: 1024 unread events still fit, and the first thing read is event 0, not a lag
// notice.
TEST(Events, ExactlyCapacityBehindLosesNothing) {
    Events hub;
    auto rx = hub.subscribe();
    for (int i = 0; i < 1024; ++i) hub.send(numbered(i));
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(id_of(*rx.try_recv()), std::to_string(i));
}

TEST(Events, ChannelClosesWhenTheLastSenderGoes) {
    auto hub = std::make_unique<Events>();
    auto rx = hub->subscribe();
    hub->meeting_changed("m1");
    hub.reset();
    // Events sent before the channel closed are still delivered; only then does the reader learn
    // of the closing.
    EXPECT_EQ(id_of(rx.recv()), "m1");
    EXPECT_EQ(id_of(rx.recv()), "closed");
}

TEST(Events, DroppedListenerStopsCounting) {
    Events hub;
    {
        auto rx = hub.subscribe();
        hub.send(numbered(1));
        EXPECT_EQ(hub.listener_count(), 1u);
    }
    EXPECT_EQ(hub.listener_count(), 0u);
    hub.send(numbered(2));  // dropped: nobody listens
    auto rx = hub.subscribe();
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Events, WaitingListenerWakesOnSendFromAnotherThread) {
    Events hub;
    auto rx = hub.subscribe();
    std::atomic<int> woken{0};
    rx.set_waker([&] { ++woken; });
    std::thread sender([&] {
        for (int i = 0; i < 100; ++i) hub.send(numbered(i));
    });
    for (int i = 0; i < 100; ++i) ASSERT_EQ(id_of(rx.recv()), std::to_string(i));
    sender.join();
    // The waker ran once for each send. The count is read after the join, when no send can still
    // be running.
    EXPECT_EQ(woken.load(), 100);
    // With nothing left to read but a sender still alive, the timed wait ends empty and does not
    // report closing.
    EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(1)).has_value());
}
