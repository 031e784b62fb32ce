/*
 * Checks the tokens that until() derives from a CancelToken. A derived token counts as cancelled
 * once its deadline passes or its owner is cancelled, while the owner stays untouched by the
 * deadline. The one-hour waits stand for "woken by something else": a missed deadline or cancel
 * would hold the run up.
 */
#include "support/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::CancelToken;

TEST(CancelToken, ALimitedTokenFiresAtItsDeadlineAndLeavesItsOwnerAlone) {
    const CancelToken owner;
    const CancelToken past = owner.until(Clock::now() - 1ms);
    EXPECT_TRUE(past.cancelled());
    EXPECT_TRUE(past.wait_for(1h));
    EXPECT_FALSE(owner.cancelled());

    const CancelToken later = owner.until(Clock::now() + 1h);
    EXPECT_FALSE(later.cancelled());
    EXPECT_FALSE(later.wait_for(1ms));
    // A second limit only ever narrows the first.
    EXPECT_TRUE(later.until(Clock::now() - 1ms).cancelled());
    EXPECT_TRUE(past.until(Clock::now() + 1h).cancelled());
}

TEST(CancelToken, AWaitOnALimitedTokenEndsAtTheDeadline) {
    const CancelToken owner;
    const auto deadline = Clock::now() + 100ms;
    const CancelToken limited = owner.until(deadline);
    EXPECT_TRUE(limited.wait_for(1h));
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_FALSE(owner.cancelled());
}

TEST(CancelToken, CancellingTheOwnerWakesTheLimitedTokensWaiters) {
    const CancelToken owner;
    const CancelToken limited = owner.until(Clock::now() + 1h);
    // The thread cancels through its own copy, so copies must share one state. Whether cancel or
    // wait comes first, the wait returns true.
    std::jthread canceller([owner] { owner.cancel(); });
    EXPECT_TRUE(limited.wait_for(1h));
    EXPECT_TRUE(limited.cancelled());
}

}  // namespace
