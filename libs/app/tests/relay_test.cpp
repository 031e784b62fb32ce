/*
 * Exercises a relay that leases sets of tools to runs and routes calls by run id to the handler
 * given with each lease. A test creates the relay with a callback that yields the executable path,
 * gives it an address through serve_at, then takes a lease, which is refused if either is absent.
 * The id in the lease is the key for find_run and call, and it stops working once the lease is
 * released or destroyed. Counters and flags shared with handlers are atomic, since one test runs a
 * call on a second thread.
 */
#include "app/relay/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

using app::AppError;
using app::Result;
using app::relay::Handler;
using app::relay::ToolRelay;
using app::relay::ToolSpec;
using domain::json::Value;

namespace {

std::shared_ptr<ToolRelay> relay_with_exe() {
    return ToolRelay::create([] { return std::optional<std::string>("/opt/kelvary/kelvary"); });
}

std::vector<ToolSpec> specs() {
    return {ToolSpec{"search_meetings", "搜索会议", domain::json::Boxed(Value{{"type", "object"}})},
            ToolSpec{"propose_add_action", "新增待办",
                     domain::json::Boxed(Value{{"type", "object"}, {"required", {"text"}}})}};
}

// The counter is borrowed by pointer, so it must outlive the handler; null turns counting off. The
// answer joins the tool name and the compact JSON of the arguments, so one string shows that both
// arrived.
Handler echo(std::atomic<int>* calls = nullptr) {
    return [calls](std::string_view tool, const Value& args) {
        if (calls) ++*calls;
        return std::string(tool) + ":" + args.dump();
    };
}

// An empty string passes, so a caller has to check the length as well.
bool is_lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

TEST(ToolRelay, ALeaseBeforeTheServerListensGivesNone) {
    auto relay = relay_with_exe();
    EXPECT_FALSE(relay->lease(specs(), echo()));
}

TEST(ToolRelay, ALeaseWithoutAnExecutableGivesNone) {
    auto relay = ToolRelay::create([] { return std::optional<std::string>(); });
    // With an address set, the absent executable is the one reason left for the refusal.
    relay->serve_at("http://127.0.0.1:1");
    EXPECT_FALSE(relay->lease(specs(), echo()));
}

TEST(ToolRelay, TheServerEntryPointsAtTheRunAndTheFirstAddressWins) {
    auto relay = relay_with_exe();
    // The two trailing slashes must go before the path is joined, or the prefix checked below
    // would hold an empty segment.
    relay->serve_at("http://127.0.0.1:4567//");
    relay->serve_at("http://127.0.0.1:9999");
    auto leased = relay->lease(specs(), echo());
    ASSERT_TRUE(leased);
    const auto& server = leased->server;
    EXPECT_EQ(server.name, "kelvary");
    EXPECT_EQ(server.command, "/opt/kelvary/kelvary");
    EXPECT_EQ(server.args, std::vector<std::string>{"mcp"});
    ASSERT_EQ(server.env.size(), 1u);
    EXPECT_EQ(server.env[0].first, "KELVARY_MCP_RELAY");
    const std::string prefix = "http://127.0.0.1:4567/v1/tools/";
    // Stops the test here on a mismatch, because substr below throws when the text is shorter than
    // the prefix.
    ASSERT_TRUE(server.env[0].second.starts_with(prefix)) << server.env[0].second;
    const std::string id = server.env[0].second.substr(prefix.size());
    EXPECT_EQ(id, leased->lease.id());
    EXPECT_EQ(id.size(), 64u);
    EXPECT_TRUE(is_lower_hex(id));
    ASSERT_EQ(leased->server.tools.size(), 2u);
    EXPECT_EQ(leased->server.tools[0].name, "search_meetings");
    EXPECT_EQ(leased->server.tools[1].description, "新增待办");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*leased->server.tools[1].parameters, (Value{{"type", "object"}, {"required", {"text"}}}));
}

TEST(ToolRelay, RunIdsAreRandomNotTimeOrdered) {
    // 256 bits each: no two alike, and no shared prefix as a clock would give.
    auto relay = relay_with_exe();
    relay->serve_at("http://127.0.0.1:1");
    std::set<std::string> ids;
    std::set<std::string> prefixes;
    std::vector<app::relay::Leased> held;
    for (int i = 0; i < 64; ++i) {
        auto leased = relay->lease({}, echo());
        ASSERT_TRUE(leased);
        ids.insert(leased->lease.id());
        // Six hex digits give 16^6, about 16.8 million, prefixes. 64 random ids make 2016 pairs,
        // so even one repeat is unlikely, and the bound below still allows three.
        prefixes.insert(leased->lease.id().substr(0, 6));
        // Keeps the lease alive past this pass of the loop; otherwise its run would end before the
        // lookups at the end.
        held.push_back(std::move(*leased));
    }
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_GT(prefixes.size(), 60u);
    // Every run is still callable while its lease is held.
    for (const auto& l : held) EXPECT_TRUE(relay->find_run(l.lease.id()));
}

TEST(ToolRelay, CallsReachTheHandlerUntilTheLeaseEnds) {
    auto relay = relay_with_exe();
    relay->serve_at("http://127.0.0.1:1");
    std::atomic<int> calls{0};
    // Both leases share one counter, so a count of 1 also shows that the second run's handler was
    // not reached.
    auto first = relay->lease(specs(), echo(&calls));
    auto second = relay->lease(specs(), echo(&calls));
    ASSERT_TRUE(first && second);
    ASSERT_NE(first->lease.id(), second->lease.id());
    // Copied because the id is still needed after the release.
    const std::string id = first->lease.id();

    auto run = relay->find_run(id);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)->tools.size(), 2u);
    EXPECT_EQ((*run)->tools[1].name, "propose_add_action");

    auto answer = relay->call(id, "search_meetings", Value{{"query", "预算"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"(search_meetings:{"query":"预算"})");

    // A tool the run lacks is answered, not failed, and the handler is not called.
    auto missing = relay->call(id, "delete_everything", Value::object());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "没有名为 delete_everything 的工具。");
    EXPECT_EQ(calls.load(), 1);

    first->lease.release();
    auto call_after = relay->call(id, "search_meetings", Value::object());
    auto list_after = relay->find_run(id);
    ASSERT_FALSE(call_after);
    ASSERT_FALSE(list_after);
    for (const AppError& e : {call_after.error(), list_after.error()}) {
        EXPECT_EQ(e.kind(), app::error::Kind::NotFound);
        EXPECT_EQ(e.message(), "这次运行已结束，不能再使用工具");
    }
    EXPECT_EQ(calls.load(), 1);
    // The other run is untouched until its own lease goes.
    EXPECT_TRUE(relay->call(second->lease.id(), "search_meetings", Value::object()));
    // Copied first, since the reset destroys the lease that holds the id.
    const std::string second_id = second->lease.id();
    // Destroying the lease ends its run just as release() did for the first.
    second.reset();
    EXPECT_FALSE(relay->find_run(second_id));
}

TEST(ToolRelay, UnknownIdsAreRefused) {
    auto relay = relay_with_exe();
    relay->serve_at("http://127.0.0.1:1");
    // Covers an empty id, a short one and one of the full 64 characters, so the refusal does not
    // depend on length alone.
    for (std::string id : {std::string(), std::string("0"), std::string(64, '0')}) {
        auto r = relay->call(id, "search_meetings", Value::object());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "这次运行已结束，不能再使用工具");
    }
}

TEST(ToolRelay, ACallInProgressFinishesWhileItsLeaseEnds) {
    auto relay = relay_with_exe();
    relay->serve_at("http://127.0.0.1:1");
    std::atomic<bool> entered{false}, go{false};
    auto leased = relay->lease(specs(), [&](std::string_view, const Value&) {
        // Tells the test thread that the call is inside the handler, which then spins until go is
        // set.
        entered = true;
        while (!go) std::this_thread::yield();
        return std::string("done");
    });
    ASSERT_TRUE(leased);
    const std::string id = leased->lease.id();
    // Written by the caller thread and read after join, so it needs no lock.
    Result<std::string> answer = std::string();
    std::thread caller([&] { answer = relay->call(id, "search_meetings", Value::object()); });
    while (!entered) std::this_thread::yield();
    leased.reset();  // the table lock is not held during the handler
    // The run can no longer be looked up although its handler is still running.
    EXPECT_FALSE(relay->find_run(id));
    // Set after the lease has ended, which puts the end in mid-call. If ending a lease waited for
    // its handler, the test would hang before this line.
    go = true;
    caller.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "done");
}
