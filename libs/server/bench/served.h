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

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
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

// `program` (kelvary-serve) started on the data folder `data`, logging
// warnings and worse; a child that does not start ends the benchmark.
inline Served serve_on(const std::string& program, const std::string& data) {
    support::process::Command command{.program = program, .args = {"--data", data}};
    command.in = support::process::Stdio::pipe;
    command.out = support::process::Stdio::pipe;
    command.env = {{"KELVARY_LOG", "warn"}};
    auto child = support::process::Child::spawn(command);
    if (!child) std::abort();
    return served(std::move(*child));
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

// A kept-alive connection to the child that asks with GET and reads each
// answer whole, sized or in chunks; anything else from the child ends the
// benchmark.
class Connection {
public:
    using Clock = std::chrono::steady_clock;

    Connection(std::uint16_t port, std::string token) : m_fd(connect_to(port)), m_token(std::move(token)) {}
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& target) {
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + m_token + "\r\n\r\n";
        if (::send(m_fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
    }

    // The answer's status, its body in `body` when given; nothing when it
    // did not come whole by `until`.
    std::optional<int> answer(Clock::time_point until, std::string* body = nullptr) {
        std::size_t head_end;
        while ((head_end = m_got.find("\r\n\r\n")) == std::string::npos)
            if (!fill(until)) return std::nullopt;
        const std::string head = m_got.substr(0, head_end);
        const int status = std::stoi(head.substr(9, 3));
        std::size_t at = head_end + 4;
        std::string got;
        if (const auto sized = head.find("content-length: "); sized != std::string::npos) {
            const std::size_t end = at + std::stoul(head.substr(sized + 16));
            while (m_got.size() < end)
                if (!fill(until)) return std::nullopt;
            got = m_got.substr(at, end - at);
            at = end;
        } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
            for (;;) {
                std::size_t line_end;
                while ((line_end = m_got.find("\r\n", at)) == std::string::npos)
                    if (!fill(until)) return std::nullopt;
                const std::size_t size = std::stoul(m_got.substr(at, line_end - at), nullptr, 16);
                const std::size_t end = line_end + 2 + size + 2;
                while (m_got.size() < end)
                    if (!fill(until)) return std::nullopt;
                got.append(m_got, line_end + 2, size);
                at = end;
                if (size == 0) break;
            }
        } else {
            std::abort();
        }
        m_got.erase(0, at);
        if (body) *body = std::move(got);
        return status;
    }

private:
    // More of the answer; false at `until`.
    bool fill(Clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) std::abort();
        m_got.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd;
    std::string m_token;
    std::string m_got;
};

}  // namespace server_bench
