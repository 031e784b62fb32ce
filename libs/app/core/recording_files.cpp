/*
 * Looks up files in one recording folder by stem, so the caller need not know the extension.
 * Filesystem errors along the way count as not found and are not reported.
 */
#include "app/core/recording_files.h"

#include <string>
#include <system_error>

namespace app::core {

namespace fs = std::filesystem;

namespace {

// The name without its last extension, as a file name's stem is read: a
// leading dot alone starts no extension.
std::string_view stem_of(std::string_view name) {
    const auto dot = name.rfind('.');
    // Only the last extension goes: "audio.m4a" gives "audio", but "audio.tar.gz" gives
    // "audio.tar" and does not match. ".audio" stays whole.
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::optional<fs::path> first_with_stem(const fs::path& folder, std::string_view stem) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (stem_of(name) == stem && it->is_regular_file(type_ec)) return it->path();
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_audio(const fs::path& folder, const std::optional<std::string_view>& preferred) {
    if (preferred) {
        const fs::path file = folder / *preferred;
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) return file;
    }
    // Reached also when the preferred name is given but is not a regular file, so an outdated name
    // still finds the audio.
    return first_with_stem(folder, "audio");
}

std::optional<fs::path> find_source(const fs::path& folder) {
    return first_with_stem(folder, "source");
}

}  // namespace app::core
