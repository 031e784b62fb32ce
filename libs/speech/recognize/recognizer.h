#pragma once

// What every recognizer and transcription path exchange: recognized
// utterances, speech spans, groups of spans recognized as one piece of audio,
// and each recognizer's batching plan. Audio is mono f32 at 16 kHz; positions
// are u64 samples, times u32 ms (samples / 16, rounded down).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/cancel.h"
#include "speech/error.h"

namespace speech::recognize {

// One recognized piece of speech, in track times.
struct Utterance {
    std::string text;
    std::uint32_t start = 0;  // ms
    std::uint32_t end = 0;    // ms

    friend bool operator==(const Utterance&, const Utterance&) = default;
};

// A range of samples, start inclusive, end exclusive.
struct SampleRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

// A speech span, the input of grouping. Spans taken from speaker turns carry
// the speaker's number; live spans carry none.
struct SpeechSpan {
    std::uint64_t start = 0;  // sample
    std::uint64_t end = 0;    // sample, exclusive
    std::optional<std::uint32_t> speaker;

    friend bool operator==(const SpeechSpan&, const SpeechSpan&) = default;
};

struct Mark;
struct GroupPiece;

// A run of spans recognized as one piece of audio.
struct Group {
    std::vector<SampleRange> spans;        // track samples, in input order, never empty
    std::optional<std::uint32_t> speaker;  // the tag of its spans
    std::uint64_t start = 0;               // first sample of its audio, lead-in included
    std::uint64_t end = 0;                 // the last span's end

    // Cuts an utterance recognized from a pack of several groups (times in
    // pack ms) back onto the pack's groups: its text is shared out by how
    // much of the utterance's time lies in each group's audio, each cut moved
    // to a clause mark or space within 4 characters when there is one. An
    // utterance overlapping no group goes whole to the nearest one. Pieces
    // come back in text order with track times; empty pieces are left out.
    static std::vector<GroupPiece> split(const Utterance& utterance, std::span<const Mark> marks);

    friend bool operator==(const Group&, const Group&) = default;
};

// Where one group's audio lies in a pack's audio.
struct Mark {
    std::uint32_t start = 0;  // pack ms
    std::uint32_t end = 0;    // pack ms
    std::size_t group = 0;    // index into the caller's group list
    std::uint64_t group_start = 0;  // the group's `start` (track samples)
};

// One utterance, or a share of one, that belongs to a group.
struct GroupPiece {
    std::size_t group = 0;
    Utterance utterance;

    friend bool operator==(const GroupPiece&, const GroupPiece&) = default;
};

// What a recognizer asks of the engine.
struct Batching {
    std::size_t workers = 1;      // packs recognized at the same time
    std::uint32_t target_ms = 0;  // longest group; 0: spans are never joined
    std::uint32_t gap_ms = 0;     // longest silence inside a group
    std::uint32_t max_ms = 0;     // longest pack; 0: one group per pack

    friend bool operator==(const Batching&, const Batching&) = default;
};

inline constexpr Batching local_batching{.workers = 1, .target_ms = 0, .gap_ms = 0, .max_ms = 0};
inline constexpr Batching cloud_batching{.workers = 4, .target_ms = 20000, .gap_ms = 1000, .max_ms = 60000};
inline constexpr Batching apple_batching{.workers = 1, .target_ms = 30000, .gap_ms = 1000, .max_ms = 0};

// A speech recognizer. Implementations must allow concurrent calls of
// `recognize` from several threads: the engine shares one across its workers.
class Recognizer {
public:
    virtual ~Recognizer() = default;

    // The recognizer's fixed plan.
    virtual Batching batching() const = 0;

    // Recognizes one pack. `samples` is the pack's audio; `spans` are the
    // speech inside it, relative to samples[0]; `offset_ms` is added to every
    // time computed, so the utterances come back in track times. `cancel`
    // (none when null) stops a recognition that waits on something outside
    // this process: it then fails with SpeechError::cancelled() at once.
    // A recognizer whose pass is short may ignore it. Every override keeps
    // the null default, so a call means the same through any type.
    virtual Result<std::vector<Utterance>> recognize(std::span<const float> samples, std::uint32_t offset_ms,
                                                     std::span<const SampleRange> spans,
                                                     const CancelFlag* cancel = nullptr) const = 0;
};

}  // namespace speech::recognize
