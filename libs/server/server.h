#pragma once

// The local HTTP API of the desktop program, served on 127.0.0.1 under a
// bearer token.
//
//   auto server = server::Server::start(app, {});   // port 0, random token
//   if (!server) fail(server.error().display());
//   hand_to_front_end((*server)->url(), (*server)->token());
//   ...
//   (*server)->stop();   // graceful
//
// Starting binds the port, makes the token, tells the app's tool relay the
// server's address, builds the router and serves on threads of the server's
// own: a few for the connections, and a pool for the handlers' blocking work
// that grows with the work, so a slow request never holds up another.
// Stopping is graceful: no new connections, idle ones closed, every request
// in flight answered, every event stream ended.
//
// The header pulls in no networking library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/error.h"

namespace app {
class App;
}

namespace server {

struct StartOptions {
    std::uint16_t port = 0;             // 0: the system picks a free one
    std::optional<std::string> token;  // none: 32 random bytes as 64 hex characters
    // A client without a whole request head (or whose body stalls) this long
    // is dropped; a kept-alive connection idle this long is closed.
    std::chrono::milliseconds header_timeout{60'000};
    std::chrono::milliseconds idle_timeout{60'000};
    // Open connections at most; 0: by the file limit (see http::Listener).
    std::size_t max_connections = 0;
};

class Server {
public:
    // Fails when the port cannot be bound (Unavailable "启动本机服务失败：…"),
    // the random source fails (Unavailable "系统随机数不可用：…"), or a given
    // token is empty or holds anything but visible ASCII (Invalid
    // "访问令牌无效").
    static app::Result<std::unique_ptr<Server>> start(std::shared_ptr<app::App> app, StartOptions options = {});

    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "http://127.0.0.1:<port>", no trailing slash.
    const std::string& url() const;
    const std::string& token() const;
    std::uint16_t port() const;

    // The graceful stop; returns once it is done. Any thread but the
    // server's own; any number of calls.
    void stop();
    // Returns once a stop (from another thread) is done.
    void wait();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace server
