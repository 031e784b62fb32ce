#pragma once

// When a recording ends by itself: the recorder wrote nothing for 90 s, or
// nobody spoke for the configured number of minutes. The watchdog (its
// thread in service.cpp) feeds one check per pass; the check reads no clock
// of its own, so its outcome depends only on its state and its input.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace app::recording {

using Elapsed = std::chrono::nanoseconds;  // since the recording's start instant

// A stop for lack of written audio keeps the whole recording.
inline constexpr std::string_view stalled_message = "录音已自动结束：长时间未写入音频";
// The prefix of every automatic stop's notice.
inline constexpr std::string_view auto_stopped = "录音已自动结束：";
// Written audio that has not grown for this long stops the recording.
inline constexpr std::chrono::seconds stall_limit{90};
// A silence stop keeps this much audio after the last voice.
inline constexpr std::uint32_t kept_after_voice_ms = 30'000;
// A level at or above this, in a pass whose audio grew, counts as voice.
inline constexpr float voice_level = 0.4F;

// One pass's input.
struct CheckInput {
    Elapsed now{0};                   // since the start; 0 when the clock reads earlier
    Elapsed limit{0};                 // the silence that stops; 0: never
    std::uint32_t written = 0;        // ms of audio written (the recorder's elapsed time)
    float level = 0;                  // the louder of the two tracks
    bool voice = false;               // this pass brought new live lines
    bool paused = false;
};

struct Verdict {
    bool stop = false;
    // Continue: seconds left before the silence stop, while in the countdown.
    std::optional<std::uint32_t> countdown;
    // Stop: the notice, and where the tracks are cut (ms).
    std::string message;
    std::optional<std::uint32_t> cut_ms;

    bool operator==(const Verdict&) const = default;
};

// The bookkeeping of one recording; all zero at the start.
struct AutoStop {
    Elapsed voice_at{0};              // when voice was last seen
    Elapsed progress_at{0};           // when the written amount last grew
    std::uint32_t voice_written = 0;  // ms written when voice was last seen
    std::uint32_t last_written = 0;   // ms written at the previous check

    Verdict check(const CheckInput& in);
    // The user chose to go on: as if someone had spoken just now.
    void heard(Elapsed now, std::uint32_t written) {
        voice_at = now;
        voice_written = written;
    }
};

// Where a stop cuts the tracks, if anywhere: a cut before their end, and
// only while the live transcription has come within 30 s of the end (so the
// silence behind the cut was listened to, not merely not yet recognised).
// `live_position_ms` is none without a running live transcription.
std::optional<std::uint32_t> cut_point(std::optional<std::uint32_t> cut_ms, std::uint32_t duration_ms,
                                       std::optional<std::uint32_t> live_position_ms);

}  // namespace app::recording
