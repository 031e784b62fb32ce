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
// A judgement's reach: the coupling history behind the coupling values and
// the own-speech window, and ahead the system window and the own-speech one.
static_assert(judged_before == coupling_history + coupling_before + own_before);
static_assert(judged_after == near_after + own_after);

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
// quantile of the coupling values, outliers of double talk left out. The
// values of the last 10 s are kept in order as the frames go by, so both
// quantiles are read off instead of selected anew for every frame.
class CouplingEstimate {
public:
    // Frame j's coupling value enters; the one 501 frames before leaves.
    void step(const std::vector<std::optional<float>>& coupling, std::size_t j) {
        if (coupling[j]) m_sorted.insert(std::upper_bound(m_sorted.begin(), m_sorted.end(), *coupling[j]), *coupling[j]);
        if (j > coupling_history && coupling[j - coupling_history - 1])
            m_sorted.erase(std::lower_bound(m_sorted.begin(), m_sorted.end(), *coupling[j - coupling_history - 1]));
    }

    // The estimate over the values of the frames j − 500 … j.
    float value() const {
        if (m_sorted.size() < min_coupling_values) return 0.0f;
        const float q25 = m_sorted[quantile_index(m_sorted.size(), 0.25f)];
        // The values left after dropping those above q25 + 15 dB are the
        // smallest ones.
        const auto kept = static_cast<std::size_t>(
            std::upper_bound(m_sorted.begin(), m_sorted.end(), q25 + coupling_spread_db) - m_sorted.begin());
        return m_sorted[quantile_index(kept, 0.9f)];
    }

private:
    std::vector<float> m_sorted;
};

}  // namespace

std::vector<std::uint8_t> judge(std::span<const float> system, std::span<const float> mic) {
    const std::size_t total = std::max(system.size(), mic.size());
    if (total == 0) return {};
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
    CouplingEstimate estimate;
    for (std::size_t j = 0; j < n; ++j) {
        estimate.step(coupling, j);
        if (!nearby[j]) continue;
        const auto [lo, hi] = around(j, near_before, near_after, n);
        float echo = -INFINITY;
        for (std::size_t k = lo; k <= hi; ++k) {
            if (!active[k]) continue;
            const std::size_t age = j > k + echo_hold ? j - k - echo_hold : 0;
            echo = std::max(echo, S[k] - echo_decay_db * static_cast<float>(age));
        }
        own[j] = M[j] > echo + estimate.value() + own_above_db;
    }
    const auto own_near = any_within(own, own_before, own_after);

    std::vector<std::uint8_t> out(n);
    for (std::size_t j = 0; j < n; ++j)
        out[j] = static_cast<std::uint8_t>((!nearby[j] || own_near[j] ? kept : 0) | (own_near[j] ? own_nearby : 0));
    return out;
}

Ducked apply(std::span<const float> system, std::span<const float> mic, std::span<const std::uint8_t> judgements,
             std::size_t at, std::size_t length) {
    const std::size_t total = std::max(system.size(), mic.size());
    Ducked out;
    if (total == 0) return out;
    out.mix.resize(total);
    out.ducked.resize(total);
    out.gated.resize(total);
    // The fade: the share of kept samples of the stretch within ±80 samples
    // of a sample, over a fixed 161. Positions p are in the stretch.
    const auto is_kept = [&](std::size_t f) -> std::size_t { return judgements[f] & kept; };
    const auto count_at = [&](std::size_t p) {
        const std::size_t lo = p > fade_reach ? p - fade_reach : 0;
        const std::size_t hi = std::min(p + fade_reach, length - 1);
        std::size_t count = 0;
        for (std::size_t f = lo / frame; f <= hi / frame; ++f)
            if (is_kept(f)) count += std::min(hi, f * frame + frame - 1) - std::max(lo, f * frame) + 1;
        return count;
    };
    const auto share_of = [](std::size_t count) {
        return std::min(1.0f, static_cast<float>(count) / static_cast<float>(2 * fade_reach + 1));
    };
    // Frame by frame: where every sample's fade window lies in frames of one
    // judgement, the share is the same for the whole piece.
    for (std::size_t i = 0; i < total;) {
        const std::size_t p = at + i;
        const std::size_t f = p / frame;
        const std::size_t n = std::min(total - i, (f + 1) * frame - p);
        const bool own = judgements[f] & own_nearby;
        bool uniform = p >= fade_reach && p + n - 1 + fade_reach < length;
        for (std::size_t g = uniform ? (p - fade_reach) / frame : f; uniform && g <= (p + n - 1 + fade_reach) / frame; ++g)
            uniform = is_kept(g) == is_kept(f);
        const float same_share = share_of(is_kept(f) * (2 * fade_reach + 1));
        if (uniform && i + n <= std::min(mic.size(), system.size())) {
            for (std::size_t k = i; k < i + n; ++k) {
                const float d = mic[k] * same_share;
                out.ducked[k] = d;
                out.mix[k] = system[k] + d;
            }
            if (own) std::copy_n(out.ducked.begin() + static_cast<std::ptrdiff_t>(i), n, out.gated.begin() + static_cast<std::ptrdiff_t>(i));
            i += n;
            continue;
        }
        for (std::size_t k = i; k < i + n; ++k) {
            const float share = uniform ? same_share : share_of(count_at(at + k));
            const float m = k < mic.size() ? mic[k] : 0.0f;
            const float s = k < system.size() ? system[k] : 0.0f;
            const float d = m * share;
            out.ducked[k] = d;
            out.mix[k] = s + d;
            out.gated[k] = own ? d : 0.0f;
        }
        i += n;
    }
    return out;
}

Ducked analyze(std::span<const float> system, std::span<const float> mic) {
    return apply(system, mic, judge(system, mic), 0, std::max(system.size(), mic.size()));
}

}  // namespace speech::audio::duck
