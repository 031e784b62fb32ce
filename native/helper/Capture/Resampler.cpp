/*
 * Converts mono float blocks to 16 kHz with libswresample. The context is built at the first block
 * that needs it and kept for later blocks of the same rate, so its filter carries over from block
 * to block; reset() discards it. Failures yield an empty list rather than an error.
 */
#include "Capture/Resampler.h"

#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace helper::capture {

namespace {
constexpr int target_rate = 16000;
// Spare room of the output buffer beyond the rate ratio.
constexpr int spare_frames = 64;

struct SwrDeleter {
    // swr_free takes the address of the pointer and nulls it; here that is the by-value parameter.
    void operator()(SwrContext* context) const { swr_free(&context); }
};
}  // namespace

struct Resampler::Converter {
    std::unique_ptr<SwrContext, SwrDeleter> context;
    double rate = 0;
};

Resampler::Resampler() = default;
Resampler::~Resampler() = default;

void Resampler::reset() {
    m_converter.reset();
}

bool Resampler::has_converter() const {
    return m_converter != nullptr;
}

std::vector<float> Resampler::convert(std::span<const float> samples, double from_rate) {
    if (from_rate == target_rate) return {samples.begin(), samples.end()};
    // Written as a negation so that NaN is rejected too.
    if (!(from_rate >= 1 && from_rate <= 1e6)) return {};

    if (!m_converter || m_converter->rate != from_rate) {
        m_converter.reset();
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        // libswresample takes whole rates, so 44099.6 becomes 44100. The converter remembers the
        // unrounded rate, or the comparison above would rebuild it for each block.
        const int in_rate = static_cast<int>(std::lround(from_rate));
        if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, target_rate, &mono, AV_SAMPLE_FMT_FLT,
                                in_rate, 0, nullptr) < 0) {
            return {};
        }
        std::unique_ptr<SwrContext, SwrDeleter> context(raw);
        if (swr_init(context.get()) < 0) return {};
        m_converter = std::make_unique<Converter>(Converter{std::move(context), from_rate});
    }

    if (samples.empty()) return {};
    // 480 samples at 48000 Hz give 160, plus 64 spare frames makes room for 224.
    const auto capacity =
        static_cast<std::uint32_t>(target_rate * static_cast<double>(samples.size()) / from_rate);
    std::vector<float> out(static_cast<std::size_t>(capacity) + spare_frames);
    auto* out_data = reinterpret_cast<std::uint8_t*>(out.data());
    const auto* in_data = reinterpret_cast<const std::uint8_t*>(samples.data());
    const int made = swr_convert(m_converter->context.get(), &out_data, static_cast<int>(out.size()),
                                 &in_data, static_cast<int>(samples.size()));
    // Zero is no failure: the filter may hold the input back until a later block.
    if (made <= 0) return {};
    out.resize(static_cast<std::size_t>(made));
    return out;
}

}  // namespace helper::capture
