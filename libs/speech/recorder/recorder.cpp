/*
 * Fixes the names and the order of the recorded tracks: System comes first, whichever sources are
 * asked for.
 */
#include "speech/recorder/recorder.h"

namespace speech::recorder {

std::string_view file_name(Track track) { return track == Track::System ? "system.wav" : "mic.wav"; }

std::vector<Track> chosen_tracks(bool system, bool mic) {
    std::vector<Track> tracks;
    if (system) tracks.push_back(Track::System);
    if (mic) tracks.push_back(Track::Mic);
    return tracks;
}

}  // namespace speech::recorder
