#pragma once

// System notifications (libnotify, through the desktop's notification
// service). Nothing is shown while the main window has the focus: the user
// is looking at the program. Without a notification service a warning is
// logged and nothing else happens.

#include <functional>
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

// The desktop's notification service.
std::optional<std::string> system_sender(const std::string& title, const std::string& body);
// Replaces the sender (the test program records instead). Before the
// event loop runs.
void set_sender(Sender sender);

// Any thread but the main one (it asks the main thread about the focus).
void send_notification(Application& app, const std::string& title, const std::string& body);
// "「<title>」处理失败": the title of a failed job's notification, whose body
// is the error text.
std::string job_failed_title(std::string_view meeting_title);

// The plugin: connects to the notification service by the program's name.
Plugin plugin();

}  // namespace shell::notify
