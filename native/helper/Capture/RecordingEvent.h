#pragma once

// The record command's events: one compact JSON object per line on standard
// output, keys in ascending order, each event with exactly the keys of its
// type:
//
//   {"type":"ready"}
//   {"elapsedMs":800,"mic":0.25,"system":0.5,"type":"levels"}
//   {"message":"…","type":"notice"}   ("message" is null when a notice clears)
//   {"message":"…","type":"error"}
//   {"elapsedMs":60000,"type":"stopped"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helper::capture {

struct RecordingEvent {
    enum class Type : std::uint8_t { ready, levels, notice, error, stopped };

    Type type = Type::ready;
    std::int64_t elapsed_ms = 0;         // levels, stopped
    float system = 0;                    // levels: 0…1
    float mic = 0;                       // levels: 0…1
    std::optional<std::string> message;  // notice (none: cleared), error

    static RecordingEvent ready() { return {}; }
    static RecordingEvent levels(std::int64_t elapsed_ms, float system, float mic) {
        return {Type::levels, elapsed_ms, system, mic, std::nullopt};
    }
    static RecordingEvent notice(std::optional<std::string> message) {
        return {Type::notice, 0, 0, 0, std::move(message)};
    }
    static RecordingEvent error(std::string message) { return {Type::error, 0, 0, 0, std::move(message)}; }
    static RecordingEvent stopped(std::int64_t elapsed_ms) { return {Type::stopped, elapsed_ms, 0, 0, std::nullopt}; }

    // The JSON text of the event (no line feed), or nothing when a level is
    // not a finite number and the event cannot be written.
    std::optional<std::string> to_json() const;

    // Writes the event as one line on standard output (see helper::output);
    // an event that cannot be written is dropped.
    void send() const;
};

// "ready", "levels", "notice", "error", "stopped".
std::string_view to_string(RecordingEvent::Type type);

// The JSON number of a 32-bit float: the shortest digits that read back to
// the same float ("0.25", "1", "1e-05"). Nothing for NaN or an infinity.
std::optional<std::string> float_json(float value);

}  // namespace helper::capture
