// kelvary-serve as the end-to-end tests start it: a child process over a
// data folder, its one line on standard output, and its graceful end.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server/tests/serve_child.h"
#include "server/tests/wire.h"
#include "support/http/client.h"
#include "support/process/process.h"
#include "support/testing/files.h"

namespace {

using namespace std::chrono_literals;
namespace sp = support::process;
using server::testkit::Started;
using server::testkit::start;
using server::testkit::status_after;

int get_status(const Started& s, const std::string& path, const std::string& token) {
    auto reply = support::http::Client().send({.url = s.url + path, .headers = {{"Authorization", "Bearer " + token}}});
    return reply ? reply->status() : -1;
}

TEST(Serve, PrintsItsAddressAndStopsOnSigterm) {
    support::testing::TempDir tmp;
    Started s = start(tmp / "data");
    EXPECT_EQ(s.token.size(), 64u);
    EXPECT_EQ(get_status(s, "/v1/app", s.token), 200);
    EXPECT_EQ(get_status(s, "/v1/app", "wrong"), 401);

    // An open event stream ends properly when the server stops.
    server::testkit::Wire stream(s.port);
    stream.send(server::testkit::request_text("GET", "/v1/events?token=" + s.token));
    ASSERT_TRUE(stream.read_head());
    ASSERT_EQ(stream.read_chunk(), "data: {\"type\":\"hello\"}\n\n");

    ::kill(s.child.pid(), SIGTERM);
    auto last = stream.read_chunk();
    while (last && *last == ":\n\n") last = stream.read_chunk();
    EXPECT_EQ(last, "");
    EXPECT_EQ(status_after(s.child), 0);
    EXPECT_TRUE(std::filesystem::exists(tmp / "data" / "kelvary.db"));
}

TEST(Serve, StopsWhenStandardInputCloses) {
    support::testing::TempDir tmp;
    Started s = start(tmp / "data", {"--port", "0", "--token", "secret-token"});
    EXPECT_EQ(s.token, "secret-token");
    EXPECT_EQ(get_status(s, "/v1/meetings", "secret-token"), 200);
    ASSERT_TRUE(s.child.write_in("anything\n"));  // read and ignored
    EXPECT_EQ(get_status(s, "/v1/app", "secret-token"), 200);
    s.child.close_in();
    EXPECT_EQ(status_after(s.child), 0);
}

TEST(Serve, RefusesWhatItCannotServe) {
    support::testing::TempDir tmp;
    const auto run = [&](std::vector<std::string> args) {
        sp::Command command{.program = KELVARY_SERVE_PATH, .args = std::move(args)};
        command.err = sp::Stdio::pipe;
        auto child = sp::Child::spawn(command);
        auto done = child->communicate(sp::Deadline::after(60s));
        return std::pair{done->status.code, done->out};
    };
    EXPECT_EQ(run({}).first, 64);
    EXPECT_EQ(run({"--data"}).first, 64);
    EXPECT_EQ(run({"--data", (tmp / "d").string(), "--port", "70000"}).first, 64);
    EXPECT_EQ(run({"--data", (tmp / "d").string(), "--color", "red"}).first, 64);
    EXPECT_EQ(run({"--data", (tmp / "d").string(), "--token", ""}).first, 1);

    // A second server on the same data folder is refused while the first runs.
    Started first = start(tmp / "shared");
    const auto [code, out] = run({"--data", (tmp / "shared").string()});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "");
    first.child.close_in();
    EXPECT_EQ(status_after(first.child), 0);
}

}  // namespace
