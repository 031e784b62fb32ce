#include "support/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <thread>

extern char** environ;

namespace support::process {

namespace {

std::error_code errno_code(int err = errno) { return {err, std::generic_category()}; }

int poll_ms(Clock::duration step) {
    // Round up so a short remainder still waits instead of spinning.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(step).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, poll_step.count()));
}

class FileActions {
public:
    FileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions() {
        if (m_ok) posix_spawn_file_actions_destroy(&m_actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

class SpawnAttr {
public:
    SpawnAttr() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttr() {
        if (m_ok) posix_spawnattr_destroy(&m_attr);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return m_ok; }
    posix_spawnattr_t* get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
    bool m_ok = false;
};

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return {};
}

int set_stream(posix_spawn_file_actions_t* actions, Stdio mode, int target, const Fd& child_end, int null_flags) {
    switch (mode) {
        case Stdio::null: return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
        case Stdio::pipe: return posix_spawn_file_actions_adddup2(actions, child_end.get(), target);
        case Stdio::inherit: return 0;
    }
    return EINVAL;
}

std::vector<std::string> build_environment(const Command& command) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    for (const auto& [name, value] : command.env) {
        const std::string prefix = name + "=";
        std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value) entries.push_back(prefix + *value);
    }
    return entries;
}

ExitStatus decode_status(int raw) {
    if (WIFSIGNALED(raw)) return {.code = 0, .signal = WTERMSIG(raw)};
    return {.code = WEXITSTATUS(raw), .signal = 0};
}

// write() with SIGPIPE held back for this thread: a closed pipe gives EPIPE
// instead of ending the whole program.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);

    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int saved = errno;

    if (n < 0 && saved == EPIPE && !was_pending) {
        // Take away the SIGPIPE this write raised before unblocking.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available now. Returns false once the pipe is finished
// (its end, or an error kept in `error`).
bool drain(Fd& fd, std::string& into, std::size_t keep, std::error_code& error) {
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            if (into.size() < keep) into.append(buffer.data(), std::min(static_cast<std::size_t>(n), keep - into.size()));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (!error) error = errno_code();
        return false;
    }
}

}  // namespace

// ---- Deadline ----------------------------------------------------------------

Deadline Deadline::after(Clock::duration d) {
    const auto now = Clock::now();
    if (d <= Clock::duration::zero()) return Deadline(now);
    if (d >= Clock::time_point::max() - now) return never();
    return Deadline(now + d);
}

Clock::duration Deadline::remaining() const {
    const auto now = Clock::now();
    return now >= m_at ? Clock::duration::zero() : m_at - now;
}

// ---- Child -------------------------------------------------------------------

Result<Child> Child::spawn(const Command& command) {
    Child child;
    child.m_max_output = command.max_output;
    Fd child_in, child_out, child_err;
    if (command.in == Stdio::pipe) {
        if (auto e = make_pipe(child_in, child.m_in)) return std::unexpected(e);
    }
    if (command.out == Stdio::pipe) {
        if (auto e = make_pipe(child.m_out, child_out)) return std::unexpected(e);
    }
    if (command.err == Stdio::pipe) {
        if (auto e = make_pipe(child.m_err, child_err)) return std::unexpected(e);
    }

    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return std::unexpected(errno_code(ENOMEM));
    int rc = 0;
    if (command.cwd) rc = posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());
    if (!rc) rc = set_stream(actions.get(), command.in, STDIN_FILENO, child_in, O_RDONLY);
    if (!rc) rc = set_stream(actions.get(), command.out, STDOUT_FILENO, child_out, O_WRONLY);
    if (!rc) rc = set_stream(actions.get(), command.err, STDERR_FILENO, child_err, O_WRONLY);

    // Its own process group, so that a kill reaches everything it started;
    // no blocked or ignored signals carried over from this program.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    if (!rc) rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF);
    if (!rc) rc = posix_spawnattr_setpgroup(attr.get(), 0);
    if (!rc) rc = posix_spawnattr_setsigmask(attr.get(), &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (rc) return std::unexpected(errno_code(rc));

    const std::string program = command.program.native();
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env = build_environment(command);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) return std::unexpected(errno_code(rc));

    child.m_pid = pid;
    // Without pidfds (old kernels) waits fall back to polling. (glibc 2.36
    // declares pidfd_open without C linkage, hence the raw system call.)
    child.m_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::move(other.m_pidfd)),
      m_in(std::move(other.m_in)),
      m_out(std::move(other.m_out)),
      m_err(std::move(other.m_err)),
      m_status(std::exchange(other.m_status, std::nullopt)),
      m_max_output(other.m_max_output) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        drop();
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::move(other.m_pidfd);
        m_in = std::move(other.m_in);
        m_out = std::move(other.m_out);
        m_err = std::move(other.m_err);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_max_output = other.m_max_output;
    }
    return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
    m_in.reset();
    m_out.reset();
    m_err.reset();
    if (m_pid > 0 && !m_status) (void)kill_and_reap();
    m_pidfd.reset();
    m_pid = -1;
}

Result<std::size_t> write_some(const Fd& fd, std::string_view data) {
    if (!fd) return std::unexpected(errno_code(EBADF));
    if (data.empty()) return 0;
    while (true) {
        const ssize_t n = write_without_sigpipe(fd.get(), data.data(), data.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(errno_code());
    }
}

Result<void> write_all(const Fd& fd, std::string_view data) { return write_all(fd.get(), data); }

Result<void> write_all(int fd, std::string_view data) {
    if (fd < 0) return std::unexpected(errno_code(EBADF));
    while (!data.empty()) {
        const ssize_t n = write_without_sigpipe(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, static_cast<int>(poll_step.count()));
                continue;
            }
            return std::unexpected(errno_code());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> Child::write_in(std::string_view data) { return write_all(m_in, data); }

Result<std::optional<ExitStatus>> Child::reap(bool block) {
    if (m_status) return m_status;
    if (m_pid <= 0) return std::unexpected(errno_code(ECHILD));
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno_code());
    if (r == 0) return std::optional<ExitStatus>{};
    m_status = decode_status(raw);
    m_pidfd.reset();
    return m_status;
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

Result<Waited> Child::wait(Deadline deadline, Cancel cancel) {
    for (;;) {
        auto status = reap(false);
        if (!status) return std::unexpected(status.error());
        if (*status) return Waited{Ending::exited, **status};
        if (cancel.requested()) return Waited{Ending::cancelled, {}};
        const auto remaining = deadline.remaining();
        if (remaining == Clock::duration::zero()) return Waited{Ending::timed_out, {}};
        const auto step = std::min<Clock::duration>(remaining, poll_step);
        if (m_pidfd) {
            pollfd p{m_pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, poll_ms(step));  // EINTR: simply look again
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(step, std::chrono::milliseconds(10)));
        }
    }
}

void Child::kill() {
    if (m_pid <= 0 || m_status) return;
    // The child leads its group; until it is reaped its id cannot be reused.
    if (::kill(-m_pid, SIGKILL) != 0) ::kill(m_pid, SIGKILL);
}

Result<ExitStatus> Child::kill_and_reap() {
    kill();
    auto status = reap(true);
    if (!status) return std::unexpected(status.error());
    return **status;
}

Result<Communication> Child::communicate(Deadline deadline, Cancel cancel, std::string_view input) {
    Communication result{.ending = Ending::exited, .status = {}, .out = {}, .err = {}, .io_error = {}};
    if (m_in && input.empty()) m_in.reset();
    for (Fd* fd : {&m_in, &m_out, &m_err}) {
        if (*fd) set_nonblocking(*fd);
    }

    while (m_in || m_out || m_err) {
        if (cancel.requested()) {
            result.ending = Ending::cancelled;
            break;
        }
        const auto remaining = deadline.remaining();
        if (remaining == Clock::duration::zero()) {
            result.ending = Ending::timed_out;
            break;
        }
        std::array<pollfd, 3> fds{};
        std::array<Fd*, 3> owners{};
        nfds_t n = 0;
        if (m_in) fds[n] = {m_in.get(), POLLOUT, 0}, owners[n++] = &m_in;
        if (m_out) fds[n] = {m_out.get(), POLLIN, 0}, owners[n++] = &m_out;
        if (m_err) fds[n] = {m_err.get(), POLLIN, 0}, owners[n++] = &m_err;

        const int ready = ::poll(fds.data(), n, poll_ms(std::min<Clock::duration>(remaining, poll_step)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            result.io_error = errno_code();
            m_in.reset();
            m_out.reset();
            m_err.reset();
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            Fd& fd = *owners[i];
            if (&fd == &m_in) {
                const ssize_t w = write_without_sigpipe(fd.get(), input.data(), input.size());
                if (w >= 0) {
                    input.remove_prefix(static_cast<std::size_t>(w));
                    if (input.empty()) fd.reset();  // the child sees the end of its input
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    if (!result.io_error) result.io_error = errno_code();
                    fd.reset();
                }
            } else if (!drain(fd, &fd == &m_out ? result.out : result.err, m_max_output, result.io_error)) {
                fd.reset();
            }
        }
    }

    if (result.ending == Ending::exited) {
        // The output has ended; the exit is awaited within the same limits,
        // since a child may close its streams and carry on.
        auto waited = wait(deadline, cancel);
        if (!waited) return std::unexpected(waited.error());
        result.ending = waited->ending;
        result.status = waited->status;
    }
    if (result.ending != Ending::exited) {
        if (result.ending == Ending::timed_out && cancel.requested()) result.ending = Ending::cancelled;
        m_in.reset();
        m_out.reset();
        m_err.reset();
        // Errors of the wait after a kill are of no use to the caller.
        if (auto status = kill_and_reap()) result.status = *status;
    }
    return result;
}

Result<Communication> run(const Command& command, Deadline deadline, Cancel cancel, std::string_view input) {
    auto child = Child::spawn(command);
    if (!child) return std::unexpected(child.error());
    return child->communicate(deadline, cancel, input);
}

}  // namespace support::process
