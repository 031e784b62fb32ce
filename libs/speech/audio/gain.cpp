#include "speech/audio/gain.h"

#include <algorithm>
#include <cmath>

#include "speech/audio/level.h"

namespace speech::audio::gain {

namespace {

constexpr std::size_t frame = 1600;  // 100 ms
constexpr std::size_t reach = 10;    // frames either side whose loudest level counts
constexpr float target_db = -20.0f;
constexpr float max_lift_db = 24.0f;
constexpr float limit = 0.98f;
constexpr std::uint64_t lookback = 32000;  // 2 s retained before the next output

}  // namespace

void apply(std::span<float> samples, std::span<const float> gains) {
    if (gains.empty()) return;
    const std::size_t last = gains.size() - 1;
    const auto at = [&](std::size_t k) { return gains[std::min(k, last)]; };
    const std::size_t head = std::min(samples.size(), frame / 2);
    for (std::size_t j = 0; j < head; ++j) samples[j] = std::clamp(samples[j] * gains[0], -limit, limit);
    // From each frame centre to the next, one pair of gains (the same values
    // sample by sample, without a division per sample).
    for (std::size_t k = 0, j = head; j < samples.size(); ++k) {
        const float a = at(k);
        const float step = at(k + 1) - a;
        const std::size_t end = std::min(samples.size(), j + frame);
        for (std::size_t r = 0; j < end; ++j, ++r) {
            const float t = static_cast<float>(r) / static_cast<float>(frame);
            samples[j] = std::clamp(samples[j] * (a + t * step), -limit, limit);
        }
    }
}

std::vector<float> auto_gain(std::span<const float> samples) {
    std::vector<float> out(samples.begin(), samples.end());
    if (samples.empty()) return out;
    const std::size_t frames = (samples.size() + frame - 1) / frame;
    std::vector<float> levels(frames);
    for (std::size_t k = 0; k < frames; ++k) levels[k] = frame_level(samples.subspan(k * frame, std::min(frame, samples.size() - k * frame)));
    std::vector<float> gains(frames);
    for (std::size_t u = 0; u < frames; ++u) {
        const std::size_t from = u >= reach ? u - reach : 0;
        const std::size_t to = std::min(frames - 1, u + reach);
        const float loudest = *std::max_element(levels.begin() + static_cast<std::ptrdiff_t>(from),
                                                levels.begin() + static_cast<std::ptrdiff_t>(to) + 1);
        const float db = std::clamp(target_db - loudest, 0.0f, max_lift_db);
        gains[u] = std::pow(10.0f, db / 20.0f);
    }
    gain::apply(out, gains);  // qualified: std::apply is found by argument lookup
    return out;
}

std::vector<float> normalize(GainWindow& window, std::uint64_t up_to) {
    up_to = std::min<std::uint64_t>(up_to, window.pending_start + window.pending.size());
    if (up_to <= window.emitted) return {};
    const std::vector<float> gained = auto_gain(window.pending);
    const auto from = static_cast<std::ptrdiff_t>(std::max(window.emitted, window.pending_start) - window.pending_start);
    const auto to = static_cast<std::ptrdiff_t>(up_to - window.pending_start);
    std::vector<float> out(gained.begin() + from, gained.begin() + to);
    window.emitted = up_to;
    const std::uint64_t keep = std::max(window.pending_start, (up_to > lookback ? up_to - lookback : 0) / frame * frame);
    window.pending.erase(window.pending.begin(), window.pending.begin() + static_cast<std::ptrdiff_t>(keep - window.pending_start));
    window.pending_start = keep;
    return out;
}

}  // namespace speech::audio::gain
