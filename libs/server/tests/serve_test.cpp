// kelvary-serve as the end-to-end tests start it: a child process over a
// data folder, its one line on standard output, and its graceful end.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/tests/seed.h"
#include "engine_fixtures.h"
#include "llm/tests/fake_provider.h"
#include "server/forms/error_body.h"
#include "server/forms/meetings.h"
#include "server/tests/serve_child.h"
#include "server/tests/wire.h"
#include "support/http/client.h"
#include "support/process/process.h"
#include "support/testing/eventually.h"
#include "support/testing/files.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sp = support::process;
using server::testkit::Started;
using server::testkit::start;
using server::testkit::status_after;

// Gives -1 when no reply came at all, which no HTTP status can be mistaken for.
int get_status(const Started& s, const std::string& path, const std::string& token) {
    auto reply = support::http::Client().send({.url = s.url + path, .headers = {{"Authorization", "Bearer " + token}}});
    return reply ? reply->status() : -1;
}

TEST(Serve, PrintsItsAddressAndStopsOnSigterm) {
    support::testing::TempDir tmp;
    Started s = start(tmp / "data");
    // No token was given, so the server made one of 64 characters; the next test passes its own
    // and gets that back.
    EXPECT_EQ(s.token.size(), 64u);
    EXPECT_EQ(get_status(s, "/v1/app", s.token), 200);
    EXPECT_EQ(get_status(s, "/v1/app", "wrong"), 401);

    // An open event stream ends properly when the server stops.
    server::testkit::Wire stream(s.port);
    // The token travels in the query here, and the request has no Authorization field.
    stream.send(server::testkit::request_text("GET", "/v1/events?token=" + s.token));
    ASSERT_TRUE(stream.read_head());
    ASSERT_EQ(stream.read_chunk(), "data: {\"type\":\"hello\"}\n\n");

    ::kill(s.child.pid(), SIGTERM);
    // Keep-alive comments may still arrive between the signal and the end, so they are skipped.
    // The stream must then finish with the empty last chunk; a connection that was merely cut
    // would give no value, which does not equal "".
    auto last = stream.read_chunk();
    while (last && *last == ":\n\n") last = stream.read_chunk();
    EXPECT_EQ(last, "");
    EXPECT_EQ(status_after(s.child), 0);
    EXPECT_TRUE(std::filesystem::exists(tmp / "data" / "kelvary.db"));
}

// The server's life is tied to its standard input: data on it changes nothing, but its end stops
// the server with code 0, just as SIGTERM does. A parent that dies closes the pipe and so takes
// the server with it.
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
    // Runs the program to its end with these arguments and gives the exit code and standard
    // output. Standard error is piped so that the expected complaints do not clutter the test's
    // output.
    const auto run = [&](std::vector<std::string> args) {
        sp::Command command{.program = KELVARY_SERVE_PATH, .args = std::move(args)};
        command.err = sp::Stdio::pipe;
        auto child = sp::Child::spawn(command);
        auto done = child->communicate(sp::Deadline::after(60s));
        return std::pair{done->status.code, done->out};
    };
    // Code 2 means a command line that cannot be taken: no data folder, an option without its
    // value, a port above 65535, an unknown option or a timeout of zero.
    EXPECT_EQ(run({}).first, 2);
    EXPECT_EQ(run({"--data"}).first, 2);
    EXPECT_EQ(run({"--data", (tmp / "d").string(), "--port", "70000"}).first, 2);
    EXPECT_EQ(run({"--data", (tmp / "d").string(), "--color", "red"}).first, 2);
    EXPECT_EQ(run({"--data", (tmp / "d").string(), "--header-timeout", "0"}).first, 2);
    const auto [help_code, help_out] = run({"--help"});
    EXPECT_EQ(help_code, 0);
    EXPECT_TRUE(help_out.starts_with("usage: kelvary-serve --data DIR")) << help_out;
    // An empty token is well formed as an option, so this refusal comes with code 1 instead of 2.
    EXPECT_EQ(run({"--data", (tmp / "d").string(), "--token", ""}).first, 1);

    // A second server on the same data folder is refused while the first runs.
    Started first = start(tmp / "shared");
    const auto [code, out] = run({"--data", (tmp / "shared").string()});
    EXPECT_EQ(code, 1);
    // The refused server prints no address line, so whoever waits for one cannot mistake it for a
    // running server.
    EXPECT_EQ(out, "");
    first.child.close_in();
    EXPECT_EQ(status_after(first.child), 0);
}

// ---- clients that hold connections open ----------------------------------------------

// kelvary-serve under a file limit of `files`, with short header and idle limits.
Started start_limited(const fs::path& data, int files) {
    // After "-c" and the script, the shell takes the next word as $0, here the server's path, and
    // the rest as "$@". Plain "ulimit -n" sets the soft and the hard limit together, so the server
    // cannot raise it again. With exec the server keeps the shell's process id, which the tests
    // send their signals to.
    sp::Command command{.program = "/bin/sh",
                        .args = {"-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\"",
                                 KELVARY_SERVE_PATH, "--data", data.string(), "--header-timeout", "2",
                                 "--idle-timeout", "2"}};
    command.in = sp::Stdio::pipe;
    command.err = sp::Stdio::inherit;
    return server::testkit::start_serve(command);
}

// Each call opens a connection of its own and drops it on return, so an answer shows that the
// server still takes new clients.
std::optional<server::testkit::WireResponse> ask(const Started& s, const std::string& target,
                                                 std::vector<std::pair<std::string, std::string>> fields = {}) {
    server::testkit::Wire wire(s.port);
    fields.emplace_back("Authorization", "Bearer " + s.token);
    wire.send(server::testkit::request_text("GET", target, fields));
    return wire.read_response();
}

TEST(ServeHostile, ASwarmOfSlowClientsNeverLocksTheTokenHolderOut) {
    support::testing::TempDir tmp;
    Started s = start_limited(tmp / "data", 128);
    // Far more connections than the server has files, each trickling an
    // unfinished head or sending nothing.
    std::vector<std::unique_ptr<server::testkit::Wire>> swarm;
    // Three rounds of 100 connections make 300, against a limit of 128 files. The server is asked
    // after each round, so it is tested before, around and well past the point where its files run
    // out.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) {
            // The vector keeps every connection open on the client's side; a Wire that went out of
            // scope would close and free the very file the swarm is meant to hold.
            auto& w = swarm.emplace_back(std::make_unique<server::testkit::Wire>(s.port));
            if (i % 2 == 0) w->send("GET /v1/app HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        }
        const auto answer = ask(s, "/v1/app");
        ASSERT_TRUE(answer) << "round " << round;
        EXPECT_EQ(answer->status, 200);
    }
    // The oldest went to make room; the newest go within the header limit.
    EXPECT_TRUE(swarm.front()->closed_by_peer());
    // The newest connection sends nothing at all (99 is odd), so a client that never starts a head
    // is under a time limit too.
    EXPECT_TRUE(swarm.back()->closed_by_peer());
    ::kill(s.child.pid(), SIGTERM);
    EXPECT_EQ(status_after(s.child), 0);
}

// The soft file limit a desktop session gives (1,024) is raised to the hard
// one at start, so that the connection cap follows the larger.
TEST(ServeHostile, TheSoftFileLimitIsRaisedToTheHardOneAtStart) {
    support::testing::TempDir tmp;
    // "256:2048" is the soft and the hard limit. prlimit then becomes the server by exec, so the
    // process id known to the test is the server's own.
    sp::Command command{.program = "/usr/bin/prlimit",
                        .args = {"--nofile=256:2048", "--", KELVARY_SERVE_PATH, "--data", (tmp / "data").string()}};
    command.in = sp::Stdio::pipe;
    command.err = sp::Stdio::inherit;
    Started s = server::testkit::start_serve(command);
    // start_serve returns once the address line is printed, and by then the limit must have been
    // raised. The row looked for starts with "Max open files", which is 14 characters, followed by
    // the soft and the hard value.
    std::ifstream limits("/proc/" + std::to_string(s.child.pid()) + "/limits");
    std::string line, soft, hard;
    while (std::getline(limits, line))
        if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> hard;
    EXPECT_EQ(soft, "2048");
    EXPECT_EQ(hard, "2048");
    s.child.close_in();
    EXPECT_EQ(status_after(s.child), 0);
}

TEST(ServeHostile, StalledHeadsBodiesAndIdleConnectionsAreClosed) {
    support::testing::TempDir tmp;
    Started s = start_limited(tmp / "data", 256);
    const std::string auth = "Bearer " + s.token;

    server::testkit::Wire trickle(s.port);
    // The blank line that would end the head is missing, so the server goes on waiting for fields
    // until its two seconds for a head are over.
    trickle.send("GET /v1/app HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_TRUE(trickle.closed_by_peer());

    // A body announced and never sent, after 100 Continue or without it.
    for (const bool expect : {true, false}) {
        SCOPED_TRACE(expect ? "expect" : "no expect");
        server::testkit::Wire stalled(s.port);
        // Twenty bytes are announced and none follow. The token and content type are in order, so
        // that the request is not turned away for another reason.
        std::vector<std::pair<std::string, std::string>> fields = {
            {"Authorization", auth}, {"Content-Type", "application/json"}, {"Content-Length", "20"}};
        if (expect) fields.emplace_back("Expect", "100-continue");
        stalled.send(server::testkit::request_text("POST", "/v1/folders", fields));
        if (expect) {
            // The interim answer comes ahead of the final one and is read on its own, or the loop
            // below would meet it as if it were a reply to the request.
            const auto interim = stalled.read_head(false);
            ASSERT_TRUE(interim);
            EXPECT_EQ(interim->status, 100);
        }
        // Whether the server still sends an answer before it closes is left open: whatever comes
        // is read and dropped, and only the close is required.
        auto rest = stalled.read_response();
        while (rest) rest = stalled.read_response();
        EXPECT_TRUE(stalled.closed_by_peer());
    }

    server::testkit::Wire kept(s.port);
    // Here the request is complete and answered, so it is the idle limit, not the one for heads,
    // that has to close the connection.
    kept.send(server::testkit::request_text("GET", "/v1/app", {{"Authorization", auth}}));
    const auto first = kept.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_TRUE(kept.closed_by_peer());
    s.child.close_in();
    EXPECT_EQ(status_after(s.child), 0);
}

TEST(ServeHostile, AnswersAreDatedAndTwoHostsAreRefused) {
    support::testing::TempDir tmp;
    Started s = start(tmp / "data");
    const auto dated = ask(s, "/v1/app");
    ASSERT_TRUE(dated);
    const auto date = dated->header("date");
    ASSERT_TRUE(date);
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    EXPECT_EQ(date->size(), 29u) << *date;
    EXPECT_TRUE(date->ends_with(" GMT")) << *date;
    EXPECT_EQ(date->at(3), ',') << *date;

    server::testkit::Wire wire(s.port);
    // The token is valid, so the 400 can only come from the second Host field and not from a
    // failed login.
    wire.send("GET /v1/app HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nAuthorization: Bearer " +
              s.token + "\r\n\r\n");
    const auto refused = wire.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    s.child.close_in();
    EXPECT_EQ(status_after(s.child), 0);
}

// ---- imports through the whole pipeline ------------------------------------------------

// An mp3 of the first 25 s of the generated meeting's mono mix, made by ffmpeg.
fs::path make_mp3(const fs::path& dir) {
    // Both paths stand in single quotes in the shell command, so neither may contain one. The name
    // outside ASCII is deliberate: the upload uses the same name. "-nostdin" keeps ffmpeg away
    // from the test's own standard input.
    const fs::path mp3 = dir / "周会.mp3";
    const std::string command = "ffmpeg -nostdin -loglevel error -i '" +
                                (speech::testing::test_models() / "meeting/mono.wav").string() +
                                "' -t 25 -codec:a libmp3lame -b:a 64k '" + mp3.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return mp3;
}

// Reads until the end instead of asking for the size first, so it also works for files under
// /proc, which report a size of zero. A file that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// kelvary-serve on a data folder holding the test models, with the real helper.
Started start_with_models(const fs::path& data) {
    // A second start on the same folder finds the models in place and leaves them alone, which the
    // test that restarts the server relies on.
    if (!fs::exists(data / "models")) speech::testing::install_test_models(data / "models");
    sp::Command command = server::testkit::serve_command(data);
    command.env.emplace_back("KELVARY_HELPER", KELVARY_HELPER_PROGRAM);
    return server::testkit::start_serve(command);
}

// Sends the file as a form with one part and gives the id of the new meeting, or an empty string
// when no reply came.
std::string upload(const Started& s, const fs::path& file) {
    // The boundary must not occur in the file's bytes. In the body it has "--" in front, and "--"
    // behind it as well where the form ends.
    const std::string boundary = "----kelvary-serve-7d1f";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"周会.mp3\"\r\n"
                             "Content-Type: audio/mpeg\r\n\r\n" +
                             read_all(file) + "\r\n--" + boundary + "--\r\n";
    auto reply = support::http::Client().send({.method = support::http::Method::post,
                                               .url = s.url + "/v1/import",
                                               .headers = {{"Authorization", "Bearer " + s.token},
                                                           {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                               .body = body});
    EXPECT_TRUE(reply && reply->status() == 200) << (reply ? reply->body : reply.error().message);
    return reply ? std::string(nlohmann::json::parse(reply->body).at("meetingId")) : std::string();
}

// Without a reply this gives a JSON null and the test has already failed, so callers can index the
// result only after a real answer.
nlohmann::json get_json(const Started& s, const std::string& path) {
    auto reply = support::http::Client().send({.url = s.url + path, .headers = {{"Authorization", "Bearer " + s.token}}});
    EXPECT_TRUE(reply && reply->status() == 200) << path;
    return reply ? nlohmann::json::parse(reply->body) : nlohmann::json();
}

// The event stream's events as JSON, read until `last` says so (or the
// stream stalls for 20 s).
template <class F>
std::vector<nlohmann::json> events_until(server::testkit::Wire& stream, F&& last) {
    // The event that satisfies `last` is included, so callers find it with back(). Events behind
    // it in the same chunk are dropped. When the stream ends first, the list holds what came until
    // then and may be empty.
    std::vector<nlohmann::json> out;
    // A chunk may hold several events, each "data: <json>\n\n".
    while (auto chunk = stream.read_chunk()) {
        if (chunk->empty()) break;
        for (std::size_t at = 0; at < chunk->size();) {
            // With "data: A\n\ndata: B\n\n" the first event ends at 7 and the next starts at 9;
            // that one ends at 16, and 18 is the chunk's size, so the loop stops. If the closing
            // blank line is missing, find gives npos and the minimum makes it the end of the
            // chunk.
            const std::size_t end = std::min(chunk->find("\n\n", at), chunk->size());
            const std::string_view event = std::string_view(*chunk).substr(at, end - at);
            at = end + 2;
            if (!event.starts_with("data: ")) continue;  // keep-alive
            out.push_back(nlohmann::json::parse(event.substr(6)));
            if (last(out.back())) return out;
        }
    }
    return out;
}

// A directory is listed in no fixed order, so the names are sorted to be comparable with a written
// list.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// kelvary-serve as another account ("nobody") whose processes may run at
// most `threads` threads in all, as a per-user task limit has it; the
// account's own limit, so no other process of the test's user counts.
sp::Command limited_serve(const fs::path& data, const fs::path& home, int threads) {
    // The order matters: prlimit sets the limit first, then setpriv changes the account, then the
    // server runs. Each replaces itself by exec, so the process id stays the same from the spawned
    // child to the server. Linux counts threads against this limit per user, which is why an
    // account of its own is needed.
    sp::Command command{.program = "/usr/bin/prlimit",
                        .args = {"--nproc=" + std::to_string(threads), "--", "/usr/bin/setpriv", "--reuid=65534",
                                 "--regid=65534", "--clear-groups", KELVARY_SERVE_PATH, "--data", data.string()}};
    command.in = sp::Stdio::pipe;
    command.err = sp::Stdio::inherit;
    // The home and XDG folders point to places that the account owns, because those of the test's
    // user need not be writable for it.
    command.env = {{"HOME", home.string()}, {"XDG_STATE_HOME", (home / "state").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()}, {"XDG_DATA_HOME", (home / "share").string()},
                   {"XDG_RUNTIME_DIR", std::nullopt}};
    return command;
}

// As limited_serve, for a server that is stopped while it may start no
// thread: a sanitized build's leak check at exit needs a thread of its own.
sp::Command threadless_serve(const fs::path& data, const fs::path& home) {
    // The server begins with room for 200 threads, enough to start normally. The tests take the
    // room away later with limit_threads, once the server is in the state they want.
    sp::Command command = limited_serve(data, home, 200);
    command.env.emplace_back("LSAN_OPTIONS", "detect_leaks=0");
    return command;
}

// Gives the reply unchecked, as some callers expect a refusal.
auto send_json(const Started& s, support::http::Method method, const std::string& path, const nlohmann::json& body) {
    return support::http::Client().send({.method = method,
                                         .url = s.url + path,
                                         .headers = {{"Authorization", "Bearer " + s.token},
                                                     {"Content-Type", "application/json"}},
                                         .body = body.dump()});
}

// Folders under `root` for the other account's own use.
bool owned_by_nobody(const fs::path& root, const std::vector<fs::path>& dirs) {
    // The account has to pass through the root folder to reach its own, so others get the right to
    // read and enter it, but not to write.
    fs::permissions(root, fs::perms(0755));
    for (const auto& dir : dirs) {
        fs::create_directories(dir);
        // Changing the owner takes privileges. Without them this gives false, and the tests stop
        // at their first assertion instead of failing later in confusing ways.
        if (::chown(dir.c_str(), 65534, 65534) != 0) return false;
    }
    return true;
}

// Sets the other account's own limit of threads on the running server (soft
// `soft`, hard 200). By the account itself: the test's root lacks the
// capability to change another account's limits.
bool limit_threads(const Started& s, int soft) {
    // The hard limit stays at 200, so an unprivileged process can lift the soft one again later,
    // as one test does. Lowering it ends no running thread; it only makes the start of new ones
    // fail.
    const auto done = sp::run({.program = "/usr/bin/setpriv",
                               .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit", "--pid",
                                        std::to_string(s.child.pid()), "--nproc=" + std::to_string(soft) + ":200"},
                               .err = sp::Stdio::pipe},
                              sp::Deadline::after(30s));
    EXPECT_TRUE(done && done->ending == sp::Ending::exited && done->status.success())
        << (done ? done->err : done.error().message());
    return done && done->ending == sp::Ending::exited && done->status.success();
}

TEST(ServeHostile, AtTheProcessLimitEveryQuestionEndsAndTheServerStillStops) {
    support::testing::TempDir tmp;
    const fs::path data = tmp / "data", home = tmp / "home";
    ASSERT_TRUE(owned_by_nobody(tmp.path(), {data, home}));
    // Twice as many questions as the account may have threads, so they cannot be held at one
    // thread each.
    constexpr int questions = 400;
    // The model holds every answer until all questions are in, so they pile up.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    // Shared by all scripted answers, so the gate lives as long as the last of them, even when the
    // test returns early.
    auto gate = std::make_shared<Gate>();
    llm_test::FakeProvider provider("127.0.0.2");
    // Three scripted answers for each question, 1200 in all, because a question can cause more
    // than one request: after answering, the server also has the model guess the next question.
    for (int i = 0; i < 3 * questions; ++i)
        provider.then([gate](llm_test::Connection& c) {
            {
                std::unique_lock lock(gate->mutex);
                // The time limit matters when an assertion ends the test before the gate opens:
                // the provider's threads then still come free.
                gate->changed.wait_for(lock, 120s, [&] { return gate->open; });
            }
            // The gate's lock is released before this point, so the answers can stream side by
            // side.
            llm_test::openai_stream({llm_test::text_chunk("十万元。"), llm_test::finish_chunk("stop")})(c);
        });
    const auto open_gate = [&] {
        {
            // The flag is set under the lock. Otherwise a waiter could look at it, find it closed
            // and miss the notification before it sleeps.
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->changed.notify_all();
    };

    Started s = server::testkit::start_serve(limited_serve(data, home, 200));
    auto added = send_json(s, support::http::Method::post, "/v1/settings/llm/services",
                           {{"provider", "custom"}, {"protocol", "openai"}, {"baseUrl", provider.url("/v1")}, {"apiKey", "k"}});
    ASSERT_TRUE(added && added->status() == 200) << (added ? added->body : added.error().message);
    // The data folder is new, so the service just added is the first in the list.
    const std::string service = nlohmann::json::parse(added->body)["llm"]["services"][0]["id"];
    const nlohmann::json model{{"serviceId", service}, {"model", "m1"}, {"effort", nullptr}};

    std::set<std::string> started;  // threads whose question was taken
    int refused = 0;
    for (int i = 0; i < questions; ++i) {
        auto reply = send_json(s, support::http::Method::post, "/v1/ask",
                               {{"scope", {{"type", "all"}}}, {"question", "预算多少" + std::to_string(i)}, {"model", model}});
        ASSERT_TRUE(reply) << reply.error().message;
        if (reply->status() == 200) {
            // Each question is asked without naming a thread and so opens a new one. The ids are
            // kept to compare with what the server has stored.
            started.insert(nlohmann::json::parse(reply->body)["thread"]["id"]);
        } else {
            ++refused;
            EXPECT_FALSE(nlohmann::json::parse(reply->body)["message"].get<std::string>().empty()) << reply->body;
        }
    }
    open_gate();
    // The loop above allows for refusals and checks that they carry a message, but the limit is
    // expected to make questions wait, not to turn them away.
    EXPECT_EQ(refused, 0);
    // A refused question leaves nothing behind.
    std::set<std::string> open;
    // The sets must be equal in both directions: a thread missing here was lost, and an extra one
    // was left by a question that was refused.
    for (const auto& thread : get_json(s, "/v1/ask/threads")) open.insert(thread["id"].get<std::string>());
    EXPECT_EQ(open, started);
    // Every answer ends, answered or failed with a reason.
    int failed = 0;
    EXPECT_TRUE(support::testing::eventually(
        [&] {
            // Finished threads leave the set, so each new attempt asks only about those still
            // open. The iterator moves by hand, because erase already gives the next one.
            for (auto it = open.begin(); it != open.end();) {
                const auto messages = get_json(s, "/v1/ask/threads/" + *it);
                // A thread without messages counts as unfinished, which also keeps back() from
                // being called on an empty list.
                if (messages.empty() || messages.back()["state"] == "streaming") {
                    ++it;
                    continue;
                }
                const auto& answer = messages.back();
                if (answer["state"] != "done") {
                    ++failed;
                    EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << answer;
                }
                it = open.erase(it);
            }
            return open.empty();
        },
        300s))
        << open.size() << " answers still streaming";
    // A failure with a reason would still be a proper end, so it is only counted above; under this
    // load none is expected.
    EXPECT_EQ(failed, 0);

    ::kill(s.child.pid(), SIGTERM);
    EXPECT_EQ(status_after(s.child), 0);
}

TEST(ServeHostile, AQuestionNoThreadCanAnswerFailsAtOnceWithAReason) {
    support::testing::TempDir tmp;
    const fs::path data = tmp / "data", home = tmp / "home";
    ASSERT_TRUE(owned_by_nobody(tmp.path(), {data, home}));
    llm_test::FakeProvider provider("127.0.0.2");
    // Four answers are scripted and two are used before the limit falls, so a later failure cannot
    // come from a provider with nothing left to say.
    for (int i = 0; i < 4; ++i)
        provider.then(llm_test::openai_stream({llm_test::text_chunk("十万元。"), llm_test::finish_chunk("stop")}));
    Started s = server::testkit::start_serve(threadless_serve(data, home));
    auto added = send_json(s, support::http::Method::post, "/v1/settings/llm/services",
                           {{"provider", "custom"}, {"protocol", "openai"}, {"baseUrl", provider.url("/v1")}, {"apiKey", "k"}});
    ASSERT_TRUE(added && added->status() == 200);
    const std::string service = nlohmann::json::parse(added->body)["llm"]["services"][0]["id"];
    const nlohmann::json question{{"scope", {{"type", "all"}}},
                                  {"question", "预算多少"},
                                  {"model", {{"serviceId", service}, {"model", "m1"}, {"effort", nullptr}}}};
    // One answered question leaves the request threads warm.
    auto first = send_json(s, support::http::Method::post, "/v1/ask", question);
    ASSERT_TRUE(first && first->status() == 200);
    const std::string first_thread = nlohmann::json::parse(first->body)["thread"]["id"];
    // The answer is written after the request has returned, so its state has to be polled until it
    // is done.
    ASSERT_TRUE(support::testing::eventually([&] {
        return get_json(s, "/v1/ask/threads/" + first_thread).back()["state"] == "done";
    }));
    // The thread that wrote it (and then guessed the next question) is gone.
    const auto answer_threads = [&] {
        // Counts the server's threads by name. The kernel gives each thread's name in its comm
        // file, followed by a newline, and keeps at most 15 characters; "kelvary-answer" has 14
        // and fits.
        int n = 0;
        // Opening the folder reports a failure here instead of throwing, and the count is then 0.
        std::error_code ignored;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(s.child.pid()) + "/task", ignored))
            n += read_all(task.path() / "comm") == "kelvary-answer\n" ? 1 : 0;
        return n;
    };
    // Two requests are the answer and the guess that follows it. The limit stops only new threads,
    // so one that was still running could blur what the second question meets.
    ASSERT_TRUE(support::testing::eventually([&] { return provider.requests().size() == 2 && answer_threads() == 0; }));
    // From now on the account may start no thread at all.
    ASSERT_TRUE(limit_threads(s, 1));
    auto reply = send_json(s, support::http::Method::post, "/v1/ask", question);
    ASSERT_TRUE(reply) << reply.error().message;
    // The question itself is accepted and stored, which the warm request threads can still do.
    // What fails is the answer, and the reply says so in its state instead of in the HTTP status.
    ASSERT_EQ(reply->status(), 200) << reply->body;
    const auto started = nlohmann::json::parse(reply->body);
    EXPECT_EQ(started["answer"]["state"], "failed");
    EXPECT_EQ(started["answer"]["error"], "系统资源不足，未能开始回答，请稍后重试");
    // The failure must be in the database as well, under the same id. If only the reply carried
    // it, the thread would show an answer that streams forever.
    const auto stored = get_json(s, "/v1/ask/threads/" + started["thread"]["id"].get<std::string>());
    EXPECT_EQ(stored.back()["state"], "failed");
    EXPECT_EQ(stored.back()["id"], started["answer"]["id"]);

    ::kill(s.child.pid(), SIGTERM);
    EXPECT_EQ(status_after(s.child), 0);
}

TEST(ServeHostile, WorkNoThreadCanTakeIsRefusedAndNeverRunsLater) {
    support::testing::TempDir tmp;
    const fs::path data = tmp / "data", home = tmp / "home";
    ASSERT_TRUE(owned_by_nobody(tmp.path(), {data, home}));
    Started s = server::testkit::start_serve(limited_serve(data, home, 200));
    // No request has started a worker yet, and none can start now.
    ASSERT_TRUE(limit_threads(s, 1));
    auto refused = send_json(s, support::http::Method::post, "/v1/settings/llm/services",
                             {{"provider", "custom"}, {"protocol", "openai"}, {"baseUrl", "http://127.0.0.2:9/v1"},
                              {"apiKey", "k"}});
    ASSERT_TRUE(refused) << refused.error().message;
    // Unlike a question on a warm server, this request finds no worker to run it at all, so it is
    // the request that fails, with 503.
    EXPECT_EQ(refused->status(), 503) << refused->body;
    EXPECT_EQ(nlohmann::json::parse(refused->body)["message"], "处理异常中断");
    // Threads again: the refused work does not run behind the next request.
    ASSERT_TRUE(limit_threads(s, 200));
    EXPECT_EQ(get_status(s, "/v1/meetings/none", s.token), 404);
    // This request and the one before it need a worker, and workers can start again. Had the
    // refused work stayed in the queue, it would have run by now and the service would be listed.
    EXPECT_TRUE(get_json(s, "/v1/settings")["llm"]["services"].empty());

    ::kill(s.child.pid(), SIGTERM);
    EXPECT_EQ(status_after(s.child), 0);
}

TEST(ServeHostile, SuggestionsNoThreadCanRunFailAtOnceAndTheServerStillStops) {
    support::testing::TempDir tmp;
    const fs::path data = tmp / "data", home = tmp / "home";
    ASSERT_TRUE(owned_by_nobody(tmp.path(), {data, home}));
    {
        // The test writes the meeting itself before the server starts. The braces close this
        // database handle first, so that the files are settled when their owner changes below.
        auto db = app::store::Db::open(data / "kelvary.db");
        ASSERT_TRUE(db);
        app::store::meetings::NewMeeting m;
        m.id = "m1";
        m.title = "周会";
        m.started_at = 1000;
        m.status = domain::meeting::MeetingStatus::ready;
        app::testing::seed::meeting(**db, m);
        domain::meeting::Transcript t;
        t.speakers = {{0, "张三", true}};
        t.segments = {{1, 0, 0, 1000, "周报周五前交。"}};
        app::testing::seed::transcript(**db, "m1", "v1", t, 1);
    }
    // The database was created by the test's user, and the server runs as another account that has
    // to write to it. The walk covers whatever files the database has left in the folder.
    for (const auto& e : fs::recursive_directory_iterator(data))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    Started s = server::testkit::start_serve(threadless_serve(data, home));
    auto added = send_json(s, support::http::Method::post, "/v1/settings/llm/services",
                           {{"provider", "custom"}, {"protocol", "openai"}, {"baseUrl", "http://127.0.0.2:9/v1"},
                            {"apiKey", "k"}});
    ASSERT_TRUE(added && added->status() == 200) << (added ? added->body : added.error().message);
    const std::string service = nlohmann::json::parse(added->body)["llm"]["services"][0]["id"];
    // A run needs a model for this scene. Without the setting it could fail for lack of one, and
    // the test would not reach the missing thread.
    auto scene = send_json(s, support::http::Method::patch, "/v1/settings",
                           {{"llmScenes", {{"ask", {{"serviceId", service}, {"model", "m1"}, {"effort", nullptr}}}}}});
    ASSERT_TRUE(scene && scene->status() == 200) << (scene ? scene->body : scene.error().message);
    // Nothing has been generated yet, so whatever is stored later comes from the run started
    // below.
    ASSERT_TRUE(get_json(s, "/v1/assist/meetings/m1").is_null());
    // The request threads are warm; the run's own thread cannot start.
    ASSERT_TRUE(limit_threads(s, 1));
    auto started = send_json(s, support::http::Method::post, "/v1/assist/meetings/m1", nlohmann::json::object());
    ASSERT_TRUE(started) << started.error().message;
    // As with questions, the start is answered with 200 and the failure is part of the set that
    // comes back.
    EXPECT_EQ(started->status(), 200) << started->body;
    const auto set = nlohmann::json::parse(started->body);
    EXPECT_EQ(set["status"], "failed");
    EXPECT_EQ(set["error"], "系统资源不足，未能开始生成，请稍后重试");
    const auto stored = get_json(s, "/v1/assist/meetings/m1");
    if (started->status() == 200) {
        EXPECT_EQ(stored["id"], set["id"]);
    }
    // The stored set has failed too, so a client that asks later does not wait for a run that
    // never began.
    EXPECT_EQ(stored["status"], "failed");

    ::kill(s.child.pid(), SIGTERM);
    EXPECT_EQ(status_after(s.child), 0);
}

TEST(ServeImport, AnMp3GoesThroughTheHelperAndTheModelsToATranscript) {
    support::testing::TempDir tmp;
    const fs::path mp3 = make_mp3(tmp.path());
    Started s = start_with_models(tmp / "data");
    server::testkit::Wire stream(s.port);
    // The stream is open before the upload, and its greeting has been read, so no event of the job
    // can be missed.
    stream.send(server::testkit::request_text("GET", "/v1/events?token=" + s.token));
    ASSERT_TRUE(stream.read_head());
    ASSERT_EQ(stream.read_chunk(), "data: {\"type\":\"hello\"}\n\n");

    const std::string id = upload(s, mp3);
    // Stops at success, where the job is removed, or at a failed job. Waiting for the removal
    // alone would make a failure last until the stream stalls.
    const auto seen = events_until(stream, [](const nlohmann::json& e) {
        return e.at("type") == "jobRemoved" ||
               (e.at("type") == "jobChanged" && e.at("job").at("state") == "failed");
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().at("type"), "jobRemoved") << seen.back().dump();

    // The stages in order, each once, the fractions rising within a stage.
    std::vector<std::string> stages;
    float last = -1;
    for (const auto& e : seen) {
        if (e.at("type") != "jobChanged" || e.at("job").at("state") != "running") continue;
        const std::string stage = e.at("job").at("stage");
        const auto& progress = e.at("job").at("progress");
        const float fraction = progress.is_null() ? 0.0F : progress.get<float>();
        // A new stage resets `last` to -1, so its first report may be 0 again: 0.0, 0.5 and then
        // 0.0 is fine only if the stage changed in between. A stage that came back would be listed
        // twice and break the comparison below. Missing progress counts as 0.
        if (stages.empty() || stages.back() != stage) {
            stages.push_back(stage);
            last = -1;
        }
        EXPECT_GE(fraction, last) << stage;
        last = fraction;
    }
    // A job taken from the queue is running before its first report.
    if (!stages.empty() && stages.front() == "排队中") stages.erase(stages.begin());
    EXPECT_EQ(stages, (std::vector<std::string>{"准备中", "准备音频", "识别语音", "压缩录音"}));

    const auto transcript = get_json(s, "/v1/meetings/" + id + "/transcript");
    EXPECT_FALSE(transcript.at("segments").empty()) << transcript.dump();
    const auto meeting = get_json(s, "/v1/meetings/" + id).at("meeting");
    EXPECT_EQ(meeting.at("status"), "ready");
    // The decoded length, 25 s.
    EXPECT_NEAR(meeting.at("durationMs").get<double>(), 25'000.0, 200.0) << meeting.dump();
    // The mp3 kept as it came, under the packed name.
    EXPECT_EQ(entries(tmp / "data/recordings" / id), (std::vector<std::string>{"audio.mp3"}));
    // The bytes are compared, since a file that had been encoded again could have the same name
    // and length in time.
    EXPECT_EQ(read_all(tmp / "data/recordings" / id / "audio.mp3"), read_all(mp3));
    ::kill(s.child.pid(), SIGTERM);
    EXPECT_EQ(status_after(s.child), 0);
}

TEST(ServeImport, ATranscriptionKilledMidwayRunsAgainOnTheNextStart) {
    support::testing::TempDir tmp;
    const fs::path mp3 = make_mp3(tmp.path());
    const fs::path data = tmp / "data";
    std::string id;
    {
        // The braces end the first server's connection and child before the second start on the
        // same folder.
        Started s = start_with_models(data);
        server::testkit::Wire stream(s.port);
        stream.send(server::testkit::request_text("GET", "/v1/events?token=" + s.token));
        ASSERT_TRUE(stream.read_head());
        id = upload(s, mp3);
        // Waits until speech recognition has begun, so that the kill hits a job in the middle of
        // its work. A removed job also ends the wait, and the check on the last event then tells
        // that the kill would come too late.
        const auto seen = events_until(stream, [](const nlohmann::json& e) {
            return e.at("type") == "jobRemoved" ||
                   (e.at("type") == "jobChanged" && e.at("job").at("stage") == "识别语音");
        });
        ASSERT_FALSE(seen.empty());
        ASSERT_EQ(seen.back().at("type"), "jobChanged") << seen.back().dump();
        ::kill(s.child.pid(), SIGKILL);
        // status_after gives 128 plus the signal's number, so 137 here, which shows that the
        // server was killed and did not leave by itself.
        EXPECT_EQ(status_after(s.child), 128 + SIGKILL);
    }
    // The imported file is intact; the killed run's scratch folder may be left.
    EXPECT_EQ(read_all(data / "recordings" / id / "source.mp3"), read_all(mp3));

    Started s = start_with_models(data);
    // Polls every 100 ms for up to two minutes, because the job is picked up and run again in the
    // background after the start.
    for (int i = 0; i < 1200; ++i) {
        if (get_json(s, "/v1/meetings/" + id).at("meeting").at("status") == "ready") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(get_json(s, "/v1/meetings/" + id).at("meeting").at("status"), "ready");
    EXPECT_TRUE(get_json(s, "/v1/jobs").empty());
    s.child.close_in();
    EXPECT_EQ(status_after(s.child), 0);

    // One transcript, one pack, nothing left over.
    EXPECT_EQ(entries(data / "recordings" / id), (std::vector<std::string>{"audio.mp3"}));
    auto db = app::store::Db::open(data / "kelvary.db");
    ASSERT_TRUE(db);
    // Counted in the database itself after the server has ended: the job ran twice, yet the
    // meeting must have a single transcript row.
    const auto versions = (*db)->read([&](app::store::Connection& c) {
        return c.query_row("SELECT COUNT(*) FROM transcript WHERE meeting_id = ?1",
                           [](const app::store::Row& r) { return r.get<std::int64_t>(0); }, id);
    });
    ASSERT_TRUE(versions);
    EXPECT_EQ(*versions, std::optional<std::int64_t>(1));
}

// A version 7 id carrying the milliseconds `ms`.
std::string id_at(std::int64_t ms, int n) {
    char buf[40];
    // The upper 32 bits of the time come first, then the lower 16. For 1715000000000 and 0 this
    // gives 018f4df7-3e00-7000-8000-000000000000. `n` is written in decimal in the last group and
    // keeps ids of the same millisecond apart. The 36 characters and the end mark fit into the
    // buffer.
    std::snprintf(buf, sizeof buf, "%08llx-%04llx-7000-8000-%012d", static_cast<unsigned long long>(ms >> 16),
                  static_cast<unsigned long long>(ms & 0xffff), n);
    return buf;
}

struct Registered {
    std::string status;
    std::int64_t duration_ms = 0;
    std::optional<std::string> audio;
};

// The meetings as the database holds them, read beside a running server.
std::map<std::string, Registered> registered(const fs::path& data) {
    // Gives an empty map while the database cannot be opened, so a caller may poll it from the
    // moment the server starts. Opening it read-only leaves the running server's data alone.
    std::map<std::string, Registered> out;
    auto db = app::store::Db::open_read_only(data / "kelvary.db");
    if (!db) return out;
    (void)(*db)->read([&](app::store::Connection& c) -> app::Result<void> {
        // The columns are read by position below: 0 is the id that becomes the key, and 1 to 3
        // fill Registered in the order of its fields.
        auto st = APP_TRY(c.prepare("SELECT id, status, duration_ms, audio FROM meeting"));
        return st.for_each([&](const app::store::Row& row) -> app::Result<void> {
            Registered r{APP_TRY(row.get<std::string>(1)), APP_TRY(row.get<std::int64_t>(2)),
                         APP_TRY(row.get<std::optional<std::string>>(3))};
            out.emplace(APP_TRY(row.get<std::string>(0)), std::move(r));
            return {};
        });
    });
    return out;
}

// The recording folders are looked at beside the start: orphans become
// meetings that the list or the event stream shows, removals left half done
// are finished, and a kill midway leaves every meeting registered whole and
// the rest to the next start.
TEST(ServeRecovery, OrphanFoldersBecomeMeetingsBesideTheStartAndAKillMidwayIsFinishedNext) {
    support::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path rec = data / "recordings";
    constexpr std::int64_t t0 = 1'715'000'000'000;
    constexpr int orphans = 300;
    std::set<std::string> ids;
    // The 44 zero bytes stand where a WAV header would be, so the length has to follow from the
    // data: 32,000 bytes at 16,000 samples a second and two bytes a sample are the 1000 ms that
    // `whole` expects.
    std::string track = std::string(44, '\0') + std::string(32'000, '\x11');  // a header never written
    for (int i = 0; i < orphans; ++i) {
        // The ids lie one minute apart. The audio.m4a beside the track holds three letters and no
        // sound, so the length cannot come from it.
        const std::string id = id_at(t0 + i * 60'000, i);
        ids.insert(id);
        fs::create_directories(rec / id);
        std::ofstream(rec / id / "audio.m4a") << "aac";
        std::ofstream(rec / id / "mic.wav", std::ios::binary) << track;
    }
    std::vector<fs::path> leftovers;
    for (int i = 0; i < 20; ++i) {
        // Numbers from 1000 on keep these ids apart from the 300 orphans. The file lies one folder
        // down, so the removal has to go through the whole tree.
        leftovers.push_back(rec / (".deleting-" + id_at(t0, 1000 + i)));
        fs::create_directories(leftovers.back() / "deep");
        std::ofstream(leftovers.back() / "deep" / "audio.m4a") << "aac";
    }
    // All three values must be right at once, so a row that was visible before it was complete
    // would be noticed.
    const auto whole = [](const Registered& r) {
        return r.status == "interrupted" && r.duration_ms == 1000 && r.audio == std::optional<std::string>("audio.m4a");
    };

    {
        Started s = start(data);
        // The kill follows the first registered meeting. With 300 folders there is probably work
        // left then, but the test does not depend on it: the check below also accepts that all
        // were done.
        ASSERT_TRUE(support::testing::eventually([&] { return !registered(data).empty(); }));
        ::kill(s.child.pid(), SIGKILL);
        EXPECT_EQ(status_after(s.child), 128 + SIGKILL);
    }
    const auto after_kill = registered(data);
    EXPECT_LE(after_kill.size(), ids.size());
    for (const auto& [id, r] : after_kill) {
        EXPECT_TRUE(ids.contains(id)) << id;
        EXPECT_TRUE(whole(r)) << id << " " << r.status << " " << r.duration_ms;
    }

    // The next start finishes: what the list shows when the stream opened,
    // with what the stream told since, is every orphan.
    Started s = start(data);
    server::testkit::Wire stream(s.port);
    stream.send(server::testkit::request_text("GET", "/v1/events?token=" + s.token));
    ASSERT_TRUE(stream.read_head());
    std::set<std::string> shown;
    // The list is read only after the stream is open. In the other order, a meeting registered
    // between the two would be in neither; this way it may be in both, which the set absorbs.
    for (const auto& m : get_json(s, "/v1/meetings")) shown.insert(m.at("id").get<std::string>());
    // When the list is already complete there may be no further event, and waiting for one would
    // last until the stream stalls.
    if (shown != ids) {
        (void)events_until(stream, [&](const nlohmann::json& e) {
            if (e.at("type") == "meetingChanged") shown.insert(e.at("meetingId").get<std::string>());
            return shown == ids;
        });
    }
    EXPECT_EQ(shown, ids);
    // Half-done removals are finished beside the running server as well, so the folders are polled
    // until none is left.
    ASSERT_TRUE(support::testing::eventually([&] {
        return std::none_of(leftovers.begin(), leftovers.end(), [](const fs::path& p) { return fs::exists(p); });
    }));
    const auto all = registered(data);
    // The meetings registered before the kill must not appear a second time, and no leftover
    // folder may have become a meeting.
    EXPECT_EQ(all.size(), ids.size());
    for (const auto& [id, r] : all) EXPECT_TRUE(whole(r)) << id << " " << r.status << " " << r.duration_ms;
    for (const auto& m : get_json(s, "/v1/meetings"))
        EXPECT_FALSE(m.at("id").get<std::string>().starts_with(".deleting-"));
    s.child.close_in();
    EXPECT_EQ(status_after(s.child), 0);
}

// ---- the outline of a large archive ------------------------------------------------------

// A data folder of `count` generated meetings, made by kelvary-seed.
void seed_generated(const fs::path& data, std::size_t count) {
    fs::create_directories(data);
    sp::Command command{.program = KELVARY_SEED_PATH, .args = {"--data", data.string(), "--generate", std::to_string(count)}};
    // Standard error is kept so that a failed run can show its reason in the assertion on the exit
    // code.
    command.err = sp::Stdio::pipe;
    auto child = sp::Child::spawn(command);
    ASSERT_TRUE(child);
    auto done = child->communicate(sp::Deadline::after(120s));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status.code, 0) << done->err;
}

// The outline's JSON as the database gives it, read beside the server.
std::string outline_in(const fs::path& data, const app::store::meetings::ListFilter& filter) {
    // Makes the whole outline at once and writes it with write_body, which gives the text that the
    // pieces sent by the server must add up to. An empty string means that the database could not
    // be read.
    auto db = app::store::Db::open_read_only(data / "kelvary.db");
    if (!db) return {};
    auto outline = (*db)->read([&](app::store::Connection& c) { return app::store::meetings::outline(c, filter); });
    return outline ? server::forms::write_body(*outline) : std::string();
}

std::string outline_request(const Started& s, std::string_view query = "", std::string_view method = "GET") {
    return server::testkit::request_text(method, "/v1/meetings/outline" + std::string(query),
                                         {{"Authorization", "Bearer " + s.token}});
}

// A large archive's outline comes in pieces, each made as the client takes
// the last, and adds up to the outline's JSON; clients that stop reading
// midway or hang up hold no read of the store, and the server goes on.
TEST(ServeOutline, ALargeOutlineComesInPiecesAsTheClientReadsIt) {
    support::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    // Enough meetings that the full outline cannot fit into one or two pieces, which the count
    // below relies on.
    seed_generated(data, 4000);
    Started s = start(data);

    for (const std::string_view query : {"", "?since=1700000000000", "?trashed=true"}) {
        server::testkit::Wire wire(s.port);
        ASSERT_TRUE(wire.send(outline_request(s, query)));
        auto head = wire.read_head();
        ASSERT_TRUE(head) << query;
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("content-type"), "application/json");
        // The total length is not known when the head goes out, so the body is chunked and no
        // Content-Length may be present.
        EXPECT_EQ(head->header("transfer-encoding"), "chunked") << head->head;
        EXPECT_FALSE(head->has("content-length"));
        std::string body;
        std::size_t pieces = 0;
        // Ends at the empty last chunk or when the connection breaks. The comparison with the
        // expected text tells the two apart, as a broken body is too short.
        for (auto chunk = wire.read_chunk(); chunk && !chunk->empty(); chunk = wire.read_chunk()) {
            body += *chunk;
            ++pieces;
        }
        app::store::meetings::ListFilter filter;
        // Builds the filter that means the same as the query, so both sides select the same
        // meetings.
        if (query.find("since") != std::string_view::npos) filter.since = 1700000000000;
        if (query.find("trashed") != std::string_view::npos) filter.trashed = true;
        const std::string expected = outline_in(data, filter);
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the two
        // whole texts.
        EXPECT_TRUE(body == expected) << query << ": " << body.size() << " bytes against " << expected.size();
        // Asked of the full outline alone, since a filter may leave so little that it fits into
        // fewer pieces.
        if (query.empty()) EXPECT_GT(pieces, 2u);
    }

    // HEAD: the head alone.
    {
        server::testkit::Wire wire(s.port);
        ASSERT_TRUE(wire.send(outline_request(s, "", "HEAD")));
        auto head = wire.read_response(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->body, "");
    }

    // More clients than the store has readers take the first piece and stop
    // reading, or hang up; the list, a window and another outline still
    // answer whole.
    std::vector<std::unique_ptr<server::testkit::Wire>> stalled;
    // Of ten clients, the five with even numbers hang up after the first piece and the other five
    // stay connected without reading. Each has received the start of the body, so its outline is
    // really under way.
    for (int i = 0; i < 10; ++i) {
        auto wire = std::make_unique<server::testkit::Wire>(s.port);
        ASSERT_TRUE(wire->send(outline_request(s)));
        ASSERT_TRUE(wire->read_head());
        auto first = wire->read_chunk();
        ASSERT_TRUE(first && first->starts_with("{\"total\":4000,")) << first.value_or("(closed)");
        if (i % 2 == 0) wire.reset();  // hangs up midway
        else stalled.push_back(std::move(wire));
    }
    const auto get = [&](const std::string& path) {
        return support::http::Client().send({.url = s.url + path, .headers = {{"Authorization", "Bearer " + s.token}}});
    };
    // Asked while the five silent clients are still connected. If each of them held a reader of
    // the store, these requests would have none left and would hang.
    auto window = get("/v1/meetings?limit=3");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->status(), 200);
    EXPECT_EQ(nlohmann::json::parse(window->body).size(), 3u);
    auto again = get("/v1/meetings/outline");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body == outline_in(data, {})) << again->body.size() << " bytes";
    // The silent clients go before the server is told to stop, so its exit does not have to wait
    // for them.
    stalled.clear();
    s.child.close_in();
    EXPECT_EQ(status_after(s.child), 0);
}

}  // namespace
