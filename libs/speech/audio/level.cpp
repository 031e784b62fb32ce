#include "speech/audio/level.h"

#include <algorithm>
#include <cmath>

namespace speech::audio {

float frame_level(std::span<const float> samples) {
    if (samples.empty()) return -120.0f;
    float sum = 0.0f;
    for (const float s : samples) sum += s * s;
    return 10.0f * std::log10(sum / static_cast<float>(samples.size()) + 1e-12f);
}

std::size_t quantile_index(std::size_t n, float fraction) {
    return static_cast<std::size_t>(std::round(static_cast<float>(n - 1) * fraction));
}

float order_statistic(std::vector<float>& values, float fraction) {
    const std::size_t index = quantile_index(values.size(), fraction);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

void BlockLevels::push(std::span<const float> samples) {
    if (!m_rest.empty()) {
        const std::size_t take = std::min(m_block - m_rest.size(), samples.size());
        m_rest.insert(m_rest.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (m_rest.size() < m_block) return;
        m_levels.push_back(frame_level(m_rest));
        m_rest.clear();
    }
    // Whole blocks straight from the input; the same samples in the same order
    // as when they were gathered, so the same level.
    while (samples.size() >= m_block) {
        m_levels.push_back(frame_level(samples.first(m_block)));
        samples = samples.subspan(m_block);
    }
    m_rest.assign(samples.begin(), samples.end());
}

}  // namespace speech::audio
