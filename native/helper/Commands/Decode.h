#pragma once

// `decode`: any audio or video file to a 16 kHz mono 16-bit WAV track; with
// `--right`, a two-channel 16 kHz archive split into its two tracks.

#include <filesystem>
#include <optional>

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands::decode {

// Prints nothing on success. The outputs replace their targets only as
// complete files; the input is only read. The `right` file is written only
// when the input is a two-channel 16 kHz file; otherwise nothing at that
// path is created or touched.
Result<void> decode_file(const std::filesystem::path& input, const std::filesystem::path& output,
                         const std::optional<std::filesystem::path>& right);

Result<void> run(const cli::Decode& args);

// The reply when the input holds no audio the decoder can find.
inline constexpr std::string_view no_audio_message = "文件中没有可识别的音轨，支持 m4a、mp3、wav、mp4、mov 等格式";

}  // namespace helper::commands::decode
