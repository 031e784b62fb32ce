/*
 * Turns groups of speech spans into sentence lists, one wave of packs after another. For each
 * group in a wave, `prepare` reads a window of audio, picks one signal through `heard` or
 * `local_voice`, and returns two cuts of it: the levelled one goes to the engine, the other
 * decides afterwards which sentences stay. Groups and sentences carry positions in the recording,
 * while the audio is indexed from its window's start, so that start is subtracted before any cut.
 * Nothing is kept between calls, and each wave's audio is released before the next is read.
 */
#include "speech/transcribe/recognize.h"

#include <algorithm>

#include "speech/audio/gain.h"
#include "speech/audio/level.h"
#include "speech/audio/noise.h"
#include "speech/audio/samples.h"
#include "speech/recognize/engine.h"
#include "speech/transcribe/session.h"

namespace speech::transcribe {

namespace {

constexpr std::uint64_t frame = 320;    // 20 ms
constexpr std::uint64_t margin = 32000;  // 2 s read either side of a group
constexpr std::size_t bridge = 25;       // frames
constexpr float system_active_db = -50.0f;

using recognize::Group;
using recognize::Utterance;

// Clamps both ends to the signal, so a range past its end comes back shorter or empty: 900 to 1200
// of 1000 samples gives 900 to 1000. The result is a view and lives only as long as `signal`.
std::span<const float> cut(std::span<const float> signal, std::uint64_t from, std::uint64_t to) {
    const std::size_t lo = static_cast<std::size_t>(std::min<std::uint64_t>(signal.size(), from));
    const std::size_t hi = static_cast<std::size_t>(std::clamp<std::uint64_t>(to, lo, signal.size()));
    return signal.subspan(lo, hi - lo);
}

// A group's audio as the engine gets it (levelled) and as the noise test
// judges it (not levelled), both from the group's start to its end.
struct Prepared {
    std::vector<float> gained;
    std::vector<float> plain;
};

// A group from 48000 to 80000 in a recording of 100000 samples reads 16000 to 100000, then cuts
// 32000 to 64000 out of that window.
Result<Prepared> prepare(const Group& g, std::uint64_t total, Pass pass, const Reader& reader) {
    // Tested before subtracting, because an unsigned difference would wrap for a group in the
    // first 2 s.
    const std::uint64_t rs = g.start > margin ? g.start - margin : 0;
    // The outer max keeps the window from running backwards when the group starts beyond `total`.
    const std::uint64_t re = std::max(rs, std::min(total, g.end + margin));
    file::TrackAudio audio = SPEECH_TRY(reader(rs, re));

    std::vector<float> chosen;
    // A recording without separate sides has only the mix, so the pass makes no difference here.
    if (!audio.sides) {
        chosen = std::move(audio.mix);
    } else if (pass == Pass::overlaps) {
        chosen = local_voice(*audio.sides);
    } else {
        switch (heard(*audio.sides, g.spans, rs)) {
            case Heard::ducked: chosen = std::move(audio.sides->ducked); break;
            case Heard::system: chosen = std::move(audio.sides->system); break;
            case Heard::mix: chosen = std::move(audio.mix); break;
        }
    }
    // Levelled with its margins, so the gain sees beyond the group's edges.
    const std::vector<float> gained = audio::gain::auto_gain(chosen);
    const std::uint64_t from = g.start - rs;
    const std::uint64_t to = g.end - rs;
    const auto gained_cut = cut(gained, from, to);
    const auto plain_cut = cut(chosen, from, to);
    // Copied out because both cuts are views into vectors that end with this function.
    return Prepared{{gained_cut.begin(), gained_cut.end()}, {plain_cut.begin(), plain_cut.end()}};
}

}  // namespace

// Frames are counted from the window's start and both span ends round down: with the window at 0,
// a span from 500 to 1600 covers frames 1 to 4. Spans that overlap count their shared frames
// twice.
Heard heard(const file::SideAudio& sides, std::span<const recognize::SampleRange> spans, std::uint64_t window_start) {
    const std::span<const float> system = sides.system;
    const std::uint64_t whole = system.size() / frame;
    std::uint64_t counted = 0;
    std::uint64_t active = 0;
    for (const auto& span : spans) {
        const std::uint64_t first = (span.start > window_start ? span.start - window_start : 0) / frame;
        // `whole` leaves out an incomplete last frame, so every `subspan` below stays inside the
        // track.
        const std::uint64_t last = std::min(whole, (span.end > window_start ? span.end - window_start : 0) / frame);
        for (std::uint64_t f = first; f < last; ++f) {
            ++counted;
            if (audio::frame_level(system.subspan(f * frame, frame)) > system_active_db) ++active;
        }
    }
    // When no frame was counted the ratio is 0 and the choice is `ducked`. With 3 active frames of
    // 10 it is 0.3, which gives the mix.
    const float ratio = static_cast<float>(active) / static_cast<float>(std::max<std::uint64_t>(1, counted));
    if (ratio <= 0.1f) return Heard::ducked;
    if (ratio >= 0.5f) return Heard::system;
    return Heard::mix;
}

std::vector<std::uint8_t> bridged_mask(const file::SideAudio& sides) {
    // Rounded up so that a partial last frame has an entry too: 321 samples make 2 frames.
    // `local_voice` relies on this when it looks up a sample's frame.
    const std::size_t frames = (sides.mic.size() + frame - 1) / frame;
    std::vector<std::uint8_t> set(frames, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        // Where `gated` is shorter than the microphone the range is empty and the frame stays
        // unset.
        const std::size_t from = std::min(sides.gated.size(), f * frame);
        const std::size_t to = std::min(sides.gated.size(), from + frame);
        set[f] = std::any_of(sides.gated.begin() + static_cast<std::ptrdiff_t>(from),
                             sides.gated.begin() + static_cast<std::ptrdiff_t>(to), [](float s) { return s != 0.0f; });
    }
    // The nearest set frame after each frame, judged on the mask before
    // filling; walking forward keeps the nearest one before.
    std::vector<std::size_t> next(frames, SIZE_MAX);
    // Runs from the last frame down to 1, filling the entry before it; the last frame has no
    // successor and keeps SIZE_MAX.
    for (std::size_t f = frames; f-- > 1;) next[f - 1] = set[f] ? f : next[f];
    std::vector<std::uint8_t> out = set;
    std::size_t previous = SIZE_MAX;
    for (std::size_t f = 0; f < frames; ++f) {
        // Each frame needs a set frame within 25 on both sides, measured separately: with 10 and
        // 40 set, 15 to 35 are filled. The SIZE_MAX test on `previous` matters because `f -
        // SIZE_MAX` wraps to `f + 1`, which would fill frames at the very start.
        if (!set[f] && previous != SIZE_MAX && f - previous <= bridge && next[f] != SIZE_MAX && next[f] - f <= bridge)
            out[f] = 1;
        if (set[f]) previous = f;
    }
    return out;
}

std::vector<float> local_voice(const file::SideAudio& sides) {
    const auto mask = bridged_mask(sides);
    // The shorter of the two tracks sets the length, so neither is read past its end.
    const std::size_t n = std::min(sides.mic.size(), sides.ducked.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = mask[i / frame] ? sides.mic[i] : sides.ducked[i];
    return out;
}

Result<std::vector<std::vector<Utterance>>> recognize(const recognize::engine::SpeechEngine& engine,
                                                      std::span<const Group> groups, std::uint64_t total,
                                                      const session::Levels& levels, Pass pass, const Reader& reader,
                                                      const Progress& progress, const CancelFlag& cancel) {
    // Sized up front because packs name groups by index, and each list is stored at its group's
    // own place.
    std::vector<std::vector<Utterance>> result(groups.size());
    if (groups.empty()) return result;
    const recognize::Batching plan = engine.batching();
    const auto packs = recognize::engine::packs(groups, plan.max_ms);
    const std::size_t workers = std::max<std::size_t>(1, plan.workers);

    std::size_t done = 0;
    for (std::size_t first = 0; first < packs.size(); first += workers) {
        if (is_cancelled(cancel)) return std::unexpected(SpeechError::cancelled());
        std::vector<std::size_t> members;
        for (std::size_t p = first; p < std::min(packs.size(), first + workers); ++p)
            members.insert(members.end(), packs[p].begin(), packs[p].end());

        std::vector<Group> wave;
        std::vector<std::vector<float>> gained;
        std::vector<std::vector<float>> plain;
        // `wave`, `gained` and `plain` grow in step with `members`, so index k means the same
        // group in all four.
        for (const std::size_t i : members) {
            Prepared audio = SPEECH_TRY(prepare(groups[i], total, pass, reader));
            wave.push_back(groups[i]);
            gained.push_back(std::move(audio.gained));
            plain.push_back(std::move(audio.plain));
        }
        auto lists = SPEECH_TRY(engine.recognize(wave, gained));
        for (std::size_t k = 0; k < members.size(); ++k) {
            // `plain[k]` begins at the group's start, so this is the time of its first sample.
            const std::uint32_t group_ms = audio::samples_to_ms(wave[k].start);
            // Filtered before the list is moved into the result. An end earlier than its start is
            // raised to the start, so the tested range never runs backwards.
            std::erase_if(lists[k], [&](const Utterance& u) {
                return !audio::noise::is_speech(levels.levels(), u.start, std::max(u.start, u.end), plain[k], group_ms);
            });
            result[members[k]] = std::move(lists[k]);
        }
        // Counts groups, not packs, as packs can differ in size: 4 of 10 groups after the first
        // wave reports 0.4.
        done += members.size();
        if (progress) progress(static_cast<float>(done) / static_cast<float>(groups.size()));
    }
    return result;
}

}  // namespace speech::transcribe
