#pragma once

// The event stream, GET /events: every change the application announces,
// one server-sent event each ("data: " + the event's JSON + "\n\n"). Every
// stream begins with {"type":"hello"}, says "hello" once more in place of
// the events it lost when it fell more than 1024 events behind, and writes
// the comment ":\n\n" after 15 s without an event. It ends when the server's
// cancel token fires or the hub closes.

#include <chrono>
#include <memory>
#include <vector>

#include "app/events.h"
#include "server/http/message.h"
#include "server/routes/route.h"
#include "support/cancel.h"

namespace server::routes::events {

inline constexpr std::chrono::milliseconds keep_alive_interval{15'000};

// The stream's body over a subscription taken before anything is written.
// The keep-alive timer starts when the body is made and restarts with every
// write. Single-threaded, as the connection uses it; `wake` is handed to the
// subscription.
class EventStream final : public http::BodySource {
public:
    EventStream(::app::events::Receiver receiver, support::CancelToken cancel,
                std::chrono::milliseconds keep_alive = keep_alive_interval, Clock::time_point now = Clock::now());

    void set_waker(std::function<void()> wake) override;
    Step next(Clock::time_point now) override;

private:
    ::app::events::Receiver m_receiver;
    support::CancelToken m_cancel;
    std::chrono::milliseconds m_keep_alive;
    Clock::time_point m_last_write;
    bool m_hello_sent = false;
    bool m_closed = false;
};

// The 200 "text/event-stream" response over a new subscription to `hub`.
http::Response stream(const ::app::events::Events& hub, const support::CancelToken& cancel,
                      std::chrono::milliseconds keep_alive = keep_alive_interval);

std::vector<Route> router();

}  // namespace server::routes::events
