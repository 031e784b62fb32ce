#pragma once

// Span recognition: groups of speech spans of a recording become timed
// sentences. For every group it reads the audio around the group (2 s either
// side), chooses what the recognizer hears (the mix, the system track, or
// the microphone without the echo), levels it with the automatic gain, runs
// the engine on several groups at once and drops sentences the noise test
// takes for background noise.
//
// Runs on the caller's thread, which it blocks; the engine recognizes the
// packs of one wave on threads of its own. At most one wave's audio (the
// groups of `workers` packs) is held at a time. Positions are absolute u64
// samples at 16 kHz, times u32 ms from the recording's start.

#include <cstdint>
#include <span>
#include <vector>

#include "speech/cancel.h"
#include "speech/error.h"
#include "speech/recognize/recognizer.h"
#include "speech/transcribe/audio.h"

namespace speech::recognize::engine {
class SpeechEngine;
}

namespace speech::transcribe {

namespace session {
class Levels;
}

// Which recognition pass runs.
enum class Pass : bool {
    turns,     // the first recognition of every turn
    overlaps,  // stretches where the local user spoke over remote audio, from the microphone
};

// One utterance list per group, in group order (empty when nothing was
// recognized or all was noise). `total` bounds every read; `levels` is the
// recording's envelope. Progress is reported after every wave as groups
// done / groups. The cancellation flag is looked at before every wave (the
// wave under way finishes first): SpeechError::cancelled(). A read or engine
// error ends the call unchanged; nothing partial is returned.
Result<std::vector<std::vector<recognize::Utterance>>> recognize(const recognize::engine::SpeechEngine& engine,
                                                                 std::span<const recognize::Group> groups,
                                                                 std::uint64_t total, const session::Levels& levels,
                                                                 Pass pass, const Reader& reader,
                                                                 const Progress& progress, const CancelFlag& cancel);

// What the recognizer hears of a group in the turn pass, by the share of its
// speech frames in which the system track is above -50 dB: up to 0.1 the
// ducked microphone, from 0.5 the system track, else the mix. `window_start`
// is the absolute position of the sides' first sample.
enum class Heard : std::uint8_t { mix, ducked, system };
Heard heard(const file::SideAudio& sides, std::span<const recognize::SampleRange> spans, std::uint64_t window_start);

// The overlap pass's signal: the raw microphone where the bridged mask of
// frames with local speech is set, the ducked microphone elsewhere.
std::vector<float> local_voice(const file::SideAudio& sides);

// The mask of 20 ms frames with some non-zero `gated` sample, over the
// microphone's length, with gaps of up to 25 frames between set frames
// filled (judged on the mask before filling).
std::vector<std::uint8_t> bridged_mask(const file::SideAudio& sides);

}  // namespace speech::transcribe
