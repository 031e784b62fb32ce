#pragma once

// The files of one recording folder that more than the meetings need to
// find: the compressed audio and an imported source. Reads the folder only.

#include <filesystem>
#include <optional>
#include <string_view>

namespace app::core {

// The folder's compressed audio: `preferred` when it names a regular file,
// else the first regular file (directory order) named "audio" plus one
// extension; none when the folder cannot be read.
std::optional<std::filesystem::path> find_audio(const std::filesystem::path& folder,
                                                const std::optional<std::string_view>& preferred);

// The imported file of a meeting folder: the regular file named "source"
// plus an extension (or none).
std::optional<std::filesystem::path> find_source(const std::filesystem::path& folder);

// Space a running recording holds in its folder and gives back before its
// final save, so that a disk the tracks filled still takes the meeting's
// duration and state. A recording that ended without its final save (a
// crash) leaves it; the start-up recovery removes it.
inline constexpr std::string_view space_reserve_name = "space.reserve";

}  // namespace app::core
