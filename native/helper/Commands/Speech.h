#pragma once

// The system speech recogniser commands. This platform has no on-device
// recogniser of its own, so both fail with the version text once their
// arguments have been accepted.

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands::speech {

Result<void> install(const cli::SpeechInstall& args);
Result<void> transcribe(const cli::SpeechTranscribe& args);

}  // namespace helper::commands::speech
