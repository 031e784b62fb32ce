#pragma once

// The record command's stream of standard-input commands: appended by the
// input reader, closed by "stop", end of input or a stop signal, taken one at
// a time by the command loop. Commands appended before the close are still
// delivered, in order. Safe from any thread; closing twice is harmless.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

namespace helper::commands {

enum class RecordCommand { pause, resume };

// What one input line asks: "pause", "resume", "stop" or nothing (ignored).
enum class LineCommand { none, pause, resume, stop };
LineCommand parse_line(std::string_view line);

class CommandStream {
  public:
    void append(RecordCommand command);
    void close();
    // The next command, or none once the stream is closed and drained.
    std::optional<RecordCommand> next();

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<RecordCommand> m_commands;
    bool m_closed = false;
};

// Reads lines from `fd` until "stop" or end of input, appending "pause" and
// "resume", then closes the stream. Blocks in read(2); nothing after a "stop"
// line is read.
void read_commands(int fd, CommandStream& stream);

}  // namespace helper::commands
