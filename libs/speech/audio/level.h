#pragma once

// The frame level every audio stage measures: 10·log10(mean square + 1e-12)
// in dB, computed in 32-bit floats with the squares summed in sample order.
// Digital silence is -120 dB.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace speech::audio {

// The level of a run of samples; an empty run counts as silence (-120 dB).
float frame_level(std::span<const float> samples);

// The element at index round(fraction·(n − 1)) of `values` in ascending
// order, the index rounded half away from zero in 32-bit floats. Selects
// rather than sorts, so `values` comes back reordered. `values` not empty.
float order_statistic(std::vector<float>& values, float fraction);

// That index, round(fraction·(n − 1)), for n values (n > 0).
std::size_t quantile_index(std::size_t n, float fraction);

// The levels of consecutive whole blocks of a stream: block i covers stream
// positions block·i to block·i + block − 1. Samples may arrive in pieces of
// any size; the levels come out the same as for the whole stream at once. A
// partial block at the end is never measured. One thread at a time.
class BlockLevels {
public:
    explicit BlockLevels(std::size_t block) : m_block(block == 0 ? 1 : block) {}

    // Appends the level of every block these samples complete.
    void push(std::span<const float> samples);

    // Room for the levels of `samples` samples in all, taken at once rather
    // than by doubling (which holds the old and the new copy together).
    void reserve(std::uint64_t samples) { m_levels.reserve(static_cast<std::size_t>(samples / m_block)); }

    // One level per whole block so far, in stream order (since the last
    // `take`).
    const std::vector<float>& levels() const { return m_levels; }
    // Hands over the levels so far and goes on with an empty list, for an
    // owner that keeps them elsewhere.
    std::vector<float> take() { return std::exchange(m_levels, {}); }
    // Samples waiting for the rest of their block (fewer than one block).
    std::size_t pending() const { return m_rest.size(); }

private:
    std::size_t m_block;
    std::vector<float> m_levels;
    std::vector<float> m_rest;
};

}  // namespace speech::audio
