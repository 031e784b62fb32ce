#pragma once

// System notifications (libnotify, through the desktop's notification
// service). Nothing is shown while the main window has the focus: the user
// is looking at the program. Without a notification service a warning is
// logged and nothing else happens.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class Application;
struct Plugin;
}

namespace shell::notify {

// Shows one notification; the error text when that fails. Called off the
// main thread.
using Sender = std::function<std::optional<std::string>(const std::string& title, const std::string& body)>;

// The desktop's notification service; a service that does not answer within
// `answer_limit` counts as failed.
std::optional<std::string> system_sender(const std::string& title, const std::string& body);
inline constexpr std::chrono::seconds answer_limit{5};
// Replaces the sender (the test program records instead). Before the
// event loop runs.
void set_sender(Sender sender);

// Runs jobs one after another on a thread of its own, so that a slow
// notification service holds up later notifications only, never the caller.
// Jobs past `limit` waiting are dropped (false).
class Outbox {
public:
    explicit Outbox(std::size_t limit = 32);
    // Waits for the job that runs (the ones waiting are dropped).
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    bool post(std::function<void()> job);

private:
    struct Queue;
    std::shared_ptr<Queue> m_queue;
};

// Unless `focused` says the user is looking at the program, shows the
// notification through `sender` on `outbox`, logging a failure. Returns at
// once.
void deliver(Outbox& outbox, std::function<bool()> focused, Sender sender, std::string title, std::string body);

// Any thread but the main one (it asks the main thread about the focus).
// Returns at once: the notification is shown on the program's outbox.
void send_notification(Application& app, const std::string& title, const std::string& body);
// "「<title>」处理失败": the title of a failed job's notification, whose body
// is the error text.
std::string job_failed_title(std::string_view meeting_title);

// The plugin: connects to the notification service by the program's name.
Plugin plugin();

}  // namespace shell::notify
