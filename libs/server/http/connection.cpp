/*
 * Serves one client socket from its first request head to its close, as a coroutine on a single
 * event loop. Each turn reads a head, asks the layers for admission, gets an answer from a route
 * that takes its body whole or streamed, and writes it. Bytes read early wait in m_buffer for the
 * next turn. Handlers on other threads reach the connection through a waker, which sets m_woken
 * and ends a sleep. One shared deadline bounds the reads of heads and bodies by cancelling the
 * socket. Stopping and eviction also cancel waits, and the loop tests their flags between steps.
 */
#include "server/http/connection.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "domain/text/utf8.h"
#include "server/http/response_head.h"

namespace server::http {

namespace {

using namespace asio::experimental::awaitable_operators;

// Applies to each head on its own, since run() makes a new parser per request. A longer head is
// answered with 431.
constexpr std::size_t header_limit = 64 * 1024;
// Bytes of a later pipelined request kept while an answer is awaited.
constexpr std::size_t pipelined_limit = 1024 * 1024;
// What a lingering close drops at most before it gives up.
constexpr std::size_t linger_limit = 16 * 1024 * 1024;
// The largest piece of a streamed body handed over at once: large, so that
// an upload costs few reads and hand-overs per byte.
constexpr std::size_t piece_size = 1024 * 1024;

// Besides a closed or reset connection this covers operation_aborted, which is what the
// connection's own cancels produce at a deadline, a stop or an eviction. In each case no refusal
// is written.
bool peer_gone(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

}  // namespace

// Cancels the socket only while a head or a streamed piece is being read, so an answer being
// written can finish. The wake makes sleeping loops look at the stopping flag.
void Connection::on_stop() {
    if (m_presence->idle.load() || m_reading_body) {
        boost::system::error_code ignored;
        m_socket.cancel(ignored);
    }
    woken();
}

void Connection::evict() {
    // The choice was made on another thread and may be stale: a verified connection that has begun
    // a request meanwhile keeps running, and its mark is taken back.
    if (!m_presence->idle.load() && m_presence->trusted.load()) {
        m_presence->evicted.store(false);
        return;
    }
    // An unverified connection never runs a handler: whatever it waits for
    // (a head, the write of a refusal, a lingering close) may end now.
    m_evicted = true;
    boost::system::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.cancel(ignored);
}

void Connection::woken() {
    // The flag is set as well as the timer cancelled, because a wake may come while nothing
    // sleeps. The next sleep_until then returns at once instead of losing it.
    m_woken = true;
    m_timer.cancel();
}

std::function<void()> Connection::waker() {
    // Captures the mailbox and the executor by value, so a late call touches neither the
    // connection nor its owner. The lock is held across the post, so whoever shuts the mailbox
    // under the same lock knows that no post is still under way.
    return [mailbox = m_owner.mailbox, weak = weak_from_this(), executor = m_executor] {
        std::lock_guard lock(mailbox->mutex);
        if (!mailbox->open) return;
        asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->woken();
        });
    };
}

void Connection::arm(std::chrono::milliseconds limit) {
    // The new limit is recorded even when the timer is left alone. If a wait ends at 10 s and the
    // new deadline is 25 s, the handler wakes at 10 s, finds 25 s still ahead and waits again. A
    // wait ending at 60 s would be too late and is replaced.
    m_deadline_at = Clock::now() + limit;
    m_armed = true;
    // A wait under way that ends first looks again then.
    if (m_deadline_waiting && m_deadline.expiry() <= m_deadline_at) return;
    wait_for_deadline();
}

void Connection::wait_for_deadline() {
    // Setting the expiry ends a wait under way (its handler sees the abort).
    m_deadline.expires_at(m_deadline_at);
    m_deadline_waiting = true;
    m_deadline.async_wait([weak = weak_from_this(), until = m_deadline_at](const boost::system::error_code& ec) {
        auto self = weak.lock();
        // A handler that was already queued when the expiry moved gets no error, so the expiry is
        // compared too. Leaving m_deadline_waiting set is right here, as it now belongs to the
        // newer wait.
        if (!self || ec || self->m_deadline.expiry() != until) return;  // replaced by a later wait, or gone
        self->m_deadline_waiting = false;
        // Disarmed in the meantime: no new wait is started, and the next arm() begins one.
        if (!self->m_armed) return;
        if (self->m_deadline_at > Clock::now()) {
            self->wait_for_deadline();  // re-armed meanwhile
            return;
        }
        self->m_timed_out = true;
        boost::system::error_code ignored;
        self->m_socket.cancel(ignored);
    });
}

// A wake and a cancellation both end a timer wait with the same error value; asking for the state
// tells them apart.
asio::awaitable<bool> Connection::cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// May return before the time given, so callers run it in a loop and check their condition again
// after it.
asio::awaitable<void> Connection::sleep_until(Clock::time_point until) {
    if (std::exchange(m_woken, false)) co_return;
    m_timer.expires_at(until);
    co_await m_timer.async_wait(use_tuple);
    // The wake that ended this sleep is used up here; otherwise the next sleep would return at
    // once.
    m_woken = false;
}

// Runs as the losing side of a race against the answer. Reading is how a departed client is
// noticed, and returning means that it has gone.
asio::awaitable<void> Connection::watch_peer() {
    std::array<char, 4096> chunk;
    for (;;) {
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(chunk), use_tuple);
        // Stored before the check for cancellation: a read can complete with bytes just as the
        // answer wins, and those bytes start the next request.
        if (n > 0 && m_buffer.size() + n <= pipelined_limit) {
            auto room = m_buffer.prepare(n);
            std::memcpy(room.data(), chunk.data(), n);
            m_buffer.commit(n);
        }
        if (ec || co_await cancelled()) co_return;
        if (m_buffer.size() + n > pipelined_limit) {
            // Enough kept; stop reading until the answer is out.
            asio::steady_timer never(m_socket.get_executor(), Clock::time_point::max());
            // Returning at this point would count as the client having left, so the coroutine
            // stays until the answer's side ends and cancels it.
            co_await never.async_wait(use_tuple);
            co_return;
        }
    }
}

asio::awaitable<Response> Connection::wait_deferred(const Deferred& deferred, Request& request) {
    for (;;) {
        if (auto response = deferred.take()) co_return std::move(*response);
        // Stopping only asks the handler to give up; the loop still waits for the response it then
        // delivers.
        if (m_owner.stopping.load()) request.cancel.cancel();
        co_await sleep_until(Clock::time_point::max());
        if (co_await cancelled()) co_return Response{};
    }
}

asio::awaitable<std::optional<Response>> Connection::await_deferred(const Deferred& deferred, Request& request) {
    // Registered before the first take(), so a completion between the two leaves m_woken set and
    // is not slept through.
    deferred.on_complete(waker());
    auto result = co_await (wait_deferred(deferred, request) || watch_peer());
    // Index 0 is the response; index 1 means that watch_peer returned first, so the handler is
    // told to stop and no answer is written.
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    request.cancel.cancel();
    co_return std::nullopt;
}

asio::awaitable<BodyReader::Piece> Connection::read_piece(BodyParser& parser) {
    using Piece = BodyReader::Piece;
    // A body of known length bypasses the parser; what follows serves chunked bodies and requests
    // without a body.
    if (m_body_left) co_return co_await read_sized_piece();
    if (parser.is_done()) co_return Piece{Piece::Kind::end, {}};
    // One buffer for the body's reads: a fresh, zeroed one per read cost far
    // more than the few kilobytes each read of a chunked body brings.
    if (!m_piece) m_piece = std::make_unique_for_overwrite<char[]>(piece_size);
    // A read may bring nothing but chunk framing, which gives no bytes and no end, so it goes
    // round again.
    for (;;) {
        auto& body = parser.get().body();
        body.data = m_piece.get();
        body.size = piece_size;
        body.more = true;
        // Lets on_stop() cancel this read; the deadline covers a client that sends nothing.
        m_reading_body = true;
        arm(m_owner.options.header_timeout);
        auto [ec, n] = co_await bhttp::async_read_some(m_socket, m_buffer, parser, use_tuple);
        disarm();
        m_reading_body = false;
        // The parser reports a filled buffer as need_buffer, which is a full piece and not a
        // failure.
        if (ec == bhttp::error::need_buffer) ec = {};
        // The parser lowers body.size by what it wrote: 1,040,576 left of 1,048,576 means 8,000
        // bytes arrived.
        const std::size_t got = piece_size - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec) {
            if (peer_gone(ec)) m_peer_gone = true;
            co_return Piece{Piece::Kind::broken, {}};
        }
        // Data goes before the end: if the last read brings both, the next call finds the parser
        // done and reports the end.
        if (got > 0) co_return Piece{Piece::Kind::data, std::string(m_piece.get(), got)};
        if (parser.is_done()) co_return Piece{Piece::Kind::end, {}};
    }
}

asio::awaitable<BodyReader::Piece> Connection::read_sized_piece() {
    using Piece = BodyReader::Piece;
    std::uint64_t& left = *m_body_left;
    if (left == 0) co_return Piece{Piece::Kind::end, {}};
    // Never asks for more than the body still has, so bytes of a following request are not taken
    // into this one.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size));
    std::string bytes;
    if (m_buffer.size() > 0) {
        // With 100 bytes left and 250 buffered, 100 are taken and 150 stay for the next head.
        const std::size_t n = std::min(want, m_buffer.size());
        bytes.assign(static_cast<const char*>(m_buffer.data().data()), n);
        m_buffer.consume(n);
    } else {
        // Sizes the string without zeroing it; the read overwrites the start, and the resize below
        // cuts off what was not filled.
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

// Sends up to three pieces in one gathered write without joining them. The views must stay valid
// until the write completes; empty ones add nothing.
asio::awaitable<bool> Connection::write_all(std::string_view a, std::string_view b, std::string_view c) {
    std::array<asio::const_buffer, 3> buffers{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                              asio::buffer(c.data(), c.size())};
    auto [ec, n] = co_await asio::async_write(m_socket, buffers, use_tuple);
    co_return !ec;
}

// Asks the source for one step at a time and finishes writing it before asking for the next, so a
// slow client holds the source back.
asio::awaitable<bool> Connection::pump(BodySource& source, bool chunked) {
    const auto length = source.length();
    std::uint64_t written = 0;
    for (;;) {
        BodySource::Step step = source.next(Clock::now());
        switch (step.kind) {
            case BodySource::Step::Kind::data: {
                // An empty piece is skipped, since in chunked framing a chunk of size zero would
                // end the body.
                if (step.bytes.empty()) break;
                bool ok;
                if (chunked) {
                    // Framed in place: a copy of a large piece would double the memory it takes.
                    const std::string size_line = chunk_size_line(step.bytes.size());
                    ok = co_await write_all(size_line, step.bytes, "\r\n");
                } else {
                    ok = co_await write_all(step.bytes);
                }
                written += step.bytes.size();
                if (!ok || co_await cancelled()) co_return false;
                break;
            }
            case BodySource::Step::Kind::wait:
                // Ends at the source's own time or earlier through the waker set in
                // write_response; either way the source is asked again.
                co_await sleep_until(step.until);
                if (co_await cancelled()) co_return false;
                break;
            case BodySource::Step::Kind::broken:
                co_return false;
            case BodySource::Step::Kind::end:
                // The head has promised this length, so 60 bytes written of 100 gives false and
                // the connection is not reused.
                if (length) co_return written == *length;
                // Without a length or chunks, the close of the connection marks the end of the
                // body.
                if (!chunked) co_return true;
                co_return co_await write_all("0\r\n\r\n");
        }
    }
}

// There is no usable request at this point, so the layers are told through refused() and neither
// admit() nor finish() takes part.
asio::awaitable<void> Connection::refuse_head(unsigned status) {
    m_owner.layers->refused(Refusal::head);
    Response response = Response::empty(status);
    co_await write_all(head_text(response, true, false, false));
}

// Ends when the client closes, when the linger time runs out, or once more than 16 MiB have been
// dropped.
asio::awaitable<void> Connection::drain() {
    std::array<char, 16 * 1024> sink;
    std::size_t dropped = 0;
    for (;;) {
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec || co_await cancelled()) co_return;
        dropped += n;
        if (dropped > linger_limit) co_return;
    }
}

asio::awaitable<void> Connection::linger_timer() {
    asio::steady_timer timer(m_socket.get_executor(), m_owner.options.linger);
    co_await timer.async_wait(use_tuple);
}

asio::awaitable<void> Connection::close(bool linger) {
    boost::system::error_code ignored;
    if (linger) {
        // Only the sending side is shut first: the client sees the end of the answer while its
        // remaining bytes are still read.
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await (drain() || linger_timer());
    }
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

// Joins a handler that blocks in BodyFeed::read() with the socket read on this loop. The handler's
// wish wakes the loop, one piece is read and supplied, and the loop looks again. Nothing is read
// between wishes, so a slow handler holds the client back, and a client that leaves is noticed at
// the next piece.
asio::awaitable<std::optional<Response>> Connection::feed_body(Reply& reply, BodyFeed& feed, BodyParser& parser,
        Request& request, bool continue_wanted) {
    // An answer that is ready at once leaves the body unread; the caller works that out from what
    // remains.
    if (auto* ready = std::get_if<Response>(&reply)) co_return std::move(*ready);
    const Deferred deferred = std::get<Deferred>(reply);
    deferred.on_complete(waker());
    for (;;) {
        if (auto response = deferred.take()) co_return std::move(*response);
        if (m_owner.stopping.load()) {
            request.cancel.cancel();
            // A handler blocked in read() would not see the cancel, so it is given a broken piece
            // to return with.
            feed.abandon();
        }
        if (feed.take_want()) {
            // The go-ahead waits until the handler first wants the body and is sent once. A
            // handler that refuses before reading spares the client the upload.
            if (std::exchange(continue_wanted, false)) co_await write_all("HTTP/1.1 100 Continue\r\n\r\n");
            feed.supply(co_await read_piece(parser));
            if (m_peer_gone) {
                request.cancel.cancel();
                co_return std::nullopt;
            }
            // Skips the sleep, as the handler may have answered or asked again while the piece was
            // read.
            continue;
        }
        co_await sleep_until(Clock::time_point::max());
        if (co_await cancelled()) co_return std::nullopt;
    }
}

asio::awaitable<bool> Connection::write_response(const Request& request, Response& response, const Admission& admission,
        bool keep_alive, bool http10) {
    // HEAD requests and statuses without a body take the path at the end, which writes the head
    // alone and reports no stream_ended, even if the response has a stream.
    const bool head_only = request.method == Method::head || status_has_no_body(response.status);
    const bool sized = response.stream && response.stream->length();
    const bool chunked = !http10 && !sized;
    if (response.stream && !head_only) {
        // An HTTP/1.0 answer of unknown length can be ended only by closing, so keep-alive is
        // withdrawn for it.
        const bool reusable = chunked || sized;
        const bool ok = co_await write_all(head_text(response, chunked, keep_alive && reusable, http10));
        const auto began = Clock::now();
        bool finished = false;
        if (ok) {
            response.stream->set_waker(waker());
            // The race ends the stream as soon as the client leaves, even while the source has
            // nothing to send.
            auto result = co_await (pump(*response.stream, chunked) || watch_peer());
            finished = result.index() == 0 && std::get<0>(result);
        }
        // Reported also when the head could not be written, then as not finished. The source is
        // released only afterwards.
        m_owner.layers->stream_ended(request, admission.exchange, Clock::now() - began, !finished);
        response.stream.reset();
        co_return finished && reusable && keep_alive;
    }
    const std::string head = head_text(response, chunked, keep_alive, http10);
    co_return co_await write_all(head, head_only ? std::string_view{} : std::string_view(response.body));
}

asio::awaitable<boost::system::error_code> Connection::read_head(HeadParser& parser,
                                                                std::chrono::milliseconds limit) {
    arm(limit);
    // While this is set, on_stop() may cancel the read and evict() may close a verified
    // connection. It is cleared as soon as the read returns, before the head is looked at.
    m_presence->idle.store(true);
    auto [read_error, read_bytes] = co_await bhttp::async_read_header(m_socket, m_buffer, parser, use_tuple);
    m_presence->idle.store(false);
    disarm();
    co_return read_error;
}

// Copies the fields out of the parser, so the request stays usable after the parser is moved. A
// head with no Host passes; two or more give false.
bool Connection::read_request(const HeadParser::value_type& message, Request& request) {
    request.method_text = std::string(message.method_string());
    request.method = method_from(request.method_text);
    request.target = std::string(message.target());
    std::size_t hosts = 0;
    for (const auto& field : message) {
        if (field.name() == bhttp::field::host) ++hosts;
        request.headers.add(field.name_string(), std::string(field.value()));
    }
    return hosts <= 1;
}

asio::awaitable<Connection::Outcome> Connection::answer_streamed(const Route& route, Request& request,
                                                                 HeadParser&& parser, bool body_pending,
                                                                 bool http10) {
    const Layers& layers = *m_owner.layers;
    Outcome outcome;
    const auto expect = request.headers.get("expect");
    const bool continue_wanted = body_pending && !http10 && expect && domain::text::equals_ignoring_ascii_case(*expect, "100-continue");
    // Beast allows the change of body type only before body bytes have been parsed, which holds
    // because just the head was read.
    BodyParser body_parser(std::move(parser));
    m_body_left.reset();
    if (body_pending && !body_parser.chunked() && body_parser.content_length())
        m_body_left = *body_parser.content_length();
    // Shared, because a handler on another thread may keep the reader after this coroutine has
    // moved on.
    auto feed = std::make_shared<BodyFeed>(waker());
    request.body_reader = feed;
    // The handler starts before the body is read; its reads are then served by feed_body.
    Reply reply = layers.run(route, request);
    auto answered = co_await feed_body(reply, *feed, body_parser, request, continue_wanted);
    // The handler may still hold the reader: it reads nothing more.
    feed->abandon();
    request.body_reader.reset();
    // Frees the 1 MiB buffer, so an idle kept-alive connection does not hold it.
    m_piece.reset();
    // Sized reads bypass the parser, so it would not know of them and the count decides. A 10 MiB
    // body read up to 3 MiB is unread.
    outcome.body_unread = m_body_left ? *m_body_left > 0 : !body_parser.is_done();
    m_body_left.reset();
    if (answered) outcome.response = std::move(*answered);
    else outcome.client_gone = true;
    co_return outcome;
}

asio::awaitable<Connection::Outcome> Connection::answer_read(const Route& route, Request& request,
                                                             HeadParser& parser, bool body_pending, bool http10) {
    const Layers& layers = *m_owner.layers;
    Outcome outcome;
    bool body_ok = true;
    if (body_pending) {
        const auto& limit = route.body_limit;
        const auto length = parser.content_length();
        // A declared length above the limit is refused before a byte is read or a 100 Continue is
        // sent; a length equal to the limit passes. A chunked body declares none, so the parser's
        // own limit stops it midway.
        if (limit && length && *length > *limit) {
            body_ok = false;
        } else {
            if (limit) parser.body_limit(*limit);
            if (const auto expect = request.headers.get("expect");
                expect && domain::text::equals_ignoring_ascii_case(*expect, "100-continue") && !http10)
                co_await write_all("HTTP/1.1 100 Continue\r\n\r\n");
            // A token-free route's body is a small call: a peer trickling it
            // holds its connection only briefly.
            arm(route.access == Access::open ? m_owner.options.open_body_timeout : m_owner.options.header_timeout);
            auto [body_error, body_bytes] = co_await bhttp::async_read(m_socket, m_buffer, parser, use_tuple);
            disarm();
            // Too large, timed out and broken off all count alike here: the handler does not run
            // and body_refused gives the answer.
            body_ok = !body_error;
        }
        outcome.body_unread = !body_ok;
    }
    if (!body_ok) {
        outcome.response = layers.body_refused(route, request);
    } else {
        request.body = std::move(parser.get().body());
        Reply reply = layers.run(route, request);
        if (auto* ready = std::get_if<Response>(&reply)) {
            outcome.response = std::move(*ready);
        } else {
            auto answered = co_await await_deferred(std::get<Deferred>(reply), request);
            if (answered) outcome.response = std::move(*answered);
            else outcome.client_gone = true;
        }
    }
    co_return outcome;
}

asio::awaitable<void> Connection::run() {
    // Others hold the connection weakly, so this reference keeps it alive until the coroutine
    // ends.
    auto self = shared_from_this();
    bool linger = false;
    bool first = true;
    const Layers& layers = *m_owner.layers;
    for (;;) {
        if (m_owner.stopping.load() || m_evicted) break;
        // A parser serves one message, so each turn needs a new one; m_buffer carries over what
        // was read beyond the last request.
        HeadParser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);  // the route's limit is set once it is known

        // A new connection has the header limit for its first head; a
        // kept-alive one the idle limit for its next.
        const auto read_error =
            co_await read_head(parser, first ? m_owner.options.header_timeout : m_owner.options.idle_timeout);
        first = false;
        if (read_error) {
            // A client that left or ran out of time gets no answer; a malformed head gets one,
            // followed by a lingering close.
            if (!peer_gone(read_error) && !m_timed_out) {
                co_await refuse_head(read_error == bhttp::error::header_limit ? 431 : 400);
                linger = true;
            }
            break;
        }

        const auto& message = parser.get();
        Request request;
        if (!read_request(message, request)) {
            // Which of two hosts was meant is anyone's guess.
            co_await refuse_head(400);
            linger = true;
            break;
        }
        // These three are taken now because message refers into the parser, which a streamed route
        // moves away.
        const bool http10 = message.version() < 11;
        bool keep_alive = message.keep_alive();
        const bool body_pending = !parser.is_done();

        Admission admission = layers.admit(request);
        // Set once and not cleared here, so one verified request marks the connection for the rest
        // of its life.
        if (admission.trusted) m_presence->trusted.store(true);
        Outcome outcome;
        if (admission.answer) {
            outcome.response = std::move(*admission.answer);
            // Admission answered from the head alone, so a body that was announced is still on its
            // way.
            outcome.body_unread = body_pending;
        } else if (admission.route->streamed) {
            outcome = co_await answer_streamed(*admission.route, request, std::move(parser), body_pending, http10);
        } else {
            outcome = co_await answer_read(*admission.route, request, parser, body_pending, http10);
        }
        if (outcome.client_gone) break;
        if (outcome.body_unread) {
            // The rest of the body would be parsed as the next request head, so the connection
            // cannot be reused. Lingering lets the client read the answer first.
            keep_alive = false;
            linger = true;
        }
        // Tested after the answer is ready, since a stop or an eviction may have come while the
        // handler ran; the head then tells the client that the connection closes.
        if (m_owner.stopping.load() || admission.close || m_evicted) keep_alive = false;
        // Comes before the write, so the layers see the response before its first byte is sent.
        layers.finish(request, outcome.response, admission.exchange);
        const bool go_on = co_await write_response(request, outcome.response, admission, keep_alive, http10);
        if (!go_on || !keep_alive) break;
    }
    // Reached by every break above, so the socket is closed in one place.
    co_await close(linger);
}

}  // namespace server::http
