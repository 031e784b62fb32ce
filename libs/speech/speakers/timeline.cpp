/*
 * Turns speech records into numbered speaker turns, overlaps and speaker centroids.
 * `Speech::from_span` cuts a record into overlapping windows with voiceprints; `build_in_place`
 * labels the windows of all records by clustering, lets `record_pieces` turn window labels into
 * labelled stretches, and on two-track input cuts those again where the audio changes sides.
 * Cluster labels become speaker numbers only after that, and the overlaps follow because they are
 * fitted to the finished turns. Positions are samples from the recording's start, 16 to the
 * millisecond, until turns are written; flags and levels are indexed by 20 ms frame from the same
 * origin.
 */
#include "speech/speakers/timeline.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "speech/speakers/cluster.h"
#include "speech/speakers/held.h"

namespace speech::speakers::timeline {

namespace {

constexpr std::uint64_t window_length = 24000;  // 1.5 s
constexpr std::uint64_t window_hop = 12000;     // 0.75 s

}  // namespace

// Clips the span to the audio held and gives null when nothing remains. Windows advance by half
// their length and the last is moved back to end with the record: 40000 samples give windows
// 0–24000, 12000–36000 and 16000–40000. A record shorter than 1.5 s gets a single window of its
// own length.
std::shared_ptr<const Speech> Speech::from_span(std::span<const float> audio, std::uint64_t audio_start,
                                                std::uint64_t span_start, std::uint64_t span_end,
                                                const voiceprint::Embed* embed) {
    const std::uint64_t s = std::max(span_start, audio_start);
    // Held at the maximum so that a start near the top of the range cannot wrap the end round to a
    // small number.
    const std::uint64_t audio_end = audio.size() > UINT64_MAX - audio_start ? UINT64_MAX : audio_start + audio.size();
    const std::uint64_t e = std::min(span_end, audio_end);
    if (e <= s) return nullptr;
    auto speech = std::make_shared<Speech>();
    speech->start = s;
    speech->end = e;
    // Without an embedder the record has no windows, and `record_pieces` returns it as one
    // unlabelled piece.
    if (!embed) return speech;
    const std::uint64_t n = e - s;
    const std::uint64_t extra = n > window_length ? n - window_length : 0;
    const std::uint64_t count = 1 + (extra + window_hop - 1) / window_hop;
    const auto first = s - audio_start;
    speech->windows.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t j = 0; j < count; ++j) {
        const std::uint64_t end = std::min(n, window_length + window_hop * j);
        const std::uint64_t start = end > window_length ? end - window_length : 0;
        auto voiceprint = embed->embed(audio.subspan(first + start, end - start));
        // A window that yields no voiceprint is left out, so windows may leave gaps and their
        // index need not be their hop number; hence the bounds stored with each.
        if (voiceprint) speech->windows.push_back({std::move(*voiceprint), s + start, s + end});
    }
    return speech;
}

}  // namespace speech::speakers::timeline

namespace speech::speakers::timeline {

namespace {

using local::Side;

constexpr std::uint64_t frame = 320;  // 20 ms
constexpr std::uint64_t step = 1600;  // 100 ms
constexpr std::uint64_t cut_reach = 6400;   // a cut moves at most 400 ms
constexpr std::uint64_t cut_margin = 1600;  // and stays 100 ms from the record's ends
// Counted in 100 ms steps: 9 is still short, 10 (a full second) stands.
constexpr std::size_t short_run_steps = 9;  // speaker changes under 1 s are smoothed away
constexpr std::size_t min_side_frames = 15;  // 300 ms
constexpr float mic_level_db = -40.0f;
constexpr std::size_t double_talk_reach = 5;  // system frames either side of a microphone frame
// Active frames up to 25 apart join one run, which bridges at most 24 frames (480 ms) between
// them.
constexpr std::size_t double_talk_bridge = 26;
constexpr std::size_t min_double_talk = 15;
constexpr std::uint32_t overlap_margin_ms = 200;
constexpr std::uint32_t snap_gap_ms = 300;
constexpr std::uint32_t overlap_part_ms = 10000;

// Frames past the end of the flags read as inactive, so callers may look beyond the track, as the
// neighbour searches below do.
bool is_set(const FrameFlags& flags, std::size_t i) { return i < flags.size() && flags[i]; }

std::uint64_t frames_up(std::uint64_t samples) { return (samples + frame - 1) / frame; }

// The side of a stretch from the share of its frames with the system
// track active.
std::optional<Side> side_of(const FrameFlags& system, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t f0 = start / frame;
    const std::uint64_t f1 = frames_up(end);
    // Frames the stretch only partly covers count too; the minimum of 1 keeps an empty stretch
    // from dividing by zero. A window of 24000 samples from 0 spans 75 frames: up to 7 active make
    // it the microphone's, 38 or more the system's, and anything between is undecided.
    const std::uint64_t count = std::max<std::uint64_t>(f1 > f0 ? f1 - f0 : 0, 1);
    std::uint64_t active = 0;
    for (std::uint64_t f = f0; f < f1; ++f) active += is_set(system, f);
    const float r = static_cast<float>(active) / static_cast<float>(count);
    if (r <= 0.1f) return Side::Mic;
    if (r >= 0.5f) return Side::System;
    return std::nullopt;
}

// Every window of every record, in order.
struct Windows {
    std::vector<const Window*> all;
    std::vector<std::size_t> first_of_record;  // index into `all` of each record's first window
};

Windows list_windows(const View& input) {
    Windows w;
    for (const auto& speech : input.speeches) {
        // Absent records get an entry as well, so that the index stays that of `input.speeches`.
        w.first_of_record.push_back(w.all.size());
        if (!speech) continue;
        for (const Window& window : speech->windows) w.all.push_back(&window);
    }
    return w;
}

// The voiceprint of each window: its own, or the one held apart.
struct Prints {
    // A reference and a plain pointer: the window list and the held voiceprints must outlive this
    // object. Index i means the same window in both.
    const std::vector<const Window*>& windows;
    held::HeldVoiceprints* held;

    const Voiceprint& operator()(std::size_t i) const { return held ? held->at(i) : windows[i]->embedding; }
};

// The labels of the windows `which` (ascending).
cluster::Labels labels_of(const Prints& prints, std::span<const std::size_t> which) {
    if (!prints.held) {
        std::vector<const Voiceprint*> out;
        out.reserve(which.size());
        for (const std::size_t i : which) out.push_back(&prints.windows[i]->embedding);
        return cluster::labels_by_reference(out);
    }
    // Clustering sees positions in `which`; the callback maps them back to window indices.
    return cluster::labels_by_access(which.size(), [&](std::size_t k) -> const Voiceprint& { return prints(which[k]); });
}

// One past the largest label, the first number free for other labels; 0 when there are none.
std::uint32_t next_label(std::span<const std::uint32_t> labels) {
    std::uint32_t next = 0;
    for (const std::uint32_t l : labels) next = std::max(next, l + 1);
    return next;
}

// Window labels: one clustering over all windows, or, when both sides have
// windows, each side clustered alone and the windows without a side given
// the nearest side cluster.
std::vector<std::uint32_t> window_labels(const Prints& prints, std::span<const std::optional<Side>> sides) {
    const auto& windows = prints.windows;
    std::vector<std::size_t> mic, system, neither;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (sides[i] == Side::Mic) mic.push_back(i);
        else if (sides[i] == Side::System) system.push_back(i);
        else neither.push_back(i);
    }
    std::vector<std::uint32_t> labels(windows.size(), 0);
    // Also the one-track case, where no window has a side.
    if (mic.empty() || system.empty()) {
        std::vector<std::size_t> all(windows.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        const auto found = labels_of(prints, all);
        std::copy(found.begin(), found.end(), labels.begin());
        return labels;
    }
    const auto mic_labels = labels_of(prints, mic);
    // Moves the system labels above the microphone's so that the two clusterings cannot share a
    // label: microphone labels 0 and 1 give offset 2, and system label 0 becomes 2.
    const std::uint32_t offset = next_label(mic_labels);
    const auto system_labels = labels_of(prints, system);
    cluster::CentroidSums sided;
    for (std::size_t k = 0; k < mic.size(); ++k) {
        labels[mic[k]] = mic_labels[k];
        sided.add(cluster::normalize(prints(mic[k])), mic_labels[k]);
    }
    for (std::size_t k = 0; k < system.size(); ++k) {
        labels[system[k]] = system_labels[k] + offset;
        sided.add(cluster::normalize(prints(system[k])), system_labels[k] + offset);
    }
    const auto centres = std::move(sided).finish();
    // Undecided windows are compared with centres built from sided windows alone, so none of them
    // influences where another goes.
    for (const std::size_t i : neither) labels[i] = cluster::nearest(prints(i), centres);
    return labels;
}

struct Run {
    std::size_t first = 0;  // step
    std::size_t count = 0;  // steps
    std::uint32_t label = 0;
};

// The label held by most windows covering `probe` (the lowest on a tie);
// when none covers it, the only window's or the nearest window's (the
// earliest on a tie).
std::uint32_t label_at(const Speech& speech, std::span<const std::uint32_t> labels, std::uint64_t probe) {
    std::map<std::uint32_t, std::size_t> covering;
    for (std::size_t i = 0; i < speech.windows.size(); ++i) {
        const Window& w = speech.windows[i];
        if (w.start <= probe && probe < w.end) ++covering[labels[i]];
    }
    if (!covering.empty()) {
        auto best = covering.begin();
        // The map runs in ascending label order and a later label must have strictly more windows,
        // which gives a tie to the lowest.
        for (auto it = covering.begin(); it != covering.end(); ++it)
            if (it->second > best->second) best = it;
        return best->first;
    }
    // Reached where windows are missing at the probe. There must be at least one window, which
    // `record_pieces` checks before it asks.
    if (speech.windows.size() == 1) return labels[0];
    std::size_t nearest = 0;
    std::int64_t best = INT64_MAX;
    for (std::size_t i = 0; i < speech.windows.size(); ++i) {
        const Window& w = speech.windows[i];
        const auto p = static_cast<std::int64_t>(probe);
        const std::int64_t d = std::max<std::int64_t>({p - static_cast<std::int64_t>(w.end),
                                                       static_cast<std::int64_t>(w.start) - p, 0});
        if (d < best) best = d, nearest = i;
    }
    return labels[nearest];
}

// Joins neighbours of equal label; the joined run keeps the first one's start, and the counts add
// up.
void coalesce(std::vector<Run>& runs) {
    std::vector<Run> out;
    for (const Run& r : runs) {
        if (!out.empty() && out.back().label == r.label) out.back().count += r.count;
        else out.push_back(r);
    }
    runs = std::move(out);
}

// Short runs are absorbed by a neighbour, the shortest first, until every
// run but a lone one lasts at least 1 s.
void smooth(std::vector<Run>& runs) {
    // Each round removes at least one run, so the loop ends. With A 20 steps, B 5, A 30, B goes to
    // the longer right-hand A, which takes over B's start; `coalesce` then joins both A runs into
    // one of 55. Between neighbours of equal length the left one wins.
    while (runs.size() >= 2) {
        std::optional<std::size_t> shortest;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (runs[i].count > short_run_steps) continue;
            if (!shortest || runs[i].count < runs[*shortest].count) shortest = i;
        }
        if (!shortest) return;
        const std::size_t i = *shortest;
        std::size_t into;
        if (i == 0) into = 1;
        else if (i + 1 == runs.size()) into = i - 1;
        else into = runs[i - 1].count >= runs[i + 1].count ? i - 1 : i + 1;
        runs[into].first = std::min(runs[into].first, runs[i].first);
        runs[into].count += runs[i].count;
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
        coalesce(runs);
    }
}

// Where to cut between two runs whose nominal boundary is `b`: the quietest
// frame within 400 ms, at least 100 ms after `cur` and before `end`.
std::uint64_t quiet_cut(std::uint64_t b, std::uint64_t cur, std::uint64_t end, std::span<const float> levels) {
    // With b = 20000, cur = 0 and end = 48000 the range is 13600 to 26400 samples. Rounding the
    // lower bound up and the upper down keeps the candidate frame starts inside it: frames 43 to
    // 82.
    const std::uint64_t lo = std::max(b > cut_reach ? b - cut_reach : 0, cur + cut_margin);
    const std::uint64_t hi = std::min(b + cut_reach, end > cut_margin ? end - cut_margin : 0);
    const std::uint64_t f_lo = frames_up(lo);
    const std::uint64_t f_hi = hi / frame;
    std::uint64_t cut;
    if (f_lo > f_hi) {
        cut = b;
    } else if (f_lo >= levels.size() || f_lo == f_hi) {
        // A single candidate is taken without comparison; when the levels end before the range,
        // the nominal boundary stays.
        cut = f_hi < levels.size() ? frame * f_hi : b;
    } else {
        std::uint64_t best = f_lo;
        const std::uint64_t last = std::min<std::uint64_t>(f_hi, levels.size() - 1);
        for (std::uint64_t f = f_lo + 1; f <= last; ++f)
            if (cluster::total_order(levels[f]) < cluster::total_order(levels[best])) best = f;
        cut = frame * best;
    }
    // Keeps both sides non-empty where there is room. With a single sample left the result is not
    // beyond `cur`, which the caller has to check.
    return std::min(std::max(cut, cur + 1), end - 1);
}

}  // namespace

// Samples the window labels every 100 ms, smooths the runs and cuts at quiet frames; the pieces
// cover the record without gaps. `window_labels` holds one label per window of this record, in
// window order.
std::vector<Piece> record_pieces(const Speech& speech, std::span<const std::uint32_t> window_labels,
                                 std::span<const float> levels) {
    if (speech.windows.empty() || speech.end <= speech.start) return {Piece{speech.start, speech.end, std::nullopt}};
    const std::uint64_t steps = (speech.end - speech.start + step - 1) / step;
    std::vector<Run> runs;
    for (std::uint64_t i = 0; i < steps; ++i) {
        // Probes sit mid-step; the last step may be partial, so its probe is held inside the
        // record. 24100 samples from 0 make 16 steps, and the last probe, 24800, becomes 24099.
        const std::uint64_t probe = std::min(speech.start + step / 2 + step * i, speech.end - 1);
        const std::uint32_t label = label_at(speech, window_labels, probe);
        if (!runs.empty() && runs.back().label == label) ++runs.back().count;
        else runs.push_back({static_cast<std::size_t>(i), 1, label});
    }
    smooth(runs);

    std::vector<Piece> pieces;
    std::uint64_t cur = speech.start;
    for (std::size_t j = 0; j + 1 < runs.size(); ++j) {
        const std::uint64_t cut = quiet_cut(speech.start + step * runs[j + 1].first, cur, speech.end, levels);
        // Without a usable cut the run gets no piece of its own: `cur` stays, and its stretch goes
        // to the next piece.
        if (cut <= cur) continue;
        pieces.push_back({cur, cut, runs[j].label});
        cur = cut;
    }
    pieces.push_back({cur, speech.end, runs.back().label});
    return pieces;
}

// Counts, per label, the windows on either side; a label belongs to the side with more. A side's
// owner is the label with the most windows there among those belonging to it, the highest label on
// a tie. A side without such a label gets a fresh one, `first_free` or the one after it, so that
// audio there is not left with a cluster of the other side.
SideOwners SideOwners::make(std::span<const std::uint32_t> labels, std::span<const std::optional<Side>> sides,
                            std::uint32_t first_free) {
    std::map<std::uint32_t, std::pair<std::size_t, std::size_t>> counts;  // label -> (mic, system)
    for (std::size_t i = 0; i < labels.size() && i < sides.size(); ++i) {
        if (sides[i] == Side::Mic) ++counts[labels[i]].first;
        else if (sides[i] == Side::System) ++counts[labels[i]].second;
    }
    SideOwners owners{first_free, first_free + 1, {}};
    std::size_t most_mic = 0, most_system = 0;
    for (const auto& [label, c] : counts) {
        const auto [mic, system] = c;
        if (mic > system && mic >= most_mic) owners.mic_owner = label, most_mic = mic;
        if (system > mic && system >= most_system) owners.system_owner = label, most_system = system;
        // Labels with equal counts are left out, and `split_by_side` then does not relabel them.
        if (mic != system) owners.label_sides[label] = mic > system ? Side::Mic : Side::System;
    }
    return owners;
}

namespace {

struct SideRun {
    std::uint64_t first = 0;  // frame
    std::uint64_t last = 0;
    // Frames that voted for the side, so it can be less than last − first + 1.
    std::size_t count = 0;
    Side side = Side::Mic;
};

// Cuts a piece where the audio changes sides for at least 300 ms, and gives
// each part the owner of its side when the piece's label belongs to the
// other side.
void split_by_side(const Piece& piece, const View& input, const SideOwners& owners, std::vector<Piece>& out) {
    const auto& system = *input.system_active;
    std::vector<SideRun> runs;
    for (std::uint64_t i = piece.start / frame; i < frames_up(piece.end); ++i) {
        std::optional<Side> side;
        if (is_set(system, i)) {
            side = Side::System;
        } else if (i < input.levels.size() && input.levels[i] > mic_level_db) {
            bool near_system = false;
            // System activity within 2 frames (40 ms) either side leaves a loud microphone frame
            // undecided; undecided frames are skipped and do not end a run.
            for (std::uint64_t k = i > 2 ? i - 2 : 0; k <= i + 2; ++k) near_system = near_system || is_set(system, k);
            if (!near_system) side = Side::Mic;
        }
        if (!side) continue;
        if (!runs.empty() && runs.back().side == *side) {
            runs.back().last = i;
            ++runs.back().count;
        } else {
            runs.push_back({i, i, 1, *side});
        }
    }
    // Short runs go before the merge, so a brief interruption disappears: microphone 40 frames,
    // system 6, microphone 50 becomes one microphone run of 90.
    std::erase_if(runs, [](const SideRun& r) { return r.count < min_side_frames; });
    std::vector<SideRun> merged;
    for (const SideRun& r : runs) {
        if (!merged.empty() && merged.back().side == r.side) {
            merged.back().count += r.count;
            merged.back().last = r.last;
        } else {
            merged.push_back(r);
        }
    }
    if (merged.empty()) {
        out.push_back(piece);
        return;
    }
    // A label that belongs to no side is kept on both sides of a cut; an unlabelled piece stays
    // unlabelled until `build_in_place` fills it in.
    const auto label_for = [&](Side side) -> std::optional<std::uint32_t> {
        if (!piece.label) return std::nullopt;
        const auto owned = owners.label_sides.find(*piece.label);
        if (owned != owners.label_sides.end() && owned->second != side)
            return side == Side::Mic ? owners.mic_owner : owners.system_owner;
        return piece.label;
    };
    std::uint64_t cur = piece.start;
    for (std::size_t j = 0; j + 1 < merged.size(); ++j) {
        // Midway through the gap between the runs, rounded up to a frame: last frame 100 and next
        // first frame 111 give frame 106, sample 33920.
        std::uint64_t cut = frame * ((merged[j].last + merged[j + 1].first + 1) / 2);
        cut = std::min(std::max(cut, cur + 1), piece.end - 1);
        if (cut <= cur) continue;
        out.push_back({cur, cut, label_for(merged[j].side)});
        cur = cut;
    }
    out.push_back({cur, piece.end, label_for(merged.back().side)});
}

// Stretches of double talk: the microphone's own speech while the system
// track plays, in ms, widened by 200 ms either side.
struct Range {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// Collects microphone frames that have system activity within 100 ms, joins near ones into runs,
// and keeps runs of at least 15 such frames, bridged frames not counted. Frames 50 to 70 become
// 1000 to 1420 ms and, widened, 800 to 1620 ms.
std::vector<Range> double_talk(const FrameFlags& mic, const FrameFlags& system) {
    struct TalkRun {
        std::uint64_t first = 0, last = 0;
        std::size_t count = 0;
    };
    std::vector<TalkRun> runs;
    for (std::uint64_t f = 0; f < mic.size(); ++f) {
        if (!mic[f]) continue;
        bool playing = false;
        for (std::uint64_t k = f > double_talk_reach ? f - double_talk_reach : 0; k <= f + double_talk_reach; ++k)
            playing = playing || is_set(system, k);
        if (!playing) continue;
        if (!runs.empty() && f - runs.back().last < double_talk_bridge) {
            ++runs.back().count;
            runs.back().last = f;
        } else {
            runs.push_back({f, f, 1});
        }
    }
    std::vector<Range> out;
    for (const TalkRun& r : runs) {
        if (r.count < min_double_talk) continue;
        const std::uint64_t start = 20 * r.first;
        out.push_back({static_cast<std::uint32_t>(start > overlap_margin_ms ? start - overlap_margin_ms : 0),
                       static_cast<std::uint32_t>(20 * (r.last + 1) + overlap_margin_ms)});
    }
    return out;
}

// Widens a range to the local speaker's turn that it starts or ends in
// (within 300 ms), when the result stays within 10 s.
void snap(Range& range, std::span<const label::Turn> turns, std::uint32_t local) {
    // Ends as the last local turn that starts before the range and reaches to within 300 ms of it;
    // 64-bit sums keep late times from wrapping.
    const label::Turn* before = nullptr;
    for (const auto& t : turns) {
        if (t.speaker == local && t.start_ms < range.start && std::uint64_t{t.end_ms} + snap_gap_ms >= range.start)
            before = &t;
    }
    // A range of 5000–7000 ms after a local turn of 3000–4800 ms now starts at 3000. If that made
    // it longer than 10 s, the start would stay.
    if (before && range.end - std::min(range.end, before->start_ms) <= overlap_part_ms) range.start = before->start_ms;
    const std::uint32_t end = range.end;
    for (const auto& t : turns) {
        if (t.speaker == local && t.end_ms > end && t.start_ms <= std::uint64_t{end} + snap_gap_ms) {
            // Measured from the start as moved above, so both moves together respect the limit.
            // Only the first turn that qualifies is tried, even if it proves too long.
            if (t.end_ms - range.start <= overlap_part_ms) range.end = t.end_ms;
            break;
        }
    }
}

std::vector<label::Turn> overlaps_of(const View& input, std::span<const label::Turn> turns, std::uint32_t local) {
    auto ranges = double_talk(*input.mic_active, *input.system_active);
    for (Range& r : ranges) snap(r, turns, local);
    std::vector<Range> merged;
    // Snapping may pull two ranges onto the same turn, so they can meet or overlap. Comparing with
    // the last merged range suffices while the starts ascend.
    for (const Range& r : ranges) {
        if (!merged.empty() && r.start <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
        else merged.push_back(r);
    }
    std::vector<label::Turn> out;
    for (const Range& r : merged) {
        const std::uint32_t length = r.end - r.start;
        const std::uint32_t parts = std::max<std::uint32_t>(1, (length + overlap_part_ms - 1) / overlap_part_ms);
        // Equal parts rounded up, the last taking what is left: 25000 ms give 3 parts of 8334,
        // 8334 and 8332 ms.
        const std::uint32_t part = (length + parts - 1) / parts;
        for (std::uint32_t k = 0; k < parts; ++k) {
            const std::uint32_t start = r.start + k * part;
            const std::uint32_t end = k + 1 == parts ? r.end : start + part;
            out.push_back({start, end, local});
        }
    }
    return out;
}

}  // namespace

// Absent flag tracks become null pointers, by which `build_in_place` recognises a one-track
// recording.
Built build(const Input& input) {
    return build_in_place(View{input.levels, input.speeches, input.system_active ? &*input.system_active : nullptr,
                      input.mic_active ? &*input.mic_active : nullptr});
}

Built build_in_place(const View& input) {
    const Windows windows = list_windows(input);
    const bool two_track = input.system_active != nullptr;

    std::vector<std::optional<Side>> sides(windows.all.size());
    if (two_track) {
        for (std::size_t i = 0; i < windows.all.size(); ++i)
            sides[i] = side_of(*input.system_active, windows.all[i]->start, windows.all[i]->end);
    }
    // Held voiceprints stand for the records' windows only when they match
    // them one for one.
    held::HeldVoiceprints* held =
        input.held && input.held->size() == windows.all.size() ? input.held : nullptr;
    const Prints prints{windows.all, held};
    const std::vector<std::uint32_t> labels = window_labels(prints, sides);

    std::vector<Piece> pieces;
    for (std::size_t r = 0; r < input.speeches.size(); ++r) {
        if (!input.speeches[r]) continue;
        const Speech& speech = *input.speeches[r];
        // Window labels form one flat list; this is the record's share of it, matched window for
        // window with `speech.windows`.
        const std::span<const std::uint32_t> own(labels.data() + windows.first_of_record[r], speech.windows.size());
        const auto found = record_pieces(speech, own, input.levels);
        pieces.insert(pieces.end(), found.begin(), found.end());
    }

    std::optional<SideOwners> owners;
    if (two_track) {
        // The free labels start above those of the clusters, so an owner made up for a side
        // without one cannot collide with them.
        owners = SideOwners::make(labels, sides, next_label(labels));
        std::vector<Piece> split;
        for (const Piece& p : pieces) split_by_side(p, input, *owners, split);
        pieces = std::move(split);
    }

    // Unlabelled pieces take the label of the labelled piece before them
    // (the first labelled one at the start); with none, label 0.
    std::optional<std::uint32_t> carried;
    for (const Piece& p : pieces)
        if (p.label) {
            carried = p.label;
            break;
        }
    for (Piece& p : pieces) {
        if (p.label) carried = p.label;
        else p.label = carried.value_or(0);
    }

    Built built;
    built.timeline.algorithm = algorithm;
    std::map<std::uint32_t, std::uint32_t> number;  // label -> speaker
    for (const Piece& p : pieces) {
        // The size is read before the insertion, so a new label gets the next number and a known
        // one keeps its own: labels 4, 2, 4 become speakers 0, 1, 0.
        const std::uint32_t speaker =
            number.try_emplace(*p.label, static_cast<std::uint32_t>(number.size())).first->second;
        const auto start_ms = static_cast<std::uint32_t>(p.start / 16);
        const auto end_ms = static_cast<std::uint32_t>(p.end / 16);
        // A piece that lies within one millisecond rounds to nothing and makes no turn.
        if (end_ms > start_ms) built.timeline.turns.push_back({start_ms, end_ms, speaker});
    }
    std::uint32_t speakers = static_cast<std::uint32_t>(number.size());

    if (two_track && input.mic_active) {
        const auto owner = number.find(owners->mic_owner);
        // The microphone's owner may have no piece; the local speaker then takes the next unused
        // number, which counts as a speaker only if there are overlaps to carry it.
        const std::uint32_t local = owner != number.end() ? owner->second : speakers;
        built.timeline.overlaps = overlaps_of(input, built.timeline.turns, local);
        if (owner == number.end() && !built.timeline.overlaps.empty()) ++speakers;
    }

    cluster::CentroidSums numbered;
    for (std::size_t i = 0; i < windows.all.size(); ++i) {
        const auto n = number.find(labels[i]);
        // A cluster can lose its pieces to smoothing or to a side's owner; it then has no speaker
        // number, and its windows are left out of the centroids.
        if (n == number.end()) continue;
        numbered.add(cluster::normalize(prints(i)), n->second);
    }
    built.centroids = std::move(numbered).finish();
    // Gives a speaker without windows, such as a local one known from overlaps alone, an entry
    // too, so that the list can be indexed by speaker number.
    built.centroids.resize(speakers);

    // The last record present decides, which relies on the records being in time order.
    for (auto it = input.speeches.rbegin(); it != input.speeches.rend(); ++it) {
        if (*it) {
            built.covered_ms = static_cast<std::uint32_t>((*it)->end / 16);
            break;
        }
    }
    return built;
}

}  // namespace speech::speakers::timeline
