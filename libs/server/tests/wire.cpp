/*
 * A small blocking HTTP/1.1 client over a raw loopback socket, which lets tests see exact bytes,
 * interim answers and closed connections. Received bytes collect in m_buffer through fill(), and
 * the line, exact-length, head, chunk and response readers take their part from its front. What
 * they leave stays for the next call, so several responses can be read in turn from one
 * connection. Failures show as false or nullopt.
 */
#include "server/tests/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace server::testkit {

namespace {

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// Relies on read_head having stored the names in lower case; of repeated fields the first wins.
std::optional<std::string> WireResponse::header(std::string_view name) const {
    const std::string want = lower(std::string(name));
    for (const auto& [n, v] : headers)
        if (n == want) return v;
    return std::nullopt;
}

Wire::Wire(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    // Long enough for a sanitizer-built server on a busy machine.
    timeval tv{60, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(m_fd);
        // Marks the connection as failed, so gone() reports true and the destructor doesn't close
        // the descriptor twice.
        m_fd = -1;
    }
}

Wire::~Wire() {
    if (m_fd >= 0) ::close(m_fd);
}

// Closes the sending half only: the server sees the end of input while its answer can still be
// read.
void Wire::end_sending() { ::shutdown(m_fd, SHUT_WR); }

// Reads without waiting and throws away what has arrived, because the end of the stream shows only
// after the pending bytes. Use it when the answer no longer matters.
bool Wire::gone() {
    if (m_fd < 0) return true;
    char sink[4096];
    for (;;) {
        const ssize_t n = ::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

bool Wire::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends whatever one receive brings. End of stream, an error and the 60-second timeout all give
// false.
bool Wire::fill() {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> Wire::read_line() {
    for (;;) {
        const auto end = m_buffer.find("\r\n");
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            // Drops the line together with its CRLF, which the caller doesn't get.
            m_buffer.erase(0, end + 2);
            return line;
        }
        if (!fill()) return std::nullopt;
    }
}

std::optional<std::string> Wire::read_exact(std::size_t n) {
    while (m_buffer.size() < n)
        if (!fill()) return std::nullopt;
    std::string out = m_buffer.substr(0, n);
    m_buffer.erase(0, n);
    return out;
}

std::optional<WireResponse> Wire::read_head(bool skip_interim) {
    WireResponse r;
    for (;;) {
        auto status = read_line();
        if (!status) return std::nullopt;
        if (status->size() < 12) return std::nullopt;
        // In "HTTP/1.1 200 OK" the code starts at index 9 and takes three characters, hence the
        // minimum of 12 above.
        r.status = std::stoi(status->substr(9, 3));
        r.head = *status + "\r\n";
        r.headers.clear();
        for (;;) {
            auto line = read_line();
            if (!line) return std::nullopt;
            r.head += *line + "\r\n";
            if (line->empty()) break;
            const auto colon = line->find(':');
            std::string value = line->substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(lower(line->substr(0, colon)), value);
        }
        // With skip_interim, a 1xx head is dropped and the loop reads the next one, overwriting
        // head and headers.
        if (r.status >= 200 || !skip_interim) return r;
    }
}

// For "5\r\nhello\r\n" it reads the size as hexadecimal, takes five bytes, then consumes the
// closing CRLF. The last chunk, "0\r\n\r\n", takes the same path and returns an empty string.
std::optional<std::string> Wire::read_chunk() {
    auto size_line = read_line();
    if (!size_line) return std::nullopt;
    const std::size_t size = std::stoul(*size_line, nullptr, 16);
    auto data = read_exact(size);
    if (!data) return std::nullopt;
    if (!read_line()) return std::nullopt;
    return data;
}

std::optional<WireResponse> Wire::read_response(bool head_only) {
    auto r = read_head();
    // These answers have no body even if a content-length is present, so waiting for one would
    // block.
    if (!r || head_only || r->status == 204 || r->status == 304) return r;
    if (auto length = r->header("content-length")) {
        auto body = read_exact(std::stoul(*length));
        if (!body) return std::nullopt;
        r->body = std::move(*body);
    } else if (r->header("transfer-encoding") == "chunked") {
        for (;;) {
            auto chunk = read_chunk();
            if (!chunk) return std::nullopt;
            if (chunk->empty()) break;
            r->body += *chunk;
        }
    } else {
        // With neither length nor chunks, the body runs until the connection ends.
        while (fill()) {
        }
        r->body = std::move(m_buffer);
        m_buffer.clear();
    }
    return r;
}

bool Wire::closed_by_peer(std::chrono::milliseconds limit) {
    // Bytes already buffered count as an answer, not as a close.
    if (!m_buffer.empty()) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    // Puts the probed byte back for later readers; the buffer was empty, so the order holds.
    if (n > 0) m_buffer.push_back(c);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         std::optional<std::string_view> body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool has_host = false;
    for (const auto& [n, v] : fields) {
        if (lower(n) == "host") has_host = true;
        out.append(n).append(": ").append(v).append("\r\n");
    }
    // HTTP/1.1 requires a Host field; a test can override it by giving its own in any letter case.
    if (!has_host) out += "Host: 127.0.0.1\r\n";
    // An empty body still sends a length of 0, while nullopt sends no length at all.
    if (body) out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    out += "\r\n";
    if (body) out.append(*body);
    return out;
}

}  // namespace server::testkit
