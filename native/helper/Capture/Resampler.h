#pragma once

// Turns a source's mono float samples at its device rate into 16 kHz. One per
// channel: the converter's filter state joins consecutive blocks into one
// stream; it is replaced when the rate changes and dropped at every close.

#include <memory>
#include <span>
#include <vector>

namespace helper::capture {

class Resampler {
  public:
    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // The samples at 16 kHz. 16 kHz input passes unchanged without a
    // converter; a block that cannot be converted yields an empty list.
    std::vector<float> convert(std::span<const float> samples, double from_rate);
    // Drops the converter (and its buffered state).
    void reset();
    // Whether a converter is in use (tests).
    bool has_converter() const;

  private:
    struct Converter;
    std::unique_ptr<Converter> m_converter;
};

}  // namespace helper::capture
