#pragma once

// The speaker timeline of a recording as stored with its transcript: turns
// (who spoke when) and overlaps (where the person at the microphone talked
// over the remote side). Times are u32 ms from the recording's start;
// speakers are numbered 0, 1, 2, ... in order of first appearance. A plain
// value, changed only by `merge`.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "domain/meeting/timeline.h"

namespace speech::speakers::label {

// The stored turn, field for field: start_ms, end_ms, speaker.
using Turn = domain::timeline::Turn;

struct Timeline {
    // Sorted by start, not overlapping, ends ascending.
    std::vector<Turn> turns;
    std::vector<Turn> overlaps;
    // The version of the method that built it.
    std::uint32_t algorithm = 0;

    // The speaker of the stretch [start, end] ms: the one whose turns cover
    // most of it (the lowest number on a tie); when no turn overlaps it, the
    // speaker of the nearest turn (the earlier one on a tie). None only
    // without turns. Overlaps are not consulted.
    std::optional<std::uint32_t> assign(std::uint32_t start, std::uint32_t end) const;

    // Gives `from`'s turns and overlaps to `into`, then renumbers all
    // speakers 0, 1, ... in order of first appearance over the turns, then
    // the overlaps.
    void merge(std::uint32_t from, std::uint32_t into);

    // When `other` has the same turns and overlaps in time (compared in
    // order), the map from this timeline's speakers to its speakers (the
    // last occurrence decides); none otherwise.
    std::optional<std::map<std::uint32_t, std::uint32_t>> renumbered(const Timeline& other) const;

    friend bool operator==(const Timeline&, const Timeline&) = default;
};

// `Timeline::merge` over turns and overlaps held elsewhere (the stored
// timeline).
void merge_speakers(std::vector<Turn>& turns, std::vector<Turn>& overlaps, std::uint32_t from, std::uint32_t into);

}  // namespace speech::speakers::label
