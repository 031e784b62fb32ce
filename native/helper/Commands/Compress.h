#pragma once

// `compress`: one or two 16 kHz mono tracks packed into one AAC file, the
// first track in channel 0 (left), the microphone track in channel 1
// (right), a shorter track followed by silence. The result is decoded back
// and checked before it replaces anything.

#include <filesystem>
#include <optional>
#include <string_view>

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands::compress {

// Prints nothing on success. Every failure is a user-facing error; the
// tracks are only read and the output is replaced only by a checked file.
Result<void> compress_tracks(const std::filesystem::path& input, const std::filesystem::path& output,
                             const std::optional<std::filesystem::path>& mic);

Result<void> run(const cli::Compress& args);

inline constexpr std::string_view unsupported_message = "录音为空或格式不支持，原始录音已保留";

}  // namespace helper::commands::compress
