#pragma once

// Loudness levelling before voice-activity detection and recognition: quiet
// speech is lifted so that the loudest part within about a second reaches
// -20 dB (by at most 24 dB); loud passages are never attenuated. Pure
// computation on 16 kHz mono samples; results are new vectors.

#include <cstdint>
#include <span>
#include <vector>

namespace speech::audio::gain {

// The samples with the automatic gain applied: per 100 ms frame (1600
// samples from samples[0], the last one possibly shorter) a gain from the
// loudest frame within ±10 frames, interpolated between frame centres, every
// output clamped to ±0.98. Same length as the input.
std::vector<float> auto_gain(std::span<const float> samples);

// Multiplies `samples` in place by the linear gains of their 100 ms frames
// (`gains[k]` belongs to position 800 + 1600·k; before the first centre frame
// 0's gain, past the last centre the last gain, linear in between) and clamps
// to ±0.98. Does nothing without gains.
void apply(std::span<float> samples, std::span<const float> gains);

// The state of the streaming gain, owned by one transcription session.
// Invariant: pending_start <= emitted <= pending_start + pending.size().
struct GainWindow {
    std::vector<float> pending;       // retained samples; the session appends new audio here
    std::uint64_t pending_start = 0;  // position of pending[0]; a multiple of 1600
    std::uint64_t emitted = 0;        // position up to which gained samples were handed out
};

// The gained samples of positions [emitted, up_to) (up_to is capped at the
// end of `pending`), or nothing when up_to <= emitted; then moves `emitted` to
// up_to and drops retained audio more than 2 s (rounded to 1600) before it.
// Called with up_to = the end of the audio less 2 s, rounded down to 1600,
// while audio arrives and with the end at the last call, the pieces join to
// exactly `auto_gain` of the whole stream.
std::vector<float> normalize(GainWindow& window, std::uint64_t up_to);

}  // namespace speech::audio::gain
