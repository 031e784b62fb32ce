/*
 * Answers the permission questions with fixed values: the state functions return granted,
 * Snapshot::read gathers them, and to_json turns them into one JSON object through to_string.
 */
#include "Support/Permissions.h"

#include "domain/json/writer.h"

namespace helper::permissions {

std::string_view to_string(State state) {
    switch (state) {
        case State::granted: return "granted";
        case State::denied: return "denied";
        case State::undetermined: return "undetermined";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can still
    // warn when a new State is left out of the switch.
    return "undetermined";
}

State microphone_state() { return State::granted; }
State system_audio_state() { return State::granted; }
State calendar_state() { return State::granted; }

void request(Kind) {}

Snapshot Snapshot::read() {
    Snapshot snapshot;
    snapshot.microphone = microphone_state();
    snapshot.system_audio = system_audio_state();
    snapshot.calendar = calendar_state();
    return snapshot;
}

std::string Snapshot::to_json() const {
    domain::json::Writer out;
    out.begin_object();
    out.key("calendar");
    out.string(to_string(calendar));
    out.key("microphone");
    out.string(to_string(microphone));
    out.key("systemAudio");
    out.string(to_string(system_audio));
    out.end_object();
    return out.take();
}

}  // namespace helper::permissions
