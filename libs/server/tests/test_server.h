/*
 * Starts a listener with a router over the given routes and keeps it running for the lifetime of
 * one object. A test builds its routes with test_route, hands them to TestServer, and then reaches
 * the server through port() or url(). Requests to routes with the default access carry the pair
 * from bearer(), whose token is the one the router was given.
 */
#pragma once

// A real server on 127.0.0.1 (port 0) with the API's layers around routes
// that a test gives, for tests of the layers and the connections.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/http/listener.h"
#include "server/routes/router.h"
#include "server/runtime/blocking_pool.h"

namespace server::testkit {

inline const std::string test_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class TestServer {
public:
    explicit TestServer(std::vector<http::Route> routes,
                        routes::Origins origins = routes::Origins::app_and_development,
                        const http::Listener::Options& options = {}) {
        pool = std::make_shared<runtime::BlockingPool>();
        auto bound = http::Listener::bind(options);
        // A failed bind ends the test by exception, so a constructed object has a listener.
        if (!bound) throw std::runtime_error(bound.error().message());
        listener = std::move(*bound);
        listener->serve(std::make_shared<routes::Router>(std::move(routes), test_token, origins), cancel);
    }
    ~TestServer() { stop(); }

    // May be called early by a test; the destructor then runs it again.
    void stop() {
        if (listener) listener->stop();
        pool->shutdown();
    }

    std::uint16_t port() const { return listener->port(); }
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }

    // Members are destroyed in reverse order, so the listener goes before the pool and the token
    // that serve() was given.
    support::CancelToken cancel;
    std::shared_ptr<runtime::BlockingPool> pool;
    std::unique_ptr<http::Listener> listener;
};

inline http::Route test_route(http::Method method, std::string path, http::Handler handler,
                              http::Access access = http::Access::token) {
    return http::Route{method, std::move(path), std::move(handler), access, forms::max_body_bytes};
}

inline std::pair<std::string, std::string> bearer(const std::string& token = test_token) {
    return {"Authorization", "Bearer " + token};
}

}  // namespace server::testkit
