#include "speech/audio/noise.h"

#include <algorithm>
#include <cmath>

#include "speech/audio/level.h"

namespace speech::audio::noise {

namespace {

constexpr std::size_t block_ms = 100;
constexpr std::size_t context_blocks = 300;  // 30 s either side
constexpr std::size_t min_context = 10;
constexpr float noise_below_db = 9.0f;
constexpr float speech_from_db = 20.0f;
constexpr std::uint32_t long_span_ms = 1000;
constexpr std::size_t voicing_window = 640;  // 40 ms
constexpr std::size_t voicing_step = 320;    // 20 ms
constexpr std::size_t min_lag = 40;          // 400 Hz
constexpr std::size_t max_lag = 227;         // about 70 Hz
constexpr float loud_within_db = 25.0f;
constexpr float audible_above_db = -100.0f;
constexpr float steady_within_db = 6.0f;

bool voiced(std::span<const float> window) {
    float sum = 0.0f;
    for (const float s : window) sum += s;
    const float mean = sum / static_cast<float>(window.size());
    std::vector<float> c(window.size());
    float energy = 0.0f;
    for (std::size_t t = 0; t < window.size(); ++t) {
        c[t] = window[t] - mean;
        energy += c[t] * c[t];
    }
    if (!(energy > 0.0f)) return false;
    float peak = -INFINITY;
    for (std::size_t lag = min_lag; lag <= max_lag && lag < c.size(); ++lag) {
        float r = 0.0f;
        for (std::size_t t = 0; t + lag < c.size(); ++t) r += c[t] * c[t + lag];
        peak = std::max(peak, r);
    }
    return peak / energy > 0.5f;
}

// The voicing test: enough of the loud 40 ms frames have a pitch.
bool mostly_voiced(std::span<const float> samples) {
    const auto frames = frame_levels(samples, voicing_window, voicing_step);
    if (frames.empty()) return false;
    float highest = frames.front().level;
    for (const auto& f : frames) highest = std::max(highest, f.level);
    std::size_t loud = 0;
    std::size_t voiced_frames = 0;
    for (const auto& f : frames) {
        if (!(f.level > highest - loud_within_db)) continue;
        ++loud;
        if (voiced(f.window)) ++voiced_frames;
    }
    return static_cast<float>(voiced_frames) / static_cast<float>(std::max<std::size_t>(loud, 1)) >= 0.05f;
}

// The span's samples between its start and end, clamped to the slice.
std::span<const float> span_samples(std::span<const float> slice, std::uint32_t slice_ms, std::uint32_t start_ms,
                                    std::uint32_t end_ms) {
    const auto offset = [&](std::uint32_t ms) {
        const std::uint64_t at = (ms > slice_ms ? std::uint64_t{ms - slice_ms} : 0) * 16;
        return static_cast<std::size_t>(std::min<std::uint64_t>(at, slice.size()));
    };
    const std::size_t from = offset(start_ms);
    const std::size_t to = std::max(from, offset(end_ms));
    return slice.subspan(from, to - from);
}

// Whether the quietest tenth of the context is digital silence: the pauses
// then hold no background, and the audible floor is other speech.
bool silent_pauses(std::span<const float> context) {
    std::vector<float> all(context.begin(), context.end());
    return !all.empty() && !(order_statistic(all, 0.1f) > audible_above_db);
}

}  // namespace

std::vector<Frame> frame_levels(std::span<const float> samples, std::size_t size, std::size_t step) {
    std::vector<Frame> out;
    if (size == 0 || step == 0) return out;
    for (std::size_t at = 0; samples.size() >= size && at <= samples.size() - size; at += step) {
        const auto window = samples.subspan(at, size);
        out.push_back({window, frame_level(window)});
    }
    return out;
}

std::vector<float> audible_levels(std::span<const float> levels) {
    std::vector<float> out;
    for (const float l : levels)
        if (l > audible_above_db) out.push_back(l);
    return out;
}

bool is_speech(std::span<const float> envelope, std::uint32_t start_ms, std::uint32_t end_ms,
               std::span<const float> slice, std::uint32_t slice_ms) {
    const std::size_t count = envelope.size();
    const std::size_t first = start_ms / block_ms;
    const std::size_t last = std::min(std::max<std::size_t>((std::size_t{end_ms} + block_ms - 1) / block_ms, first + 1), count);
    if (last <= first) return true;

    auto span_levels = audible_levels(envelope.subspan(first, last - first));
    const std::size_t context_from = first > context_blocks ? first - context_blocks : 0;
    const std::size_t context_to = std::min(count, last + context_blocks);
    const auto around = envelope.subspan(context_from, context_to - context_from);
    auto context = audible_levels(around);
    if (span_levels.empty() || context.size() < min_context) return true;

    const float p90 = order_statistic(span_levels, 0.9f);
    const float contrast = p90 - order_statistic(context, 0.1f);
    const auto samples = span_samples(slice, slice_ms, start_ms, end_ms);
    if (contrast < noise_below_db) {
        // Against other speech a softer voice has little contrast; with no
        // background in the pauses only the span's own sound tells: a steady
        // level (hum, hiss) or no pitch (clicks, keys) is noise.
        if (!silent_pauses(around)) return false;
        if (p90 - order_statistic(span_levels, 0.1f) < steady_within_db) return false;
        return mostly_voiced(samples);
    }
    if ((end_ms > start_ms && end_ms - start_ms > long_span_ms) || contrast >= speech_from_db) return true;
    return mostly_voiced(samples);
}

}  // namespace speech::audio::noise
