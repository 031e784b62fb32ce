#pragma once

// The tracks a recording folder really holds ("system.wav", "mic.wav"), and
// their packing into one compressed file through the helper program.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "speech/error.h"
#include "helper_client/helper.h"
#include "speech/recorder/recorder.h"

namespace speech::audio::tracks {

struct TrackList {
    std::vector<recorder::Track> tracks;  // System before Mic
    std::uint32_t duration_ms = 0;        // the longer track's

    friend bool operator==(const TrackList&, const TrackList&) = default;
};

// The tracks holding audio beyond their header, each repaired first (a
// track left by an interrupted recording gets its header fixed). Errors:
// "未录到声音" (audio) when there is none; context "读取录音" when a track's
// metadata cannot be read or it is not a regular file; the repair's errors.
Result<TrackList> existing_tracks(const std::filesystem::path& folder);

// Compresses the folder's tracks into `output` with the helper ("system.wav"
// with "mic.wav" as the microphone input when both exist); gives the
// duration in ms. The tracks are left as they are. Errors: those of
// `existing_tracks`, the helper's (time-out 3600 s, cancellation by its flag).
Result<std::uint32_t> mixdown(const helper_client::Helper& helper, const std::filesystem::path& folder,
                              const std::filesystem::path& output);

}  // namespace speech::audio::tracks
