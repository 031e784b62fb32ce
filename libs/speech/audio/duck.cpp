#include "speech/audio/duck.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "speech/audio/level.h"

namespace speech::audio::duck {

namespace {

constexpr std::size_t frame = 320;  // 20 ms
constexpr float active_db = -50.0f;
// System audio "nearby": 700 ms before to 120 ms after.
constexpr std::size_t near_before = 35;
constexpr std::size_t near_after = 6;
// Coupling compares with the loudest system frame 100 ms before to 120 ms after.
constexpr std::size_t coupling_before = 5;
// A system frame's echo keeps its level for 5 frames, then decays.
constexpr std::size_t echo_hold = 5;
constexpr float echo_decay_db = 1.5f;
constexpr std::size_t coupling_history = 500;  // 10 s
constexpr std::size_t min_coupling_values = 25;
constexpr float coupling_spread_db = 15.0f;
constexpr float own_above_db = 10.0f;
// Own speech nearby: 200 ms before to 60 ms after.
constexpr std::size_t own_before = 10;
constexpr std::size_t own_after = 3;
constexpr std::size_t fade_reach = 80;  // samples either side; 161 in all

// Levels of the frames of one track; frames past its end are silent.
std::vector<float> levels(std::span<const float> track, std::size_t frames) {
    std::vector<float> out(frames, -120.0f);
    for (std::size_t j = 0; j < frames && j * frame < track.size(); ++j)
        out[j] = frame_level(track.subspan(j * frame, std::min(frame, track.size() - j * frame)));
    return out;
}

// Frames lo = j − before … hi = j + after, clipped to 0 … n − 1.
struct Range {
    std::size_t lo, hi;
};
Range around(std::size_t j, std::size_t before, std::size_t after, std::size_t n) {
    return {j >= before ? j - before : 0, std::min(n - 1, j + after)};
}

// Whether any flag in a window is set; a running count per frame.
std::vector<std::uint8_t> any_within(const std::vector<std::uint8_t>& flags, std::size_t before, std::size_t after) {
    const std::size_t n = flags.size();
    std::vector<std::size_t> prefix(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j) prefix[j + 1] = prefix[j] + flags[j];
    std::vector<std::uint8_t> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        const auto [lo, hi] = around(j, before, after, n);
        out[j] = prefix[hi + 1] > prefix[lo];
    }
    return out;
}

// The acoustic path from loudspeaker to microphone over the last 10 s: a high
// quantile of the coupling values, outliers of double talk left out.
float coupling_estimate(const std::vector<std::optional<float>>& coupling, std::size_t j, std::vector<float>& scratch) {
    scratch.clear();
    for (std::size_t k = j >= coupling_history ? j - coupling_history : 0; k <= j; ++k)
        if (coupling[k]) scratch.push_back(*coupling[k]);
    if (scratch.size() < min_coupling_values) return 0.0f;
    const float q25 = order_statistic(scratch, 0.25f);
    std::erase_if(scratch, [&](float c) { return !(c <= q25 + coupling_spread_db); });
    return order_statistic(scratch, 0.9f);
}

}  // namespace

Ducked analyze(std::span<const float> system, std::span<const float> mic) {
    const std::size_t total = std::max(system.size(), mic.size());
    Ducked out;
    if (total == 0) return out;
    const std::size_t n = (total + frame - 1) / frame;
    const auto S = levels(system, n);
    const auto M = levels(mic, n);

    std::vector<std::uint8_t> active(n);
    for (std::size_t j = 0; j < n; ++j) active[j] = S[j] > active_db;
    const auto nearby = any_within(active, near_before, near_after);

    std::vector<std::optional<float>> coupling(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (!active[j]) continue;
        const auto [lo, hi] = around(j, coupling_before, near_after, n);
        coupling[j] = M[j] - *std::max_element(S.begin() + static_cast<std::ptrdiff_t>(lo), S.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
    }

    std::vector<std::uint8_t> own(n);
    std::vector<float> scratch;
    for (std::size_t j = 0; j < n; ++j) {
        if (!nearby[j]) continue;
        const auto [lo, hi] = around(j, near_before, near_after, n);
        float echo = -INFINITY;
        for (std::size_t k = lo; k <= hi; ++k) {
            if (!active[k]) continue;
            const std::size_t age = j > k + echo_hold ? j - k - echo_hold : 0;
            echo = std::max(echo, S[k] - echo_decay_db * static_cast<float>(age));
        }
        own[j] = M[j] > echo + coupling_estimate(coupling, j, scratch) + own_above_db;
    }
    const auto own_nearby = any_within(own, own_before, own_after);

    std::vector<std::uint8_t> keep(n);
    for (std::size_t j = 0; j < n; ++j) keep[j] = !nearby[j] || own_nearby[j];

    out.mix.resize(total);
    out.ducked.resize(total);
    out.gated.resize(total);
    // The fade: the share of kept samples within ±80 samples, over a fixed
    // 161, carried from sample to sample.
    const auto kept = [&](std::size_t t) -> std::size_t { return keep[t / frame]; };
    std::size_t count = 0;
    for (std::size_t t = 0; t <= std::min(fade_reach, total - 1); ++t) count += kept(t);
    for (std::size_t i = 0; i < total; ++i) {
        if (i > 0) {
            if (i + fade_reach < total) count += kept(i + fade_reach);
            if (i > fade_reach) count -= kept(i - fade_reach - 1);
        }
        const float share = std::min(1.0f, static_cast<float>(count) / static_cast<float>(2 * fade_reach + 1));
        const float m = i < mic.size() ? mic[i] : 0.0f;
        const float s = i < system.size() ? system[i] : 0.0f;
        const float d = m * share;
        out.ducked[i] = d;
        out.mix[i] = s + d;
        out.gated[i] = own_nearby[i / frame] ? d : 0.0f;
    }
    return out;
}

}  // namespace speech::audio::duck
