/*
 * Puts a thread pool for blocking work through growth, idle exit, queue limits, crashes, shutdown
 * and niceness, then drives it through the route helpers that turn a handler into a Reply. To make
 * a pool full, tests hold its threads on a shared future and free them by setting the promise, so
 * fullness is arranged and not a matter of timing. A latch tells when a held task really has its
 * thread. A Reply holds either a finished Response or a Deferred, which must complete before its
 * response is taken. Processor counting is checked against the thread's affinity mask.
 */
#include "server/runtime/blocking_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "app/tests/log_capture.h"
#include "server/routes/route.h"
#include "server/routes/router.h"
#include "support/testing/eventually.h"

namespace {

using server::runtime::BlockingPool;
using namespace std::chrono_literals;

using support::testing::eventually;

TEST(BlockingPool, WorkNeverWaitsBehindBlockedWork) {
    BlockingPool pool;
    constexpr int blocked = 24;  // more than the machine has cores
    // Reaches zero only when all 24 tasks are running together; a pool that queued even one of
    // them would leave the test waiting here for good.
    std::latch all_started(blocked);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Every task waits through its own copy of the shared future, which is how one shared state
    // may be waited on from several threads.
    for (int i = 0; i < blocked; ++i)
        ASSERT_TRUE(pool.submit([&, released] {
            all_started.count_down();
            released.wait();
        }));
    all_started.wait();  // every one runs at once
    std::promise<void> quick;
    ASSERT_TRUE(pool.submit([&] { quick.set_value(); }));
    // Returns while all 24 tasks are still held, so the quick one must have been given a further
    // thread.
    quick.get_future().wait();
    // Must come before shutdown(), which finishes accepted work and could not finish tasks that
    // are still waiting.
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, IdleThreadsEndAndNewWorkStartsOneAgain) {
    BlockingPool pool(BlockingPool::Options{.max_threads = 8, .idle_time = 20ms});
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    ran.get_future().wait();
    // Polled, because the promise is set from inside the task: its thread still counts until it
    // has been idle for 20 ms.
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
            // Fifty tasks of 1 ms on two threads need at least 25 ms, so shutdown() normally finds
            // a good part of them still queued.
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    EXPECT_LE(pool.threads(), 2u);
    pool.shutdown();
    // Reaching 50 shows that shutdown() runs the queue to its end instead of dropping it; from
    // then on submit() returns false.
    EXPECT_EQ(done.load(), 50);
    EXPECT_FALSE(pool.submit([] {}));
}

TEST(BlockingPool, ACrashingTaskIsLoggedAndTheThreadGoesOn) {
    app::testing::LogCapture log;
    // With one thread allowed, the second task runs only if the pool still has a working thread
    // after the first one threw.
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
    // Points into `reply`, which therefore has to stay in place until the response has been taken.
    auto* deferred = std::get_if<server::http::Deferred>(&reply);
    ASSERT_NE(deferred, nullptr);
    std::promise<void> done;
    deferred->on_complete([&] { done.set_value(); });
    done.get_future().wait();
    // Taken only after the completion callback has fired; the handler threw, so what is here is
    // the 503 put in place of its response.
    auto response = deferred->take();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503u);
    EXPECT_EQ(response->body, R"({"code":"unavailable","message":"处理异常中断"})");
    EXPECT_EQ(log.count(spdlog::level::err, "后台线程崩溃"), 1u);
    state.pool->shutdown();
    // The pool no longer accepts work, so the refusal comes back as a ready Response, with no
    // Deferred to wait for.
    auto late = server::routes::blocking(state, [] { return server::http::Response::empty(204); });
    ASSERT_TRUE(std::holds_alternative<server::http::Response>(late));
    EXPECT_EQ(std::get<server::http::Response>(late).status, 503u);
}

// Work the pool runs once `release` is set; counts itself started.
std::function<void()> held(std::shared_future<void> release, std::latch* started = nullptr) {
    // The task owns a copy of the future but only the address of the latch, so the caller must
    // keep the latch alive until the task has counted down.
    return [release, started] {
        if (started) started->count_down();
        release.wait();
    };
}

TEST(BlockingPool, AFullQueueTurnsWorkAwayAndTakesMoreOnceItDrains) {
    // Room for three tasks in all: one running and two queued. The fourth submit() is the one to
    // be refused.
    BlockingPool pool(BlockingPool::Options{.max_threads = 1, .idle_time = 10s, .max_queued = 2});
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::latch running(1);
    ASSERT_TRUE(pool.submit(held(released, &running)));
    running.wait();  // the only thread is taken
    std::atomic<int> done = 0;
    EXPECT_TRUE(pool.submit([&] { ++done; }));
    EXPECT_TRUE(pool.submit([&] { ++done; }));
    bool ran_refused = false;
    EXPECT_FALSE(pool.submit([&] { ran_refused = true; }));
    release.set_value();
    std::promise<void> after;
    // Queued work runs in order; room comes back as it drains.
    ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
    // Both queued tasks have been counted, so neither takes up a queue place any more and this one
    // is accepted.
    ASSERT_TRUE(pool.submit([&] { after.set_value(); }));
    after.get_future().wait();
    pool.shutdown();
    // Read after shutdown(), which completes accepted work: a task that was kept despite the false
    // result would have run by now.
    EXPECT_FALSE(ran_refused);
}

TEST(BlockingPool, ThreadsRunAtTheNicenessAsked) {
    // -1 is a valid niceness as well as getpriority's error value, so only an errno cleared
    // beforehand tells the two apart.
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ASSERT_EQ(errno, 0);
    const auto niceness_in = [](BlockingPool& pool) {
        std::promise<int> seen;
        // Asked from inside the task with the thread's own id, since Linux keeps niceness per
        // thread. The captured promise outlives the task's use of it because the caller blocks on
        // the future.
        pool.submit([&] { seen.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
        return seen.get_future().get();
    };
    BlockingPool plain;
    BlockingPool nicer(BlockingPool::Options{.max_threads = 2, .idle_time = 10s, .nice = 5});
    EXPECT_EQ(niceness_in(plain), base);
    // Niceness adds to the starting value and stops at 19: a base of 0 gives 5, a base of 16 gives
    // 19 and not 21.
    EXPECT_EQ(niceness_in(nicer), std::min(base + 5, 19));
    // The caller's own thread is left as it was.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), base);
}

// The response of a reply, once it is complete.
server::http::Response wait_for(server::http::Reply reply) {
    // An immediate Response is returned as it is. A Deferred is waited for first, because the
    // result of take() is dereferenced unchecked and so must be there.
    auto* deferred = std::get_if<server::http::Deferred>(&reply);
    if (!deferred) return std::get<server::http::Response>(reply);
    std::promise<void> done;
    deferred->on_complete([&] { done.set_value(); });
    done.get_future().wait();
    return *deferred->take();
}

// The read lane full: a list is turned away at once with 503, while work on
// the general pool (where a single meeting's read runs) is answered.
TEST(BlockingPool, AFullReadLaneRefusesWhileThePoolAnswers) {
    server::routes::AppState state;
    state.pool = std::make_shared<BlockingPool>();
    // One running task and one queued task fill this lane, while the general pool beside it stays
    // idle.
    state.reads = std::make_shared<BlockingPool>(BlockingPool::Options{.max_threads = 1, .idle_time = 10s, .max_queued = 1});
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::latch running(1);
    ASSERT_TRUE(state.reads->submit(held(released, &running)));
    running.wait();
    ASSERT_TRUE(state.reads->submit(held(released)));  // the one queue entry

    const auto refused = wait_for(server::routes::on_reads(state, [] { return server::http::Response::empty(204); }));
    // The message differs from the one for a crashed handler, although both are 503, so the body
    // shows that the lane was full.
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, R"({"code":"unavailable","message":"服务繁忙，请稍后重试"})");
    const auto single = wait_for(server::routes::blocking(state, [] { return server::http::Response::empty(204); }));
    EXPECT_EQ(single.status, 204u);

    release.set_value();
    // Taken again once the lane drains.
    EXPECT_TRUE(eventually([&] {
        // Each try submits a new request, since a refused one is not kept. Tries may still get 503
        // until the held tasks have left the lane.
        return wait_for(server::routes::on_reads(state, [] { return server::http::Response::empty(204); })).status == 204u;
    }));
    state.reads->shutdown();
    state.pool->shutdown();
}

// Searches have a lane of their own: with it taken and its queue full, a
// search is turned away while a list is answered on the read lane, and the
// route table puts searches there, lists on the read lane, a single
// meeting on the pool and the app's state inline.
TEST(BlockingPool, ABusySearchLaneHoldsUpNoList) {
    using server::routes::Runs;
    const auto runs_of = [](server::http::Method method, std::string_view path) {
        for (const auto& r : server::routes::table())
            if (r.method == method && r.path == path) return r.runs;
        // A missing route fails the test here; the value returned afterwards only lets the
        // remaining checks go on, even where it happens to equal the expected one.
        ADD_FAILURE() << "no route " << path;
        return Runs::pool;
    };
    EXPECT_EQ(runs_of(server::http::Method::get, "/search"), Runs::searches);
    EXPECT_EQ(runs_of(server::http::Method::get, "/meetings"), Runs::reads);
    EXPECT_EQ(runs_of(server::http::Method::get, "/meetings/{id}"), Runs::pool);
    EXPECT_EQ(runs_of(server::http::Method::get, "/app"), Runs::inline_);

    server::routes::AppState state;
    state.pool = std::make_shared<BlockingPool>();
    state.reads = std::make_shared<BlockingPool>(BlockingPool::Options{.max_threads = 1, .idle_time = 10s, .max_queued = 1});
    state.searches = std::make_shared<BlockingPool>(BlockingPool::Options{.max_threads = 1, .idle_time = 10s, .max_queued = 1});
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::latch running(1);
    ASSERT_TRUE(state.searches->submit(held(released, &running)));
    // Waits until the first held task has left the queue for the thread; submitted earlier, the
    // second could find the single queue place still taken.
    running.wait();
    ASSERT_TRUE(state.searches->submit(held(released)));

    EXPECT_EQ(wait_for(server::routes::on_searches(state, [] { return server::http::Response::empty(204); })).status, 503u);
    EXPECT_EQ(wait_for(server::routes::on_reads(state, [] { return server::http::Response::empty(204); })).status, 204u);
    // Frees the two held searches, without which the shutdown of their lane could not finish.
    release.set_value();
    state.searches->shutdown();
    state.reads->shutdown();
    state.pool->shutdown();
}

// A process pinned to fewer processors than the machine has sizes its
// threads by those.
TEST(BlockingPool, UsableProcessorsAreThoseThisThreadMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(server::runtime::usable_processors(), static_cast<std::size_t>(CPU_COUNT(&all)));
    // The lowest processor in the mask, which is never empty for a running thread. With processors
    // 2 and 3 allowed, `first` becomes 2 and the count must drop from 2 to 1.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(server::runtime::usable_processors(), 1u);
    // Puts the old mask back, as later tests on this thread, and threads started from it, would
    // otherwise stay on one processor. The check before it is an EXPECT, so a failure there does
    // not skip this.
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
