#pragma once

// A running coding agent: started without a shell in a process group of its
// own (so killing it takes its grandchildren too), in the agents' scratch
// folder, with three pipes. Its output is read line by line under an idle
// limit; its error output is drained into a bounded tail meanwhile, so an
// agent that writes much there never blocks. Dropping a Process kills the
// whole group.
//
//   auto agent = Process::spawn(path, args, prompt, false);
//   while (auto line = agent->next_line(300s, &cancel)) { if (!*line) break; ... }
//   auto tail = agent->error_tail();

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/error.h"
#include "support/cancel.h"
#include "support/process/process.h"

namespace llm::cli {

// The longest output line kept; an agent that writes more without a line
// break has broken its protocol.
inline constexpr std::size_t max_line = 64u << 20;
// Bytes of error output kept for the tail.
inline constexpr std::size_t max_error_tail = 64u << 10;

class Process {
  public:
    // Starts `program` (an absolute path) with `args`, and queues `input`
    // for its standard input; unless `keep_input`, the input is closed once
    // written, so the agent sees its end. Input is written while output is
    // read (a long prompt never blocks us on a full pipe); a failed write
    // kills the agent and gives `connection_lost`. A start failure is
    // `failed_to_start`. `env` is added to the agent's environment, which
    // other accounts cannot read (unlike its command line).
    static Result<Process> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::string_view input, bool keep_input,
                                 const std::vector<std::pair<std::string, std::string>>& env = {});

    Process(Process&&) noexcept = default;
    Process& operator=(Process&&) noexcept = default;
    ~Process();

    pid_t pid() const { return m_child.pid(); }

    // Queues `text` and a line feed; `connection_lost` without an open input.
    Result<void> send_line(std::string_view text);

    // The next output line without its line feed (and one carriage return
    // before it); nullopt at the end of the output. `timeout` when no whole
    // line came within `idle`, `connection_lost` on a read failure or a line
    // that is not UTF-8, `cancelled` when the token fired (the group is
    // killed in all three failure cases).
    Result<std::optional<std::string>> next_line(std::chrono::milliseconds idle,
                                                 const support::CancelToken* cancel = nullptr);

    // The last three non-blank lines of the error output, trimmed and joined
    // with a space, once it has ended (waiting at most `limit`); empty when
    // it did not end in time or was not UTF-8.
    std::string error_tail(std::chrono::milliseconds limit = std::chrono::seconds(2));

    // Kills the agent's process group and reaps it.
    void kill();

  private:
    explicit Process(support::process::Child child) : m_child(std::move(child)) {}
    // Reads what is ready of the error output; false at its end.
    bool drain_error();
    // Writes what the input pipe takes now; false when writing failed.
    bool flush_input();

    support::process::Child m_child;
    std::string m_input;  // queued for the standard input
    bool m_keep_input = false;
    std::string m_buffer;  // output read but not yet handed out as a line
    bool m_out_ended = false;
    std::string m_error;  // the last bytes of the error output
    bool m_error_cut = false;
    bool m_error_ended = false;
};

}  // namespace llm::cli
