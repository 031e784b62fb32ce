#pragma once

// Generated audio for recognition tests: 16 kHz mono float samples.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "speech/audio/wav.h"
#include "model_fixtures.h"
#include "support/testing/files.h"

namespace speech::testing {

constexpr int rate = 16000;

// The position of `seconds` in samples.
constexpr std::uint64_t s(double seconds) { return static_cast<std::uint64_t>(seconds * rate); }

inline void append_tone(std::vector<float>& out, double seconds, double hz = 440, float amplitude = 0.3f) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
}

// Broadband noise, loud in every mel band (a deterministic generator).
inline void append_noise(std::vector<float>& out, double seconds, float amplitude = 0.3f) {
    std::uint32_t state = 12345;
    const auto n = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        out.push_back(amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f));
    }
}

inline void append_silence(std::vector<float>& out, double seconds) {
    out.insert(out.end(), static_cast<std::size_t>(seconds * rate), 0.0f);
}

// Writes `samples` as a WAV file.
inline void write_track(const std::filesystem::path& path, const std::vector<float>& samples) {
    support::testing::write_file(path, speech::audio::wav::wav_bytes(samples));
}

// The first minute of the generated spoken recording (phrases between pauses).
inline std::vector<float> spoken() {
    auto reader = speech::audio::wav::WavReader::open(test_models() / "speech.wav");
    EXPECT_TRUE(reader);
    if (!reader) return {};
    auto samples = reader->read(0, rate * 60);
    return samples ? *samples : std::vector<float>{};
}

// The samples of a 16-bit PCM WAV file with a 44-byte header.
inline std::vector<float> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        std::int16_t v;
        std::memcpy(&v, &bytes[i], 2);
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
}

}  // namespace speech::testing
