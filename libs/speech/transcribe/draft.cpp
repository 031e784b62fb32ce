/*
 * Splits recognition between two passes and joins their results. `spans_by_turn` removes a
 * speaker's overlaps from the spans of the first pass, `rerecognize_turns` recognizes those
 * overlaps separately, and `draft` merges both, dropping second-pass sentences that echo another
 * speaker. All three must get the same timeline, since it decides what is cut out, what is
 * recognized again and who speaks each line. Utterances and turns are in milliseconds, spans in
 * samples.
 */
#include "speech/transcribe/draft.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "domain/text/utf8.h"
#include "speech/recognize/engine.h"
#include "speech/transcribe/recognize.h"

namespace speech::transcribe {

namespace {

// Being 64 bits wide, it keeps the sums with 32-bit times in `repeats` from wrapping.
constexpr std::uint64_t near_ms = 1000;   // first-pass lines this close count for repetitions
constexpr std::uint32_t lead_in_ms = 300;

// Letters (Chinese characters included) and digits, as Unicode counts them.
bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The pairs of adjacent letters and digits of a text, white space and marks
// left out, in order.
std::vector<std::uint64_t> letter_pairs(std::string_view text) {
    std::vector<char32_t> chars;
    for (const char32_t c : domain::text::decode_all(text))
        if (is_alphanumeric(c)) chars.push_back(c);
    std::vector<std::uint64_t> pairs;
    // The first character fills the upper 32 bits, so "ab" and "ba" differ. "a, bc" gives ab and
    // bc; fewer than two characters give no pairs.
    for (std::size_t i = 0; i + 1 < chars.size(); ++i)
        pairs.push_back(std::uint64_t{chars[i]} << 32 | chars[i + 1]);
    return pairs;
}

struct Line {
    recognize::Utterance utterance;
    std::uint32_t speaker = 0;
};

// Whether a second-pass sentence mostly repeats what another speaker was
// recognized saying within 1 s of it.
bool repeats(const Line& second, std::span<const Line> first, std::span<const std::vector<std::uint64_t>> first_pairs) {
    const auto pairs = letter_pairs(second.utterance.text);
    // Sentences of at most two letters or digits give too little to compare and are kept, even
    // when another speaker said the same.
    if (pairs.size() < 2) return false;
    std::unordered_set<std::uint64_t> heard;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const auto& f = first[i];
        if (f.speaker == second.speaker) continue;
        // Both comparisons are strict: after a line ending at 5000 ms, a sentence starting at 5999
        // still counts as near, one starting at 6000 does not.
        if (f.utterance.start < second.utterance.end + near_ms && second.utterance.start < f.utterance.end + near_ms)
            heard.insert(first_pairs[i].begin(), first_pairs[i].end());
    }
    // Pairs from all nearby lines are pooled, so an echo split over several lines is still found.
    // A pair that occurs twice in the sentence counts twice.
    const auto hits = static_cast<std::uint64_t>(
        std::count_if(pairs.begin(), pairs.end(), [&](std::uint64_t p) { return heard.contains(p); }));
    // The 80 % test in whole numbers: of 5 pairs 4 must be heard (20 >= 20), of 4 pairs all 4,
    // since 3 give only 15 against 16.
    return 5 * hits >= 4 * pairs.size();
}

}  // namespace

Draft draft(const recognize::engine::SpeechEngine& engine, std::span<const recognize::Utterance> first,
            std::span<const SpeakerUtterance> second, const speakers::label::Timeline& timeline,
            std::uint32_t duration_ms) {
    std::vector<Line> lines;
    lines.reserve(first.size() + second.size());
    for (const auto& u : first) lines.push_back({u, timeline.assign(u.start, u.end).value_or(0)});
    // This view points into `lines`, so accepted sentences gather in `kept` and are appended only
    // after the last comparison. Second-pass sentences are therefore not compared with each other.
    const std::span<const Line> first_lines(lines.data(), lines.size());

    std::vector<std::vector<std::uint64_t>> first_pairs;
    if (!second.empty())
        for (const auto& l : first_lines) first_pairs.push_back(letter_pairs(l.utterance.text));
    std::vector<Line> kept;
    for (const auto& [u, speaker] : second) {
        Line line{u, speaker};
        if (!repeats(line, first_lines, first_pairs)) kept.push_back(std::move(line));
    }
    lines.insert(lines.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    // Must stay a stable sort: the first pass stands in front of the second here, and only
    // stability keeps that order for equal times.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return std::pair(a.utterance.start, a.utterance.end) < std::pair(b.utterance.start, b.utterance.end);
    });

    Draft out{engine.label(), {}, timeline, duration_ms};
    out.lines.reserve(lines.size());
    std::uint32_t previous_end = 0;
    for (auto& l : lines) {
        // Open the line a little into the pause before it, for playback.
        const std::uint32_t start = l.utterance.start;
        // With a start of 5000, a previous end of 3000 opens the line at 4700 and one of 4900 at
        // 4900. If the previous line runs on to 5200, the inner minimum holds the line at its own
        // start, 5000.
        const std::uint32_t opened =
            std::max(start > lead_in_ms ? start - lead_in_ms : 0, std::min(start, previous_end));
        previous_end = l.utterance.end;
        out.lines.push_back({std::move(l.utterance.text), l.speaker, opened, l.utterance.end});
    }
    return out;
}

}  // namespace speech::transcribe

namespace speech::transcribe::session {

namespace {

using speakers::label::Turn;

// Widened before multiplying, because 32 bits would overflow after about 74 hours of recording.
constexpr std::uint64_t pos(std::uint32_t ms) { return std::uint64_t{ms} * 16; }
constexpr std::uint64_t min_piece = 4800;  // 300 ms

// The turns as position ranges; starts and ends both ascend.
struct Edges {
    // A view of the timeline's turns, which must outlive it. The binary searches below give wrong
    // answers if the turns are not in ascending order.
    std::span<const Turn> turns;

    // The turn with start <= p < end, if any.
    bool inside(std::uint64_t p) const {
        // Finds the first turn ending after `p`. If even that one starts later, `p` lies in a
        // pause, as later turns start no earlier.
        const auto it = std::partition_point(turns.begin(), turns.end(), [&](const Turn& t) { return pos(t.end_ms) <= p; });
        return it != turns.end() && pos(it->start_ms) <= p;
    }
    // Where a cut starting at `o` really starts: `o` inside a turn, else the
    // end of the turn before it (when there is one).
    std::uint64_t left_end(std::uint64_t o) const {
        if (inside(o)) return o;
        const auto it = std::partition_point(turns.begin(), turns.end(), [&](const Turn& t) { return pos(t.end_ms) < o; });
        return it == turns.begin() ? o : pos(std::prev(it)->end_ms);
    }
    // Where speech resumes after a cut ending at `m`: `m` inside a turn, else
    // the start of the turn after it (when there is one).
    std::uint64_t right_start(std::uint64_t m) const {
        if (inside(m)) return m;
        const auto it = std::partition_point(turns.begin(), turns.end(), [&](const Turn& t) { return pos(t.start_ms) <= m; });
        return it == turns.end() ? m : pos(it->start_ms);
    }
};

}  // namespace

std::vector<recognize::SpeechSpan> spans_by_turn(std::span<const recognize::SpeechSpan> spans,
                                                 const speakers::label::Timeline& timeline) {
    const Edges edges{timeline.turns};
    std::vector<recognize::SpeechSpan> out;
    for (const auto& span : spans) {
        // A span without a speaker matches nothing and passes through, which is why
        // `*span.speaker` may be read further down.
        const auto hits = [&](const Turn& o) {
            return span.speaker && o.speaker == *span.speaker && pos(o.start_ms) < span.end && span.start < pos(o.end_ms);
        };
        // Spans that take this way skip the minimum length, which applies only to what a cut
        // leaves.
        if (std::none_of(timeline.overlaps.begin(), timeline.overlaps.end(), hits)) {
            out.push_back(span);
            continue;
        }
        // Each overlap cuts what the earlier ones left, so one span can end up in several pieces,
        // still in time order.
        std::vector<recognize::SampleRange> pieces{{span.start, span.end}};
        for (const Turn& overlap : timeline.overlaps) {
            if (overlap.speaker != *span.speaker) continue;
            const std::uint64_t o = pos(overlap.start_ms);
            const std::uint64_t m = pos(overlap.end_ms);
            std::vector<recognize::SampleRange> next;
            for (const auto& [h, l] : pieces) {
                if (m <= h || l <= o) {
                    next.push_back({h, l});
                    continue;
                }
                // With turns at 1000–4000 and 6000–9000 ms, a span over 1000–9000 and an overlap
                // at 5000–7000, the cut start falls into the pause and moves back to 4000, while
                // its end lies in a turn and stays. That leaves 1000–4000 and 7000–9000. The
                // bounds `h` and `l` keep a moved edge from reaching outside the piece.
                const std::uint64_t t = o <= h ? h : std::max(h, edges.left_end(o));
                const std::uint64_t u = m >= l ? l : std::min(l, edges.right_start(m));
                if (t > h) next.push_back({h, t});
                if (u < l) next.push_back({u, l});
            }
            pieces = std::move(next);
        }
        for (const auto& [h, l] : pieces)
            if (l - h >= min_piece) out.push_back({h, l, span.speaker});
    }
    return out;
}

Result<std::vector<SpeakerUtterance>> rerecognize_turns(const recognize::engine::SpeechEngine& engine,
                                                        const speakers::label::Timeline& timeline,
                                                        std::uint64_t total, const Levels& levels,
                                                        const Reader& reader, const CancelFlag& cancel) {
    std::vector<recognize::SpeechSpan> spans;
    for (const Turn& o : timeline.overlaps) {
        const std::uint64_t start = pos(o.start_ms);
        // An overlap running past the recording is shortened, and one wholly beyond it ends up
        // with start >= end and is skipped.
        const std::uint64_t end = std::min(pos(o.end_ms), total);
        if (start < end) spans.push_back({start, end, o.speaker});
    }
    if (spans.empty()) return std::vector<SpeakerUtterance>{};
    const auto groups = engine.group_spans(spans);
    // The result is read by group index below, so it must hold one list per group in the same
    // order. The empty argument means this pass reports no progress.
    const auto lists = SPEECH_TRY(transcribe::recognize(engine, groups, total, levels, Pass::overlaps, reader, {}, cancel));
    std::vector<SpeakerUtterance> out;
    for (std::size_t i = 0; i < groups.size(); ++i)
        for (const auto& u : lists[i]) out.emplace_back(u, groups[i].speaker.value_or(0));
    return out;
}

}  // namespace speech::transcribe::session
