// The speaker of a new live line: the nearest centroid to the voiceprints
// of the windows it overlaps.

#include "speech/transcribe/live.h"

#include <algorithm>
#include <cmath>

#include "speech/audio/samples.h"
#include "speech/transcribe/session.h"

namespace speech::transcribe::live {

// Adds up the unit-length voiceprints of the windows overlapping [from, to) and returns the sum
// undivided: a positive factor would not change which centroid scores highest. Empty when no
// window overlaps.
std::optional<speakers::Voiceprint> mean_voiceprint(const session::Session& session, std::uint64_t from,
                                                    std::uint64_t to) {
    std::optional<speakers::Voiceprint> sum;
    for (const auto& speech : session.speeches()) {
        for (const auto& window : speech->windows) {
            // Ends are exclusive: for 16000 to 32000, a window ending at 16000 or starting at
            // 32000 is left out.
            if (window.end <= from || to <= window.start) continue;
            double squares = 0;
            for (const float x : window.embedding) squares += double{x} * x;
            // Dividing by the length gives loud and faint voiceprints equal weight; the floor
            // keeps an all-zero one from dividing by zero.
            const float length = std::max(static_cast<float>(std::sqrt(squares)), 1e-9f);
            if (!sum) sum.emplace(window.embedding.size(), 0.0f);
            // Grows to the longest voiceprint seen, so a shorter one adds to the leading elements
            // only.
            if (sum->size() < window.embedding.size()) sum->resize(window.embedding.size(), 0.0f);
            for (std::size_t i = 0; i < window.embedding.size(); ++i)
                (*sum)[i] += window.embedding[i] / length;
        }
    }
    return sum;
}

std::optional<std::uint32_t> nearest_speaker(const session::Session& session, std::uint32_t start_ms,
                                             std::uint32_t end_ms) {
    const auto sum = mean_voiceprint(session, audio::ms_to_samples(start_ms), audio::ms_to_samples(end_ms));
    if (!sum) return std::nullopt;
    const auto& centroids = session.centroids();
    // With one centroid or none there is nothing to compare, but a voiceprint must still have been
    // found.
    if (centroids.size() <= 1) return 0u;
    std::uint32_t best = 0;
    // Lets the first centroid win even with a negative product; later ones must be strictly
    // greater, so a tie keeps the lower index.
    float best_dot = -INFINITY;
    for (std::size_t c = 0; c < centroids.size(); ++c) {
        float dot = 0;
        for (std::size_t i = 0; i < std::min(sum->size(), centroids[c].size()); ++i)
            dot += (*sum)[i] * centroids[c][i];
        if (dot > best_dot) {
            best_dot = dot;
            best = static_cast<std::uint32_t>(c);
        }
    }
    return best;
}

}  // namespace speech::transcribe::live
