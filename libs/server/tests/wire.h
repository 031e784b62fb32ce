#pragma once

// A raw HTTP/1.1 client over a socket to 127.0.0.1, for tests that look at
// exact bytes: it sends what it is given and reads answers one by one
// (bodies by content-length, chunked, or until close). Reads give up after
// 20 s so that a broken server fails a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::testkit {

struct WireResponse {
    int status = 0;
    std::string head;  // status line and fields, up to the empty line
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;                                           // de-chunked

    std::optional<std::string> header(std::string_view name) const;
    bool has(std::string_view name) const { return header(name).has_value(); }
};

class Wire {
public:
    explicit Wire(std::uint16_t port);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool connected() const { return m_fd >= 0; }
    // False once the peer is gone.
    bool send(std::string_view bytes);

    // One whole answer; `head_only` for answers to HEAD. None when the
    // connection closed or broke first.
    std::optional<WireResponse> read_response(bool head_only = false);
    // The head of an answer whose body is then read with `read_chunk`;
    // interim (1xx) answers are passed over unless `skip_interim` is false.
    std::optional<WireResponse> read_head(bool skip_interim = true);
    // The next chunk's data of a chunked body; "" for the last chunk; none
    // when the connection closed first.
    std::optional<std::string> read_chunk();
    // True when the server closes the connection (within `limit`) without
    // sending anything more.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends nothing more: a server lingering over the rest closes at once.
    void end_sending();
    // Without waiting: whether the server has closed or reset the
    // connection; what it sent meanwhile is dropped.
    bool gone();

private:
    bool fill();  // reads more into m_buffer
    std::optional<std::string> read_line();
    std::optional<std::string> read_exact(std::size_t n);

    int m_fd = -1;
    std::string m_buffer;
};

// "GET /v1/app HTTP/1.1\r\nHost: 127.0.0.1\r\n...\r\n\r\n" with the fields
// given, and Content-Length when there is a body.
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& fields = {},
                         std::optional<std::string_view> body = std::nullopt);

}  // namespace server::testkit
