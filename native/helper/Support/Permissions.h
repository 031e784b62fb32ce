#pragma once

// The three permissions the recording and calendar features depend on.
// Linux has no per-program gate for the microphone, the monitor of the
// output device or the calendar folders, so every state reads "granted" and
// a request returns at once. A missing device shows up in the recording's
// notices instead. None of these operations fails.

#include <cstdint>
#include <string>
#include <string_view>

namespace helper::permissions {

// Written and compared as "granted", "denied", "undetermined".
enum class State : std::uint8_t { granted, denied, undetermined };

std::string_view to_string(State state);

enum class Kind : std::uint8_t { microphone, system_audio, calendar };

State microphone_state();
State system_audio_state();
State calendar_state();

// Asks for one permission and returns once the system has answered.
void request(Kind kind);

// The three states read at one moment; never cached.
struct Snapshot {
    State microphone = State::undetermined;
    State system_audio = State::undetermined;
    State calendar = State::undetermined;

    // Reads microphone, system audio and calendar, in that order.
    static Snapshot read();

    // {"calendar":…,"microphone":…,"systemAudio":…}
    std::string to_json() const;
};

}  // namespace helper::permissions
