/*
 * Checks the event stream at two levels: the body source alone, stepped with times the test passes
 * in, and the same stream served over a real connection. Events sent to the hub reach each
 * subscriber's stream, which writes a hello first, then event lines, and a keep-alive comment
 * after a quiet spell. A reader that falls too far behind loses its oldest events and gets a hello
 * in their place. Cancelling or closing the hub ends the stream. The wire tests share one fixture
 * holding hub and server.
 */
#include "server/routes/events.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "server/tests/test_server.h"
#include "server/tests/wire.h"

namespace {

using namespace server;
using namespace std::chrono_literals;
using app::events::Events;
using app::events::ServerEvent;
using Step = http::BodySource::Step;
using Clock = http::BodySource::Clock;

const std::string hello = "data: {\"type\":\"hello\"}\n\n";

// The event, and below it the exact text expected for it. The id goes into the JSON unescaped, so
// ids used here must not need escaping.
ServerEvent changed(const std::string& id) { return ServerEvent{ServerEvent::MeetingChanged{id}}; }
std::string changed_text(const std::string& id) {
    return "data: {\"type\":\"meetingChanged\",\"meetingId\":\"" + id + "\"}\n\n";
}

// ---- the body, driven with a clock of the test's own ----------------------------

TEST(EventStream, HelloComesFirstEvenWhenEventsWait) {
    Events hub;
    support::CancelToken cancel;
    const auto t0 = Clock::time_point{} + 1h;
    routes::events::EventStream stream(hub.subscribe(), cancel, 15s, t0);
    hub.send(changed("a"));  // sent after the subscription, before anything was written
    // One step carries everything that is ready, so the hello and the waiting event arrive joined
    // in a single write.
    Step first = stream.next(t0);
    ASSERT_EQ(first.kind, Step::Kind::data);
    EXPECT_EQ(first.bytes, hello + changed_text("a"));
    Step idle = stream.next(t0 + 1s);
    ASSERT_EQ(idle.kind, Step::Kind::wait);
    // Counted from the write at t0, not from the call at t0 + 1s, so asking early does not push
    // the keep-alive back.
    EXPECT_EQ(idle.until, t0 + 15s);
}

TEST(EventStream, KeepAliveAfter15sOfQuietRestartedByEveryWrite) {
    Events hub;
    support::CancelToken cancel;
    const auto t0 = Clock::time_point{} + 1h;
    routes::events::EventStream stream(hub.subscribe(), cancel, 15s, t0);
    EXPECT_EQ(stream.next(t0).bytes, hello);
    // One millisecond before the deadline there is still nothing to write.
    EXPECT_EQ(stream.next(t0 + 14999ms).kind, Step::Kind::wait);
    Step ka = stream.next(t0 + 15s);
    ASSERT_EQ(ka.kind, Step::Kind::data);
    EXPECT_EQ(ka.bytes, ":\n\n");
    // The keep-alive is itself a write: sent at 15 s, it moves the next deadline to 30 s.
    EXPECT_EQ(stream.next(t0 + 16s).until, t0 + 30s);
    hub.send(changed("b"));
    EXPECT_EQ(stream.next(t0 + 29s).bytes, changed_text("b"));
    // The event restarted the timer: nothing at 30 s, a keep-alive at 44 s.
    Step after = stream.next(t0 + 30s);
    ASSERT_EQ(after.kind, Step::Kind::wait);
    EXPECT_EQ(after.until, t0 + 44s);
    EXPECT_EQ(stream.next(t0 + 44s).bytes, ":\n\n");
}

TEST(EventStream, ALaggingReaderGetsOneHelloThenTheOldestHeldEvents) {
    Events hub;
    support::CancelToken cancel;
    const auto t0 = Clock::now();
    routes::events::EventStream stream(hub.subscribe(), cancel, 15s, t0);
    EXPECT_EQ(stream.next(t0).bytes, hello);
    const int sent = 1100;
    for (int i = 0; i < sent; ++i) hub.send(changed(std::to_string(i)));
    std::string all;
    for (;;) {
        // Time stands still at t0, so no keep-alive can mix in and the loop ends once the held
        // events are used up.
        Step s = stream.next(t0);
        if (s.kind != Step::Kind::data) break;
        all += s.bytes;
    }
    std::string expected = hello;
    // Only the newest `capacity` events survive. If that were 1000, numbers 0 to 99 would be lost
    // and the text would start at 100. `sent` must not be below the capacity, or the numbering
    // would start under zero.
    for (int i = sent - static_cast<int>(app::events::capacity); i < sent; ++i) expected += changed_text(std::to_string(i));
    EXPECT_EQ(all, expected);
}

TEST(EventStream, EndsOnCancelAndWhenTheHubCloses) {
    support::CancelToken cancel;
    // Held by pointer so that the test can destroy the hub while the stream still exists.
    auto hub = std::make_unique<Events>();
    routes::events::EventStream stream(hub->subscribe(), cancel, 15s);
    EXPECT_EQ(stream.next(Clock::now()).bytes, hello);
    hub->send(changed("last"));
    hub.reset();
    // An event sent before the hub went away is still delivered; the end comes only after it.
    EXPECT_EQ(stream.next(Clock::now()).bytes, changed_text("last"));
    EXPECT_EQ(stream.next(Clock::now()).kind, Step::Kind::end);

    Events other;
    routes::events::EventStream cancelled(other.subscribe(), cancel, 15s);
    other.send(changed("x"));
    cancel.cancel();
    // Cancelling is stricter than closing the hub: neither the hello nor the waiting event is
    // written any more.
    EXPECT_EQ(cancelled.next(Clock::now()).kind, Step::Kind::end);
}

// ---- the stream over a real connection ------------------------------------------

class EventsOverTheWire : public ::testing::Test {
protected:
    // The handler reads the hub, the cancel token and the interval when a request arrives, not
    // when it is built, so it may refer to `server` while that is still being constructed.
    EventsOverTheWire()
        : server({testkit::test_route(http::Method::get, "/v1/events", [this](http::Request&) -> http::Reply {
              return routes::events::stream(hub, server.cancel, keep_alive);
          })}) {}

    // Reads decoded body bytes until `want` bytes are there.
    static std::string read_body(testkit::Wire& wire, std::size_t want) {
        std::string out;
        // Takes whole chunks, so the result can be longer than `want`, and it is shorter if the
        // stream ends or fails first. Callers compare the full text, which catches both.
        while (out.size() < want) {
            auto chunk = wire.read_chunk();
            if (!chunk || chunk->empty()) break;
            out += *chunk;
        }
        return out;
    }

    // Declared before the server, hence destroyed after it: the handler's reference to the hub
    // stays valid while the server shuts down.
    Events hub;
    std::chrono::milliseconds keep_alive = 200ms;
    testkit::TestServer server;
};

TEST_F(EventsOverTheWire, ExactBytesHelloEventsAndKeepAlive) {
    testkit::Wire wire(server.port());
    wire.send(testkit::request_text("GET", "/v1/events?token=" + testkit::test_token));
    auto head = wire.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    EXPECT_EQ(head->header("cache-control"), "no-cache");
    EXPECT_EQ(head->header("transfer-encoding"), "chunked");
    // The length of an open-ended stream is unknown, so chunked framing takes the place of a
    // content length.
    EXPECT_FALSE(head->has("content-length"));
    EXPECT_EQ(read_body(wire, hello.size()), hello);
    hub.send(changed("m1"));
    EXPECT_EQ(read_body(wire, changed_text("m1").size()), changed_text("m1"));
    // Quiet: only the keep-alive comment comes.
    EXPECT_EQ(read_body(wire, 3), ":\n\n");
    // A second one shows that the keep-alive repeats while nothing else is sent.
    EXPECT_EQ(read_body(wire, 3), ":\n\n");
}

TEST_F(EventsOverTheWire, WithoutTheTokenThereIsNoStream) {
    // A missing token and a wrong one get the same complete 401 response, and no stream is opened.
    for (const std::string target : {"/v1/events", "/v1/events?token=nope"}) {
        testkit::Wire wire(server.port());
        wire.send(testkit::request_text("GET", target));
        auto r = wire.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->body, R"({"code":"permission","message":"无访问权限"})");
    }
}

// A client that stops reading falls behind. What it reads afterwards is the
// events in the order sent, none twice; each stretch of lost events is
// replaced by one hello (one more only when more were lost after that hello
// was written), and the stream ends with the last events sent.
TEST_F(EventsOverTheWire, AReaderThatStopsReadingGetsOneHelloForWhatItLost) {
    testkit::Wire wire(server.port());
    wire.send(testkit::request_text("GET", "/v1/events?token=" + testkit::test_token));
    ASSERT_TRUE(wire.read_head());
    ASSERT_EQ(read_body(wire, hello.size()), hello);
    // Big events fill the socket buffers while nobody reads, small ones follow.
    const std::string big(256 * 1024, 'x');
    const int fillers = 200;
    const int small = 3000;
    // 200 events of 256 KiB make about 50 MiB. Each carries its number right after the run of x,
    // where the reader below picks it up.
    for (int i = 0; i < fillers; ++i) hub.send(ServerEvent{ServerEvent::AskDelta{"t", "m", big + std::to_string(i)}});
    for (int i = 0; i < small; ++i) hub.send(changed(std::to_string(i)));

    // Each line as the number of the event it carries (-1 for a hello), and
    // the write it came in.
    std::vector<int> seen;
    std::vector<int> write_of;
    int writes = 0;
    // A chunk need not end where an event does, so an unfinished tail waits here for the next
    // chunk.
    std::string pending;
    // Small events are numbered after the fillers: small 0 counts as 200 and the last one as 3199,
    // which ends the loop.
    while (seen.empty() || seen.back() != fillers + small - 1) {
        auto chunk = wire.read_chunk();
        ASSERT_TRUE(chunk && !chunk->empty());
        ++writes;
        pending += *chunk;
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
            const std::string line = pending.substr(0, end + 2);
            pending.erase(0, end + 2);
            write_of.push_back(writes);
            if (line == hello) {
                seen.push_back(-1);
            } else if (line.starts_with("data: {\"type\":\"askDelta\"")) {
                const auto at = line.find(big) + big.size();
                seen.push_back(std::stoi(line.substr(at)));
            } else {
                // 13 is the length of the searched text, so `at` lands on the first character of
                // the id.
                const auto at = line.find("\"meetingId\":\"") + 13;
                // Rebuilding the line from its id checks every byte of it, not only the number.
                ASSERT_EQ(line, changed_text(line.substr(at, line.find('"', at) - at)));
                seen.push_back(fillers + std::stoi(line.substr(at)));
            }
        }
    }
    int hellos = 0;
    int last = -1;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == -1) {
            ++hellos;
            ASSERT_LT(i + 1, seen.size());
            if (seen[i + 1] == -1) {
                // A second hello in a row is allowed only if it came in a later write, when more
                // was lost after the first had gone out.
                EXPECT_NE(write_of[i + 1], write_of[i]) << "two hellos in one write";
                continue;
            }
            // `last` is not changed by a hello. After event 5 and a hello the next must be at
            // least 7, since 6 would mean that nothing was lost.
            EXPECT_GT(seen[i + 1], last + 1) << "a hello stands for lost events";
            continue;
        }
        if (i > 0 && seen[i - 1] != -1) {
            EXPECT_EQ(seen[i], last + 1) << "no gap without a hello";
        }
        last = seen[i];
    }
    EXPECT_GE(hellos, 1);
    // After the last hello: at least what the hub still held then, up to the end.
    const auto last_hello = std::find(seen.rbegin(), seen.rend(), -1);
    // The distance from the end equals the number of events after the last hello: for -1, 7, 8 it
    // is 2.
    EXPECT_GE(static_cast<std::size_t>(last_hello - seen.rbegin()), app::events::capacity);
}

TEST_F(EventsOverTheWire, StoppingTheServerEndsEveryStream) {
    std::vector<std::unique_ptr<testkit::Wire>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<testkit::Wire>(server.port()));
        streams.back()->send(testkit::request_text("GET", "/v1/events?token=" + testkit::test_token));
        ASSERT_TRUE(streams.back()->read_head());
        // Having read its hello, each client is known to be subscribed before the server is
        // stopped.
        ASSERT_EQ(read_body(*streams.back(), hello.size()), hello);
    }
    server.stop();
    for (auto& s : streams) {
        auto last = s->read_chunk();
        // Keep-alives may come before the end; then the body ends properly.
        while (last && *last == ":\n\n") last = s->read_chunk();
        ASSERT_TRUE(last);
        // An empty chunk is the proper end of a chunked body; a connection that broke off would
        // give no chunk at all.
        EXPECT_EQ(*last, "");
        EXPECT_TRUE(s->closed_by_peer());
    }
    EXPECT_EQ(hub.listener_count(), 0u);
}

TEST_F(EventsOverTheWire, AClientThatLeavesDropsItsSubscription) {
    {
        testkit::Wire wire(server.port());
        wire.send(testkit::request_text("GET", "/v1/events?token=" + testkit::test_token));
        ASSERT_TRUE(wire.read_head());
        ASSERT_EQ(read_body(wire, hello.size()), hello);
        EXPECT_EQ(hub.listener_count(), 1u);
    }
    // The server notices the closed connection in its own time, so the count is polled, for about
    // 10 s at most (2000 times 5 ms).
    for (int i = 0; i < 2000 && hub.listener_count() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(hub.listener_count(), 0u);
}

}  // namespace
