// kelvary-serve started as a child for the benchmarks that measure it as a
// user's program would run: its own process, its address and token read
// from the first line it prints.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "support/process/process.h"

namespace server_bench {

struct Served {
    support::process::Child child;
    std::uint16_t port = 0;
    std::string token;
};

// The child's first line of output; empty when it says nothing for a minute.
inline std::string first_line(support::process::Child& child) {
    std::string got;
    for (;;) {
        pollfd p{child.out().get(), POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) return {};
        char c;
        if (::read(child.out().get(), &c, 1) != 1) return {};
        if (c == '\n') return got;
        got.push_back(c);
    }
}

// Takes the port and token from the started child's first line; a child
// that does not say them ends the benchmark.
inline Served served(support::process::Child child) {
    const std::string line = first_line(child);
    const auto url_at = line.find("\"url\":\"http://127.0.0.1:");
    const auto token_at = line.find("\"token\":\"");
    if (url_at == std::string::npos || token_at == std::string::npos) std::abort();
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(url_at + 24)));
    const auto token_end = line.find('"', token_at + 9);
    return Served{std::move(child), port, line.substr(token_at + 9, token_end - token_at - 9)};
}

// A connection to the child on 127.0.0.1, without Nagle's delay; a refused
// one ends the benchmark.
inline int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

}  // namespace server_bench
