/*
 * Turns lines of text from a file descriptor into a queue of commands that another thread can take
 * one by one. read_commands cuts the bytes into lines, maps them with parse_line and appends; next
 * sleeps on the condition variable until a command or the close arrives. The two sides share the
 * queue and the closed flag, both guarded by one mutex.
 */
#include "Commands/CommandStream.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace helper::commands {

LineCommand parse_line(std::string_view line) {
    // With CRLF input the line arrives as "pause\r". Matching is otherwise exact, so "Pause" or
    // "stop " gives none.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "pause") return LineCommand::pause;
    if (line == "resume") return LineCommand::resume;
    if (line == "stop") return LineCommand::stop;
    return LineCommand::none;
}

void CommandStream::append(RecordCommand command) {
    {
        std::lock_guard lock(m_mutex);
        // Dropping late commands means that once next has returned none, it keeps doing so.
        if (m_closed) return;
        m_commands.push_back(command);
    }
    m_changed.notify_all();
}

void CommandStream::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

std::optional<RecordCommand> CommandStream::next() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_commands.empty() || m_closed; });
    if (m_commands.empty()) return std::nullopt;
    const auto command = m_commands.front();
    m_commands.pop_front();
    return command;
}

void read_commands(int fd, CommandStream& stream) {
    std::string pending;
    // Returns false when the line was "stop".
    const auto take = [&stream](std::string_view line) {
        switch (parse_line(line)) {
            case LineCommand::pause:
                stream.append(RecordCommand::pause);
                return true;
            case LineCommand::resume:
                stream.append(RecordCommand::resume);
                return true;
            case LineCommand::stop:
                return false;
            case LineCommand::none:
                return true;
        }
        return true;
    };
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of input and read errors other than EINTR both leave the loop and reach the close,
        // so next does not wait forever.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            if (!take(std::string_view(pending).substr(start, end - start))) {
                stream.close();
                return;
            }
        }
        // A read can end in the middle of a line: after "pause\nres" the "res" stays here until
        // "ume\n" arrives.
        pending.erase(0, start);
    }
    // A last line without a line feed still counts.
    if (!pending.empty()) take(pending);
    stream.close();
}

}  // namespace helper::commands
