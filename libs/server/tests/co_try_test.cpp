// The coroutine early returns, run on a real Asio loop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "app/error.h"
#include "server/runtime/co_try.h"

namespace server::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<app::Result<int>> number(bool ok, std::vector<std::string>& seen) {
    // Recorded before the outcome is decided, so a failing step shows up in the trace too.
    seen.push_back("number");
    if (!ok) co_return std::unexpected(app::AppError::not_found("没有数"));
    co_return 20;
}

asio::awaitable<app::Result<void>> check(bool ok, std::vector<std::string>& seen) {
    seen.push_back("check");
    if (!ok) co_return std::unexpected(app::AppError::invalid("不行"));
    co_return app::Result<void>{};
}

asio::awaitable<app::Result<int>> sum(bool first, bool second, std::vector<std::string>& seen) {
    // On an error the coroutine ends here with that error, and check() is never started.
    CO_TRY(const int a, co_await number(first, seen));
    CO_CHECK(co_await check(second, seen));
    int b = 0;
    // The same macro assigning to an existing variable, where the first use declared one.
    CO_TRY(b, co_await number(true, seen));
    seen.push_back("sum");
    // With both steps passing this is 20 + 20 + 2 = 42.
    co_return a + b + 2;
}

app::Result<int> run(bool first, bool second, std::vector<std::string>& seen) {
    asio::io_context loop;
    auto done = asio::co_spawn(loop, sum(first, second, seen), asio::use_future);
    // co_spawn only schedules the coroutine; the loop has to run it to its end first, or get()
    // would block forever on this same thread.
    loop.run();
    return done.get();
}

TEST(CoTry, PassesValuesOnAndEndsTheCoroutineAtTheFirstFailure) {
    struct Case {
        bool first;
        bool second;
        app::Result<int> result;
        std::vector<std::string> seen;
    };
    const std::vector<Case> cases = {
        {true, true, 42, {"number", "check", "number", "sum"}},
        {false, true, std::unexpected(app::AppError::not_found("没有数")), {"number"}},
        {true, false, std::unexpected(app::AppError::invalid("不行")), {"number", "check"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        EXPECT_EQ(run(c.first, c.second, seen), c.result) << c.first << c.second;
        // The result alone would not show a step that ran after the failure; the trace does.
        EXPECT_EQ(seen, c.seen) << c.first << c.second;
    }
}

}  // namespace
}  // namespace server::runtime
