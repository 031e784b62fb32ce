#include "Commands/Speech.h"

namespace helper::commands::speech {

namespace {

// The same reason the model catalog gives for the system recogniser.
constexpr const char* unavailable = "系统语音识别需要 macOS 26 或更高版本";

}  // namespace

Result<void> install(const cli::SpeechInstall&) { return std::unexpected(helper_error(unavailable)); }

Result<void> transcribe(const cli::SpeechTranscribe&) { return std::unexpected(helper_error(unavailable)); }

}  // namespace helper::commands::speech
