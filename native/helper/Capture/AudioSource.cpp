/*
 * Maps a source kind to its track file and display name, treating anything but system as
 * microphone.
 */
#include "Capture/AudioSource.h"

namespace helper::capture {

std::string_view track_name(SourceKind kind) {
    return kind == SourceKind::system ? "system.wav" : "mic.wav";
}

std::string_view display_name(SourceKind kind) {
    return kind == SourceKind::system ? "系统声音" : "麦克风";
}

}  // namespace helper::capture
