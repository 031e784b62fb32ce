#pragma once

// Where a growing live buffer may be cut into a chunk for recognition: the
// middle of its quietest 400 ms. Pure computation on 16 kHz mono samples.

#include <cstdint>
#include <optional>
#include <span>

namespace speech::audio::cut {

// Whether a cut is wanted even where no window is clearly quiet.
enum class Force : bool { no, yes };

// Looks at 400 ms windows (6400 samples) starting at `start`, `start` + 1600,
// ... while they fit in `samples`, and returns the middle of the quietest one
// (the earliest among equals) when it lies more than 15 dB below the 90th
// percentile of the windows' levels, or whenever forced. A buffer without one
// whole window after `start` gives its length when forced. Positions count
// from samples[0]. Never fails.
std::optional<std::uint64_t> find_cut(std::span<const float> samples, std::uint64_t start, Force force);

}  // namespace speech::audio::cut
