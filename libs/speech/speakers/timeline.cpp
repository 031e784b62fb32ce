#include "speech/speakers/timeline.h"

#include <algorithm>
#include <cstdint>

namespace speech::speakers::timeline {

namespace {

constexpr std::uint64_t window_length = 24000;  // 1.5 s
constexpr std::uint64_t window_hop = 12000;     // 0.75 s

}  // namespace

std::shared_ptr<const Speech> Speech::from_span(std::span<const float> audio, std::uint64_t audio_start,
                                                std::uint64_t span_start, std::uint64_t span_end,
                                                const voiceprint::Embed* embed) {
    const std::uint64_t s = std::max(span_start, audio_start);
    const std::uint64_t audio_end = audio.size() > UINT64_MAX - audio_start ? UINT64_MAX : audio_start + audio.size();
    const std::uint64_t e = std::min(span_end, audio_end);
    if (e <= s) return nullptr;
    auto speech = std::make_shared<Speech>();
    speech->start = s;
    speech->end = e;
    if (!embed) return speech;
    const std::uint64_t n = e - s;
    const std::uint64_t extra = n > window_length ? n - window_length : 0;
    const std::uint64_t count = 1 + (extra + window_hop - 1) / window_hop;
    const auto first = s - audio_start;
    for (std::uint64_t j = 0; j < count; ++j) {
        const std::uint64_t end = std::min(n, window_length + window_hop * j);
        const std::uint64_t start = end > window_length ? end - window_length : 0;
        auto voiceprint = embed->embed(audio.subspan(first + start, end - start));
        if (voiceprint) speech->windows.push_back({std::move(*voiceprint), s + start, s + end});
    }
    return speech;
}

}  // namespace speech::speakers::timeline
