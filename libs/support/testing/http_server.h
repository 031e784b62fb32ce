#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (port 0) for tests. Every connection
// carries one request and is served on its own thread by the handler, which
// writes the reply by hand: whole, chunked piece by piece, cut short, or not
// at all (a stall), so that clients can be tested against real sockets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support::testing {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string content;

    friend bool operator==(const FormPart&, const FormPart&) = default;
};

// The parts of a multipart/form-data request in order; nothing when the
// request is not one or its body is malformed.
std::optional<std::vector<FormPart>> form_parts(const HttpRequest& request);

// A loopback port nobody listens on (connections to it are refused).
std::uint16_t closed_port(const char* address = "127.0.0.1");

class Connection {
public:
    Connection(int fd, HttpRequest request) : m_fd(fd), m_request(std::move(request)) {}

    const HttpRequest& request() const { return m_request; }

    // Writes raw bytes; false once the peer is gone.
    bool write(std::string_view bytes);
    // A whole reply with Content-Length and "Connection: close".
    bool reply(int status, std::string_view content_type, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& extra = {});
    // Only the head, announcing `content_length` bytes; the caller writes
    // the body (or less of it, to cut the reply short).
    bool begin(int status, std::string_view content_type, std::uint64_t content_length,
               const std::vector<std::pair<std::string, std::string>>& extra = {});
    bool begin_chunked(int status, std::string_view content_type,
                       const std::vector<std::pair<std::string, std::string>>& extra = {});
    bool chunk(std::string_view data);
    bool end_chunked();
    // Waits until the peer closes its side; true when it did within `limit`.
    bool wait_closed(std::chrono::milliseconds limit);

private:
    int m_fd;
    HttpRequest m_request;
};

using Handler = std::function<void(Connection&)>;

class HttpServer {
public:
    // Listens on `address` (a loopback IPv4 address) with a port the system picks.
    explicit HttpServer(Handler handler, const char* address = "127.0.0.1");
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://<address>:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Requests received so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // Connections accepted and not yet closed by the server.
    int open_connections() const { return m_open.load(); }
    // Waits until no connection is open; true when that happened within `limit`.
    bool wait_idle(std::chrono::milliseconds limit) const;

private:
    void accept_loop();
    void serve(int fd);

    Handler m_handler;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::string m_address;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_open{0};
    mutable std::mutex m_mutex;
    std::vector<HttpRequest> m_requests;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

}  // namespace support::testing
