#include "server/http/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/log.h"
#include "server/http/connection.h"
#include "server/runtime/blocking_pool.h"

namespace server::http {

namespace {

thread_local bool on_io_thread = false;

// Three quarters of the file limit, and at least 64 files kept back: the
// rest stays for the store and its readers, the models, helper pipes and
// the files being served.
std::size_t connection_cap(std::size_t configured) {
    if (configured > 0) return configured;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
    const auto files = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t kept_back = std::max<std::size_t>(files / 4, 64);
    return std::max<std::size_t>(files > kept_back ? files - kept_back : 0, 8);
}

// A quarter of the slots, and at least a few: the rest is for the token
// holder's own connections whatever other local accounts open.
std::size_t unverified_cap(std::size_t configured, std::size_t cap) {
    if (configured > 0) return std::min(configured, cap);
    return std::min(std::max<std::size_t>(cap / 4, 4), cap);
}

}  // namespace

struct Listener::Impl : Shared {
    // One event loop per I/O thread: a connection stays on the loop that
    // accepted it, so no handler hops between threads. The first also
    // accepts.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    tcp::acceptor acceptor;
    std::size_t next_loop = 0;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
    support::CancelToken cancel;

    struct Entry {
        std::weak_ptr<Connection> connection;
        asio::io_context* loop;
        std::shared_ptr<Presence> presence;
    };
    std::size_t cap;  // open connections at most
    std::size_t unverified;  // of them, not yet verified at most
    mutable std::mutex mutex;
    std::map<std::uint64_t, Entry> open;
    std::uint64_t next_id = 0;
    std::mutex join_mutex;
    bool started = false;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;

    explicit Impl(Options o)
        : Shared{.options = o},
          loops(make_loops(o.threads)),
          acceptor(*loops.front()),
          cap(connection_cap(o.max_connections)),
          unverified(unverified_cap(o.max_unverified, cap)) {}
    ~Impl() {
        std::lock_guard lock(mailbox->mutex);
        mailbox->open = false;
    }

    static std::vector<std::unique_ptr<asio::io_context>> make_loops(std::size_t n) {
        // By the processors this process may use: more loops than that only take turns.
        if (n == 0) n = std::clamp<std::size_t>(runtime::usable_processors() / 2, 2, 4);
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>());
        return out;
    }

    asio::awaitable<void> accept_loop();
    bool make_room();
    void evict(const Entry& entry);
    void begin_stop();
    void release(asio::io_context& loop);
    void closed(std::uint64_t id) {
        std::lock_guard lock(mutex);
        open.erase(id);
    }
};

asio::awaitable<void> Listener::Impl::accept_loop() {
    for (;;) {
        asio::io_context& loop = *loops[next_loop++ % loops.size()];
        auto [ec, socket] = co_await acceptor.async_accept(loop, use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors and the like: wait a little rather than spin.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Answers go out at once rather than waiting to be merged.
        socket.set_option(tcp::no_delay(true), ec);
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex);
            if (stopping.load() || !make_room()) continue;  // `socket` closes here
            const std::uint64_t id = next_id++;
            auto presence = std::make_shared<Presence>();
            connection = std::make_shared<Connection>(*this, std::move(socket), id, presence);
            open.emplace(id, Entry{connection, &loop, std::move(presence)});
        }
        asio::co_spawn(connection->executor(), connection->run(),
                       [this, connection](std::exception_ptr failure) {
                           if (failure) {
                               try {
                                   std::rethrow_exception(failure);
                               } catch (const std::exception& e) {
                                   app::log::error("kelvary_server::routes", "connection failed", {{"error", e.what()}});
                               } catch (...) {
                               }
                           }
                           closed(connection->id());
                       });
    }
}

void Listener::Impl::evict(const Entry& entry) {
    asio::post(*entry.loop, [weak = entry.connection] {
        if (auto c = weak.lock()) c->evict();
    });
}

// Under `mutex`: whether one more connection may open. A new connection is
// unverified: at the cap of those, the oldest unverified one is closed for
// it. At the cap of all, the oldest connection still waiting for a request
// head is closed for it; when every one is busy the new one is not taken.
bool Listener::Impl::make_room() {
    std::size_t live = 0, unverified_live = 0;
    for (const auto& [id, entry] : open) {
        if (entry.presence->evicted.load()) continue;
        ++live;
        if (!entry.presence->trusted.load()) ++unverified_live;
    }
    if (unverified_live >= unverified) {
        for (const auto& [id, entry] : open) {
            if (entry.presence->trusted.load() || entry.presence->evicted.exchange(true)) continue;
            evict(entry);
            --live;
            break;
        }
        layers->refused(Refusal::connections);
    }
    if (live < cap) return true;
    for (const auto& [id, entry] : open) {
        if (!entry.presence->idle.load() || entry.presence->evicted.exchange(true)) continue;
        evict(entry);
        return true;
    }
    layers->refused(Refusal::connections);
    return false;
}

void Listener::Impl::begin_stop() {
    std::vector<Entry> live;
    {
        std::lock_guard lock(mutex);
        if (stopping.exchange(true)) return;
        for (auto& [id, entry] : open) live.push_back(entry);
    }
    cancel.cancel();
    asio::post(acceptor.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    });
    for (auto& entry : live)
        asio::post(*entry.loop, [weak = entry.connection] {
            if (auto c = weak.lock()) c->on_stop();
        });
    // Each loop ends once its connections have.
    for (auto& loop : loops) asio::post(*loop, [this, l = loop.get()] { release(*l); });
}

void Listener::Impl::release(asio::io_context& loop) {
    std::lock_guard lock(mutex);
    for (auto& g : guards)
        if (&g.get_executor().context() == &loop) g.reset();
}

Listener::Listener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Listener::~Listener() {
    stop();
}

app::Result<std::unique_ptr<Listener>> Listener::bind(const Options& options) {
    auto impl = std::make_unique<Impl>(options);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(app::AppError::unavailable("启动本机服务失败：" + ec.message()));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const { return m_impl->port; }

void Listener::serve(std::shared_ptr<const Layers> layers, support::CancelToken cancel) {
    Impl& impl = *m_impl;
    if (impl.started) return;
    impl.started = true;
    impl.layers = std::move(layers);
    impl.cancel = std::move(cancel);
    asio::co_spawn(impl.acceptor.get_executor(), impl.accept_loop(), [](std::exception_ptr) {});
    for (auto& loop : impl.loops) {
        // Each loop runs until the listener stops: connections come and go.
        impl.guards.emplace_back(asio::make_work_guard(*loop));
        impl.threads.emplace_back([&impl, &loop] {
            on_io_thread = true;
            loop->run();
        });
    }
}

void Listener::stop() {
    m_impl->begin_stop();
    if (on_io_thread) return;
    wait();
}

void Listener::wait() {
    std::lock_guard lock(m_impl->join_mutex);
    for (std::thread& t : m_impl->threads)
        if (t.joinable()) t.join();
}

std::size_t Listener::connections() const {
    std::lock_guard lock(m_impl->mutex);
    std::size_t n = 0;
    for (const auto& [id, entry] : m_impl->open)
        if (!entry.connection.expired()) ++n;
    return n;
}

}  // namespace server::http
