/*
 * Turns a subscription to the application's events into a server-sent event body that is pulled
 * one step at a time. Each call to next returns bytes to write, a time to wait until, or the end,
 * taking only what the receiver has ready. The hello flag, the closed flag and the time of the
 * last write carry over between calls.
 */
#include "server/routes/events.h"

#include <string>
#include <variant>

#include "app/app.h"

namespace server::routes::events {

namespace {

using ::app::events::Closed;
using ::app::events::Lagged;
using ::app::events::ServerEvent;

// Events gathered into one write at the most.
constexpr std::size_t batch_bytes = 64 * 1024;

void append_event(std::string& out, const ServerEvent& event) {
    out += "data: ";
    out += event.to_json();
    out += "\n\n";
}

void append_hello(std::string& out) { append_event(out, ServerEvent{ServerEvent::Hello{}}); }

}  // namespace

EventStream::EventStream(::app::events::Receiver receiver, support::CancelToken cancel,
                         std::chrono::milliseconds keep_alive, Clock::time_point now)
    : m_receiver(std::move(receiver)), m_cancel(std::move(cancel)), m_keep_alive(keep_alive), m_last_write(now) {}

void EventStream::set_waker(std::function<void()> wake) { m_receiver.set_waker(std::move(wake)); }

http::BodySource::Step EventStream::next(Clock::time_point now) {
    // Cancelling wins over queued events: whatever the receiver still holds is not written.
    if (m_closed || m_cancel.cancelled()) return {Step::Kind::end, {}, {}};
    std::string out;
    // Whether what `out` ends with is a hello: a second one in the same
    // write would say nothing more.
    bool hello_last = false;
    if (!m_hello_sent) {
        m_hello_sent = true;
        append_hello(out);
        hello_last = true;
    }
    // The size is checked before each append, so a write can pass the limit by its last event: at
    // 65535 bytes another 2000 still go in, giving 67535. What remains stays in the receiver for a
    // later call.
    while (out.size() < batch_bytes) {
        auto received = m_receiver.try_recv();
        if (!received) break;
        if (const auto* event = std::get_if<ServerEvent>(&*received)) {
            append_event(out, *event);
            hello_last = false;
        } else if (std::holds_alternative<Lagged>(*received)) {
            // The lost events are never repeated; one hello stands for them.
            if (!hello_last) append_hello(out);
            // A hello followed directly by a lag writes one hello; a hello, an event and then a
            // lag write two.
            hello_last = true;
        } else {
            // Events gathered before the close are still written; the flag then ends the stream on
            // the next call, or further down in this one when nothing was gathered.
            m_closed = true;
            break;
        }
    }
    if (!out.empty()) {
        m_last_write = now;
        return {Step::Kind::data, std::move(out), {}};
    }
    if (m_closed) return {Step::Kind::end, {}, {}};
    // With the last write at 100 s and an interval of 15 s, a call at 110 s waits until 115 s, and
    // a call at 115 s writes the comment and moves the next due time to 130 s.
    const auto due = m_last_write + m_keep_alive;
    if (now >= due) {
        m_last_write = now;
        return {Step::Kind::data, ":\n\n", {}};
    }
    return {Step::Kind::wait, {}, due};
}

http::Response stream(const ::app::events::Events& hub, const support::CancelToken& cancel,
                      std::chrono::milliseconds keep_alive) {
    http::Response response = http::Response::empty(200);
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    response.stream = std::make_shared<EventStream>(hub.subscribe(), cancel, keep_alive);
    return response;
}

namespace {

http::Reply open_stream(const AppState& state, http::Request&) { return stream(state.app->events(), state.cancel); }

}  // namespace

std::vector<Route> router() { return {inline_route(get("/events", open_stream))}; }

}  // namespace server::routes::events
