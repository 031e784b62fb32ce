// kelvary-hostile-peer: what a local account without the token can do to the
// server, for the tests that run it as another account.
//
//   kelvary-hostile-peer flood PORT N   N refusals, one connection each: an
//                                       oversized body to an unknown relay
//                                       key, a bad head, an undecodable key;
//                                       prints "done N" and exits
//   kelvary-hostile-peer hold PORT N    keeps N connections open: 3 in 4 send
//                                       a relay call's head announcing 16 MiB
//                                       and trickle its body, 1 in 4 trickle an
//                                       unfinished head; a closed one is
//                                       opened again (a few per tick); prints
//                                       "ready" once N are open and
//                                       "reopened TOTAL" after each tick
//                                       that opened some again; runs until
//                                       standard input closes

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/tests/wire.h"

namespace {

using server::testkit::Wire;

const std::string call_head =
    "POST /v1/tools/0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/json\r\n";

int flood(std::uint16_t port, int count) {
    const std::string oversized =
        call_head + "Content-Length: 20000000\r\n\r\n{\"name\":\"" + std::string(64 * 1024, 'x');
    const std::string bad_head = "HELLO\r\n\r\n";
    const std::string bad_key =
        "POST /v1/tools/%FF HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}";
    int done = 0;
    for (int i = 0; i < count; ++i) {
        Wire wire(port);
        if (!wire.connected()) continue;
        const std::string& text = i % 3 == 0 ? oversized : i % 3 == 1 ? bad_head : bad_key;
        if (!wire.send(text)) continue;
        wire.end_sending();
        if (wire.read_response() && wire.closed_by_peer(std::chrono::seconds(30))) ++done;
    }
    std::printf("done %d\n", done);
    return 0;
}

struct Held {
    std::unique_ptr<Wire> wire;
    bool body = false;  // trickles a body after a whole head, else an unfinished head
};

void open_one(std::uint16_t port, Held& held) {
    held.wire = std::make_unique<Wire>(port);
    const std::string text = held.body ? call_head + "Content-Length: 16777216\r\n\r\n{"
                                       : std::string("POST /v1/tools/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    if (!held.wire->connected() || !held.wire->send(text)) held.wire.reset();
}

int hold(std::uint16_t port, int count) {
    std::vector<Held> held(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < held.size(); ++i) {
        held[i].body = i % 4 != 0;
        open_one(port, held[i]);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    constexpr int reopened_per_tick = 10;
    long long total = 0;
    for (;;) {
        // A tick: one byte more on every connection, closed ones opened again.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 100) > 0) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0) break;
        }
        int reopened = 0;
        for (Held& h : held) {
            if (h.wire && (h.wire->gone() || !h.wire->send(h.body ? " " : "a"))) h.wire.reset();
            if (!h.wire && reopened < reopened_per_tick) {
                ++reopened;
                open_one(port, h);
            }
        }
        if (reopened > 0) {
            total += reopened;
            std::printf("reopened %lld\n", total);
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kelvary-hostile-peer flood|hold PORT N\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int count = std::atoi(argv[3]);
    if (mode == "flood") return flood(port, count);
    if (mode == "hold") return hold(port, count);
    return 2;
}
