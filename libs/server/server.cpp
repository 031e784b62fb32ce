#include "server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "app/relay/relay.h"
#include "server/guard.h"
#include "server/http/listener.h"
#include "server/routes/router.h"
#include "server/runtime/blocking_pool.h"

namespace server {

struct Server::Impl {
    std::shared_ptr<app::App> app;
    std::string url;
    std::string token;
    std::uint16_t port = 0;
    support::CancelToken cancel;
    std::shared_ptr<runtime::BlockingPool> pool;
    std::shared_ptr<runtime::BlockingPool> reads;
    std::shared_ptr<runtime::BlockingPool> searches;
    std::unique_ptr<http::Listener> listener;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool stopped = false;
};

namespace {

// Desktop sessions start programs with a soft limit of 1,024 files, far
// below the usual hard limit; the connection cap follows the soft one, so
// it is raised first. Child programs inherit the higher limit; none of
// ours waits on descriptors with select().
void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool usable_token(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() { stop(); }

app::Result<std::unique_ptr<Server>> Server::start(std::shared_ptr<app::App> app, StartOptions options) {
    if (options.token && !usable_token(*options.token))
        return std::unexpected(app::AppError::invalid("访问令牌无效"));
    raise_file_limit();
    auto listener = APP_TRY(http::Listener::bind(
        {.port = options.port,
         .header_timeout = options.header_timeout,
         .idle_timeout = options.idle_timeout,
         .max_connections = options.max_connections}));
    auto impl = std::make_unique<Impl>();
    if (options.token) {
        impl->token = std::move(*options.token);
    } else {
        impl->token = APP_TRY(guard::random_token());
    }
    impl->app = std::move(app);
    impl->listener = std::move(listener);
    impl->port = impl->listener->port();
    impl->url = "http://127.0.0.1:" + std::to_string(impl->port);
    impl->app->relay()->serve_at(impl->url);
    impl->pool = std::make_shared<runtime::BlockingPool>();
    // Lists: fewer threads than the store has read connections,
    // so a single meeting's read (on the pool) always finds one free, and at
    // most half the processors, so that a flood of them leaves the rest to
    // the connections' loops and to short reads (with all but one taken, a
    // read's slowest 1% took 2-2.5 times as long as on an idle server); a
    // flood waits in the queue, then is turned away. The lane's threads
    // also run a little nicer, so that a short read woken while they keep
    // their processors busy gets one at once.
    const std::size_t lane = std::clamp<std::size_t>(runtime::usable_processors() / 2, 1, 3);
    impl->reads = std::make_shared<runtime::BlockingPool>(runtime::BlockingPool::Options{
        .max_threads = lane, .idle_time = std::chrono::seconds(10), .max_queued = 1024, .nice = 5});
    // Searches on a lane of their own, so a long one never holds up a list
    // behind it, nicer still, so that the lists' and single reads' threads
    // win the processor from them. Both lanes together stay below the
    // store's six read connections.
    const std::size_t search_lane = std::clamp<std::size_t>(runtime::usable_processors() / 4, 1, 2);
    impl->searches = std::make_shared<runtime::BlockingPool>(runtime::BlockingPool::Options{
        .max_threads = search_lane, .idle_time = std::chrono::seconds(10), .max_queued = 256, .nice = 10});

    const routes::AppState state{impl->app, impl->cancel, impl->pool, impl->reads, impl->searches};
    impl->listener->serve(routes::router(state, impl->token), impl->cancel);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::url() const { return m_impl->url; }
const std::string& Server::token() const { return m_impl->token; }
std::uint16_t Server::port() const { return m_impl->port; }

void Server::stop() {
    {
        std::unique_lock lock(m_impl->mutex);
        if (m_impl->stopping) {
            m_impl->changed.wait(lock, [&] { return m_impl->stopped; });
            return;
        }
        m_impl->stopping = true;
    }
    // Connections first (they wait for the pool's answers), then the pool.
    m_impl->listener->stop();
    m_impl->searches->shutdown();
    m_impl->reads->shutdown();
    m_impl->pool->shutdown();
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopped = true;
    }
    m_impl->changed.notify_all();
}

void Server::wait() {
    std::unique_lock lock(m_impl->mutex);
    m_impl->changed.wait(lock, [&] { return m_impl->stopped; });
}

}  // namespace server
