/*
 * Decides on each pass whether a recording goes on, shows a countdown or stops. check first
 * updates the times of the last growth and the last voice, then tests for a stall and after that
 * for silence, so a stall wins when both apply. cut_point separately drops a cut that the live
 * transcription has not caught up with.
 */
#include "app/recording/auto_stop.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace app::recording {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Whole seconds left, rounded up, from the remaining time read as a 32-bit
// float (as the countdown is shown).
std::uint32_t seconds_up(nanoseconds remaining) {
    // `remaining` must not be negative, as the result is unsigned; check calls this while silence
    // is below the limit. 59.2 s gives 60.
    const auto whole = duration_cast<seconds>(remaining);
    const auto frac = remaining - whole;
    const float value = static_cast<float>(whole.count()) + static_cast<float>(frac.count()) / 1e9F;
    return static_cast<std::uint32_t>(std::ceil(value));
}

std::uint32_t plus_kept(std::uint32_t written) {
    // Added in 64 bits and capped, as a wrapped sum would give a far too early cut.
    const std::uint64_t cut = std::uint64_t{written} + kept_after_voice_ms;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cut, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Verdict AutoStop::check(const CheckInput& in) {
    const bool progress = in.written > last_written;
    last_written = in.written;

    if (progress) {
        progress_at = in.now;
        // Paused time counts as voice, so silence is measured anew from the last paused pass.
        if (in.paused) {
            heard(in.now, in.written);
            return {};
        }
        if (in.voice || in.level >= voice_level) heard(in.now, in.written);
    } else {
        if (in.paused) {
            progress_at = in.now;
            heard(in.now, in.written);
            return {};
        }
        // Without new audio only new lines count: the level is stale.
        if (in.voice) heard(in.now, in.written);
    }

    // The cast drops fractions, so "over 89" first holds at 90 s. Standing before the zero-limit
    // test, it works even with the silence stop off.
    if (in.now >= progress_at && duration_cast<seconds>(in.now - progress_at) > stall_limit - seconds(1))
        return Verdict{.stop = true, .message = std::string(stalled_message)};

    if (in.limit == nanoseconds::zero()) return {};

    const nanoseconds silence = in.now > voice_at ? in.now - voice_at : nanoseconds::zero();
    const nanoseconds remaining = in.limit - silence;
    if (silence >= in.limit) {
        const auto minutes = duration_cast<seconds>(in.limit).count() / 60;
        return Verdict{.stop = true,
                       .message = fmt::format("{}{} 分钟无人发言", auto_stopped, minutes),
                       .cut_ms = plus_kept(voice_written)};
    }
    // A limit of 60 s counts down over its last 30 s; from 120 s up, over the last 60 s.
    const nanoseconds window = in.limit < seconds(120) ? in.limit / 2 : nanoseconds(seconds(60));
    if (remaining <= window) return Verdict{.countdown = seconds_up(remaining)};
    return {};
}

std::optional<std::uint32_t> cut_point(std::optional<std::uint32_t> cut_ms, std::uint32_t duration_ms,
                                       std::optional<std::uint32_t> live_position_ms) {
    if (!cut_ms || *cut_ms >= duration_ms || !live_position_ms) return std::nullopt;
    // For 600,000 ms of audio, a position of 570,000 allows the cut; 569,999 does not.
    if (std::uint64_t{*live_position_ms} + kept_after_voice_ms < duration_ms) return std::nullopt;
    return cut_ms;
}

}  // namespace app::recording
