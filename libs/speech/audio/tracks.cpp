#include "speech/audio/tracks.h"

#include <algorithm>
#include <optional>

#include "speech/audio/wav.h"

namespace fs = std::filesystem;

namespace speech::audio::tracks {

Result<TrackList> existing_tracks(const fs::path& folder) {
    TrackList list;
    for (const recorder::Track track : {recorder::Track::System, recorder::Track::Mic}) {
        const fs::path path = folder / recorder::file_name(track);
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (status.type() == fs::file_type::not_found) continue;
        if (ec) return std::unexpected(SpeechError::context("读取录音", ec));
        if (!fs::is_regular_file(status))
            return std::unexpected(SpeechError::context("读取录音", std::make_error_code(std::errc::invalid_argument)));
        const auto size = fs::file_size(path, ec);
        if (ec) return std::unexpected(SpeechError::context("读取录音", ec));
        if (size <= wav::canonical_header_size) continue;
        const std::uint32_t ms = SPEECH_TRY(wav::recover_wav(path));
        list.tracks.push_back(track);
        list.duration_ms = std::max(list.duration_ms, ms);
    }
    if (list.tracks.empty()) return std::unexpected(SpeechError::audio("未录到声音"));
    return list;
}

Result<std::uint32_t> mixdown(const helper_client::Helper& helper, const fs::path& folder, const fs::path& output) {
    const TrackList list = SPEECH_TRY(existing_tracks(folder));
    const fs::path input = folder / recorder::file_name(list.tracks.front());
    std::optional<fs::path> mic;
    if (list.tracks.size() > 1) mic = folder / recorder::file_name(list.tracks[1]);
    SPEECH_CHECK(helper.compress(input, output, mic));
    return list.duration_ms;
}

}  // namespace speech::audio::tracks
