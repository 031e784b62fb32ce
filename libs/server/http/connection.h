#pragma once

// One accepted connection of the listener: reads request heads within their
// limits, asks the layers, feeds or reads bodies, writes answers and
// streamed bodies, and closes lingering when a body was left unread. Lives
// on the one event loop that accepted it. Only the listener's sources
// include this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/body_feed.h"
#include "server/http/layers.h"
#include "server/http/listener.h"

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completion token of the coroutines: errors come back as values.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads a request head, and a body the route takes whole.
using HeadParser = bhttp::request_parser<bhttp::string_body>;
// Reads a streamed body, piece by piece.
using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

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
    // Has shown the token or a live relay key; until then the connection is
    // one of the unverified ones, which are capped and may be closed in any
    // state.
    std::atomic<bool> trusted{false};
};

// What every connection of a listener shares with it.
struct Shared {
    Listener::Options options;
    std::shared_ptr<const Layers> layers;
    std::atomic<bool> stopping{false};
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Shared& owner, tcp::socket socket, std::uint64_t id, std::shared_ptr<Presence> presence)
        : m_owner(owner),
          m_socket(std::move(socket)),
          m_timer(m_socket.get_executor()),
          m_deadline(m_socket.get_executor()),
          m_presence(std::move(presence)),
          m_id(id) {}

    asio::awaitable<void> run();

    // On the connection's loop: the server is stopping.
    void on_stop();

    // On the connection's loop: room is needed. A verified connection goes
    // only while it waits for a request head; an unverified one at once.
    void evict();

    const tcp::socket::executor_type& executor() { return m_executor; }
    std::uint64_t id() const { return m_id; }

private:
    // On the connection's loop: something it waits for may be ready.
    void woken();

    // For any thread: wakes the connection if it and its loop are still there.
    std::function<void()> waker();

    // Cancels what the connection reads or writes once `limit` has passed,
    // unless `disarm` comes first. Neither touches the loop's timers while a
    // wait that ends no later than the new limit is under way: that wait
    // looks again when it ends. So a kept-alive connection's requests cost
    // no timer operations of their own.
    void arm(std::chrono::milliseconds limit);
    void disarm() { m_armed = false; }
    void wait_for_deadline();

    // What came of one request, before its answer is written.
    struct Outcome {
        Response response;
        bool body_unread = false;  // the request's body was not read to its end
        bool client_gone = false;  // the client went away before the answer was ready
    };

    // Waits up to `limit` for the next request head; the error when none came.
    asio::awaitable<boost::system::error_code> read_head(HeadParser& parser, std::chrono::milliseconds limit);

    // Fills `request` from the head; false when the head names more than one host.
    static bool read_request(const HeadParser::value_type& message, Request& request);

    // Runs a streamed route, feeding it the body as the client sends it.
    asio::awaitable<Outcome> answer_streamed(const Route& route, Request& request, HeadParser&& parser,
                                             bool body_pending, bool http10);

    // Reads the whole body within the route's limit, then runs the route.
    asio::awaitable<Outcome> answer_read(const Route& route, Request& request, HeadParser& parser,
                                         bool body_pending, bool http10);

    static asio::awaitable<bool> cancelled();

    // Sleeps until `until`, a wake, or cancellation of the operation.
    asio::awaitable<void> sleep_until(Clock::time_point until);

    // Reads while an answer is awaited: keeps what a pipelining client sends
    // and returns when the client has gone.
    asio::awaitable<void> watch_peer();

    asio::awaitable<Response> wait_deferred(const Deferred& deferred, Request& request);

    // None when the client went away first.
    asio::awaitable<std::optional<Response>> await_deferred(const Deferred& deferred, Request& request);

    // The next piece of a streamed body from the client.
    asio::awaitable<BodyReader::Piece> read_piece(BodyParser& parser);

    // A piece of a body of known length: what came with the head first, then
    // straight from the socket into the piece, as much as is there.
    asio::awaitable<BodyReader::Piece> read_sized_piece();

    // Feeds a streamed body to its handler, one piece per request of the
    // handler, until the handler answers. None when the client went away.
    asio::awaitable<std::optional<Response>> feed_body(Reply& reply, BodyFeed& feed, BodyParser& parser,
                                                       Request& request, bool continue_wanted);

    asio::awaitable<bool> write_all(std::string_view a, std::string_view b = {}, std::string_view c = {});

    // Writes the source's bytes until it ends; false when writing failed,
    // the operation was cancelled, or a source of known length ended short.
    asio::awaitable<bool> pump(BodySource& source, bool chunked);

    // False when the connection cannot go on.
    asio::awaitable<bool> write_response(const Request& request, Response& response, const Admission& admission,
                                         bool keep_alive, bool http10);

    // Answers a request whose head could not be read, then closes.
    asio::awaitable<void> refuse_head(unsigned status);

    // After the last answer: stops sending, then drops what the client still
    // sends for a while, so that it reads the answer instead of a reset.
    asio::awaitable<void> drain();
    asio::awaitable<void> linger_timer();

    asio::awaitable<void> close(bool linger);

    Shared& m_owner;
    tcp::socket m_socket;
    tcp::socket::executor_type m_executor = m_socket.get_executor();  // the connection's one loop
    asio::steady_timer m_timer;
    asio::steady_timer m_deadline;
    Clock::time_point m_deadline_at;
    bool m_armed = false;
    // The deadline timer has a wait under way (for m_deadline.expiry()).
    bool m_deadline_waiting = false;
    std::shared_ptr<Presence> m_presence;
    beast::flat_buffer m_buffer;
    bool m_woken = false;
    bool m_reading_body = false;  // a streamed body's piece is being read
    std::unique_ptr<char[]> m_piece;  // what a chunked body's read fills
    bool m_peer_gone = false;
    bool m_timed_out = false;
    bool m_evicted = false;
    // Of a streamed body with a known length: the bytes still to read.
    std::optional<std::uint64_t> m_body_left;
    std::uint64_t m_id;
};

}  // namespace server::http
