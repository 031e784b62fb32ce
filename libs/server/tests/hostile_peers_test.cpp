// What another local account without the token can do to the server: the
// peer is kelvary-hostile-peer, run as "nobody", against the real server
// over a real App in this process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/relay/relay.h"
#include "app/tests/log_capture.h"
#include "server/http/refusals.h"
#include "server/tests/api_fixture.h"
#include "server/tests/serve_child.h"
#include "server/tests/wire.h"
#include "support/process/process.h"

namespace {

using namespace std::chrono_literals;
using server::http::Refusal;
using server::http::RefusalLog;
using server::testkit::request_text;
using server::testkit::Wire;
namespace sp = support::process;

TEST(RefusalLog, EachKindIsLoggedFirstThenAtMostOnceAMinuteWithWhatWasHeldBack) {
    RefusalLog log(std::chrono::minutes(1));
    const RefusalLog::Clock::time_point t0{};
    struct Step {
        Refusal kind;
        std::chrono::seconds at;
        std::uint64_t reported;  // 0: held back
    };
    const std::vector<Step> steps = {
        {Refusal::body, 0s, 1},         {Refusal::body, 1s, 0},        {Refusal::body, 59s, 0},
        {Refusal::head, 59s, 1},        {Refusal::body, 60s, 3},       {Refusal::body, 61s, 0},
        {Refusal::relay_key, 61s, 1},   {Refusal::head, 200s, 1},      {Refusal::body, 200s, 2},
        {Refusal::connections, 200s, 1}, {Refusal::connections, 201s, 0},
    };
    for (const auto& step : steps)
        EXPECT_EQ(log.note(step.kind, t0 + step.at), step.reported)
            << static_cast<int>(step.kind) << " at " << step.at.count();
}

class HostilePeers : public server::testkit::ApiTest {
protected:
    // Room for 200 connections, 50 of them unverified, whatever this
    // process's file limit.
    HostilePeers() {
        server->stop();
        server = server::testkit::ok(server::Server::start(app, {.max_connections = 200}));
    }

    // kelvary-hostile-peer as "nobody".
    sp::Child peer(const std::string& mode, int count) {
        sp::Command command{.program = "/usr/bin/setpriv",
                            .args = {"--reuid=65534", "--regid=65534", "--clear-groups", KELVARY_HOSTILE_PEER, mode,
                                     std::to_string(server->port()), std::to_string(count)}};
        command.in = sp::Stdio::pipe;
        command.err = sp::Stdio::inherit;
        auto child = sp::Child::spawn(command);
        if (!child) throw std::runtime_error("spawn: " + child.error().message());
        return std::move(*child);
    }

    // Fresh connections of the token holder: how many of `n` are answered 200.
    int answered(int n) {
        int ok = 0;
        for (int i = 0; i < n; ++i) {
            Wire wire(server->port());
            wire.send(request_text("GET", "/v1/app", {{"Authorization", "Bearer " + server->token()}}));
            const auto reply = wire.read_response();
            if (reply && reply->status == 200) ++ok;
        }
        return ok;
    }
};

bool root() { return ::geteuid() == 0; }

TEST_F(HostilePeers, AFloodOfRefusalsLeavesAFewLinesAndRealRefusalsStillReachTheLog) {
    if (!root()) GTEST_SKIP() << "running another account needs root and setpriv";
    app::testing::LogCapture log;
    spdlog::default_logger()->set_level(spdlog::level::info);
    sp::Child flood = peer("flood", 3000);
    auto done = flood.communicate(sp::Deadline::after(300s));
    ASSERT_TRUE(done && done->status.success());
    EXPECT_EQ(done->out, "done 3000\n");

    // A first line per kind, then one a minute at most.
    std::size_t bytes = 0;
    for (const auto& r : log.records()) bytes += r.text.size();
    EXPECT_LT(bytes, 4096u);
    EXPECT_EQ(log.count(spdlog::level::warn, "请求格式无效"), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, "已拒绝未知的工具运行 count=1"), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "已拒绝无效的请求头 count=1"), 1u);

    // Oversized bodies with a live key are counted the same way.
    auto leased = app->relay()->lease({}, [](std::string_view, const domain::json::Value&) { return std::string(); });
    ASSERT_TRUE(leased);
    for (int i = 0; i < 5; ++i) {
        Wire wire(server->port());
        wire.send("POST /v1/tools/" + leased->lease.id() +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 20000000\r\n\r\n{");
        const auto refused = wire.read_response();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
    }
    EXPECT_EQ(log.count(spdlog::level::warn, "已拒绝过大或不完整的请求体 count=1"), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "已拒绝过大或不完整的请求体"), 1u);

    // The server is still there, and the token holder's bad request is
    // logged as before.
    const auto reply = call(support::http::Method::post, "/v1/folders", std::string("{"), "application/json");
    EXPECT_EQ(reply.status(), 400);
    EXPECT_EQ(log.count(spdlog::level::warn, "请求格式无效"), 1u);
}

TEST_F(HostilePeers, ConnectionsHeldByAnotherAccountNeverLockTheTokenHolderOut) {
    if (!root()) GTEST_SKIP() << "running another account needs root and setpriv";
    // A relay run in progress, and the window's event stream.
    std::atomic<int> calls = 0;
    auto leased = app->relay()->lease(
        {app::relay::ToolSpec{"echo", "回声", domain::json::Boxed(domain::json::Value{{"type", "object"}})}},
        [&calls](std::string_view, const domain::json::Value&) {
            ++calls;
            return std::string("回声");
        });
    ASSERT_TRUE(leased);
    const std::string key = leased->lease.id();
    Wire stream(server->port());
    stream.send(request_text("GET", "/v1/events?token=" + server->token()));
    ASSERT_TRUE(stream.read_head());
    ASSERT_EQ(stream.read_chunk(), "data: {\"type\":\"hello\"}\n\n");
    const std::pair<std::string, std::string> auth{"Authorization", "Bearer " + server->token()};
    Wire kept(server->port());
    kept.send(request_text("GET", "/v1/app", {auth}));
    ASSERT_EQ(kept.read_response()->status, 200);

    // Twice the server's room: a call's head announcing 16 MiB and a body
    // trickled byte by byte, or a head that never ends.
    sp::Child swarm = peer("hold", 400);
    ASSERT_EQ(server::testkit::first_line(swarm), "ready");

    // Each look once the server has closed and the peer opened again a
    // hundred more of its connections: the attack in full swing.
    const auto reopened_at_least = [&swarm](long long n) {
        while (const auto line = server::testkit::first_line(swarm)) {
            if (!line->starts_with("reopened ")) return false;
            if (std::stoll(line->substr(9)) >= n) return true;
        }
        return false;
    };
    for (int look = 0; look < 3; ++look) {
        SCOPED_TRACE("look " + std::to_string(look));
        ASSERT_TRUE(reopened_at_least(100 * (look + 1)));
        EXPECT_EQ(answered(10), 10);
        // A connection the window already holds goes on.
        kept.send(request_text("GET", "/v1/app", {auth}));
        const auto again = kept.read_response();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        // The relay's agent, with its key, on a fresh connection.
        Wire agent(server->port());
        agent.send(request_text("POST", "/v1/tools/" + key, {{"Content-Type", "application/json"}},
                                R"({"name":"echo","arguments":{}})"));
        const auto call = agent.read_response();
        ASSERT_TRUE(call);
        EXPECT_EQ(call->status, 200);
        EXPECT_EQ(call->body, "回声");
        // The stream the window already holds still carries events.
        app->events().send(domain::event::ServerEvent{domain::event::ServerEvent::ModelsChanged{}});
        auto chunk = stream.read_chunk();
        while (chunk && *chunk == ":\n\n") chunk = stream.read_chunk();
        ASSERT_TRUE(chunk);
        EXPECT_TRUE(chunk->starts_with("data: {\"type\":\"models")) << *chunk;
    }
    EXPECT_EQ(calls.load(), 3);
    swarm.close_in();
    auto ended = swarm.wait(sp::Deadline::after(60s));
    EXPECT_TRUE(ended && ended->status.success());
}

}  // namespace
