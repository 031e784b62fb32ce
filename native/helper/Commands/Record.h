#pragma once

// The record command: records system audio and/or the microphone into
// "system.wav" and "mic.wav" in one folder, reports JSON-line events on
// standard output and takes "pause", "resume" and "stop" on standard input.

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands::record {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread so that every
// thread started later inherits the mask; a stop-signal thread then takes
// them with sigwait. Call before any thread starts.
void block_stop_signals();

// Runs until "stop", end of input or a stop signal; "stopped" is then the
// last line. A failed start, pause or stop is returned (the entry reports a
// user-facing one as the "error" event, exit status 1). A track that cannot
// be written while recording ends the process itself after its "error".
Result<void> run(const cli::Record& args);

}  // namespace helper::commands::record
