#pragma once

// The one outgoing HTTP client of the program, over libcurl.
//
//   support::http::Client client(options);
//   auto reply = client.send({.method = Method::post, .url = u, .headers = h, .body = b}, &cancel);
//
// or, for replies read while they arrive (server-sent events), `stream` with
// a head callback (called once, with the final reply's status and headers)
// and a body callback (called for every piece of the body, in order).
//
// Rules every request follows:
//  - only http and https, also for redirects;
//  - proxies come from the environment (http_proxy, https_proxy, no_proxy),
//    as libcurl reads them, unless the options turn proxies off;
//  - redirects are not followed, or only to the same host (ports are not
//    compared), or to any http/https address, up to a limit; a redirect that
//    is not followed is the reply. Once a hop leaves the first host, the
//    credentials (Authorization, Proxy-Authorization, Cookie) stay behind;
//  - header names and values holding CR, LF or NUL are refused before
//    anything is sent (they would change the request);
//  - a cancel token is looked at at least every 50 ms while a request runs;
//    when it fires the transfer is dropped, its connection closed, and the
//    result is `ErrorKind::cancelled`;
//  - every request uses its own connection, closed when the call returns, so
//    nothing is left behind.
//
// A callback that throws stops the transfer; the exception is rethrown from
// `send`/`stream` once the transfer is cleaned up.
//
// Calls block the calling thread. A `Client` is a small value holding options;
// it may be used from several threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel.h"
#include "support/result.h"

namespace support::http {

enum class Method : std::uint8_t { get, post, put, patch, del, head };

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    std::string body;  // sent as is for post, put, patch (and del when not empty)
    // Per-request overall limit; zero keeps the client's.
    std::chrono::milliseconds total_timeout{0};
};

enum class Redirects : std::uint8_t {
    none,       // the first reply is the reply
    same_host,  // follow while the new address has the host that redirected
    any,        // follow to any http or https address (public downloads behind a CDN)
};

struct Options {
    std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's default
    // Longest wait for the reply to begin or for its next bytes; the wait
    // starts again with every piece received. Zero: no limit.
    std::chrono::milliseconds idle_timeout{0};
    // Whole request, redirects included. Zero: no limit.
    std::chrono::milliseconds total_timeout{0};
    Redirects redirects = Redirects::none;
    int max_redirects = 5;
    // none: never a proxy, whatever the environment says (loopback targets).
    enum class Proxy : std::uint8_t { environment, none } proxy = Proxy::environment;
    // Certificate authorities to trust instead of the system's (a PEM file);
    // empty: the system's.
    std::string ca_file;
};

struct ResponseHead {
    int status = 0;
    std::string url;  // the address that gave this reply
    std::vector<Header> headers;  // names in lower case, in arrival order

    // First header with this name (lower case), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    ResponseHead head;
    std::string body;
    int status() const { return head.status; }
};

// What went wrong below HTTP. The kinds follow libcurl's codes (see
// `classify` in client.cpp).
enum class ErrorKind : std::uint8_t {
    invalid_request,  // the request could not be built (bad URL, scheme, header)
    connect_failed,   // name lookup, proxy, connect or TLS set-up failed (also by time-out)
    exhausted,        // no descriptor (or memory) left here for the connection: EMFILE, ENFILE
    timeout,          // connected, then no data within a limit
    connection_lost,  // the connection broke after it was made
    cancelled,        // the cancel token fired
    aborted,          // a callback asked to stop
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    int curl_code = 0;  // CURLcode, 0 when the failure is ours
    int status = 0;     // HTTP status of the reply under way, 0 before one
    std::string message;  // libcurl's description, for logs
};

template <class T>
using Result = support::Result<T, Error>;

// Called once per request with the final reply's head; return false to stop
// (the result is then `aborted`).
using HeadCallback = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body; return false to stop (`aborted`).
using BodyCallback = std::function<bool(std::string_view)>;

class Client {
public:
    Client() = default;
    explicit Client(Options options) : m_options(options) {}

    const Options& options() const { return m_options; }

    // The whole reply, whatever its status.
    Result<Response> send(const Request& request, const CancelToken* cancel = nullptr) const;

    // The reply read while it arrives. Returns the head once the body ended.
    Result<ResponseHead> stream(const Request& request, const HeadCallback& on_head, const BodyCallback& on_body,
                                const CancelToken* cancel = nullptr) const;

private:
    Options m_options;
};

// "Bearer <key>" style helpers are the callers'; this only checks a header.
bool header_is_safe(std::string_view text);

}  // namespace support::http
