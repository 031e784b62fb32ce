#include "server/http/listener.h"

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/log.h"

namespace server::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t header_limit = 64 * 1024;
// Bytes of a later pipelined request kept while an answer is awaited.
constexpr std::size_t pipelined_limit = 1024 * 1024;
// What a lingering close drops at most before it gives up.
constexpr std::size_t linger_limit = 16 * 1024 * 1024;
// The largest piece of a streamed body handed over at once: large, so that
// an upload costs few reads and hand-overs per byte.
constexpr std::size_t piece_size = 1024 * 1024;

thread_local bool on_io_thread = false;

bool peer_gone(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

bool safe_header_text(std::string_view text) {
    return text.find_first_of("\r\n", 0) == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The IMF-fixdate of `now`, spelled without the locale.
std::string http_date(std::chrono::system_clock::time_point now) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                                tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    return std::string(buf, static_cast<std::size_t>(n));
}

// Three quarters of the file limit: the rest stays for the store, the
// models, helper pipes and the files being served.
std::size_t connection_cap(std::size_t configured) {
    if (configured > 0) return configured;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
    return std::max<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4 * 3, 8);
}

// The status line and header fields of a response.
std::string head_text(const Response& response, bool chunked, bool keep_alive, bool http10) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    out += "date: ";
    out += http_date(std::chrono::system_clock::now());
    out += "\r\n";
    for (const Field& f : response.headers.fields()) {
        if (f.name == "content-length" || f.name == "transfer-encoding" || f.name == "connection" || f.name == "date")
            continue;
        if (!safe_header_text(f.name) || !safe_header_text(f.value)) continue;
        out += f.name;
        out += ": ";
        out += f.value;
        out += "\r\n";
    }
    if (response.stream && response.stream->length()) {
        out += "content-length: ";
        out += std::to_string(*response.stream->length());
        out += "\r\n";
    } else if (response.stream) {
        if (chunked) out += "transfer-encoding: chunked\r\n";
    } else if (!status_has_no_body(response.status)) {
        out += "content-length: ";
        out += std::to_string(response.body.size());
        out += "\r\n";
    }
    if (!keep_alive) out += "connection: close\r\n";
    else if (http10) out += "connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

std::string chunk_size_line(std::size_t n) {
    char buf[32];
    const int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
    return std::string(buf, static_cast<std::size_t>(len));
}

// A streamed body between the connection, which reads the next piece from
// the client only when asked, and the handler, which asks and waits.
class BodyFeed final : public BodyReader {
public:
    explicit BodyFeed(std::function<void()> wake) : m_wake(std::move(wake)) {}

    Piece read() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_final) return *m_final;
            m_wanted = true;
        }
        m_wake();
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_piece.has_value() || m_final.has_value(); });
        if (m_piece) {
            Piece piece = std::move(*m_piece);
            m_piece.reset();
            return piece;
        }
        return *m_final;
    }

    // Connection side: whether the handler waits for a piece (and it is
    // now being fetched).
    bool take_want() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_wanted, false);
    }
    void supply(Piece piece) {
        {
            std::lock_guard lock(m_mutex);
            if (m_final) return;
            if (piece.kind == Piece::Kind::data) m_piece = std::move(piece);
            else m_final = std::move(piece);
        }
        m_ready.notify_all();
    }
    // The connection will read no more: every later read is broken.
    void abandon() { supply(Piece{Piece::Kind::broken, {}}); }

private:
    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_wanted = false;
    std::optional<Piece> m_piece;
    std::optional<Piece> m_final;
};

using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

}  // namespace

class Connection;

// How threads outside the loops (the blocking pool, event publishers) reach
// a connection's loop. Shut before the loops go, so that a late wake posts
// nothing; what it posts holds the connection weakly, so a connection is
// only ever freed on its loop or before the loops stop.
struct Mailbox {
    std::mutex mutex;
    bool open = true;
};

// What the accepting thread reads of a connection that lives on another loop.
struct Presence {
    std::atomic<bool> idle{false};     // waiting for a request head
    std::atomic<bool> evicted{false};  // chosen to be closed to make room
};

struct Listener::Impl {
    Options options;
    // One event loop per I/O thread: a connection stays on the loop that
    // accepted it, so no handler hops between threads. The first also
    // accepts.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    tcp::acceptor acceptor;
    std::size_t next_loop = 0;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
    std::shared_ptr<const Layers> layers;
    support::CancelToken cancel;
    std::atomic<bool> stopping{false};

    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();

    struct Entry {
        std::weak_ptr<Connection> connection;
        asio::io_context* loop;
        std::shared_ptr<Presence> presence;
    };
    std::size_t cap;  // open connections at most
    mutable std::mutex mutex;
    std::map<std::uint64_t, Entry> open;
    std::uint64_t next_id = 0;
    std::mutex join_mutex;
    bool started = false;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;

    explicit Impl(Options o)
        : options(o), loops(make_loops(o.threads)), acceptor(*loops.front()), cap(connection_cap(o.max_connections)) {}
    ~Impl() {
        std::lock_guard lock(mailbox->mutex);
        mailbox->open = false;
    }

    static std::vector<std::unique_ptr<asio::io_context>> make_loops(std::size_t n) {
        if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>());
        return out;
    }

    asio::awaitable<void> accept_loop();
    bool make_room();
    void begin_stop();
    void release(asio::io_context& loop);
    void closed(std::uint64_t id) {
        std::lock_guard lock(mutex);
        open.erase(id);
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Listener::Impl& owner, tcp::socket socket, std::uint64_t id, std::shared_ptr<Presence> presence)
        : m_owner(owner),
          m_socket(std::move(socket)),
          m_timer(m_socket.get_executor()),
          m_deadline(m_socket.get_executor()),
          m_presence(std::move(presence)),
          m_id(id) {}

    asio::awaitable<void> run();

    // On the connection's loop: the server is stopping.
    void on_stop() {
        if (m_presence->idle.load() || m_reading_body) {
            boost::system::error_code ignored;
            m_socket.cancel(ignored);
        }
        woken();
    }

    // On the connection's loop: room is needed. Only a connection still
    // waiting for a request head goes.
    void evict() {
        if (!m_presence->idle.load()) {
            m_presence->evicted.store(false);
            return;
        }
        boost::system::error_code ignored;
        m_socket.cancel(ignored);
    }

    const tcp::socket::executor_type& executor() { return m_executor; }
    std::uint64_t id() const { return m_id; }

private:
    // On the connection's loop: something it waits for may be ready.
    void woken() {
        m_woken = true;
        m_timer.cancel();
    }

    // For any thread: wakes the connection if it and its loop are still there.
    std::function<void()> waker() {
        return [mailbox = m_owner.mailbox, weak = weak_from_this(), executor = m_executor] {
            std::lock_guard lock(mailbox->mutex);
            if (!mailbox->open) return;
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->woken();
            });
        };
    }

    // Cancels what the connection reads or writes once `limit` has passed,
    // unless `disarm` comes first.
    void arm(std::chrono::milliseconds limit) {
        m_deadline.expires_after(limit);
        m_deadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            // Re-armed after this wait had already ended.
            if (!self || self->m_deadline.expiry() > Clock::now()) return;
            self->m_timed_out = true;
            boost::system::error_code ignored;
            self->m_socket.cancel(ignored);
        });
    }
    void disarm() { m_deadline.cancel(); }

    static asio::awaitable<bool> cancelled() {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    }

    // Sleeps until `until`, a wake, or cancellation of the operation.
    asio::awaitable<void> sleep_until(Clock::time_point until) {
        if (std::exchange(m_woken, false)) co_return;
        m_timer.expires_at(until);
        co_await m_timer.async_wait(use_tuple);
        m_woken = false;
    }

    // Reads while an answer is awaited: keeps what a pipelining client sends
    // and returns when the client has gone.
    asio::awaitable<void> watch_peer() {
        std::array<char, 4096> chunk;
        for (;;) {
            auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(chunk), use_tuple);
            if (n > 0 && m_buffer.size() + n <= pipelined_limit) {
                auto room = m_buffer.prepare(n);
                std::memcpy(room.data(), chunk.data(), n);
                m_buffer.commit(n);
            }
            if (ec || co_await cancelled()) co_return;
            if (m_buffer.size() + n > pipelined_limit) {
                // Enough kept; stop reading until the answer is out.
                asio::steady_timer never(m_socket.get_executor(), Clock::time_point::max());
                co_await never.async_wait(use_tuple);
                co_return;
            }
        }
    }

    asio::awaitable<Response> wait_deferred(const Deferred& deferred, Request& request) {
        for (;;) {
            if (auto response = deferred.take()) co_return std::move(*response);
            if (m_owner.stopping.load()) request.cancel.cancel();
            co_await sleep_until(Clock::time_point::max());
            if (co_await cancelled()) co_return Response{};
        }
    }

    // None when the client went away first.
    asio::awaitable<std::optional<Response>> await_deferred(const Deferred& deferred, Request& request) {
        deferred.on_complete(waker());
        auto result = co_await (wait_deferred(deferred, request) || watch_peer());
        if (result.index() == 0) co_return std::move(std::get<0>(result));
        request.cancel.cancel();
        co_return std::nullopt;
    }

    // The next piece of a streamed body from the client.
    asio::awaitable<BodyReader::Piece> read_piece(BodyParser& parser) {
        using Piece = BodyReader::Piece;
        if (m_body_left) co_return co_await read_sized_piece();
        if (parser.is_done()) co_return Piece{Piece::Kind::end, {}};
        std::string bytes(piece_size, '\0');
        for (;;) {
            auto& body = parser.get().body();
            body.data = bytes.data();
            body.size = bytes.size();
            body.more = true;
            m_reading_body = true;
            arm(m_owner.options.header_timeout);
            auto [ec, n] = co_await bhttp::async_read_some(m_socket, m_buffer, parser, use_tuple);
            disarm();
            m_reading_body = false;
            if (ec == bhttp::error::need_buffer) ec = {};
            const std::size_t got = bytes.size() - body.size;
            body.data = nullptr;
            body.size = 0;
            if (ec) {
                if (peer_gone(ec)) m_peer_gone = true;
                co_return Piece{Piece::Kind::broken, {}};
            }
            if (got > 0) {
                bytes.resize(got);
                co_return Piece{Piece::Kind::data, std::move(bytes)};
            }
            if (parser.is_done()) co_return Piece{Piece::Kind::end, {}};
        }
    }

    // A piece of a body of known length: what came with the head first, then
    // straight from the socket into the piece, as much as is there.
    asio::awaitable<BodyReader::Piece> read_sized_piece() {
        using Piece = BodyReader::Piece;
        std::uint64_t& left = *m_body_left;
        if (left == 0) co_return Piece{Piece::Kind::end, {}};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size));
        std::string bytes;
        if (m_buffer.size() > 0) {
            const std::size_t n = std::min(want, m_buffer.size());
            bytes.assign(static_cast<const char*>(m_buffer.data().data()), n);
            m_buffer.consume(n);
        } else {
            bytes.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
            m_reading_body = true;
            arm(m_owner.options.header_timeout);
            auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(bytes.data(), want), use_tuple);
            disarm();
            m_reading_body = false;
            if (ec) {
                if (peer_gone(ec)) m_peer_gone = true;
                co_return Piece{Piece::Kind::broken, {}};
            }
            bytes.resize(n);
        }
        left -= bytes.size();
        co_return Piece{Piece::Kind::data, std::move(bytes)};
    }

    // Feeds a streamed body to its handler, one piece per request of the
    // handler, until the handler answers. None when the client went away.
    asio::awaitable<std::optional<Response>> feed_body(Reply& reply, BodyFeed& feed, BodyParser& parser,
                                                       Request& request, bool continue_wanted) {
        if (auto* ready = std::get_if<Response>(&reply)) co_return std::move(*ready);
        const Deferred deferred = std::get<Deferred>(reply);
        deferred.on_complete(waker());
        for (;;) {
            if (auto response = deferred.take()) co_return std::move(*response);
            if (m_owner.stopping.load()) {
                request.cancel.cancel();
                feed.abandon();
            }
            if (feed.take_want()) {
                if (std::exchange(continue_wanted, false)) co_await write_all("HTTP/1.1 100 Continue\r\n\r\n");
                feed.supply(co_await read_piece(parser));
                if (m_peer_gone) {
                    request.cancel.cancel();
                    co_return std::nullopt;
                }
                continue;
            }
            co_await sleep_until(Clock::time_point::max());
            if (co_await cancelled()) co_return std::nullopt;
        }
    }

    asio::awaitable<bool> write_all(std::string_view a, std::string_view b = {}) {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
        auto [ec, n] = co_await asio::async_write(m_socket, buffers, use_tuple);
        co_return !ec;
    }

    // Writes the source's bytes until it ends; false when writing failed,
    // the operation was cancelled, or a source of known length ended short.
    asio::awaitable<bool> pump(BodySource& source, bool chunked) {
        const auto length = source.length();
        std::uint64_t written = 0;
        for (;;) {
            BodySource::Step step = source.next(Clock::now());
            switch (step.kind) {
                case BodySource::Step::Kind::data: {
                    if (step.bytes.empty()) break;
                    bool ok;
                    if (chunked) {
                        std::string framed = chunk_size_line(step.bytes.size());
                        framed += step.bytes;
                        framed += "\r\n";
                        ok = co_await write_all(framed);
                    } else {
                        ok = co_await write_all(step.bytes);
                    }
                    written += step.bytes.size();
                    if (!ok || co_await cancelled()) co_return false;
                    break;
                }
                case BodySource::Step::Kind::wait:
                    co_await sleep_until(step.until);
                    if (co_await cancelled()) co_return false;
                    break;
                case BodySource::Step::Kind::end:
                    if (length) co_return written == *length;
                    if (!chunked) co_return true;
                    co_return co_await write_all("0\r\n\r\n");
            }
        }
    }

    // False when the connection cannot go on.
    asio::awaitable<bool> write_response(const Request& request, Response& response, const Admission& admission,
                                         bool keep_alive, bool http10) {
        const bool head_only = request.method == Method::head || status_has_no_body(response.status);
        const bool sized = response.stream && response.stream->length();
        const bool chunked = !http10 && !sized;
        if (response.stream && !head_only) {
            const bool reusable = chunked || sized;
            const bool ok = co_await write_all(head_text(response, chunked, keep_alive && reusable, http10));
            const auto began = Clock::now();
            bool finished = false;
            if (ok) {
                response.stream->set_waker(waker());
                auto result = co_await (pump(*response.stream, chunked) || watch_peer());
                finished = result.index() == 0 && std::get<0>(result);
            }
            m_owner.layers->stream_ended(request, admission.exchange, Clock::now() - began, !finished);
            response.stream.reset();
            co_return finished && reusable && keep_alive;
        }
        const std::string head = head_text(response, chunked, keep_alive, http10);
        co_return co_await write_all(head, head_only ? std::string_view{} : std::string_view(response.body));
    }

    // Answers a request whose head could not be read, then closes.
    asio::awaitable<void> refuse_head(unsigned status) {
        Response response = Response::empty(status);
        co_await write_all(head_text(response, true, false, false));
    }

    // After the last answer: stops sending, then drops what the client still
    // sends for a while, so that it reads the answer instead of a reset.
    asio::awaitable<void> drain() {
        std::array<char, 16 * 1024> sink;
        std::size_t dropped = 0;
        for (;;) {
            auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(sink), use_tuple);
            if (ec || co_await cancelled()) co_return;
            dropped += n;
            if (dropped > linger_limit) co_return;
        }
    }
    asio::awaitable<void> linger_timer() {
        asio::steady_timer timer(m_socket.get_executor(), m_owner.options.linger);
        co_await timer.async_wait(use_tuple);
    }

    asio::awaitable<void> close(bool linger) {
        boost::system::error_code ignored;
        if (linger) {
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_await (drain() || linger_timer());
        }
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    Listener::Impl& m_owner;
    tcp::socket m_socket;
    tcp::socket::executor_type m_executor = m_socket.get_executor();  // the connection's one loop
    asio::steady_timer m_timer;
    asio::steady_timer m_deadline;
    std::shared_ptr<Presence> m_presence;
    beast::flat_buffer m_buffer;
    bool m_woken = false;
    bool m_reading_body = false;  // a streamed body's piece is being read
    bool m_peer_gone = false;
    bool m_timed_out = false;
    // Of a streamed body with a known length: the bytes still to read.
    std::optional<std::uint64_t> m_body_left;
    std::uint64_t m_id;
};

asio::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    bool linger = false;
    bool first = true;
    const Layers& layers = *m_owner.layers;
    for (;;) {
        if (m_owner.stopping.load()) break;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);  // the route's limit is set once it is known

        // A new connection has the header limit for its first head; a
        // kept-alive one the idle limit for its next.
        arm(first ? m_owner.options.header_timeout : m_owner.options.idle_timeout);
        first = false;
        m_presence->idle.store(true);
        auto [read_error, read_bytes] = co_await bhttp::async_read_header(m_socket, m_buffer, parser, use_tuple);
        m_presence->idle.store(false);
        disarm();
        if (read_error) {
            if (!peer_gone(read_error) && !m_timed_out) {
                co_await refuse_head(read_error == bhttp::error::header_limit ? 431 : 400);
                linger = true;
            }
            break;
        }

        const auto& message = parser.get();
        Request request;
        request.method_text = std::string(message.method_string());
        request.method = method_from(request.method_text);
        request.target = std::string(message.target());
        std::size_t hosts = 0;
        for (const auto& field : message) {
            if (field.name() == bhttp::field::host) ++hosts;
            request.headers.add(field.name_string(), std::string(field.value()));
        }
        if (hosts > 1) {
            // Which of two hosts was meant is anyone's guess.
            co_await refuse_head(400);
            linger = true;
            break;
        }
        const bool http10 = message.version() < 11;
        bool keep_alive = message.keep_alive();
        const bool body_pending = !parser.is_done();

        Admission admission = layers.admit(request);
        Response response;
        bool body_unread = false;
        bool client_gone = false;
        if (admission.answer) {
            response = std::move(*admission.answer);
            body_unread = body_pending;
        } else if (admission.route->streamed) {
            const auto expect = request.headers.get("expect");
            const bool continue_wanted =
                body_pending && !http10 && expect && beast::iequals(*expect, "100-continue");
            BodyParser body_parser(std::move(parser));
            m_body_left.reset();
            if (body_pending && !body_parser.chunked() && body_parser.content_length())
                m_body_left = *body_parser.content_length();
            auto feed = std::make_shared<BodyFeed>(waker());
            request.body_reader = feed;
            Reply reply = layers.run(*admission.route, request);
            auto answered = co_await feed_body(reply, *feed, body_parser, request, continue_wanted);
            // The handler may still hold the reader: it reads nothing more.
            feed->abandon();
            request.body_reader.reset();
            body_unread = m_body_left ? *m_body_left > 0 : !body_parser.is_done();
            m_body_left.reset();
            if (answered) response = std::move(*answered);
            else client_gone = true;
        } else {
            bool body_ok = true;
            if (body_pending) {
                const auto& limit = admission.route->body_limit;
                const auto length = parser.content_length();
                if (limit && length && *length > *limit) {
                    body_ok = false;
                } else {
                    if (limit) parser.body_limit(*limit);
                    if (const auto expect = request.headers.get("expect");
                        expect && beast::iequals(*expect, "100-continue") && !http10)
                        co_await write_all("HTTP/1.1 100 Continue\r\n\r\n");
                    arm(m_owner.options.header_timeout);
                    auto [body_error, body_bytes] = co_await bhttp::async_read(m_socket, m_buffer, parser, use_tuple);
                    disarm();
                    body_ok = !body_error;
                }
                body_unread = !body_ok;
            }
            if (!body_ok) {
                response = layers.body_refused(request);
            } else {
                request.body = std::move(parser.get().body());
                Reply reply = layers.run(*admission.route, request);
                if (auto* ready = std::get_if<Response>(&reply)) {
                    response = std::move(*ready);
                } else {
                    auto answered = co_await await_deferred(std::get<Deferred>(reply), request);
                    if (answered) response = std::move(*answered);
                    else client_gone = true;
                }
            }
        }
        if (client_gone) break;
        if (body_unread) {
            keep_alive = false;
            linger = true;
        }
        if (m_owner.stopping.load()) keep_alive = false;
        layers.finish(request, response, admission.exchange);
        const bool go_on = co_await write_response(request, response, admission, keep_alive, http10);
        if (!go_on || !keep_alive) break;
    }
    co_await close(linger);
}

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

// Under `mutex`: whether one more connection may open. At the cap the
// oldest connection still waiting for a request head is closed for it; when
// every one is busy the new one is not taken.
bool Listener::Impl::make_room() {
    std::size_t live = 0;
    for (const auto& [id, entry] : open)
        if (!entry.presence->evicted.load()) ++live;
    if (live < cap) return true;
    for (const auto& [id, entry] : open) {
        if (!entry.presence->idle.load() || entry.presence->evicted.exchange(true)) continue;
        asio::post(*entry.loop, [weak = entry.connection] {
            if (auto c = weak.lock()) c->evict();
        });
        return true;
    }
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
