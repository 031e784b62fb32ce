#pragma once

// The listening socket on 127.0.0.1 and the connections it accepts: HTTP/1.1
// with keep-alive and pipelining, served on a few I/O threads, one task per
// connection. Declared without any networking type; the implementation is
// the only place that sees Asio and Beast.
//
// Stopping is graceful: no new connections, idle connections closed, every
// request being answered finishes, streamed bodies end (their sources see the
// cancel token, which `stop` fires), then the I/O threads end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/error.h"
#include "server/http/layers.h"
#include "support/cancel.h"

namespace server::http {

class Listener {
public:
    struct Options {
        std::uint16_t port = 0;   // 0: the system picks a free port
        std::size_t threads = 0;  // I/O threads; 0 picks a few by the machine
        // How long a connection closed with an unread request body keeps
        // taking (and dropping) bytes, so that the client sees the answer.
        std::chrono::milliseconds linger{2000};
        // A client that has not sent a whole request head this long after
        // connecting, or whose body stalls this long, is dropped.
        std::chrono::milliseconds header_timeout{60'000};
        // A kept-alive connection with no next request head this long is closed.
        std::chrono::milliseconds idle_timeout{60'000};
        // The whole body of a request to a route without the token check
        // (a relay tool call) must arrive within this.
        std::chrono::milliseconds open_body_timeout{10'000};
        // Open connections at most; 0: three quarters of the process's file
        // limit. Over it the oldest connection waiting for a head is closed.
        std::size_t max_connections = 0;
        // Open connections that have not yet shown the token or a live relay
        // key, at most; 0: a quarter of the connection cap. Over it the
        // oldest of them is closed, whatever it is doing, so that any local
        // account can take at most these and the token holder finds room.
        std::size_t max_unverified = 0;
    };

    // Binds 127.0.0.1:port. Unavailable "启动本机服务失败：…" when it cannot.
    static app::Result<std::unique_ptr<Listener>> bind(const Options& options);

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const;

    // Starts the I/O threads and accepting. Once only.
    void serve(std::shared_ptr<const Layers> layers, support::CancelToken cancel);

    // Graceful stop, then waits until every connection is gone and the I/O
    // threads have ended. From a thread of the listener it only begins the
    // stop. Any number of calls.
    void stop();
    // Waits until a stop has finished.
    void wait();

    // Connections open now.
    std::size_t connections() const;

    // Opaque; the connections of the implementation refer to it.
    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace server::http
