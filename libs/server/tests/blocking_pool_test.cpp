#include "server/runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "app/tests/log_capture.h"
#include "server/routes/route.h"
#include "support/testing/eventually.h"

namespace {

using server::runtime::BlockingPool;
using namespace std::chrono_literals;

using support::testing::eventually;

TEST(BlockingPool, WorkNeverWaitsBehindBlockedWork) {
    BlockingPool pool;
    constexpr int blocked = 24;  // more than the machine has cores
    std::latch all_started(blocked);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < blocked; ++i)
        ASSERT_TRUE(pool.submit([&, released] {
            all_started.count_down();
            released.wait();
        }));
    all_started.wait();  // every one runs at once
    std::promise<void> quick;
    ASSERT_TRUE(pool.submit([&] { quick.set_value(); }));
    quick.get_future().wait();
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, IdleThreadsEndAndNewWorkStartsOneAgain) {
    BlockingPool pool(BlockingPool::Options{.max_threads = 8, .idle_time = 20ms});
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    ran.get_future().wait();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    std::promise<void> again;
    pool.submit([&] { again.set_value(); });
    again.get_future().wait();
}

TEST(BlockingPool, BeyondTheLimitWorkQueuesAndShutdownFinishesIt) {
    BlockingPool pool(BlockingPool::Options{.max_threads = 2, .idle_time = 10s});
    std::atomic<int> done = 0;
    for (int i = 0; i < 50; ++i)
        pool.submit([&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    EXPECT_LE(pool.threads(), 2u);
    pool.shutdown();
    EXPECT_EQ(done.load(), 50);
    EXPECT_FALSE(pool.submit([] {}));
}

TEST(BlockingPool, ACrashingTaskIsLoggedAndTheThreadGoesOn) {
    app::testing::LogCapture log;
    BlockingPool pool(BlockingPool::Options{.max_threads = 1, .idle_time = 10s});
    pool.submit([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    pool.submit([&] { after.set_value(); });
    after.get_future().wait();
    EXPECT_EQ(log.count(spdlog::level::err, "后台线程崩溃"), 1u);
}

TEST(BlockingPool, BlockingWorkThatCrashesIsAnswered503) {
    app::testing::LogCapture log;
    server::routes::AppState state;
    state.pool = std::make_shared<BlockingPool>();
    auto reply = server::routes::blocking(state, []() -> server::http::Response { throw std::runtime_error("bad"); });
    auto* deferred = std::get_if<server::http::Deferred>(&reply);
    ASSERT_NE(deferred, nullptr);
    std::promise<void> done;
    deferred->on_complete([&] { done.set_value(); });
    done.get_future().wait();
    auto response = deferred->take();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503u);
    EXPECT_EQ(response->body, R"({"code":"unavailable","message":"处理异常中断"})");
    EXPECT_EQ(log.count(spdlog::level::err, "后台线程崩溃"), 1u);
    state.pool->shutdown();
    auto late = server::routes::blocking(state, [] { return server::http::Response::empty(204); });
    ASSERT_TRUE(std::holds_alternative<server::http::Response>(late));
    EXPECT_EQ(std::get<server::http::Response>(late).status, 503u);
}

}  // namespace
