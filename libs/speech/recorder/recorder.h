#pragma once

// A running recording: up to two sources, each captured into one WAV track
// in the meeting's recording folder. Implementations run the helper
// program's `record` subcommand, or replay a file for tests and demos.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/error.h"

namespace speech::recorder {

// A recorded source, in this order.
enum class Track : std::uint8_t {
    System,  // the computer's audio output: "system.wav"
    Mic,     // the microphone: "mic.wav"
};

// The track's file name inside the recording folder.
std::string_view file_name(Track track);

// What to record; handed to the recorder start by value.
struct RecordOptions {
    std::filesystem::path dir;  // the recording folder; created if missing
    bool system = false;
    bool mic = false;
};

// The chosen tracks, always System before Mic; empty when neither is chosen.
std::vector<Track> chosen_tracks(bool system, bool mic);

// A snapshot of a recording; a new one has no notice, no error, levels 0 and
// no time.
struct RecorderStatus {
    std::optional<std::string> notice;  // a passing remark for the user
    std::optional<std::string> error;   // set once the recording failed for good, then kept
    float system = 0;                   // level of the system-audio track; 0 when not recorded
    float mic = 0;                      // level of the microphone track
    std::uint32_t elapsed_ms = 0;       // audio recorded so far, pauses excluded

    friend bool operator==(const RecorderStatus&, const RecorderStatus&) = default;
};

// A running recording, owned through one handle. pause, resume and status may
// be called from any thread at the same time; stop needs sole use. stop on a
// stopped recorder succeeds at once, and destroying a recorder that was not
// stopped stops it first (ignoring the outcome).
class Recorder {
public:
    virtual ~Recorder() = default;

    virtual Result<void> pause() = 0;
    virtual Result<void> resume() = 0;
    virtual RecorderStatus status() const = 0;  // never fails
    virtual Result<void> stop() = 0;
};

}  // namespace speech::recorder
