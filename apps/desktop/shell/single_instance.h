#pragma once

// One running desktop program per user: the first start holds a lock and
// listens on a Unix socket in the user's runtime folder; a later start hands
// its command line and working folder over that socket and ends with status
// 0. Only processes of the same user are listened to.
//
// Protocol: the second start sends one JSON line {"args":[...],"cwd":"..."}
// and waits for the line "ok".

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace shell {
struct Plugin;
class Application;
}

namespace shell::single_instance {

struct Message {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
};

std::string encode(const Message& message);
std::optional<Message> decode(std::string_view line);

// The folder of the socket and the lock: $XDG_RUNTIME_DIR/<app folder>, else
// /tmp/<app folder>-<uid>; created with mode 0700. An existing folder that
// another user owns or others may enter is refused.
Result<std::filesystem::path> runtime_folder(std::string_view app_folder);
// The same kind of folder in the user's state folder ("<state>/<app
// folder>/run"), where no other user can have made it first.
Result<std::filesystem::path> private_folder(std::string_view app_folder);

// What a start says when a running instance holds the lock but does not
// answer; it then ends rather than open a second window.
inline constexpr std::string_view unreachable_text = "Kelvary 已在运行，但没有应答；请关闭它或稍后再试";

// The running instance's side.
class Listener {
public:
    using Handler = std::function<void(Message)>;
    // Binds the socket in `folder` (replacing a stale one) and answers second
    // starts on a thread of its own; `handler` runs on that thread.
    static Result<std::unique_ptr<Listener>> start(const std::filesystem::path& folder, Handler handler);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    Listener() = default;
    void run();
    struct State;
    std::unique_ptr<State> m_state;
};

enum class Role {
    first,        // holds the lock: listens for later starts
    handed_over,  // the running instance took the command line
    unclaimed,    // a running instance did not answer: this start ends
};

// Decides this start's role: takes the lock in `folder` when free, else hands
// `message` to the running instance, trying for up to `wait`. The lock stays
// held until the process ends.
Role claim(const std::filesystem::path& folder, const Message& message,
           std::chrono::milliseconds wait = std::chrono::seconds(5));

// Sends `message` to the instance listening in `folder`; true once it said ok.
bool hand_over(const std::filesystem::path& folder, const Message& message, std::chrono::milliseconds timeout);

// The plugin: claims at build time (a handed-over start ends the process with
// status 0, an unclaimed one with status 1) and calls `on_second` on the main thread for each later start.
Plugin plugin(std::function<void(Application&, std::vector<std::string> args, std::string cwd)> on_second);

}  // namespace shell::single_instance
