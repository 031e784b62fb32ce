#include "support/process/process.h"

#include "support/process/groups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <mutex>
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

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return {};
}

// Runs fork() on one thread that lives as long as the program. A child's
// death signal (PR_SET_PDEATHSIG) follows the thread that forked it, not the
// process: a child forked by a worker thread would be killed when that
// worker ends, though its Child handle lives on elsewhere.
class ForkThread {
public:
    struct Forked {
        pid_t pid = -1;
        int error = 0;  // errno of a failed fork
    };

    static ForkThread& get() {
        static ForkThread* thread = new ForkThread;  // never joined: it serves until the program ends
        return *thread;
    }

    Forked fork(const std::function<void()>& in_child) {
        // In a forked copy of this program the thread does not exist.
        if (!m_started || ::getpid() != m_owner) return fork_here(in_child);
        std::lock_guard call(m_call);
        std::unique_lock lock(m_mutex);
        m_job = &in_child;
        m_wake.notify_all();
        m_wake.wait(lock, [&] { return m_job == nullptr; });
        return m_result;
    }

private:
    ForkThread() : m_owner(::getpid()) {
        try {
            std::thread([this] { serve(); }).detach();
            m_started = true;
        } catch (const std::system_error&) {
            m_started = false;  // fork on the caller's thread instead
        }
    }

    static Forked fork_here(const std::function<void()>& in_child) {
        // No signal handler of ours may run in the child before its exec.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        const pid_t pid = ::fork();
        if (pid == 0) in_child();  // never returns
        const Forked forked{pid, pid < 0 ? errno : 0};
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return forked;
    }

    void serve() {
        // Signals are for the program's other threads: this one only forks.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [&] { return m_job != nullptr; });
            m_result = fork_here(*m_job);
            m_job = nullptr;
            m_wake.notify_all();
        }
    }

    pid_t m_owner;
    bool m_started = false;
    std::mutex m_call;  // one fork at a time
    std::mutex m_mutex;
    std::condition_variable m_wake;
    const std::function<void()>* m_job = nullptr;
    Forked m_result;
};

// What the child needs between fork and exec, prepared before the fork:
// after it only async-signal-safe calls are allowed.
struct Prepared {
    pid_t parent = 0;
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    std::array<Stdio, 3> modes{};
    std::array<int, 3> ends{-1, -1, -1};  // the child's pipe ends
    int go = -1;                          // read end: one byte once the child is recorded
    int report = -1;                      // write end: the errno of a failed start
};

[[noreturn]] void fail_child(int report) {
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

[[noreturn]] void run_child(const Prepared& p) {
    // Killed when this program dies, however it dies; a parent that died
    // before the request was made is seen as a changed parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(p.report);
    if (::getppid() != p.parent) ::_exit(127);
    ::setpgid(0, 0);  // its own group, so that a kill reaches everything it starts

    // Nothing runs before the parent has recorded the group.
    char go = 0;
    ssize_t n;
    do {
        n = ::read(p.go, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);

    // Pipe ends below 3 would be overwritten by the dups: move them up first.
    std::array<int, 3> ends = p.ends;
    for (int& fd : ends) {
        if (fd >= 0 && fd < 3) {
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) fail_child(p.report);
        }
    }
    for (int target = 0; target < 3; ++target) {
        int source = -1;
        if (p.modes[target] == Stdio::inherit) continue;
        if (p.modes[target] == Stdio::pipe) source = ends[target];
        else {
            source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (source < 0) fail_child(p.report);
        }
        if (::dup2(source, target) < 0) fail_child(p.report);
        if (p.modes[target] == Stdio::null && source != target) ::close(source);
    }
    if (p.cwd && ::chdir(p.cwd) != 0) fail_child(p.report);

    // No ignored or blocked signals carried over from this program.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(p.program, p.argv, p.envp);
    fail_child(p.report);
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

// Waits up to `step` for the child to end: on its pidfd, else in short
// sleeps where the kernel has none. A signal only cuts the wait short.
void pause_for_exit(const Fd& pidfd, Clock::duration step) {
    if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, poll_ms(step));
    } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(step, std::chrono::milliseconds(10)));
    }
}

// Looked at without reaping it, so that the group id cannot be taken by
// another process before the kill that follows.
bool exited_unreaped(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // An error (ECHILD) means there is nothing left to wait for either.
    return r != 0 || info.si_pid == pid;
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
    child.m_grace = command.grace;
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

    const std::string program = command.program.native();
    const std::string cwd = command.cwd ? command.cwd->native() : std::string();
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

    Fd go_read, go_write, report_read, report_write;
    if (auto e = make_pipe(go_read, go_write)) return std::unexpected(e);
    if (auto e = make_pipe(report_read, report_write)) return std::unexpected(e);

    const Prepared prepared{.parent = ::getpid(),
                            .program = program.c_str(),
                            .argv = argv.data(),
                            .envp = envp.data(),
                            .cwd = command.cwd ? cwd.c_str() : nullptr,
                            .modes = {command.in, command.out, command.err},
                            .ends = {child_in.get(), child_out.get(), child_err.get()},
                            .go = go_read.get(),
                            .report = report_write.get()};
    const auto forked = ForkThread::get().fork([&prepared] { run_child(prepared); });
    if (forked.pid < 0) return std::unexpected(errno_code(forked.error));
    const pid_t pid = forked.pid;
    child.m_pid = pid;
    ::setpgid(pid, pid);  // also from here, so the group exists before we record it
    child_in.reset();
    child_out.reset();
    child_err.reset();
    go_read.reset();
    report_write.reset();

    // Recorded before it runs anything: a kill of this program from here on
    // leaves at most a recorded group, never an unrecorded one.
    if (const auto stat = read_stat(pid)) {
        if (auto record = record_group(pid, stat->start)) child.m_record = std::move(*record);
    }
    const char go = 1;
    const bool went = write_without_sigpipe(go_write.get(), &go, 1) == 1;
    go_write.reset();

    // The report pipe closes at the exec; an errno before it means no start.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err) || !went) {
        (void)child.reap(true);
        return std::unexpected(errno_code(n == static_cast<ssize_t>(sizeof err) ? err : ECHILD));
    }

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
      m_max_output(other.m_max_output),
      m_grace(other.m_grace),
      m_record(std::exchange(other.m_record, {})) {}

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
        m_grace = other.m_grace;
        m_record = std::exchange(other.m_record, {});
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
    // A leader that ended by itself may leave on purpose what it started in
    // the background (a settings window); its record goes with it.
    forget_group(std::exchange(m_record, {}));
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
        pause_for_exit(m_pidfd, std::min<Clock::duration>(remaining, poll_step));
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

Result<ExitStatus> Child::terminate_and_reap(Clock::duration grace) {
    if (m_pid > 0 && !m_status) {
        if (::kill(-m_pid, SIGTERM) != 0) ::kill(m_pid, SIGTERM);
        const Deadline until = Deadline::after(grace);
        while (!exited_unreaped(m_pid)) {
            const auto remaining = until.remaining();
            if (remaining == Clock::duration::zero()) break;
            pause_for_exit(m_pidfd, std::min<Clock::duration>(remaining, poll_step));
        }
    }
    return kill_and_reap();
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
        auto status =
            m_grace > std::chrono::milliseconds::zero() ? terminate_and_reap(m_grace) : kill_and_reap();
        if (status) result.status = *status;
    }
    return result;
}

Result<Communication> run(const Command& command, Deadline deadline, Cancel cancel, std::string_view input) {
    auto child = Child::spawn(command);
    if (!child) return std::unexpected(child.error());
    return child->communicate(deadline, cancel, input);
}

}  // namespace support::process
