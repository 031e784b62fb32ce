// kelvary-serve as the end-to-end tests start it: a child process over a
// data folder, its one line on standard output, and its graceful end.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server/tests/wire.h"
#include "support/http/client.h"
#include "support/process/process.h"
#include "support/testing/files.h"

namespace {

using namespace std::chrono_literals;
namespace sp = support::process;

struct Started {
    sp::Child child;
    std::string url;
    std::string token;
    std::uint16_t port = 0;
};

// Reads the child's first stdout line; none when it ends first.
std::optional<std::string> first_line(sp::Child& child) {
    std::string got;
    for (;;) {
        pollfd p{child.out().get(), POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
        char c;
        if (::read(child.out().get(), &c, 1) != 1) return std::nullopt;
        if (c == '\n') return got;
        got.push_back(c);
    }
}

Started start(const std::filesystem::path& data, std::vector<std::string> more = {}) {
    sp::Command command{.program = KELVARY_SERVE_PATH, .args = {"--data", data.string()}};
    command.args.insert(command.args.end(), more.begin(), more.end());
    command.in = sp::Stdio::pipe;
    command.err = sp::Stdio::inherit;
    auto child = sp::Child::spawn(command);
    if (!child) throw std::runtime_error("spawn: " + child.error().message());
    const auto line = first_line(*child);
    if (!line) throw std::runtime_error("kelvary-serve printed nothing");
    const auto json = nlohmann::json::parse(*line);
    Started s{std::move(*child), json.at("url"), json.at("token")};
    EXPECT_EQ(json.size(), 2u);
    EXPECT_TRUE(s.url.starts_with("http://127.0.0.1:")) << s.url;
    s.port = static_cast<std::uint16_t>(std::stoi(s.url.substr(17)));
    return s;
}

int status_after(sp::Child& child) {
    auto waited = child.wait(sp::Deadline::after(60s));
    if (!waited || waited->ending != sp::Ending::exited) return -1;
    return waited->status.signal ? 128 + waited->status.signal : waited->status.code;
}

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
