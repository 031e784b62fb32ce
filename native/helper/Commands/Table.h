#pragma once

// Which function runs each subcommand. A command function returns normally
// on success (having printed its reply, if it has one, through
// helper::output). A `helper` error ends a one-shot command with the failure
// reply {"error": message}; for `record` it becomes the "error" event
// instead. Any other error is described on standard error. Either way the
// exit status is 1.

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands {

struct Table {
    Result<void> (*record)(const cli::Record&);
    Result<void> (*decode)(const cli::Decode&);
    Result<void> (*compress)(const cli::Compress&);
    Result<void> (*pdf)(const cli::Pdf&);
    Result<void> (*trash)(const cli::Trash&);
    Result<void> (*speech_install)(const cli::SpeechInstall&);
    Result<void> (*speech_transcribe)(const cli::SpeechTranscribe&);
    Result<void> (*permissions_status)(const cli::PermissionsStatus&);
    Result<void> (*permissions_request)(const cli::PermissionsRequest&);
    Result<void> (*calendars)(const cli::Calendars&);
    Result<void> (*events)(const cli::Events&);
};

const Table& table();

// Runs a parsed command through the table.
Result<void> run(const cli::Command& command);

}  // namespace helper::commands
