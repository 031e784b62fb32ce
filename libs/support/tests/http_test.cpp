/*
 * Drives the HTTP client against servers inside the test program, each with a handler that plays
 * one behaviour: a whole reply, a chunked stream, a redirect, a stall or a dropped connection. The
 * tests look at both sides: the reply or error kind the client returned, and the requests the
 * server recorded. Streaming tests gather the body through callbacks whose return value says
 * whether to go on. Handlers run beside the waiting client, so state shared with them needs an
 * order of its own. URL parsing and text trimming are checked from tables, without a server.
 */
#include "support/http/client.h"
#include "support/http/text.h"
#include "support/http/url.h"
#include "support/testing/http_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using support::CancelToken;
using support::http::Client;
using support::http::ErrorKind;
using support::http::Method;
using support::http::Options;
using support::http::Redirects;
using support::http::Request;
using support::testing::Connection;
using support::testing::HttpServer;
using support::testing::closed_port;

TEST(HttpUrl, ParsesHostPortAndScheme) {
    struct Case {
        std::string text;
        bool ok;
        std::string host_port;
        std::string scheme;
    };
    const std::vector<Case> cases{
        {"https://API.Example.com/v1", true, "api.example.com", "https"},
        {"http://localhost:11434/v1", true, "localhost:11434", "http"},
        {"http://[::1]:8080", true, "[::1]:8080", "http"},
        {"HTTP://example.com", true, "example.com", "http"},
        {"ftp://example.com/x", true, "example.com", "ftp"},
        {" https://example.com", false, "", ""},
        {"https://example.com ", false, "", ""},
        {"not a url", false, "", ""},
        {"", false, "", ""},
        {"https://", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto url = support::http::parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.ok) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->host_port(), c.host_port) << c.text;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
    }
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheWholeReply) {
    HttpServer server([](Connection& c) { c.reply(201, "application/json", "{\"ok\":true}", {{"X-Extra", "1"}}); });
    const Client client;
    const auto reply = client.send({.method = Method::post,
                                    .url = server.url("/v1/things?a=1"),
                                    .headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                                    .body = "{\"x\":1}"});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status(), 201);
    EXPECT_EQ(reply->body, "{\"ok\":true}");
    EXPECT_EQ(reply->head.header("content-type").value_or(""), "application/json");
    // Sent as "X-Extra" and asked for in lower case: a header is found whatever the case of its
    // name.
    EXPECT_EQ(reply->head.header("x-extra").value_or(""), "1");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/things?a=1");
    EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer k");
    EXPECT_EQ(seen[0].body, "{\"x\":1}");
}

// A reply counts as success for the caller's first check as soon as it arrives whole, so callers
// must look at status() themselves to notice a 503.
TEST(HttpClient, AnErrorStatusIsAReplyNotAFailure) {
    HttpServer server([](Connection& c) { c.reply(503, "text/plain", "busy"); });
    const auto reply = Client().send({.url = server.url("/")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 503);
    EXPECT_EQ(reply->body, "busy");
}

TEST(HttpClient, StreamsTheBodyPieceByPieceAfterTheHead) {
    HttpServer server([](Connection& c) {
        c.begin_chunked(200, "text/event-stream");
        c.chunk("one ");
        std::this_thread::sleep_for(20ms);
        c.chunk("two ");
        std::this_thread::sleep_for(20ms);
        c.chunk("three");
        c.end_chunked();
    });
    std::vector<std::string> events;
    const auto head = Client().stream(
        {.url = server.url("/")},
        [&](const support::http::ResponseHead& h) {
            events.push_back("head " + std::to_string(h.status));
            return true;
        },
        [&](std::string_view piece) {
            events.emplace_back(piece);
            return true;
        });
    ASSERT_TRUE(head) << head.error().message;
    // The transport may join or split chunks, so the number of pieces is left open. What is fixed
    // is that the head comes first and that the pieces joined together give the body.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "head 200");
    std::string body;
    for (size_t i = 1; i < events.size(); ++i) body += events[i];
    EXPECT_EQ(body, "one two three");
}

TEST(HttpClient, FollowsRedirectsOnTheSameHostUpToFive) {
    // /hop/N redirects to /hop/N+1; /hop/6 answers.
    HttpServer server([](Connection& c) {
        const auto& target = c.request().target;
        // "/hop/" is five characters long, so "/hop/3" gives 3 and redirects to "/hop/4".
        const int n = std::stoi(target.substr(5));
        if (n < 6) {
            c.reply(302, "text/plain", "moved", {{"Location", "/hop/" + std::to_string(n + 1)}});
        } else {
            c.reply(200, "text/plain", "arrived");
        }
    });
    const Client client(Options{.redirects = Redirects::same_host});
    // From 1 to 6 takes exactly five redirects (1 to 2, up to 5 to 6), the most that are followed.
    const auto five = client.send({.url = server.url("/hop/1")});
    ASSERT_TRUE(five);
    EXPECT_EQ(five->status(), 200);
    EXPECT_EQ(five->body, "arrived");
    EXPECT_EQ(five->head.url, server.url("/hop/6"));

    // Starting one earlier, the five redirects are used up on reaching /hop/5. Its own 302 then
    // comes back as the reply, and head.url names the page that sent it, not the one it points to.
    const auto six = client.send({.url = server.url("/hop/0")});
    ASSERT_TRUE(six);
    EXPECT_EQ(six->status(), 302) << "the sixth redirect is the reply";
    EXPECT_EQ(six->head.url, server.url("/hop/5"));

    const auto unfollowed = Client().send({.url = server.url("/hop/5")});
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status(), 302) << "redirects are not followed by default";
}

TEST(HttpClient, RedirectsToAnotherHostOrSchemeAreTheReply) {
    HttpServer other([](Connection& c) { c.reply(200, "text/plain", "other host"); });
    const std::vector<std::string> targets{
        "http://localhost:" + std::to_string(other.port()) + "/",  // same machine, other host name
        "file:///etc/passwd",
        "ftp://127.0.0.1/x",
    };
    for (const auto& target : targets) {
        HttpServer server([&](Connection& c) { c.reply(307, "text/plain", "elsewhere", {{"Location", target}}); });
        const Client client(Options{.redirects = Redirects::same_host});
        const auto reply = client.send({.method = Method::post, .url = server.url("/"), .body = "{}"});
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status(), 307) << target;
    }
    // A 307 reply alone would not show that the client kept away from the target; the empty
    // request list of the other server does.
    EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, AnyHostRedirectsLeaveTheCredentialsBehind) {
    HttpServer cdn([](Connection& c) { c.reply(200, "text/plain", "from the cdn"); });
    const std::string cdn_url = "http://localhost:" + std::to_string(cdn.port()) + "/blob?sig=1";
    // The path is /file, then /moved on the same host, then the other host. The first step shows
    // that credentials survive a redirect as such and are dropped when the host changes.
    HttpServer hub([&](Connection& c) {
        if (c.request().target == "/file") {
            c.reply(302, "text/plain", "", {{"Location", "/moved"}});  // same host first
        } else if (c.request().target == "/moved") {
            c.reply(302, "text/plain", "", {{"Location", cdn_url}});
        } else {
            c.reply(307, "text/plain", "", {{"Location", "ftp://127.0.0.1/x"}});
        }
    });
    const Client client(Options{.redirects = Redirects::any});
    const auto reply = client.send({.url = hub.url("/file"),
                                    .headers = {{"Authorization", "Bearer k"}, {"Cookie", "c=1"}, {"Range", "bytes=5-"}}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->body, "from the cdn");
    EXPECT_EQ(reply->head.url, cdn_url);
    ASSERT_EQ(hub.requests().size(), 2u);
    EXPECT_EQ(hub.requests()[1].header("authorization"), "Bearer k") << "the same host keeps them";
    ASSERT_EQ(cdn.requests().size(), 1u);
    EXPECT_FALSE(cdn.requests()[0].header("authorization"));
    EXPECT_FALSE(cdn.requests()[0].header("cookie"));
    EXPECT_EQ(cdn.requests()[0].header("range"), "bytes=5-") << "other headers go along";

    // Only http and https, whatever the mode.
    const auto ftp = client.send({.url = hub.url("/other")});
    ASSERT_TRUE(ftp);
    EXPECT_EQ(ftp->status(), 307);
}

TEST(HttpClient, RefusesRequestsThatCannotBeBuiltSafely) {
    HttpServer server([](Connection& c) { c.reply(200, "text/plain", "ok"); });
    // Each of these must fail before anything is sent, which the empty request list at the end
    // confirms. The last two hold line breaks in a header's value or name; passed on as they are,
    // "Bearer a\r\nX-Injected: 1" would become two header lines.
    const std::vector<Request> requests{
        {.url = "file:///etc/passwd"},
        {.url = "ftp://127.0.0.1/"},
        {.url = "not a url"},
        {.url = server.url("/"), .headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}}},
        {.url = server.url("/"), .headers = {{"Bad\nName", "x"}}},
    };
    for (const auto& r : requests) {
        const auto reply = Client().send(r);
        ASSERT_FALSE(reply) << r.url;
        EXPECT_EQ(reply.error().kind, ErrorKind::invalid_request) << r.url;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ARefusedConnectionIsAConnectFailure) {
    const auto reply = Client().send({.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::connect_failed);
    EXPECT_NE(reply.error().curl_code, 0);
}

TEST(HttpClient, NoDescriptorLeftIsExhaustionNotAFailedConnect) {
    HttpServer server([](Connection& c) { c.reply(200, "text/plain", "ok"); });
    std::string by_name = server.url("/");
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    for (const std::string& url : {server.url("/"), by_name}) {
        // A child of its own, whose every descriptor is taken, as a flood of
        // requests leaves a process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit code alone: 90 when the limit could not be set, 91
        // when dup failed for another reason than the limit, 92 when the request went through, and
        // 100 plus the kind for a wrong error. It leaves by _exit, so the server and the test
        // framework copied by the fork are not torn down a second time.
        if (child == 0) {
            const rlimit few{64, 64};
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(90);
            // Each dup takes the lowest free number until the limit of 64 is reached and errno is
            // EMFILE. After that the client cannot open even one socket.
            while (::dup(0) >= 0) {
            }
            if (errno != EMFILE) ::_exit(91);
            const auto reply = Client().send({.url = url});
            if (reply) ::_exit(92);
            ::_exit(reply.error().kind == ErrorKind::exhausted ? 0 : 100 + static_cast<int>(reply.error().kind));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << url;
        EXPECT_EQ(WEXITSTATUS(status), 0) << url << " (100 + the kind it gave)";
    }
}

TEST(HttpClient, AStalledReplyEndsWithTheIdleLimit) {
    HttpServer server([](Connection& c) {
        c.begin_chunked(200, "text/event-stream");
        c.chunk("first");
        // Holds the connection open without sending more, for longer than the 2 s limit, so that
        // the idle limit is what ends the transfer and not a close by the server.
        c.wait_closed(10s);
    });
    // Long enough that a server thread a busy machine keeps waiting still
    // sends its head and first piece within it.
    const Client client(Options{.idle_timeout = 2s});
    std::string body;
    const auto head = client.stream({.url = server.url("/")}, {}, [&](std::string_view p) {
        body += p;
        return true;
    });
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::timeout);
    // The head came before the stall, so the error still carries its status, and the piece already
    // handed to the callback stays delivered. A caller that sees an error may thus have part of a
    // body.
    EXPECT_EQ(head.error().status, 200);
    EXPECT_EQ(body, "first");
}

TEST(HttpClient, AReplyCutBeforeItsEndIsALostConnection) {
    HttpServer server([](Connection& c) {
        c.begin_chunked(200, "text/event-stream");
        c.chunk("partial");
        // returns without the closing chunk: the server closes the socket
    });
    // The empty braces leave out the head callback, which is optional.
    const auto head = Client().stream({.url = server.url("/")}, {}, [](std::string_view) { return true; });
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::connection_lost);
}

TEST(HttpClient, ABodyCallbackCanStopTheTransfer) {
    HttpServer server([](Connection& c) {
        c.begin_chunked(200, "text/plain");
        c.chunk("stop here");
        c.wait_closed(10s);
    });
    // Returning false from the callback ends the transfer as aborted, a kind of its own beside
    // cancelled and timeout, so a caller can tell its own stop from the others.
    const auto head = Client().stream({.url = server.url("/")}, {}, [](std::string_view) { return false; });
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::aborted);
}

TEST(HttpClient, CancellingARunningRequestReturnsAndClosesItsConnection) {
    std::promise<void> started;
    // A plain bool written by the handler's thread; it may be read only after wait_idle has shown
    // the handler to be done.
    bool closed_by_client = false;
    HttpServer server([&](Connection& c) {
        c.begin_chunked(200, "text/event-stream");
        c.chunk("data: x\n\n");
        // Set after the first chunk is out, so the cancel below meets a request that has reached
        // the server, not one that has yet to start. A promise takes one value, so the handler
        // must run just once.
        started.set_value();
        closed_by_client = c.wait_closed(20s);
    });
    const CancelToken cancel;
    auto result = std::async(std::launch::async, [&] {
        return Client().stream({.url = server.url("/")}, {}, [](std::string_view) { return true; }, &cancel);
    });
    started.get_future().wait();
    cancel.cancel();
    const auto head = result.get();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::cancelled);
    // The client can return before the server notices the close. Waiting for the handler to end
    // comes first, as closed_by_client is written by its last step.
    ASSERT_TRUE(server.wait_idle(20s));
    EXPECT_TRUE(closed_by_client);
}

// A fired token is looked at before connecting: the server is up and would answer, yet it must see
// no request.
TEST(HttpClient, ATokenThatAlreadyFiredSendsNothing) {
    HttpServer server([](Connection& c) { c.reply(200, "text/plain", "ok"); });
    const CancelToken cancel;
    cancel.cancel();
    const auto reply = Client().send({.url = server.url("/")}, &cancel);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::cancelled);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TheOverallLimitEndsASlowRequest) {
    // No byte is ever sent, not even a head. The 300 ms limit belongs to the request, unlike the
    // idle limit, which is an option of the client.
    HttpServer server([](Connection& c) { c.wait_closed(10s); });
    const auto reply = Client().send({.url = server.url("/"), .total_timeout = 300ms});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::timeout);
}

TEST(HttpText, OptionalWhiteSpaceAndLineEndsComeOffBothEndsAndNothingElse) {
    struct Case {
        std::string_view in, ows, line;
    };
    // trim_ows takes off spaces and tabs, trim_line also CR and LF. In " value \r\n" the first
    // stops at the line end, so the blank before it stays ("value \r\n"), while the second goes
    // through both and leaves "value".
    const Case cases[] = {
        {"", "", ""},
        {" \t value \t", "value", "value"},
        {"a b", "a b", "a b"},
        {"value\r\n", "value\r\n", "value"},
        {" value \r\n", "value \r\n", "value"},
        {"\u00a0value\u3000", "\u00a0value\u3000", "\u00a0value\u3000"},  // not HTTP's white space
        {"\r\n", "\r\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::http::trim_ows(c.in), c.ows) << c.in;
        EXPECT_EQ(support::http::trim_line(c.in), c.line) << c.in;
    }
}

}  // namespace
