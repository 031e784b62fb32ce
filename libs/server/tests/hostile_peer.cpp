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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the server closes (or 30 s of silence).
void read_to_end(int fd) {
    char sink[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) return;
        if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}

const std::string call_head =
    "POST /v1/tools/0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/json\r\n";

int flood(int port, int count) {
    const std::string oversized =
        call_head + "Content-Length: 20000000\r\n\r\n{\"name\":\"" + std::string(64 * 1024, 'x');
    const std::string bad_head = "HELLO\r\n\r\n";
    const std::string bad_key =
        "POST /v1/tools/%FF HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}";
    int done = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        const std::string& text = i % 3 == 0 ? oversized : i % 3 == 1 ? bad_head : bad_key;
        if (send_all(fd, text)) {
            ::shutdown(fd, SHUT_WR);
            read_to_end(fd);
            ++done;
        }
        ::close(fd);
    }
    std::printf("done %d\n", done);
    return 0;
}

struct Held {
    int fd = -1;
    bool body = false;  // trickles a body after a whole head, else an unfinished head
};

bool open_one(int port, Held& held) {
    held.fd = connect_to(port);
    if (held.fd < 0) return false;
    const std::string text = held.body ? call_head + "Content-Length: 16777216\r\n\r\n{"
                                       : std::string("POST /v1/tools/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    if (!send_all(held.fd, text)) {
        ::close(held.fd);
        held.fd = -1;
        return false;
    }
    return true;
}

int hold(int port, int count) {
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
            if (h.fd >= 0) {
                char sink[4096];
                const ssize_t got = ::recv(h.fd, sink, sizeof sink, MSG_DONTWAIT);
                const bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (closed || !send_all(h.fd, h.body ? " " : "a")) {
                    ::close(h.fd);
                    h.fd = -1;
                }
            }
            if (h.fd < 0 && reopened < reopened_per_tick) {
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
    for (Held& h : held)
        if (h.fd >= 0) ::close(h.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kelvary-hostile-peer flood|hold PORT N\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    const int port = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    if (mode == "flood") return flood(port, count);
    if (mode == "hold") return hold(port, count);
    return 2;
}
