/*
 * Uses a file lock to decide whether this process is the one running instance, and passes a later
 * start's command line to the process that holds the lock. The plugin's init picks a folder and
 * calls claim(). The process that gets the lock starts a Listener, while one that does not
 * connects to the socket, sends one JSON line and waits for "ok". The lock must be held before the
 * socket is bound, because binding first removes whatever socket file is there. The Listener's
 * thread polls the listening socket, a wake pipe and its connected peers together, and the plugin
 * posts each received message on to the main thread.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "app/log.h"
#include "domain/json/node.h"
#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "shell.h"
#include "support/process/process.h"
#include "xdg.h"
#include "main_thread.h"

namespace shell::single_instance {

namespace fs = std::filesystem;
namespace json = domain::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view target = "kelvary::single_instance";
// Checked after a read that brought no line break, so a buffer may pass 1,048,576 bytes by up to
// one 4096-byte read before it is refused.
constexpr std::size_t max_message = 1 << 20;
// Peers read at the same time.
constexpr std::size_t max_peers = 64;
constexpr std::string_view socket_name = "instance.sock";
// What counts is the flock on this file, not that the file exists: it is left in place, and a
// leftover one does not stop a new start from taking the lock.
constexpr std::string_view lock_name = "instance.lock";

using support::process::Fd;

// Gives nothing when the path and its terminating zero do not fit into sun_path. On Linux that
// field has 108 bytes, so a path of 107 bytes passes and one of 108 is refused rather than cut
// short, which would name another socket.
std::optional<sockaddr_un> address_of(const fs::path& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / socket_name).string();
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

using Clock = std::chrono::steady_clock;

// Reads up to a line break (dropped) within the deadline.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
    std::string line;
    char buffer[4096];
    while (true) {
        // Worked out anew each round, so the deadline covers the whole line and a sender that
        // trickles bytes cannot extend it. The cast rounds down, so less than a millisecond left
        // counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the end of the stream: a line cut off before its line break is dropped, not
        // returned in part.
        if (got <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(got));
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return line;
        }
        if (line.size() > max_message) return std::nullopt;
    }
}

// Asks the kernel for the user id of the process at the other end, so the answer does not depend
// on anything the peer sends. A failed query counts as a different user.
bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::getuid();
}

}  // namespace

// JSON strings hold line breaks only in escaped form, so an argument containing one cannot end the
// message early. The closing line break is added by hand_over().
std::string encode(const Message& message) {
    json::Writer w;
    w.begin_object();
    w.key("args");
    w.begin_array();
    // A command line need not be UTF-8; what is not reads as U+FFFD.
    for (const std::string& a : message.args) w.string(domain::text::to_valid(a));
    w.end_array();
    w.key("cwd");
    w.string(domain::text::to_valid(message.cwd));
    w.end_object();
    return w.take();
}

// Both members must be there with the right types, and a single argument that is not a string
// rejects the whole message. Other members are ignored, and an empty "args" array is accepted.
std::optional<Message> decode(std::string_view line) {
    auto node = json::parse_node(line);
    if (!node || !node->is_object()) return std::nullopt;
    const json::Node* args = node->find("args");
    const json::Node* cwd = node->find("cwd");
    if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) return std::nullopt;
    Message message;
    for (const json::Node& a : args->items()) {
        if (!a.is_string()) return std::nullopt;
        message.args.push_back(a.as_string());
    }
    message.cwd = cwd->as_string();
    return message;
}

namespace {

// Creates `folder` (0700) unless it is there, and takes it only when it is a
// folder of this user that nobody else may enter.
Result<fs::path> own_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(ShellError::from_errno("无法创建 " + folder.string(), errno));
    }
    // lstat() does not follow a symbolic link, so a link put in the folder's place fails the
    // S_ISDIR test even if it points to a proper folder.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(ShellError::from_errno("无法读取 " + folder.string(), errno));
    // A folder that someone else made, or that others may enter, could hold
    // their socket: never talk through it.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        // Mode 0750 ends up here, since 0750 & 077 is 050; mode 0700 gives 0 and passes.
        return std::unexpected(ShellError::unavailable("文件夹 " + folder.string() + " 不属于当前用户或权限过宽"));
    }
    return folder;
}

}  // namespace

Result<fs::path> runtime_folder(std::string_view app_folder) {
    if (auto runtime = xdg::runtime_dir()) return own_folder(*runtime / app_folder);
    // The temporary folder is shared between users, so the user id keeps their folders apart:
    // "app" for user 1000 becomes "app-1000".
    return own_folder(fs::temp_directory_path() / (std::string(app_folder) + "-" + std::to_string(::getuid())));
}

Result<fs::path> private_folder(std::string_view app_folder) {
    auto state = xdg::state_home();
    if (!state) return std::unexpected(ShellError::unavailable("没有用户状态文件夹"));
    std::error_code error;
    // Makes the parents as needed, with ordinary permissions. Only the last folder, "run", is
    // created as 0700 and checked, because own_folder() makes a single level.
    fs::create_directories(*state / app_folder, error);
    if (error) return std::unexpected(ShellError::from_errno("无法创建 " + (*state / app_folder).string(), error.value()));
    return own_folder(*state / app_folder / "run");
}

// ---- the listener ---------------------------------------------------------------

struct Listener::State {
    Fd socket;
    // The destructor writes a byte to one end and run() polls the other, which is how a thread
    // waiting without a timeout is told to stop.
    Fd wake_read, wake_write;
    Handler handler;
    std::thread thread;
};

Result<std::unique_ptr<Listener>> Listener::start(const fs::path& folder, Handler handler) {
    auto address = address_of(folder);
    if (!address) return std::unexpected(ShellError::invalid("套接字路径过长"));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(ShellError::from_errno("socket", errno));
    // The caller holds the lock: a socket file left here belongs to an
    // instance that is gone.
    ::unlink(address->sun_path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::unexpected(ShellError::from_errno("bind", errno));
    }
    ::chmod(address->sun_path, 0600);
    if (::listen(fd.get(), 16) != 0) return std::unexpected(ShellError::from_errno("listen", errno));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(ShellError::from_errno("pipe", errno));

    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<Listener> listener(new Listener);
    listener->m_state = std::make_unique<State>();
    listener->m_state->socket = std::move(fd);
    listener->m_state->wake_read = Fd(pipe_fds[0]);
    listener->m_state->wake_write = Fd(pipe_fds[1]);
    listener->m_state->handler = std::move(handler);
    // Started last, because run() uses the sockets and the handler at once and without a lock. The
    // raw pointer stays valid for the thread, since the destructor joins it before the state is
    // released.
    listener->m_state->thread = std::thread([l = listener.get()] { l->run(); });
    return listener;
}

// Wakes the thread and waits for it, including a handler call in progress. A handler must
// therefore not destroy its own Listener, as the thread would be joining itself.
Listener::~Listener() {
    if (!m_state) return;
    const char stop = 1;
    [[maybe_unused]] auto ignored = ::write(m_state->wake_write.get(), &stop, 1);
    if (m_state->thread.joinable()) m_state->thread.join();
}

void Listener::run() {
    // Peers are read side by side, so that ones that connect and say nothing
    // (or say it slowly) cannot keep a real second start waiting behind them.
    struct Peer {
        Fd fd;
        std::string line;
        Clock::time_point deadline;
    };
    std::vector<Peer> peers;
    while (true) {
        const auto now = Clock::now();
        // Peers that are finished or broken are marked below with the earliest possible deadline
        // and removed here in the next round. Erasing them at once would shift the indexes while
        // the list is being walked. The Fd closes the connection when its Peer goes.
        std::erase_if(peers, [&](const Peer& p) { return p.deadline <= now; });
        // Slot 0 is the listening socket, slot 1 the wake pipe, and peer i sits in slot i + 2; the
        // loop below relies on this order.
        std::vector<pollfd> ready{{m_state->socket.get(), POLLIN, 0}, {m_state->wake_read.get(), POLLIN, 0}};
        // Stays -1, meaning no time limit, while no peer is connected.
        int timeout = -1;
        for (const Peer& p : peers) {
            ready.push_back({p.fd.get(), POLLIN, 0});
            // Rounded up so that poll() does not wake just before the deadline and spin: 0.4 ms
            // left becomes 1, not 0. The nearest deadline among the peers sets the timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
            timeout = timeout < 0 ? int(left) : std::min(timeout, int(left));
        }
        const int n = ::poll(ready.data(), ready.size(), timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (ready[1].revents & POLLIN) != 0) return;
        std::vector<Message> messages;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            // Any event counts, not just POLLIN, so that a hang-up or an error reaches the read
            // below and ends the peer.
            if (ready[i + 2].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(peer.fd.get(), buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                peer.deadline = Clock::time_point::min();
                continue;
            }
            peer.line.append(buffer, std::size_t(got));
            const auto end = peer.line.find('\n');
            if (end == std::string::npos) {
                if (peer.line.size() > max_message) peer.deadline = Clock::time_point::min();
                continue;
            }
            auto message = decode(std::string_view(peer.line).substr(0, end));
            // One message per connection: the peer is finished whether or not its line was valid,
            // and bytes after the line break are ignored.
            peer.deadline = Clock::time_point::min();
            if (!message) {
                // No "ok" goes out, so the sender sees the connection close and hand_over()
                // returns false there.
                app::log::warn(target, "第二次启动的消息无效");
                continue;
            }
            // A peer that hung up has nothing to hear: the start is taken anyway.
            [[maybe_unused]] auto answered = support::process::write_all(peer.fd, "ok\n");
            messages.push_back(std::move(*message));
        }
        // Accepting comes after the reads because a new peer has no slot in `ready` yet. One
        // connection is taken per round; others stay in the queue and make the next poll() return
        // at once.
        if ((ready[0].revents & POLLIN) != 0) {
            Fd peer(::accept4(m_state->socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer.get() >= 0) {
                if (!same_user(peer.get())) {
                    app::log::warn(target, "拒绝了其他用户的连接");
                } else {
                    // Past the limit the oldest waiting peer makes room.
                    if (peers.size() >= max_peers) peers.erase(peers.begin());
                    // A peer that stalls is given up on after a second.
                    peers.push_back({std::move(peer), {}, Clock::now() + 1s});
                }
            }
        }
        // Runs once the senders have been answered, so "ok" means that the message was accepted,
        // not that it was acted on, and a slow handler does not delay those answers.
        for (Message& message : messages) m_state->handler(std::move(message));
    }
}

// ---- the second start ----------------------------------------------------------

bool hand_over(const fs::path& folder, const Message& message, std::chrono::milliseconds timeout) {
    auto address = address_of(folder);
    if (!address) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    if (!support::process::write_all(fd, encode(message) + "\n")) return false;
    // The timeout covers only the wait for the answer; connecting and sending come before it
    // starts.
    auto answer = read_line(fd.get(), Clock::now() + timeout);
    return answer && *answer == "ok";
}

Role claim(const fs::path& folder, const Message& message, std::chrono::milliseconds wait) {
    const fs::path lock_path = folder / lock_name;
    // O_CLOEXEC keeps the descriptor, and the lock with it, from passing to a program this process
    // executes later, which could hold the lock after this process has ended.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        // Held until the process ends.
        lock.release();
        return Role::first;
    }
    // Another instance holds the lock; it may still be starting its listener.
    const auto deadline = Clock::now() + wait;
    // A refused connection is tried again after 100 ms, while a silent instance costs 2 s a try.
    // With a wait of 5 s such tries begin at about 0, 2.1 and 4.2 s, so the result comes after
    // some 6.3 s: the deadline only stops new tries. A wait of zero makes none.
    while (Clock::now() < deadline) {
        if (hand_over(folder, message, 2s)) return Role::handed_over;
        std::this_thread::sleep_for(100ms);
    }
    return Role::unclaimed;
}

Plugin plugin(std::function<void(Application&, std::vector<std::string>, std::string)> on_second) {
    Plugin p;
    p.name = "single-instance";
    // std::function needs a callable that can be copied, which a captured unique_ptr would
    // prevent. The shared holder also keeps the listener alive after init returns, for as long as
    // the plugin's init function exists.
    auto listener = std::make_shared<std::unique_ptr<Listener>>();
    p.init = [on_second = std::move(on_second), listener](Application& app) -> Result<void> {
        auto folder = runtime_folder(config::app_folder);
        if (!folder) {
            // Someone else's folder (or one open to others) is never used;
            // the user's own state folder serves instead.
            app::log::warn(target, "运行时文件夹不可用，改用用户状态文件夹", {{"error", folder.error().message()}});
            folder = private_folder(config::app_folder);
        }
        if (!folder) {
            app::log::warn(target, "无法保证只运行一个 Kelvary", {{"error", folder.error().message()}});
            // Reported as success, so the program still starts, though without a lock or a
            // listener.
            return {};
        }
        Message message;
        message.args = app.args();
        std::error_code error;
        // If the working folder cannot be read, the error overload yields an empty path instead of
        // throwing, and the message carries an empty cwd.
        message.cwd = fs::current_path(error).string();
        const Role role = claim(*folder, message);
        if (role == Role::handed_over) {
            // std::_Exit() runs no destructors or exit handlers and need not flush streams, so
            // buffered output is written out first.
            std::fflush(nullptr);
            std::_Exit(0);
        }
        if (role == Role::unclaimed) {
            // A second window beside the running one would share its data:
            // say so and end instead.
            app::log::error(target, std::string(unreachable_text));
            std::fprintf(stderr, "%s\n", std::string(unreachable_text).c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
        // This lambda runs on the listener's thread; only the posted one may touch the
        // application. The inner lambda is mutable so that the arguments can be moved out of its
        // captured message.
        auto started = Listener::start(*folder, [&app, on_second](Message second) {
            main_thread::post([&app, on_second, second = std::move(second)]() mutable {
                on_second(app, std::move(second.args), std::move(second.cwd));
            });
        });
        if (!started) {
            app::log::warn(target, "无法监听第二次启动", {{"error", started.error().message()}});
            return {};
        }
        *listener = std::move(*started);
        return {};
    };
    return p;
}

}  // namespace shell::single_instance
