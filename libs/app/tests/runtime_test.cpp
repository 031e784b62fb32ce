/*
 * Checks a runtime that has an event loop and a pool for blocking jobs. Work enters through post
 * or spawn_blocking, and promises or atomics carry the outcome back to the test thread. Work
 * handed over after stop is dropped, and a job may itself release the last handle.
 */
#include "app/core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log_capture.h"

using app::core::Runtime;

TEST(Runtime, RunsWorkOnTheLoopAndOnTheBlockingPool) {
    auto runtime = Runtime::start({1, 2});
    std::promise<bool> on_loop;
    // The executor's check holds just on a thread that is running the io_context, so true means
    // the job ran on the loop.
    runtime->post([&] { on_loop.set_value(runtime->io().get_executor().running_in_this_thread()); });
    EXPECT_TRUE(on_loop.get_future().get());

    std::promise<bool> on_pool;
    runtime->spawn_blocking([&] { on_pool.set_value(runtime->running_in_this_thread()); });
    EXPECT_TRUE(on_pool.get_future().get());
    EXPECT_FALSE(runtime->running_in_this_thread());
}

TEST(Runtime, TimersFireOnTheLoop) {
    auto runtime = Runtime::start();
    boost::asio::steady_timer timer(runtime->io(), std::chrono::milliseconds(1));
    std::promise<void> fired;
    timer.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
    fired.get_future().get();
}

TEST(Runtime, AThrowingBlockingJobIsLoggedAndThePoolLivesOn) {
    // Declared before the runtime so that it is destroyed after it.
    app::testing::LogCapture log;
    auto runtime = Runtime::start({1, 1});
    runtime->spawn_blocking([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    runtime->spawn_blocking([&] { after.set_value(); });
    after.get_future().get();
    EXPECT_EQ(log.count(spdlog::level::err, "后台线程崩溃"), 1u);
}

TEST(Runtime, TheLastHandleMayBeDroppedOnItsOwnThread) {
    std::atomic<bool> done{false};
    {
        auto runtime = Runtime::start({1, 1});
        auto* raw = runtime.get();
        // The move leaves the job with the sole handle, and mutable lets it reset that handle. The
        // raw pointer avoids calling through the handle being moved.
        raw->spawn_blocking([r = std::move(runtime), &done]() mutable {
            r.reset();  // the shutdown moves to a thread of its own
            done = true;
        });
    }
    // Polls up to 5000 times at 1 ms each, so a stuck shutdown fails the check below instead of
    // waiting forever.
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done);
}

TEST(Runtime, StopIsIdempotentAndDropsQueuedWork) {
    auto runtime = Runtime::start({1, 1});
    runtime->stop();
    runtime->stop();
    std::atomic<bool> ran{false};
    runtime->post([&] { ran = true; });
    runtime->spawn_blocking([&] { ran = true; });
    // Gives a job that was wrongly accepted time to run and set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ran);
}
