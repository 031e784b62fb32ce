#include "llm/cli.h"

#include <chrono>

#include "domain/text/utf8.h"
#include "support/process/process.h"

namespace llm::cli {

std::optional<std::string> capture(const std::string& program, const std::vector<std::string>& args) {
    using namespace std::chrono_literals;
    support::process::Command command;
    command.program = program;
    command.args = args;
    command.in = support::process::Stdio::null;
    command.out = support::process::Stdio::pipe;
    command.err = support::process::Stdio::pipe;
    const auto done = support::process::run(command, support::process::Deadline::after(20s));
    if (!done || done->ending != support::process::Ending::exited || !done->status.success()) return std::nullopt;
    return domain::text::to_valid(done->out) + domain::text::to_valid(done->err);
}

}  // namespace llm::cli
