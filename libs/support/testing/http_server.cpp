/*
 * Serves scripted HTTP replies over real sockets, with one request and one thread per connection.
 * The accept loop registers a socket and starts its thread, which parses the request, records it,
 * hands it to the handler inside a Connection and then closes the socket. A handler answers with
 * reply() alone, with begin() and raw writes, or with begin_chunked(), chunks and end_chunked().
 * One mutex guards the recorded requests, the open descriptors and the threads; the stop flag and
 * the open count are atomics. Teardown ends accepting first, then cuts the open sockets so that
 * their threads can be joined.
 */
#include "support/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/http/text.h"

namespace support::testing {
namespace {

using support::http::lower_ascii;
using support::http::trim_line;

// A code not listed still gets a non-empty phrase, so a handler may send whatever status a test
// needs.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Leaves the head open, without the blank line that ends it: the caller must add its own framing
// header (Content-Length or Transfer-Encoding) and then the empty line. An empty content type
// leaves that header out.
std::string head_text(int status, std::string_view content_type,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
    for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n";
    return out;
}

// Reads one request (head and a Content-Length body). Nothing on failure.
std::optional<HttpRequest> read_request(int fd) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    // The head may arrive split over several reads, so the search for the blank line runs again
    // over all the data after each one. A peer that closes before the blank line gives no request.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<size_t>(n));
    }
    HttpRequest req;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    // With "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters
    // and the target the 2 from position 4. If there is no space at all, sp1 + 1 wraps to 0, this
    // search fails too and the check below rejects the line.
    const auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t length = 0;
    // Each round drops the line before and its CRLF, starting with the request line. The last
    // header has no CRLF within `head`, so line_end becomes npos there and the loop ends after
    // handling it.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        const auto line = head.substr(0, line_end);
        const auto colon = line.find(':');
        // line_end has already moved on, so skipping a line without a colon still advances.
        if (colon == std::string_view::npos) continue;
        auto name = lower_ascii(trim_line(line.substr(0, colon)));
        auto value = std::string(trim_line(line.substr(colon + 1)));
        if (name == "content-length") length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    // The reads for the head may have taken in the start of the body, so those bytes are kept and
    // only the rest is awaited. Without a Content-Length the length is 0 and nothing more is read.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        req.body.append(buf, static_cast<size_t>(n));
    }
    return req;
}

// The value of `key="..."` or `key=...` in a header's parameters.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
    // Looks only after semicolons, so the leading value, such as "form-data", is never taken for a
    // parameter.
    std::size_t at = 0;
    while ((at = header.find(';', at)) != std::string_view::npos) {
        ++at;
        std::string_view rest = trim_line(header.substr(at));
        // The "=" must follow the key directly, so "name" does not match "names=". The first
        // substr cannot go out of range, because starts_with has shown that the key fits.
        if (!rest.starts_with(key) || rest.substr(key.size()).substr(0, 1) != "=") continue;
        rest.remove_prefix(key.size() + 1);
        if (rest.starts_with('"')) {
            const auto close = rest.find('"', 1);
            if (close == std::string_view::npos) return std::nullopt;
            // For "b.txt" in quotes the closing quote is at 6, which gives the 5 characters from
            // position 1.
            return std::string(rest.substr(1, close - 1));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<FormPart>> form_parts(const HttpRequest& request) {
    const auto type = request.header("content-type");
    if (!type || !type->starts_with("multipart/form-data")) return std::nullopt;
    const auto boundary = parameter(*type, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    // In the body each boundary is preceded by two more dashes than the header's parameter shows.
    const std::string delimiter = "--" + *boundary;
    std::string_view body = request.body;
    if (!body.starts_with(delimiter)) return std::nullopt;
    std::vector<FormPart> parts;
    std::size_t at = delimiter.size();
    // At the top of each round `at` stands just past a delimiter. Two dashes there end the body,
    // and a CRLF starts another part; what follows the closing dashes is not looked at.
    for (;;) {
        if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
        if (body.substr(at, 2) != "\r\n") return std::nullopt;
        at += 2;
        const auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) return std::nullopt;
        // The CRLF before a delimiter belongs to the delimiter, not to the content, so content
        // that ends in a line break keeps its own. The search starts after the part's blank line.
        const auto next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string_view::npos) return std::nullopt;
        FormPart part;
        std::string_view head = body.substr(at, head_end - at);
        // Unlike read_request, which skips a header line without a colon, this rejects the whole
        // body for one.
        while (!head.empty()) {
            const auto line_end = head.find("\r\n");
            const std::string_view line = head.substr(0, line_end);
            head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            const std::string name = lower_ascii(trim_line(line.substr(0, colon)));
            const std::string_view value = trim_line(line.substr(colon + 1));
            if (name == "content-disposition") {
                auto field = parameter(value, "name");
                if (!field) return std::nullopt;
                part.name = std::move(*field);
                // Stays empty when there is no filename parameter, which tells a plain field from
                // a file sent with an empty name.
                part.file_name = parameter(value, "filename");
            } else if (name == "content-type") {
                part.content_type = std::string(value);
            }
        }
        // With head_end at 10 and next at 19, the content is the 5 bytes from 14 to 18.
        part.content = std::string(body.substr(head_end + 4, next - head_end - 4));
        parts.push_back(std::move(part));
        // Steps over the CRLF and the delimiter, back to the position the loop expects.
        at = next + 2 + delimiter.size();
    }
}

std::uint16_t closed_port(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    // The zeroed port asks the system to pick a free one at bind; getsockname then tells which it
    // was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) throw std::runtime_error("address");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // bound but never listening: connections are refused
    return ntohs(addr.sin_port);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    // Only the wanted name is lowered here: read_request stored the others in lower case already.
    // With repeated headers the first one wins.
    const auto wanted = lower_ascii(name);
    for (const auto& [n, v] : headers) {
        if (n == wanted) return v;
    }
    return std::nullopt;
}

bool Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a write to a closed peer into an error; without it SIGPIPE would by default end
        // the whole test process.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool Connection::reply(int status, std::string_view content_type, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string out = head_text(status, content_type, extra);
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return write(out);
}

bool Connection::begin(int status, std::string_view content_type, std::uint64_t content_length,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string out = head_text(status, content_type, extra);
    // The announced length is not checked against what is written later, which is what lets a
    // handler cut a reply short.
    out += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    return write(out);
}

bool Connection::begin_chunked(int status, std::string_view content_type,
                               const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string out = head_text(status, content_type, extra);
    out += "Transfer-Encoding: chunked\r\n\r\n";
    return write(out);
}

bool Connection::chunk(std::string_view data) {
    // A chunk of size zero marks the end of a chunked body, so empty data sends nothing and counts
    // as success.
    if (data.empty()) return true;
    char size[32];
    // Chunk sizes are in hexadecimal: 26 bytes are announced as "1a".
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size, static_cast<size_t>(n));
    out += data;
    out += "\r\n";
    return write(out);
}

// The zero-size chunk followed by an empty trailer. Leaving this call out gives the client a
// chunked body that never ends properly.
bool Connection::end_chunked() { return write("0\r\n\r\n"); }

bool Connection::wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[512];
    for (;;) {
        // Rounded down to whole milliseconds, so a limit of 0 returns false without polling.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        if (r < 0 && errno != EINTR) return true;
        if (r > 0) {
            // Bytes the peer still sends are read and dropped, since its close shows only after
            // them. An end of stream and a read error both count as closed.
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }
}

HttpServer::HttpServer(Handler handler, const char* address) : m_handler(std::move(handler)), m_address(address) {
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) throw std::runtime_error("address");
    addr.sin_port = 0;
    // A throwing constructor runs no destructor, so the descriptor is closed by hand here.
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen_fd, 64) != 0) {
        ::close(m_listen_fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket and the other members from its
    // first moment.
    m_acceptor = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    // Set before the shutdown that wakes accept4, so that the loop finds the flag when the call
    // fails.
    m_stopping = true;
    ::shutdown(m_listen_fd, SHUT_RDWR);
    // Once the acceptor has ended, no descriptor or thread can be added, so the two lists below
    // are final.
    m_acceptor.join();
    ::close(m_listen_fd);
    {
        std::lock_guard lock(m_mutex);
        // Wakes threads blocked in recv or send. A handler must return once its socket is cut, or
        // the joins below wait for it.
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but joined outside it: serve() needs the same mutex to finish,
        // so joining while holding it would deadlock.
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
}

std::string HttpServer::url(std::string_view path) const {
    return "http://" + m_address + ":" + std::to_string(m_port) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
    // Returns a copy, so the caller can look through it while more requests arrive.
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool HttpServer::wait_idle(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The count is checked before the time, so an idle server gives true even with a limit of 0.
    while (m_open.load() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void HttpServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping) return;
            // An interrupted call or a client that gave up before being accepted does not end the
            // server.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Held until the thread is stored, so serve() cannot remove the descriptor before it has
        // been registered.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        // Counted before the thread starts, so the decrement in serve() cannot come first.
        ++m_open;
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    if (auto request = read_request(fd)) {
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the handler runs, so a client that has its reply will find its
            // request in requests(). A request that could not be read is not recorded and its
            // connection is just closed.
            m_requests.push_back(*request);
        }
        Connection connection(fd, std::move(*request));
        if (m_handler) m_handler(connection);
    }
    {
        std::lock_guard lock(m_mutex);
        // Removed and closed under one lock: the system may reuse the number once it is closed,
        // and the destructor must not shut down a descriptor that now belongs to something else.
        m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    // Lowered after the close, so wait_idle() returns true only when the counted sockets are
    // really closed.
    --m_open;
}

}  // namespace support::testing
