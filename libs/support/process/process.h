#pragma once

// Child processes: started without a shell in a process group of their own,
// killed by the kernel when this program dies (and recorded, see groups.h),
// with pipes or the null device for their standard streams, waited for with a
// deadline and a cancellation check at least every 100 ms, killed as a whole
// group, always reaped.
//
//   auto child = Child::spawn({.program = "/usr/bin/tool", .args = {"--x"}});
//   if (!child) ...                       // errno of the start
//   auto done = child->communicate(Deadline::after(20s), Cancel(flag));
//   if (done && done->ending == Ending::exited && done->status.success()) use(done->out);
//
// Every descriptor this module opens is close-on-exec, so concurrent spawns
// on other threads never inherit another child's pipes. Failures are the
// operating system's error codes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/cancel.h"
#include "support/process/fd.h"
#include "support/result.h"

namespace support::process {

using Clock = std::chrono::steady_clock;

template <class T>
using Result = support::Result<T, std::error_code>;

// The longest stretch any wait here goes without looking at its cancellation.
inline constexpr std::chrono::milliseconds poll_step{100};

enum class Stdio : std::uint8_t {
    null,     // the null device
    pipe,     // a pipe whose other end the parent holds
    inherit,  // the parent's own stream
};

struct Command {
    std::filesystem::path program;  // taken as it stands: no PATH search
    std::vector<std::string> args;  // after argv[0], which is the program path
    Stdio in = Stdio::null;
    Stdio out = Stdio::pipe;
    Stdio err = Stdio::null;
    std::optional<std::filesystem::path> cwd;  // else the parent's
    // Changes to the inherited environment, applied in order: a value sets
    // the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Bytes of each output pipe that communicate() keeps; the rest is read
    // and dropped, so a child that floods its output costs no memory.
    std::size_t max_output = std::numeric_limits<std::size_t>::max();
    // On a time-out or cancellation, communicate() first asks the group to
    // end (SIGTERM), so that its traps can clean up, and kills it only when
    // the child has not ended within this time; zero: killed at once.
    std::chrono::milliseconds grace{0};
};

// A moment on the monotonic clock after which waiting stops.
class Deadline {
public:
    static Deadline after(Clock::duration d);
    static Deadline never() { return Deadline(Clock::time_point::max()); }
    explicit Deadline(Clock::time_point at) : m_at(at) {}

    Clock::time_point at() const { return m_at; }
    bool passed() const { return Clock::now() >= m_at; }
    // Zero once passed.
    Clock::duration remaining() const;

private:
    Clock::time_point m_at;
};

// A view of a caller's cancellation request: the shared CancelToken, an
// atomic flag or a stop token. What it views must outlive the call it is
// handed to. A default Cancel is never requested.
class Cancel {
public:
    Cancel() = default;
    Cancel(const std::atomic<bool>& flag) : m_flag(&flag) {}
    Cancel(const std::shared_ptr<std::atomic<bool>>& flag) : m_flag(flag.get()) {}
    Cancel(std::stop_token token) : m_token(std::move(token)) {}
    Cancel(const support::CancelToken& token) : m_cancel_token(&token) {}

    bool requested() const {
        return (m_flag && m_flag->load(std::memory_order_relaxed)) || m_token.stop_requested() ||
               (m_cancel_token && m_cancel_token->cancelled());
    }

private:
    const std::atomic<bool>* m_flag = nullptr;
    const support::CancelToken* m_cancel_token = nullptr;
    std::stop_token m_token;
};

struct ExitStatus {
    int code = 0;    // the exit status; meaningful when signal is 0
    int signal = 0;  // the signal that ended the process, or 0

    bool success() const { return signal == 0 && code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class Ending : std::uint8_t {
    exited,     // the child ended by itself
    timed_out,  // the deadline passed first
    cancelled,  // cancellation was seen first (wins over a passed deadline)
};

struct Waited {
    Ending ending;
    ExitStatus status;  // when the child has been reaped
};

struct Communication {
    Ending ending;
    // How the child ended; after a time-out or cancellation usually SIGKILL.
    ExitStatus status;
    std::string out;  // bytes read from its standard output (a pipe), all of them when exited
    std::string err;  // the same for standard error
    // Reading or writing a pipe failed. The child was still waited for.
    std::error_code io_error;
};

// A started child. Move-only; dropping one that has not been reaped kills its
// process group and reaps it, so no zombie is left behind.
class Child {
public:
    static Result<Child> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    // The parent's pipe ends; invalid unless the stream was Stdio::pipe.
    Fd& in() { return m_in; }
    Fd& out() { return m_out; }
    Fd& err() { return m_err; }

    // Writes all of `data` to the standard-input pipe. A child that closed
    // its end gives EPIPE (never a SIGPIPE to this process).
    Result<void> write_in(std::string_view data);
    void close_in() { m_in.reset(); }

    // The status once the child has been reaped.
    std::optional<ExitStatus> status() const { return m_status; }

    // Reaps the child if it has exited; never blocks.
    Result<std::optional<ExitStatus>> try_wait();

    // Waits for the child to exit until the deadline, looking at `cancel` at
    // least every 100 ms. A child still running afterwards is left running.
    // Interrupted waits are retried.
    Result<Waited> wait(Deadline deadline, Cancel cancel = {});

    // SIGKILL to the child's whole process group, unless it has been reaped.
    // Errors are ignored: the group may be gone already.
    void kill();

    // kill(), then reaps without a limit (a killed process ends promptly).
    Result<ExitStatus> kill_and_reap();

    // SIGTERM to the child's whole process group, up to `grace` for the
    // child to end, then kill_and_reap() (which also ends what of its group
    // is left).
    Result<ExitStatus> terminate_and_reap(Clock::duration grace);

    // Writes `input` to the standard-input pipe (then closes it), reads the
    // output pipes to their end, then waits for the exit; all of it within
    // the deadline, looking at `cancel` at least every 100 ms. On time-out or
    // cancellation the group is ended (terminate_and_reap with the command's
    // grace, kill_and_reap without one) before it returns. The error is a
    // failed wait for the exit.
    Result<Communication> communicate(Deadline deadline, Cancel cancel = {}, std::string_view input = {});

private:
    Child() = default;
    Result<std::optional<ExitStatus>> reap(bool block);
    void drop();

    pid_t m_pid = -1;
    Fd m_pidfd;  // readable once the child exits; invalid where the kernel lacks pidfds
    Fd m_in, m_out, m_err;
    std::optional<ExitStatus> m_status;
    std::size_t m_max_output = std::numeric_limits<std::size_t>::max();
    std::chrono::milliseconds m_grace{0};
    std::filesystem::path m_record;  // of its group (see groups.h); empty when not recorded
};

// Writes all of `data` to a pipe (or any descriptor), retrying writes a
// signal interrupted. A reader that closed its end gives EPIPE, never a
// SIGPIPE to this process.
Result<void> write_all(const Fd& fd, std::string_view data);
// The same for a descriptor the caller keeps (a standard stream, a file
// another object owns).
Result<void> write_all(int fd, std::string_view data);

// One write of what a pipe takes now: the bytes written, 0 when a
// non-blocking pipe is full. EPIPE as for write_all.
Result<std::size_t> write_some(const Fd& fd, std::string_view data);

// spawn() and communicate() in one. The error is a failed start or wait.
Result<Communication> run(const Command& command, Deadline deadline, Cancel cancel = {}, std::string_view input = {});

}  // namespace support::process
