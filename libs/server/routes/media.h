#pragma once

// The media routes of the meeting group (audio, waveform, Markdown) and
// the pieces of them that tests look at directly.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "server/routes/route.h"

namespace server::routes::meetings {

// GET /meetings/{id}/audio, /waveform and /markdown.
std::vector<Route> media_routes();

// The content type of an audio file by its extension, any case; unknown
// extensions and none are "application/octet-stream".
std::string_view audio_content_type(const std::filesystem::path& file);

// The peaks kept in `cache`, when it is not older than `audio` and holds one
// JSON array of numbers (white space may follow). Any failure is none.
std::optional<std::vector<float>> cached_peaks(const std::filesystem::path& cache, const std::filesystem::path& audio);

}  // namespace server::routes::meetings
