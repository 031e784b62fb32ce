/*
 * Checks the channel's two ends: values arrive in sending order, and the close shows once the last
 * sender is gone and the queue is drained. ReceiveStatus tells an empty queue from a closed one,
 * which a missing value alone cannot.
 */
#include "support/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using support::ReceiveStatus;

TEST(Channel, DeliversInOrderAndClosesOnlyAfterTheLastSenderAndTheQueue) {
    auto [tx, rx] = support::channel<std::string>();
    auto second = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(second.send("b"));
    tx.reset();
    ReceiveStatus status;
    EXPECT_EQ(rx.try_receive(&status), "a");
    EXPECT_EQ(status, ReceiveStatus::value);
    EXPECT_EQ(rx.receive_for(0ms, &status), "b");
    EXPECT_FALSE(rx.try_receive(&status));
    EXPECT_EQ(status, ReceiveStatus::empty);  // one sender is left
    second.send("c");
    second.reset();
    EXPECT_EQ(rx.receive(), "c");  // values sent before the close still arrive
    EXPECT_FALSE(rx.receive());
    EXPECT_FALSE(rx.receive_for(1h, &status));  // closed: no wait
    EXPECT_EQ(status, ReceiveStatus::closed);
}

TEST(Channel, SendingFailsOnceTheReceiverIsGoneAndQueuedValuesAreFreed) {
    auto [tx, rx] = support::channel<std::shared_ptr<int>>();
    const auto value = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(value));
    // One count is the local's and one the queued copy's; resetting the receiver must free the
    // queued one at once, not when the sender goes.
    EXPECT_EQ(value.use_count(), 2);
    rx.reset();
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_FALSE(tx.send(value));
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, AWaitingReceiverWakesForAValueAndForTheLastSendersEnd) {
    auto [tx, rx] = support::channel<int>();
    // The sender moves into the thread, so its end closes the channel; a sender left out here
    // would keep the receive loop below waiting for ever.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(i);
        // tx is dropped with the thread's callable
    });
    std::vector<int> got;
    while (auto v = rx.receive()) got.push_back(*v);
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, AMovedSenderCountsOnce) {
    auto [tx, rx] = support::channel<int>();
    auto moved = std::move(tx);
    moved = support::Sender<int>(moved);  // copy, then the old one is dropped
    ReceiveStatus status;
    // A move that lowered the sender count twice would already report closed here.
    rx.try_receive(&status);
    EXPECT_EQ(status, ReceiveStatus::empty);
    moved.reset();
    rx.try_receive(&status);
    EXPECT_EQ(status, ReceiveStatus::closed);
}
