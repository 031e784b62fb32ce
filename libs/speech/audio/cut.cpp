#include "speech/audio/cut.h"

#include <algorithm>
#include <vector>

#include "speech/audio/level.h"

namespace speech::audio::cut {

namespace {

constexpr std::uint64_t window = 6400;  // 400 ms
constexpr std::uint64_t step = 1600;    // 100 ms

}  // namespace

std::optional<std::uint64_t> find_cut(std::span<const float> samples, std::uint64_t start, Force force) {
    const std::uint64_t length = samples.size();
    if (start > length || length - start < window) {
        if (force == Force::yes) return length;
        return std::nullopt;
    }
    std::vector<float> levels;
    std::uint64_t quietest = start;
    float quietest_level = 0.0f;
    for (std::uint64_t at = start; at + window <= length; at += step) {
        const float level = frame_level(samples.subspan(at, window));
        if (levels.empty() || level < quietest_level) {
            quietest = at;
            quietest_level = level;
        }
        levels.push_back(level);
    }
    std::sort(levels.begin(), levels.end());
    const float reference = levels[(levels.size() - 1) * 9 / 10];
    if (force == Force::yes || quietest_level < reference - 15.0f) return quietest + window / 2;
    return std::nullopt;
}

}  // namespace speech::audio::cut
