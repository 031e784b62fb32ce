/*
 * Sorts the command line into help, a usage error or a command, and gives each its own output and
 * exit status. Library logging is silenced before parsing and before a command runs. A command's
 * Result then picks between silence, plain text on stderr and a structured failure.
 */
#include "Entry.h"

#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "Capture/RecordingEvent.h"
#include "CommandLine.h"
#include "Commands/Table.h"
#include "Support/Output.h"
#include "Support/Quiet.h"

namespace helper {

int run_entry(int argc, char** argv) {
    support::silence_library_logging();

    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    cli::Parsed parsed = cli::parse(args);
    if (const auto* help = std::get_if<cli::Help>(&parsed)) {
        output::write_all(STDOUT_FILENO, help->text);
        return 0;
    }
    if (const auto* error = std::get_if<cli::UsageError>(&parsed)) {
        output::write_all(STDERR_FILENO, cli::error_text(*error));
        return 64;
    }

    const auto& command = std::get<cli::Command>(parsed);
    const Result<void> result = commands::run(command);
    if (result) return 0;

    const Error& error = result.error();
    // The kind of error is tested before the kind of command, so a recording that fails with a
    // non-helper error also ends up on stderr.
    if (!error.is_helper()) {
        output::write_all(STDERR_FILENO, "Error: " + error.message + "\n");
    } else if (std::holds_alternative<cli::Record>(command)) {
        capture::RecordingEvent::error(error.message).send();
    } else {
        output::send_failure(error.message);
    }
    return 1;
}

}  // namespace helper
