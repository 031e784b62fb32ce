/*
 * Finds the speaker of a time span from a timeline of turns, joins two speakers into one, and
 * matches the speaker numbers of two timelines with equal spans. The lookup relies on the turns
 * being in time order.
 */
#include "speech/speakers/label.h"

#include <algorithm>

namespace speech::speakers::label {

std::optional<std::uint32_t> Timeline::assign(std::uint32_t start, std::uint32_t end) const {
    // Ends ascend, so the turns ending at or before `start` come first.
    const auto first = std::partition_point(turns.begin(), turns.end(), [&](const Turn& t) { return t.end_ms <= start; });
    const auto d = static_cast<std::size_t>(first - turns.begin());
    std::map<std::uint32_t, std::uint64_t> covered;
    for (auto it = first; it != turns.end() && it->start_ms < end; ++it) {
        const std::uint32_t lo = std::max(start, it->start_ms);
        const std::uint32_t hi = std::min(end, it->end_ms);
        if (hi > lo) covered[it->speaker] += hi - lo;
    }
    if (!covered.empty()) {
        // The map ascends by speaker and the comparison is strict, so a tie goes to the lowest
        // number. With speaker 0 at 0–1000 and speaker 1 at 1000–3000, the span 800–1500 covers
        // 200 and 500 ms and gets speaker 1.
        auto best = covered.begin();
        for (auto it = covered.begin(); it != covered.end(); ++it)
            if (it->second > best->second) best = it;
        return best->first;
    }
    if (turns.empty()) return std::nullopt;
    if (d == 0) return turns.front().speaker;
    // No turn overlaps the span, so the nearer neighbour wins, and the previous one at equal
    // distance.
    const Turn& previous = turns[d - 1];
    const std::uint32_t before = start > previous.end_ms ? start - previous.end_ms : 0;
    if (d < turns.size()) {
        const Turn& next = turns[d];
        const std::uint32_t after = next.start_ms > end ? next.start_ms - end : 0;
        if (after < before) return next.speaker;
    }
    return previous.speaker;
}

void Timeline::merge(std::uint32_t from, std::uint32_t into) { merge_speakers(turns, overlaps, from, into); }

void merge_speakers(std::vector<Turn>& turns, std::vector<Turn>& overlaps, std::uint32_t from, std::uint32_t into) {
    // Shared by both lists, so a speaker has the same number in each. Numbers follow first
    // appearance, turns before overlaps: speakers 2, 0, 1 with 1 merged into 0 become 0, 1, 1.
    std::map<std::uint32_t, std::uint32_t> number;
    const auto renumber = [&](std::vector<Turn>& list) {
        for (Turn& t : list) {
            if (t.speaker == from) t.speaker = into;
            t.speaker = number.try_emplace(t.speaker, static_cast<std::uint32_t>(number.size())).first->second;
        }
    };
    renumber(turns);
    renumber(overlaps);
}

// Maps this timeline's speaker numbers to those of `other`, pairing entries by position; any
// difference in list lengths or times gives nullopt.
std::optional<std::map<std::uint32_t, std::uint32_t>> Timeline::renumbered(const Timeline& other) const {
    if (turns.size() != other.turns.size() || overlaps.size() != other.overlaps.size()) return std::nullopt;
    std::map<std::uint32_t, std::uint32_t> out;
    const auto pair_up = [&](const std::vector<Turn>& mine, const std::vector<Turn>& theirs) {
        for (std::size_t i = 0; i < mine.size(); ++i) {
            if (mine[i].start_ms != theirs[i].start_ms || mine[i].end_ms != theirs[i].end_ms) return false;
            out[mine[i].speaker] = theirs[i].speaker;
        }
        return true;
    };
    if (!pair_up(turns, other.turns) || !pair_up(overlaps, other.overlaps)) return std::nullopt;
    return out;
}

}  // namespace speech::speakers::label
