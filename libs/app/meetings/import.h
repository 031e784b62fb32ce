#pragma once

// What an imported file becomes: the check of its name and declared media
// type, the extension it is stored under, and the start time and title read
// from its name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace app::meetings {

inline constexpr std::string_view not_media = "请选择录音或带声音的视频，如 m4a、mp3、wav、mp4、mov";
// The accepted extensions: audio on the first line, video on the second.
inline constexpr std::string_view media_extensions =
    "mp3 m4a m4b wav aac flac ogg oga opus wma amr aif aiff aifc caf\n"
    "mp4 m4v mov mkv webm avi wmv flv 3gp 3gpp ts mts m2ts mpeg mpg ogv\n";
inline constexpr std::size_t max_title_chars = 120;

// One file to import.
struct ImportFile {
    std::filesystem::path path;  // where it lies now (in "incoming"); the import moves it
    std::string name;            // the name it had when chosen: type, date and title come from it
    std::optional<std::string> mime;
    std::optional<std::string> title;
    std::optional<std::string> folder_id;

    // Accepted by its extension (any ASCII case) unless the declared type
    // says it is not media; without an extension only by a declared
    // "audio/" or "video/" type. Otherwise Invalid `not_media`.
    static Result<void> validate(std::string_view name, std::optional<std::string_view> mime);
};

// The name's final component split at its last dot: a name without a dot,
// with only a leading dot, "." and ".." have no extension; an extension
// that is not UTF-8 counts as none. Stem and extension as text with invalid
// UTF-8 replaced.
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};
NameParts split_name(std::string_view name);

// The start read from a file name ("2024-05-06 14:30", "2024年5月6日",
// "20240506_1430", ...) as local time, 09:00 without a time; `now` when
// the name holds no real date, the time does not exist locally, or the
// result lies after `now`.
std::int64_t started_at_from_name(std::string_view stem, std::int64_t now_ms);

// The given title, else the stem, trimmed and cut to 120 characters, else
// the default title of `started_at`; locked only when a title was given.
struct ImportTitle {
    std::string title;
    bool locked = false;
};
ImportTitle import_title(const std::optional<std::string>& given, std::string_view stem, std::int64_t started_at);

}  // namespace app::meetings
