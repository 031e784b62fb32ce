// The layers and the connections, against a real server on 127.0.0.1 with
// test routes, over raw sockets (exact bytes) and libcurl.

#include "server/http/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/tests/log_capture.h"
#include "server/http/single_file.h"
#include "server/tests/failure_bodies.h"
#include "server/tests/test_server.h"
#include "server/tests/wire.h"
#include "support/http/client.h"

namespace {

using namespace server;
using namespace std::chrono_literals;
using http::Method;
using testkit::bearer;
using testkit::request_text;
using testkit::test_route;
using testkit::test_token;
using testkit::TestServer;
using testkit::Wire;
using testkit::invalid_body;

// Compared with the body as a whole, so key order and spacing count as well as the values. Its
// size in bytes is also what the HEAD test expects as Content-Length for an unmatched path.
constexpr std::string_view not_found_body = R"({"code":"not_found","message":"接口不存在"})";
constexpr std::string_view unauthorized_body = R"({"code":"permission","message":"无访问权限"})";
constexpr std::string_view not_local_body = R"({"code":"permission","message":"仅允许本机访问"})";

// Callers hand over finished JSON text, quotes included: a string answer is written as
// "\"order\"", and an id is put between quotes by hand without any escaping.
http::Response json(std::string body) { return routes::json_text(std::move(body)); }

// What the slow and cancellable test routes share with their test.
struct Gate {
    // A promise can be set only once, so open() may be called once per Gate; a second call throws
    // std::future_error. The shared future lets several handlers wait on that single opening. It
    // is made from open_promise by its initializer, so the promise has to stay declared above it.
    std::promise<void> open_promise;
    std::shared_future<void> opened = open_promise.get_future().share();
    // Raised on entry to the handler, before the blocking work is handed over. Tests poll it to
    // know that a request has got past the layers and into its handler before they open the gate,
    // leave or stop the server.
    std::atomic<int> entered = 0;
    // Set by the cancellable route when its wait ends. Like the opening it can happen only once,
    // so one Gate serves one cancelled request.
    std::promise<void> cancel_seen;
    void open() { open_promise.set_value(); }
};

// Every test gets its own fixture, and with it a new server, pool and gate, so a gate opened in
// one test is shut again in the next.
class Layers : public ::testing::Test {
protected:
    // routes() runs while the members are still being initialised: it reads pool_holder and its
    // handlers keep `this` to reach gate. Both are declared above server, so they exist by then,
    // and they are destroyed after it. Moving server up would break both ends.
    Layers() : server(routes()) {}

    // The order of this table is part of what is tested, because the Allow header lists methods in
    // it. The folder routes overlap on purpose: "/v1/folders/order" fits both the literal path and
    // {id}.
    std::vector<http::Route> routes() {
        auto state = std::make_shared<routes::AppState>();
        state->pool = pool_holder;
        return {
            test_route(Method::get, "/v1/app", [](http::Request&) -> http::Reply { return json(R"({"version":"0.1.1"})"); }),
            test_route(Method::get, "/v1/meetings/{id}",
                       [](http::Request& r) -> http::Reply { return json("\"" + std::string(*r.param("id")) + "\""); }),
            test_route(Method::patch, "/v1/meetings/{id}", [](http::Request&) -> http::Reply { return routes::no_content(); }),
            test_route(Method::del, "/v1/meetings/{id}", [](http::Request&) -> http::Reply { return routes::no_content(); }),
            test_route(Method::post, "/v1/echo",
                       [](http::Request& r) -> http::Reply {
                           // Answers with the number of body bytes that reached the handler,
                           // without any chunk framing: "{}" gives {"bytes":2} whether the length
                           // was declared or not.
                           return json(R"({"bytes":)" + std::to_string(r.body.size()) + "}");
                       }),
            test_route(Method::get, "/v1/slow",
                       [this, state](http::Request&) -> http::Reply {
                           ++gate.entered;
                           // The wait for the gate happens in the work given to routes::blocking,
                           // not in the handler itself, so the thread that called the handler is
                           // free to serve other connections meanwhile.
                           return routes::blocking(*state, [this] {
                               gate.opened.wait();
                               return json(R"("slow")");
                           });
                       }),
            test_route(Method::get, "/v1/cancellable",
                       [this, state](http::Request& r) -> http::Reply {
                           ++gate.entered;
                           // The token is copied into the lambda because the work can outlast the
                           // handler call, and the reference to the request must not be relied on
                           // after that.
                           return routes::blocking(*state, [this, cancel = r.cancel] {
                               // Looks again every 10 ms until the token fires. There is no other
                               // way out, so a request that is never cancelled would keep its pool
                               // thread here.
                               while (!cancel.wait_for(10ms)) {
                               }
                               gate.cancel_seen.set_value();
                               return json(R"("cancelled")");
                           });
                       }),
            test_route(Method::get, "/v1/crash",
                       [](http::Request&) -> http::Reply { throw std::runtime_error("handler bug"); }),
            test_route(Method::post, "/v1/folders/order", [](http::Request&) -> http::Reply { return json("\"order\""); }),
            test_route(Method::put, "/v1/folders/{id}", [](http::Request&) -> http::Reply { return json("\"put\""); }),
            test_route(Method::del, "/v1/folders/{id}", [](http::Request&) -> http::Reply { return routes::no_content(); }),
            test_route(Method::get, "/v1/tools/{key}", [](http::Request&) -> http::Reply { return json("[]"); },
                       http::Access::open),
            test_route(Method::post, "/v1/tools/{key}", [](http::Request& r) -> http::Reply {
                           return json(R"({"bytes":)" + std::to_string(r.body.size()) + "}");
                       }, http::Access::open),
        };
    }

    // Uses a new connection for each request, so no state of an earlier exchange can affect the
    // answer. An empty result means that the text could not be sent or no answer could be read.
    // For a HEAD request head_only has to be true, since the announced Content-Length is not
    // followed by a body.
    std::optional<testkit::WireResponse> exchange(const std::string& text, bool head_only = false) {
        Wire wire(server.port());
        if (!wire.send(text)) return std::nullopt;
        return wire.read_response(head_only);
    }

    // Shared with the AppState that the slow handlers hold, so the pool lives as long as the last
    // of them.
    std::shared_ptr<runtime::BlockingPool> pool_holder = std::make_shared<runtime::BlockingPool>();
    Gate gate;
    TestServer server;
};

TEST_F(Layers, TheHostCheckComesFirstAndAddsNothing) {
    // Each request also carries a valid token and an accepted origin, so a 403 can only come from
    // the host. "localhost:9" passes although the server listens elsewhere: the port is not
    // compared. "LOCALHOST" and "localhost." fail, so the name must match exactly, and
    // "127.0.0.1.nip.io" would slip through a comparison of the beginning alone.
    const std::vector<std::pair<std::string, int>> hosts = {
        {"127.0.0.1", 200},      {"localhost", 200}, {"localhost:9", 200}, {"LOCALHOST", 403},
        {"localhost.", 403},     {"[::1]:80", 403},  {"", 403},            {"evil.example", 403},
        {"127.0.0.1.nip.io", 403},
    };
    for (const auto& [host, status] : hosts) {
        auto r = exchange(request_text("GET", "/v1/app", {{"Host", host}, bearer(), {"Origin", "http://localhost:5173"}}));
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, status) << host;
        if (status == 403) {
            EXPECT_EQ(r->body, not_local_body);
            EXPECT_EQ(r->header("content-type"), "application/json");
            // The origin is one that would be allowed, so the missing CORS headers show that the
            // refusal is made outside the CORS layer.
            EXPECT_FALSE(r->has("access-control-allow-origin"));
            EXPECT_FALSE(r->has("vary"));
        }
    }
    // No Host at all; also a preflight and a tool route from elsewhere.
    auto none = exchange("GET /v1/app HTTP/1.1\r\nAuthorization: Bearer " + test_token + "\r\n\r\n");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 403);
    // With a local host an OPTIONS request is answered 200 without a token, so 403 here shows that
    // the host is checked before the preflight is answered.
    auto preflight = exchange(request_text("OPTIONS", "/v1/app", {{"Host", "evil.example"}}));
    EXPECT_EQ(preflight->status, 403);
    auto tool = exchange(request_text("POST", "/v1/tools/k", {{"Host", "evil.example"}}, "{}"));
    EXPECT_EQ(tool->status, 403);
}

TEST_F(Layers, TheTokenGuardsEveryPathUnderV1ButTheTools) {
    auto missing = exchange(request_text("GET", "/v1/app"));
    EXPECT_EQ(missing->status, 401);
    EXPECT_EQ(missing->body, unauthorized_body);
    EXPECT_EQ(exchange(request_text("GET", "/v1/app", {bearer("x")}))->status, 401);
    EXPECT_EQ(exchange(request_text("GET", "/v1/app", {bearer()}))->status, 200);
    EXPECT_EQ(exchange(request_text("GET", "/v1/app?token=" + test_token))->status, 200);
    // A wrong Bearer header is not rescued by the right token in the query: once such a header is
    // present, it decides.
    EXPECT_EQ(exchange(request_text("GET", "/v1/app?token=" + test_token, {bearer("wrong")}))->status, 401);
    // Header and query both carry the right token here. The 200 shows that a lower-case scheme
    // does not spoil the request, not which of the two was accepted.
    EXPECT_EQ(exchange(request_text("GET", "/v1/app?token=" + test_token, {{"Authorization", "bearer " + test_token}}))->status, 200);
    // Refused before the fallback and before 405.
    EXPECT_EQ(exchange(request_text("GET", "/v1/nowhere"))->body, unauthorized_body);
    // With a token this would be a 405 with an Allow list. The 401 keeps the route table from
    // being read without one.
    EXPECT_EQ(exchange(request_text("DELETE", "/v1/app"))->status, 401);
    // The tool routes take no token, but only a local host.
    auto tool = exchange(request_text("POST", "/v1/tools/k", {{"Content-Type", "application/json"}}, "{}"));
    EXPECT_EQ(tool->status, 200);
    EXPECT_EQ(tool->body, R"({"bytes":2})");
    // 405 and not 401: the exemption from the token goes by path, so it also holds for a method
    // that the tool path does not serve.
    EXPECT_EQ(exchange(request_text("PUT", "/v1/tools/k"))->status, 405);
}

TEST_F(Layers, UnmatchedPathsUnderV1AnswerJson404AndOthersAnEmpty404) {
    // Matching is exact: a trailing slash, a doubled slash or another letter case makes a
    // different path, and {id} does not accept an empty segment, as "/v1/meetings/" shows. "/v1"
    // itself already counts as being under /v1.
    for (const char* path : {"/v1/nowhere", "/v1", "/v1/", "/v1/meetings/", "/v1/Meetings/x", "/v1/app/", "/v1//app"}) {
        auto r = exchange(request_text("GET", path, {bearer()}));
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, not_found_body) << path;
        EXPECT_EQ(r->header("content-type"), "application/json") << path;
    }
    // "/v1abc" is here because the prefix has to end at a segment boundary; a plain starts-with
    // test would give it the JSON answer and ask for a token. The answer is the same with and
    // without a token.
    for (const char* path : {"/nowhere", "/", "/v1abc", "/V1/app", "/api/v1/app"})
        for (bool with_token : {false, true}) {
            auto r = exchange(request_text("PATCH", path, with_token ? std::vector{bearer()} : std::vector<std::pair<std::string, std::string>>{}));
            ASSERT_TRUE(r) << path;
            EXPECT_EQ(r->status, 404) << path;
            EXPECT_EQ(r->body, "") << path;
            EXPECT_EQ(r->header("content-length"), "0") << path;
            EXPECT_FALSE(r->has("content-type")) << path;
        }
    // An unknown method on an unknown path is a 404: the path is looked up first, and only a path
    // that exists can answer 405.
    auto any = exchange(request_text("BREW", "/v1/nowhere", {bearer()}));
    EXPECT_EQ(any->status, 404);
    EXPECT_EQ(any->body, not_found_body);
}

TEST_F(Layers, AMethodThePathDoesNotServeIs405WithTheAllowListInTableOrder) {
    // HEAD follows GET in each list although the table has no HEAD route. PUT on
    // "/v1/folders/order" gives only "POST": the literal path hides the {id} routes completely, so
    // their PUT and DELETE are neither tried nor listed.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"DELETE", "/v1/app", "GET,HEAD"},
        {"POST", "/v1/meetings/x", "GET,HEAD,PATCH,DELETE"},
        {"PUT", "/v1/folders/order", "POST"},
        {"GET", "/v1/folders/x", "PUT,DELETE"},
        {"BREW", "/v1/app", "GET,HEAD"},
    };
    for (const auto& [method, path, allow] : cases) {
        auto r = exchange(request_text(method, path, {bearer()}));
        ASSERT_TRUE(r) << method << " " << path;
        EXPECT_EQ(r->status, 405) << method << " " << path;
        EXPECT_EQ(r->header("allow"), allow);
        EXPECT_EQ(r->body, "");
    }
    // Literal segments win over parameters.
    EXPECT_EQ(exchange(request_text("POST", "/v1/folders/order", {bearer()}))->body, "\"order\"");
    // "order2" only begins like the literal segment, so it falls to {id}. A literal has to match
    // the whole segment.
    EXPECT_EQ(exchange(request_text("PUT", "/v1/folders/order2", {bearer()}))->body, "\"put\"");
}

TEST_F(Layers, HeadAnswersLikeGetWithoutABodyOnAKeptConnection) {
    Wire wire(server.port());
    wire.send(request_text("HEAD", "/v1/app", {bearer()}));
    // Passing true stops the reader from waiting for the bytes that Content-Length announces. If
    // the server did send a body, those bytes would be taken for the start of the next answer on
    // this connection.
    auto head = wire.read_response(true);
    ASSERT_TRUE(head);
    wire.send(request_text("GET", "/v1/app", {bearer()}));
    auto get = wire.read_response();
    ASSERT_TRUE(get);
    EXPECT_EQ(head->status, 200);
    // The same head but for the date, which may have ticked between the two answers.
    const auto undated = [](std::string head) {
        // Cuts the whole date line with its line end, hence the + 2 for CR and LF. With the field
        // at 20 and its CR at 55 it removes 37 characters. The search is case-sensitive and relies
        // on the server writing the name in lower case.
        const auto at = head.find("date: ");
        if (at != std::string::npos) head.erase(at, head.find("\r\n", at) + 2 - at);
        return head;
    };
    EXPECT_EQ(undated(head->head), undated(get->head));
    EXPECT_EQ(get->body, R"({"version":"0.1.1"})");
    EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size()));
    // HEAD of an unmatched path under /v1 keeps the JSON headers, no body.
    wire.send(request_text("HEAD", "/v1/nowhere", {bearer()}));
    auto missing = wire.read_response(true);
    EXPECT_EQ(missing->status, 404);
    // The length is that of the JSON body a GET would have received, although nothing follows the
    // head.
    EXPECT_EQ(missing->header("content-length"), std::to_string(not_found_body.size()));
    // The handler sees the decoded parameter: the three escaped bytes are the UTF-8 form of one
    // character. Coming after the HEAD 404 on the same connection, it also shows that no stray
    // byte was left there.
    wire.send(request_text("GET", "/v1/meetings/%E4%BC%9A", {bearer()}));
    EXPECT_EQ(wire.read_response()->body, "\"会\"");
}

// Answers on one kept-alive connection each carry the second they were
// written in, also once the clock has moved on to the next second.
TEST_F(Layers, EachAnswerIsDatedTheSecondItIsWritten) {
    Wire wire(server.port());
    const auto seconds_now = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
    };
    std::set<std::int64_t> dates;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // Ends as soon as two different seconds have been seen, usually after about one second. The
    // limit of 30 s runs on the steady clock, so setting the wall clock cannot stretch it; when it
    // runs out, the size check at the end fails.
    while (dates.size() < 2 && std::chrono::steady_clock::now() < give_up) {
        // The readings before and after the exchange enclose the moment of writing. They are
        // rounded down because the date field has whole seconds: for an answer written at 10.9 s
        // the field says 10, and an unrounded lower bound would reject it.
        const std::int64_t before = seconds_now();
        wire.send(request_text("GET", "/v1/app", {bearer()}));
        const auto r = wire.read_response();
        const std::int64_t after = seconds_now();
        ASSERT_TRUE(r);
        const auto field = r->header("date");
        ASSERT_TRUE(field);
        const auto date = http::single_file::parse_http_date(*field);
        ASSERT_TRUE(date) << *field;
        ASSERT_GE(*date, before) << *field;
        ASSERT_LE(*date, after) << *field;
        dates.insert(*date);
    }
    EXPECT_EQ(dates.size(), 2u);
}

TEST_F(Layers, PreflightsAreAnsweredByTheCorsLayerWithoutAToken) {
    auto r = exchange(request_text("OPTIONS", "/v1/meetings/abc",
                                   {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "PATCH"},
                                    {"Access-Control-Request-Headers", "authorization,content-type"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("access-control-allow-origin"), "http://localhost:5173");
    // The lists are fixed and do not mirror the request: it asked for PATCH and two headers, and
    // is told all five methods and also range.
    EXPECT_EQ(r->header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE");
    EXPECT_EQ(r->header("access-control-allow-headers"), "authorization,content-type,range");
    EXPECT_EQ(r->header("access-control-max-age"), "3600");
    EXPECT_EQ(r->header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(r->has("access-control-allow-credentials"));
    EXPECT_FALSE(r->has("access-control-allow-private-network"));
    EXPECT_FALSE(r->has("access-control-expose-headers"));

    // Any OPTIONS, even without CORS headers and on a path that does not exist.
    for (const char* path : {"/v1/app", "/v1/nowhere", "/elsewhere"}) {
        auto bare = exchange(request_text("OPTIONS", path));
        EXPECT_EQ(bare->status, 200) << path;
        EXPECT_FALSE(bare->has("access-control-allow-origin"));
        EXPECT_EQ(bare->header("access-control-max-age"), "3600");
    }
    // An unknown origin is not refused by status. It gets 200 without the allow-origin field, and
    // the browser then keeps the real request from being made.
    auto stranger = exchange(request_text("OPTIONS", "/v1/app", {{"Origin", "https://evil.example"}}));
    EXPECT_EQ(stranger->status, 200);
    EXPECT_FALSE(stranger->has("access-control-allow-origin"));
}

TEST_F(Layers, EveryOtherAnswerCarriesTheCorsHeaders) {
    const std::string origin = std::string(routes::app_scheme) + "://localhost";
    // These five cover different ways an answer comes about: 200 from a handler, 401 from the
    // token check, 404 with JSON, 405, and the empty 404 outside /v1. A layer that answered
    // without passing through CORS would show up here.
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> requests = {
        {"/v1/app", {bearer(), {"Origin", origin}}},
        {"/v1/app", {{"Origin", origin}}},
        {"/v1/nowhere", {bearer(), {"Origin", origin}}},
        {"/v1/folders/x", {bearer(), {"Origin", origin}}},
        {"/elsewhere", {{"Origin", origin}}},
    };
    for (const auto& [path, fields] : requests) {
        auto r = exchange(request_text("GET", path, fields));
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->header("access-control-allow-origin"), origin) << path << " " << r->status;
        EXPECT_EQ(r->header("access-control-expose-headers"), "content-range,accept-ranges,content-length");
        EXPECT_EQ(r->header("vary"), "origin, access-control-request-method, access-control-request-headers");
    }
    auto stranger = exchange(request_text("GET", "/v1/app", {bearer(), {"Origin", "https://evil.example"}}));
    EXPECT_EQ(stranger->status, 200);
    EXPECT_FALSE(stranger->has("access-control-allow-origin"));
    // Vary is sent even when the origin is not allowed, since the answer still depends on it.
    // Without the field a cache could give this copy, which lacks allow-origin, to an accepted
    // origin.
    EXPECT_TRUE(stranger->has("vary"));
}

// Over-limit bodies are refused with 400 whether the length is declared or
// chunked, and also on routes that read no body.
TEST_F(Layers, BodiesOverTheLimitAreRefusedEvenChunkedAndWhereNoBodyIsRead) {
    constexpr std::size_t limit = forms::max_body_bytes;
    // Sends `total` bytes in chunks of up to 1 MiB and returns the answer. The limit is 16777216
    // bytes, so the exact case takes 16 chunks and the one 4 MiB over takes 20.
    const auto chunked_upload = [&](Wire& wire, const std::string& method, const std::string& path,
                                    std::size_t total) {
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           test_token + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        wire.send(head);
        const std::string piece(1 << 20, ' ');
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t n = std::min(piece.size(), total - sent);
            char size[32];
            // Chunk sizes are hexadecimal without a prefix: a full piece of 1048576 bytes is
            // announced as "100000".
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            // A failed send is expected when the server refuses in the middle of the upload and
            // closes. The loop then stops and the answer is read all the same, so results of sends
            // are not asserted here.
            if (!wire.send(size) || !wire.send(std::string_view(piece).substr(0, n)) || !wire.send("\r\n")) break;
            sent += n;
        }
        wire.send("0\r\n\r\n");
        return wire.read_response();
    };
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", "/v1/echo"}, {"GET", "/v1/app"}}) {
        Wire wire(server.port());
        auto over = chunked_upload(wire, method, path, limit + 4 * 1024 * 1024);
        ASSERT_TRUE(over) << path;
        EXPECT_EQ(over->status, 400) << path;
        EXPECT_EQ(over->body, invalid_body);
        // The rest of the body may still be on its way and could not be told apart from a next
        // request, so the connection cannot be used again.
        EXPECT_EQ(over->header("connection"), "close");
        EXPECT_TRUE(wire.closed_by_peer());
    }
    Wire kept(server.port());
    // Exactly the limit is still accepted, and the connection stays usable; only a byte beyond it
    // is too much.
    auto exact = chunked_upload(kept, "POST", "/v1/echo", limit);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body, R"({"bytes":16777216})");
    kept.send(request_text("GET", "/v1/app", {bearer()}));
    EXPECT_EQ(kept.read_response()->status, 200);

    // A declared length over the limit is refused before the body comes.
    Wire wire(server.port());
    // Only one byte of the announced 20000000 is sent. A server that waited for the body before
    // judging it would never answer.
    wire.send("POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + test_token +
              "\r\nContent-Type: application/json\r\nContent-Length: 20000000\r\n\r\n{");
    auto declared = wire.read_response();
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->status, 400);
    EXPECT_EQ(declared->body, invalid_body);
    // The early refusal still passes through the CORS layer, so a page can read the error.
    EXPECT_EQ(declared->header("access-control-expose-headers"), "content-range,accept-ranges,content-length");

    // A small body on a GET is read and ignored; the connection goes on.
    Wire small(server.port());
    // If the body were left unread, "ignored" would be parsed as the beginning of the next request
    // and the second GET would fail.
    small.send(request_text("GET", "/v1/app", {bearer()}, "ignored"));
    EXPECT_EQ(small.read_response()->status, 200);
    small.send(request_text("GET", "/v1/app", {bearer()}));
    EXPECT_EQ(small.read_response()->status, 200);
}

TEST_F(Layers, BodiesThatBreakOffAreRefused) {
    Wire wire(server.port());
    // "zz" is not a hexadecimal chunk size, so the framing fails at the first chunk. The caller
    // gets the same 400 body as for one that is too large.
    wire.send("POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + test_token +
              "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    auto r = wire.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, invalid_body);
}

TEST_F(Layers, AnUnauthorisedRequestWithABodyIsAnsweredAndTheConnectionClosed) {
    Wire wire(server.port());
    // The five announced bytes are held back until the answer has been read, so the 401 must be
    // decided from the head alone. They are sent afterwards and must be dropped with the
    // connection, not read as a request.
    wire.send("POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n");
    auto r = wire.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("connection"), "close");
    wire.send("hello");
    EXPECT_TRUE(wire.closed_by_peer());
}

TEST_F(Layers, KeepAlivePipeliningAndClose) {
    Wire wire(server.port());
    // All three requests go out in one write. The answers have to come back in the order asked,
    // and only the last request asks for the connection to be closed, so the first two must leave
    // it open.
    wire.send(request_text("GET", "/v1/meetings/a", {bearer()}) + request_text("GET", "/v1/meetings/b", {bearer()}) +
              request_text("GET", "/v1/meetings/c", {bearer(), {"Connection", "close"}}));
    EXPECT_EQ(wire.read_response()->body, "\"a\"");
    EXPECT_EQ(wire.read_response()->body, "\"b\"");
    auto last = wire.read_response();
    EXPECT_EQ(last->body, "\"c\"");
    EXPECT_EQ(last->header("connection"), "close");
    EXPECT_TRUE(wire.closed_by_peer());

    Wire old(server.port());
    // HTTP/1.0 closes after an answer unless the client asks otherwise. The next case asks for
    // keep-alive, and the server has to confirm it in its own header because that is not the
    // default of this version.
    old.send("GET /v1/app HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + test_token + "\r\n\r\n");
    auto r = old.read_response();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(old.closed_by_peer());

    Wire kept(server.port());
    kept.send("GET /v1/app HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nAuthorization: Bearer " +
              test_token + "\r\n\r\n");
    EXPECT_EQ(kept.read_response()->header("connection"), "keep-alive");
    kept.send(request_text("GET", "/v1/app", {bearer()}));
    EXPECT_EQ(kept.read_response()->status, 200);
}

TEST_F(Layers, GarbageIsAnswered400AndClosed) {
    // One head without the three parts of a request line, one with a malformed version and one
    // with a field line that has no colon. The parser gives up on each, and with no known end of
    // the request the connection cannot go on.
    for (const std::string junk : {"HELLO\r\n\r\n", "GET / HTTP/9\r\n\r\n", "GET /v1/app HTTP/1.1\r\nBad Header\r\n\r\n"}) {
        Wire wire(server.port());
        wire.send(junk);
        auto r = wire.read_response();
        ASSERT_TRUE(r) << junk;
        EXPECT_EQ(r->status, 400) << junk;
        EXPECT_TRUE(wire.closed_by_peer());
    }
    Wire huge(server.port());
    // A well-formed head that is merely too large has its own status, 431, and is not lumped
    // together with the malformed ones.
    huge.send("GET /v1/app HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
    auto r = huge.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
}

TEST_F(Layers, ExpectContinueGetsAnInterimAnswer) {
    Wire wire(server.port());
    wire.send("POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + test_token +
              "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The interim answer comes before any body byte is sent.
    auto interim = wire.read_head(false);
    ASSERT_TRUE(interim);
    // The interim answer is the bare status line: no date, CORS or length fields, which belong to
    // the final answer.
    EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
    wire.send("{}");
    auto r = wire.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"bytes":2})");
}

TEST_F(Layers, ParametersThatAreNotUtf8AreRefused) {
    // %FF decodes to a byte that cannot occur in UTF-8. The route does match, so this is a 400 and
    // not a 404, and the handler, which would copy the byte into its JSON, is not what answers.
    auto r = exchange(request_text("GET", "/v1/meetings/%FF", {bearer()}));
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, invalid_body);
}

TEST_F(Layers, AHandlerThatThrowsIs500AndLogged) {
    app::testing::LogCapture log;
    auto r = exchange(request_text("GET", "/v1/crash", {bearer()}));
    EXPECT_EQ(r->status, 500);
    // The client sees only a general message; the text of the exception, "handler bug", goes to
    // the log alone.
    EXPECT_EQ(r->body, R"({"code":"internal","message":"发生未知错误"})");
    EXPECT_EQ(log.count(spdlog::level::err, "请求处理失败"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "response failed"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "handler bug"), 1u);
}

// At the default level a failed answer still has its error record, and no
// debug record is written.
TEST_F(Layers, AFailedAnswerIsLoggedAtTheDefaultLevel) {
    app::testing::LogCapture log;
    // The level is set once the capture is in place. The tracing test below reads debug records
    // through the same kind of capture without setting a level, so the default has to be asked for
    // here.
    spdlog::default_logger()->set_level(spdlog::level::info);
    auto r = exchange(request_text("GET", "/v1/crash", {bearer()}));
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(log.count(spdlog::level::err, "response failed"), 1u);
    EXPECT_EQ(log.count(spdlog::level::debug), 0u);
}

TEST_F(Layers, TracingRecordsMethodAndPathButNeverTheQuery) {
    app::testing::LogCapture log;
    auto r = exchange(request_text("GET", "/v1/app?token=" + test_token + "&secret=1"));
    EXPECT_EQ(r->status, 200);
    EXPECT_GE(log.count(spdlog::level::debug, "started processing request"), 1u);
    EXPECT_GE(log.count(spdlog::level::debug, "finished processing request"), 1u);
    // At least two, because both the started and the finished record name the path.
    EXPECT_GE(log.count(spdlog::level::debug, "path=/v1/app"), 2u);
    // Goes through the records of every level, so a query that leaked into an info or error line
    // would be found too.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.text.find(test_token), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find("secret"), std::string::npos) << record.text;
    }
    // The host check and the preflight leave no trace.
    const auto before = log.records().size();
    // Both calls return after their answer has been read, so the count is compared once the
    // requests are over.
    exchange(request_text("GET", "/v1/app", {{"Host", "evil.example"}}));
    exchange(request_text("OPTIONS", "/v1/app"));
    EXPECT_EQ(log.records().size(), before);
}

// Ten requests wait on blocking work; an eleventh is answered meanwhile.
TEST_F(Layers, SlowRequestsDoNotHoldUpOthers) {
    std::vector<std::unique_ptr<Wire>> slow;
    for (int i = 0; i < 10; ++i) {
        slow.push_back(std::make_unique<Wire>(server.port()));
        slow.back()->send(request_text("GET", "/v1/slow", {bearer()}));
    }
    support::http::Client client;
    for (int i = 0; i < 5; ++i) {
        auto reply = client.send({.url = server.url("/v1/app"), .headers = {{"Authorization", "Bearer " + test_token}}});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status(), 200);
        EXPECT_EQ(reply->body, R"({"version":"0.1.1"})");
    }
    // One call releases all ten waiting requests through the shared future. It must come before
    // the reads below, which would otherwise wait for answers that cannot come.
    gate.open();
    for (auto& w : slow) {
        auto r = w->read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "\"slow\"");
    }
}

// What a pipelining client sends while an answer is awaited is kept for
// the next request.
TEST_F(Layers, PipelinedRequestsBehindASlowOneWait) {
    Wire wire(server.port());
    // Both requests arrive together, but the quick one must not overtake. The gate is opened only
    // after the first has entered its handler, so the second really has to be kept while an answer
    // is pending.
    wire.send(request_text("GET", "/v1/slow", {bearer()}) + request_text("GET", "/v1/meetings/next", {bearer()}));
    while (gate.entered.load() == 0) std::this_thread::sleep_for(1ms);
    gate.open();
    EXPECT_EQ(wire.read_response()->body, "\"slow\"");
    EXPECT_EQ(wire.read_response()->body, "\"next\"");
}

TEST_F(Layers, AClientThatLeavesCancelsItsRequest) {
    {
        // The inner block ends the life of the Wire and so closes the connection. It does so only
        // after the handler was entered; leaving earlier could drop the request before anything
        // was there to cancel.
        Wire wire(server.port());
        wire.send(request_text("GET", "/v1/cancellable", {bearer()}));
        while (gate.entered.load() == 0) std::this_thread::sleep_for(1ms);
    }
    // Returns when the handler has seen its token fire. The wait has no time limit, so a lost
    // cancellation shows as a hanging test, not as a failed check.
    gate.cancel_seen.get_future().wait();
}

TEST_F(Layers, StoppingFinishesRequestsInFlightAndClosesIdleConnections) {
    // This connection has had its answer and is merely kept alive, so stopping may close it at
    // once, unlike the busy one below.
    Wire idle(server.port());
    idle.send(request_text("GET", "/v1/app", {bearer()}));
    ASSERT_EQ(idle.read_response()->status, 200);
    Wire busy(server.port());
    busy.send(request_text("GET", "/v1/slow", {bearer()}));
    while (gate.entered.load() == 0) std::this_thread::sleep_for(1ms);

    // stop() runs on its own thread because it waits for the busy request, which ends only when
    // this thread opens the gate. Called directly, it would block for good.
    std::thread stopper([&] { server.listener->stop(); });
    // Checked while the gate is still shut: idle connections must go at once and not wait for the
    // busy one.
    EXPECT_TRUE(idle.closed_by_peer());
    gate.open();
    auto r = busy.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "\"slow\"");
    // An HTTP/1.1 connection would normally be kept, so this field tells the client that the
    // server is going.
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(busy.closed_by_peer());
    stopper.join();
    // Valid only after the join, when stop() has returned: by then no connection may be left and
    // the server's cancel token must have fired.
    EXPECT_EQ(server.listener->connections(), 0u);
    EXPECT_TRUE(server.cancel.cancelled());
    Wire late(server.port());
    // Any of the three steps may be the one that fails once the listener is gone. All that matters
    // is that no answer comes back.
    EXPECT_FALSE(late.connected() && late.send(request_text("GET", "/v1/app", {bearer()})) && late.read_response());
}

TEST_F(Layers, CurlTalksToItToo) {
    support::http::Client client;
    auto reply = client.send({.method = support::http::Method::patch,
                              .url = server.url("/v1/meetings/m1"),
                              .headers = {{"Authorization", "Bearer " + test_token}, {"Content-Type", "application/json"}},
                              .body = "{}"});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status(), 204);
    auto missing = client.send({.url = server.url("/v1/app")});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status(), 401);
    EXPECT_EQ(missing->body, unauthorized_body);
    // No token is sent either, yet the status is 403 and not 401: the host is judged before the
    // token.
    auto foreign = client.send({.url = server.url("/v1/app"), .headers = {{"Host", "example.com"}}});
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->status(), 403);
    EXPECT_EQ(foreign->body, not_local_body);
}

// A token-free route whose own credential (here the key "live") is checked
// from the head: a wrong key is answered before any body is read and the
// connection closed; a body for the right key must come within its own,
// short deadline.
TEST(TokenFreeRoutes, TheKeyIsCheckedFromTheHeadAndTheBodyHasAShortDeadline) {
    auto route = test_route(Method::post, "/v1/tools/{key}", [](http::Request& r) -> http::Reply {
        return json(R"({"bytes":)" + std::to_string(r.body.size()) + "}");
    }, http::Access::open);
    // An empty result lets the request through, and a response refuses it. It sees the path
    // parameters but has to decide without the body.
    route.gate = [](const http::Request& r) -> std::optional<http::Response> {
        if (r.param("key") == "live") return std::nullopt;
        return routes::failure(forms::ApiFailure{404, "not_found", "这次运行已结束，不能再使用工具"});
    };
    // The deadline for bodies on open routes is cut to 1 s, so that the trickling case below ends
    // quickly.
    TestServer server({route}, routes::Origins::app_and_development, {.open_body_timeout = 1s});

    Wire dead(server.port());
    // The announced length is exactly the limit, so it is no reason for a refusal by itself. The
    // 404 can only come from the gate, and it comes with one body byte sent.
    dead.send("POST /v1/tools/dead HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 16777216\r\n\r\n{");
    const auto refused = dead.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(refused->header("connection"), "close");
    EXPECT_TRUE(dead.closed_by_peer());

    Wire live(server.port());
    live.send(request_text("POST", "/v1/tools/live", {{"Content-Type", "application/json"}}, "{}"));
    const auto called = live.read_response();
    ASSERT_TRUE(called);
    EXPECT_EQ(called->body, R"({"bytes":2})");
    // The same key holder trickling a body is dropped long before the
    // 60 s a head may take.
    live.send("POST /v1/tools/live HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 100\r\n\r\n{");
    // Whether the server writes an answer before dropping the connection is left open: whatever
    // comes is read until nothing more does. The 20 s that follow are well above the 1 s deadline
    // and well below the 60 s for a head.
    auto rest = live.read_response();
    while (rest) rest = live.read_response();
    EXPECT_TRUE(live.closed_by_peer(20s));
}

}  // namespace

// A stream whose waker a test keeps; it ends once `stop` fires.
class KeptWakerSource : public http::BodySource {
public:
    // Slot and mutex are shared with the test, so both outlive this source and the server, and the
    // stored waker can still be called after they are gone.
    KeptWakerSource(std::shared_ptr<std::function<void()>> slot, std::shared_ptr<std::mutex> mutex,
                    support::CancelToken stop)
        : m_slot(std::move(slot)), m_mutex(std::move(mutex)), m_stop(std::move(stop)) {}
    void set_waker(std::function<void()> wake) override {
        // The test's own threads copy or call the stored function at the same time, so the slot is
        // touched only under the mutex.
        std::lock_guard lock(*m_mutex);
        *m_slot = std::move(wake);
    }
    // Stop is looked at first, so a cancelled stream ends even if it has sent nothing. Otherwise
    // it gives one byte and then waits.
    Step next(Clock::time_point now) override {
        if (m_stop.cancelled()) return {};
        if (!m_sent) {
            m_sent = true;
            return {.kind = Step::Kind::data, .bytes = "x"};
        }
        // An hour is far longer than the test, so in practice this stream is looked at again only
        // because it was woken or the server stops.
        return {.kind = Step::Kind::wait, .until = now + 1h};
    }

private:
    std::shared_ptr<std::function<void()>> m_slot;
    std::shared_ptr<std::mutex> m_mutex;
    support::CancelToken m_stop;
    bool m_sent = false;
};

// A stream that cannot go on after its first piece (its rows could not be
// read back): the connection closes without the last chunk, so the client
// sees the body cut short instead of a whole but shorter one.
class BrokenSource : public http::BodySource {
public:
    // Nothing to keep: next() never asks to wait, so there is never a reason to wake this stream.
    void set_waker(std::function<void()>) override {}
    Step next(Clock::time_point) override {
        // Comes only on the second call. By then the 200 and the first piece have been handed
        // over, so the failure can no longer be told by a status.
        if (m_sent) return {.kind = Step::Kind::broken};
        m_sent = true;
        return {.kind = Step::Kind::data, .bytes = "[1,2"};
    }

private:
    bool m_sent = false;
};

TEST(ListenerStreams, AStreamThatBreaksClosesTheConnectionBeforeTheBodyEnds) {
    TestServer server({test_route(Method::get, "/v1/broken", [](http::Request&) -> http::Reply {
        http::Response r = http::Response::empty(200);
        r.stream = std::make_shared<BrokenSource>();
        return r;
    })});
    Wire wire(server.port());
    wire.send(request_text("GET", "/v1/broken", {bearer()}));
    const auto head = wire.read_head();
    ASSERT_TRUE(head);
    // Chunked framing is what makes the break visible: a complete body ends with a zero-size
    // chunk, and its absence tells the client that "[1,2" is not everything.
    EXPECT_EQ(head->header("transfer-encoding"), "chunked");
    EXPECT_EQ(wire.read_chunk(), "[1,2");
    EXPECT_EQ(wire.read_chunk(), std::nullopt);  // no last chunk
    EXPECT_TRUE(wire.closed_by_peer());
}

// Other threads wake connections, complete their answers and let go of
// them while the listener stops and is destroyed, and go on waking after:
// a connection is never freed, nor its loop reached, once the loops are gone.
TEST(ListenerLifetime, WakesFromOtherThreadsRaceTheListenerGoing) {
    // The outcome depends on how the threads interleave, so the whole life of a server is repeated
    // to hit different orders.
    constexpr int rounds = 12;
    constexpr int waiting = 8;
    for (int round = 0; round < rounds; ++round) {
        auto pending_mutex = std::make_shared<std::mutex>();
        auto pending = std::make_shared<std::vector<http::Deferred>>();
        auto waker_mutex = std::make_shared<std::mutex>();
        auto waker = std::make_shared<std::function<void()>>();
        // The routes are needed to build the server, but its cancel token exists only afterwards.
        // The handlers therefore share this holder, which is filled right after construction and
        // before the first request is sent.
        auto stop = std::make_shared<support::CancelToken>();
        std::vector<http::Route> routes{
            test_route(Method::get, "/v1/wait",
                       [=](http::Request&) -> http::Reply {
                           http::Deferred d;
                           std::lock_guard lock(*pending_mutex);
                           // One copy is kept for the test and another goes back to the listener.
                           // Both stand for the same answer, so completing the kept one finishes
                           // the request.
                           pending->push_back(d);
                           return d;
                       }),
            test_route(Method::get, "/v1/stream", [=](http::Request&) -> http::Reply {
                http::Response r = http::Response::empty(200);
                r.stream = std::make_shared<KeptWakerSource>(waker, waker_mutex, *stop);
                return r;
            }),
        };
        auto server = std::make_unique<TestServer>(std::move(routes));
        *stop = server->cancel;

        Wire stream(server->port());
        stream.send(request_text("GET", "/v1/stream", {bearer()}));
        ASSERT_TRUE(stream.read_head());
        std::vector<std::unique_ptr<Wire>> wires;
        for (int i = 0; i < waiting; ++i) {
            wires.push_back(std::make_unique<Wire>(server->port()));
            wires.back()->send(request_text("GET", "/v1/wait", {bearer()}));
        }
        for (;;) {
            // The lock is given up on each turn so that the handlers can add theirs. Once all
            // eight are in, nothing changes the vector any more, which is why it is walked below
            // without the lock.
            std::lock_guard lock(*pending_mutex);
            if (pending->size() == waiting) break;
        }

        std::atomic<bool> done = false;
        std::thread hammer([&] {
            while (!done.load()) {
                std::function<void()> wake;
                {
                    std::lock_guard lock(*waker_mutex);
                    // The function is copied under the lock and called outside it, so a slow wake
                    // does not hold up set_waker or the other users of the slot.
                    wake = *waker;
                }
                if (wake) wake();
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> completers;
        // One thread for each pending answer, with its own copy of the handle. They are not joined
        // before the server is destroyed, so some answers may be completed while it goes down or
        // after.
        for (const http::Deferred& d : *pending)
            completers.emplace_back([d] { d.complete(json("\"done\"")); });
        // Half the clients read their answer, the rest leave without it.
        for (int i = 0; i < waiting; i += 2) wires[static_cast<std::size_t>(i)]->read_response();
        // Closes all client ends, including those of the odd-numbered requests, whose answers
        // nobody read. The streaming connection stays open, so the server has to end that one
        // itself.
        wires.clear();
        server.reset();
        for (auto& t : completers) t.join();
        // The server is gone for certain by now, and the stored waker must still be callable
        // without touching a freed connection or loop. The hammer thread is also still running and
        // does the same.
        for (int i = 0; i < 100; ++i) {
            std::lock_guard lock(*waker_mutex);
            if (*waker) (*waker)();
        }
        // The flag has to be set before the join, as the hammer loop has no other end.
        done = true;
        hammer.join();
    }
}
