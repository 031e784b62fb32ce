/*
 * Talks to a child process over three pipes from the caller's own thread. `spawn` starts it and
 * queues the input; `next_line` then polls, writing queued input, keeping the end of the error
 * output and collecting output until a line is whole. Unfinished data stays in the object between
 * calls, so bytes read beyond one line serve the next. Queued input moves only during `spawn`,
 * `send_line` and `next_line`, so a caller must keep reading for a long prompt to get through.
 * `error_tail` reads the error pipe alone and belongs after the end of the output.
 */
#include "llm/cli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "domain/text/utf8.h"
#include "llm/cli/programs.h"

namespace llm::cli {

namespace fs = std::filesystem;
namespace process = support::process;
using error::LlmError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t read_size = 8192;

// Milliseconds to the deadline for poll(), at most one step so the caller's
// token is looked at in time.
int poll_wait(Clock::time_point deadline) {
    // A deadline in the past gives a negative number, which is raised to 0: `poll` would take a
    // negative timeout as waiting forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, process::poll_step.count()));
}

Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    // A negative limit means no deadline, and so does one so large that adding it to the current
    // time would overflow the clock.
    if (limit.count() < 0 ||
        limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

// One read of a ready descriptor: bytes appended, 0 at its end, -1 on error.
ssize_t read_some(int fd, std::string& into) {
    std::array<char, read_size> chunk{};
    while (true) {
        // Reads once per call, because `poll` only promises that one read will not wait. Only an
        // interrupted read is repeated; for other errors the caller finds the reason in `errno`.
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) into.append(chunk.data(), static_cast<std::size_t>(n));
        return n;
    }
}

}  // namespace

Result<Process> Process::spawn(const fs::path& program, const std::vector<std::string>& args,
                               std::string_view input, bool keep_input,
                               const std::vector<std::pair<std::string, std::string>>& env) {
    process::Command prepared = command(program);
    prepared.args = args;
    for (const auto& [name, value] : env) prepared.env.emplace_back(name, value);
    auto child = process::Child::spawn(prepared);
    if (!child) return std::unexpected(failed_to_start(program, child.error()));
    // From here on the object owns the child, so leaving this function early also ends it.
    Process agent(std::move(*child));
    const int in = agent.m_child.in().get();
    // With a blocking pipe a long prompt could hang both sides: we would wait for room while the
    // agent waits for its output to be read.
    if (const int flags = ::fcntl(in, F_GETFL); flags >= 0) ::fcntl(in, F_SETFL, flags | O_NONBLOCK);
    agent.m_input = input;
    agent.m_keep_input = keep_input;
    // Writes what fits at once; `next_line` sends the rest. With no input and `keep_input` off,
    // this already closes the pipe.
    if (!agent.flush_input()) {
        agent.kill();
        return std::unexpected(LlmError::connection_lost());
    }
    return agent;
}

Process::~Process() {
    // Reaped; nobody reads a killed agent's status.
    if (m_child.pid() > 0 && !m_child.status()) (void)m_child.kill_and_reap();
}

// A child whose status is known is not signalled again, since its process id may belong to another
// process by then.
void Process::kill() {
    // Reaped; nobody reads a killed agent's status.
    if (m_child.pid() > 0 && !m_child.status()) (void)m_child.kill_and_reap();
}

bool Process::flush_input() {
    while (!m_input.empty()) {
        const auto written = process::write_some(m_child.in(), m_input);
        if (!written) return false;
        // The pipe is full, which is no failure: the rest stays queued until `poll` reports room.
        if (*written == 0) return true;
        m_input.erase(0, *written);
    }
    // Reached only with an empty queue, so closing never cuts off text that still has to be sent.
    if (!m_keep_input) m_child.close_in();
    return true;
}

Result<void> Process::send_line(std::string_view text) {
    if (!m_child.in()) return std::unexpected(LlmError::connection_lost());
    // Goes behind whatever is still queued, which keeps the order. Success means accepted, not
    // delivered: part of the line may still be waiting on return.
    m_input += text;
    m_input += '\n';
    if (!flush_input()) {
        kill();
        return std::unexpected(LlmError::connection_lost());
    }
    return {};
}

bool Process::drain_error() {
    if (m_error_ended || !m_child.err()) return false;
    const ssize_t n = read_some(m_child.err().get(), m_error);
    if (n <= 0) {
        // Nothing to read just now is not the end; any other error is treated like one, so the
        // pipe is not polled again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        m_error_ended = true;
        return false;
    }
    if (m_error.size() > max_error_tail) {
        // Drops the oldest bytes: of 70000 held, the first 4464 go and 65536 stay.
        m_error.erase(0, m_error.size() - max_error_tail);
        m_error_cut = true;
    }
    return true;
}

Result<std::optional<std::string>> Process::next_line(std::chrono::milliseconds idle,
                                                      const support::CancelToken* cancel) {
    // Set once per call, so output that trickles in without completing a line does not extend the
    // limit.
    const auto deadline = deadline_after(idle);
    // Marks how much of the buffer was already searched, so a long line arriving in many pieces is
    // not searched from its start each time.
    std::size_t scanned = 0;
    while (true) {
        // Comes before the cancel and time checks, so a line that is already whole is handed out
        // even when the token has fired.
        if (const auto end = m_buffer.find('\n', scanned); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            if (line.ends_with('\r')) line.pop_back();
            if (!domain::text::is_valid(line)) {
                kill();
                return std::unexpected(LlmError::connection_lost());
            }
            return std::optional<std::string>(std::move(line));
        }
        scanned = m_buffer.size();
        // Text after the last line feed still counts as a line; the call after that finds the
        // buffer empty and reports the end.
        if (m_out_ended) {
            if (m_buffer.empty()) return std::optional<std::string>();
            std::string line = std::exchange(m_buffer, {});
            if (!domain::text::is_valid(line)) return std::unexpected(LlmError::connection_lost());
            return std::optional<std::string>(std::move(line));
        }
        // Tested only when no line feed was found, so the limit concerns one unfinished line and
        // not several short ones read together.
        if (m_buffer.size() > max_line) {
            kill();
            return std::unexpected(LlmError::connection_lost());
        }
        if (cancel && cancel->cancelled()) {
            kill();
            return std::unexpected(LlmError::cancelled());
        }
        if (Clock::now() >= deadline) {
            kill();
            return std::unexpected(LlmError::timeout());
        }
        const bool writing = !m_input.empty() && m_child.in();
        // `poll` skips a descriptor of -1. An ended error pipe has to be skipped, as it would
        // report its hang-up at once every time and turn the loop into a busy one.
        std::array<pollfd, 3> fds{
            pollfd{.fd = m_child.out().get(), .events = POLLIN, .revents = 0},
            pollfd{.fd = m_error_ended ? -1 : m_child.err().get(), .events = POLLIN, .revents = 0},
            pollfd{.fd = writing ? m_child.in().get() : -1, .events = POLLOUT, .revents = 0}};
        const int ready = ::poll(fds.data(), fds.size(), poll_wait(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            kill();
            return std::unexpected(LlmError::connection_lost());
        }
        // Tests for any event and not just POLLIN, because a closed pipe may report only a
        // hang-up.
        if (fds[1].revents != 0) drain_error();
        if (fds[2].revents != 0 && !flush_input()) {
            kill();
            return std::unexpected(LlmError::connection_lost());
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read_some(m_child.out().get(), m_buffer);
            // Does not return yet: the next round first hands out what is left in the buffer.
            if (n == 0) m_out_ended = true;
            if (n < 0) {
                kill();
                return std::unexpected(LlmError::connection_lost());
            }
        }
    }
}

std::string Process::error_tail(std::chrono::milliseconds limit) {
    const auto deadline = deadline_after(limit);
    while (!m_error_ended && m_child.err()) {
        // Gives up even on text already collected. The pipe stays open as long as any process
        // holds its writing end, so waiting for its end needs a limit.
        if (Clock::now() >= deadline) return {};
        pollfd fd{.fd = m_child.err().get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&fd, 1, poll_wait(deadline));
        if (ready < 0 && errno != EINTR) return {};
        if (ready > 0) drain_error();
    }
    std::string_view text = m_error;
    // A cut tail may start inside a character: begin at the next line.
    if (m_error_cut) {
        const auto first = text.find('\n');
        // Without any line feed there is no known start of a line, and the whole tail is dropped.
        text.remove_prefix(first == std::string_view::npos ? text.size() : first + 1);
    }
    if (!domain::text::is_valid(text)) return {};
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = domain::text::trim(text.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    std::string tail;
    // Of five lines this starts at index 2. The comparison keeps the unsigned subtraction from
    // wrapping when there are fewer than three.
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
        if (!tail.empty()) tail += ' ';
        tail += lines[i];
    }
    return tail;
}

}  // namespace llm::cli
