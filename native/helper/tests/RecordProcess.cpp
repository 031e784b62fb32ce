/*
 * Starts a program with pipes on its three standard streams, and measures the 16 kHz tracks that a
 * recording leaves behind. The constructor forks and runs the program, read_line cuts its output
 * into lines through a buffer, and wait reaps it while collecting its error text. Read the output
 * before calling wait: wait empties only the error pipe, so a child stuck on a full output pipe
 * would be killed at the timeout. The track functions share one scale, 16 frames to the
 * millisecond.
 */
#include "RecordProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

extern char** environ;

namespace helper::testing {

namespace {
using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit: 5 ms past the deadline gives
// 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the spare pipe ends out of the new program. If it held the write end of
    // its own input, close_input would never give it an end of input. After a failure here m_pid
    // stays -1, and started() is false.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Split at the first equals sign only, so A=b=c gives the key A and the value b=c.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) {
        if (value)
            merged[key] = *value;
        else
            merged.erase(key);
    }
    // The strings own the characters that envp and argv point into. Pointers are taken only once a
    // vector of strings is full, since growth could move them, and all of it is done before the
    // fork, where allocating is still allowed whatever other threads hold.
    std::vector<std::string> env_text;
    for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Start with a clean signal mask whatever the test thread blocked.
        sigset_t none;
        // The mask is inherited through execve, so a blocked SIGTERM would otherwise stay blocked
        // in the program.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above. While the parent held a write end itself, reading
    // would never reach the end of output.
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    // Still positive only if wait has not reaped the child. Once reaped, its number may belong to
    // another process and must not be signalled.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    for (const int fd : {m_in, m_out, m_err}) {
        if (fd >= 0) ::close(fd);
    }
}

// Serves complete lines from the buffer before it reads again, so one chunk with three lines
// answers three calls. On a timeout a half line stays in the buffer for the next call.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        if (m_eof || m_out < 0) return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        // The retry takes its timeout from the same deadline, so signals do not lengthen the wait.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read error counts as the end too. Text without a final line feed is handed out
            // once as the last line, and the next call finds m_eof and gives none.
            m_eof = true;
            if (!m_buffer.empty()) {
                std::string line = std::move(m_buffer);
                m_buffer.clear();
                return line;
            }
            return std::nullopt;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// One deadline covers all lines together. The result is also cut short when time runs out, so it
// does not prove that the output ended.
std::vector<std::string> ChildProcess::read_rest(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::string> lines;
    while (Clock::now() < deadline) {
        auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!line) break;
        lines.push_back(std::move(*line));
    }
    return lines;
}

// Does nothing once the input is closed. The constructor ignores SIGPIPE for the whole test
// process, so writing to a child that has ended fails quietly instead of killing the tests.
void ChildProcess::write(const std::string& text) {
    if (m_in >= 0) [[maybe_unused]]
        auto n = ::write(m_in, text.data(), text.size());
}

void ChildProcess::close_input() {
    if (m_in >= 0) ::close(m_in);
    // Keeps the destructor from closing the same number again, which might by then be another
    // file.
    m_in = -1;
}

void ChildProcess::signal(int number) {
    if (m_pid > 0) ::kill(m_pid, number);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return -1;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Emptied on every round, every 10 ms, so that a child with much to say cannot block on a
        // full error pipe and never exit.
        drain_errors();
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) break;
        if (Clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    // Picks up what the child wrote between the last round and its exit.
    drain_errors();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes what is there without waiting. At end of file poll reports the pipe as ready and read
// gives 0; closing it then stops later calls at the first line.
void ChildProcess::drain_errors() {
    if (m_err < 0) return;
    pollfd p{m_err, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        char chunk[4096];
        const ssize_t n = ::read(m_err, chunk, sizeof chunk);
        if (n <= 0) {
            ::close(m_err);
            m_err = -1;
            return;
        }
        m_errors.append(chunk, static_cast<std::size_t>(n));
    }
}

const std::string& ChildProcess::error_output() {
    drain_errors();
    return m_errors;
}

std::map<std::string, std::optional<std::string>> helper_env(bool tone) {
    std::map<std::string, std::optional<std::string>> env;
    // The entry is needed even without the tone: none is what tells ChildProcess to remove an
    // inherited variable.
    env["KELVARY_HELPER_TONE"] = tone ? std::optional<std::string>("") : std::nullopt;
    return env;
}

std::vector<float> track_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    // Needing two bytes at a time drops a dangling last one.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        // Little-endian: the bytes E8 03 give 0x03E8, or 1000. Going through uint8_t stops a low
        // byte above 7F from spreading its sign over the high one.
        const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                 (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        samples.push_back(static_cast<float>(s) / 32767.0f);
    }
    return samples;
}

bool header_matches_size(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint8_t h[44]{};
    in.read(reinterpret_cast<char*>(h), 44);
    if (!in) return false;
    const auto u32 = [&](int at) {
        return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
               static_cast<std::uint32_t>(h[at + 2]) << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
    };
    // One second of sound is 32000 data bytes in a file of 32044: the RIFF size must be 32036 and
    // the data size 32000.
    const auto size = std::filesystem::file_size(path);
    return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 &&
           std::memcmp(h + 36, "data", 4) == 0 && u32(24) == 16000 && u32(4) == size - 8 &&
           u32(40) == size - 44;
}

// The extra 16 frames cover the fraction lost in whole milliseconds. With 1000 ms and 160 frames
// ahead, 16000 to 16175 frames pass.
bool on_timeline(std::size_t frames, std::int64_t elapsed_ms, std::size_t ahead) {
    const auto position = static_cast<std::size_t>(elapsed_ms) * 16;
    return frames >= position && frames < position + 16 + ahead;
}

double power_at(const std::vector<float>& samples, double frequency, std::size_t from, std::size_t count) {
    // SIZE_MAX is handled apart because adding from to it would wrap around.
    const std::size_t end = count == SIZE_MAX ? samples.size() : std::min(samples.size(), from + count);
    if (from >= end) return 0;
    const double w = 2 * std::numbers::pi * frequency / 16000;
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < end; ++i) {
        const double s = samples[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Divided by the length of the window, but a steady tone still grows with it, so compare
    // powers over equal windows.
    return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / static_cast<double>(end - from);
}

}  // namespace helper::testing
