/*
 * Reduces a recording to one peak per bucket, reading it bucket by bucket so that only one
 * bucket's samples are in memory at a time. A file that does not open as a track is first decoded
 * into a temporary WAV file, which then takes the same path.
 */
#include "speech/audio/waveform.h"

#include <algorithm>
#include <cmath>

#include "helper_client/temp_file.h"

namespace speech::audio::waveform {

namespace {

constexpr float nearly_silent = 0.01f;

SpeechError failed(std::error_code ec) { return SpeechError::context("生成波形图", ec); }

}  // namespace

Result<std::vector<float>> peaks(wav::WavReader& reader, std::size_t buckets) {
    std::uint64_t total = 0;
    // A length that cannot be read counts as 0, which leaves every bucket empty.
    if (auto file = reader.file(); file && *file) total = wav::sample_count(**file).value_or(0);
    std::vector<float> out(buckets, 0.0f);
    const auto edge = [&](std::size_t c) {
        // Neighbouring buckets share an edge, so no sample is skipped or counted twice: 10 samples
        // in 4 buckets give 0, 2, 5, 7, 10. The 128-bit product cannot overflow.
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * c / buckets);
    };
    for (std::size_t c = 0; c < buckets; ++c) {
        const auto samples = reader.read(edge(c), edge(c + 1));
        if (!samples) return std::unexpected(failed(samples.error()));
        for (const float s : *samples) out[c] = std::max(out[c], std::fabs(s));
    }
    const float loudest = out.empty() ? 0.0f : *std::max_element(out.begin(), out.end());
    if (loudest > nearly_silent)
        for (float& p : out) p /= loudest;
    return out;
}

Result<std::vector<float>> waveform(const helper_client::Helper& helper, const std::filesystem::path& file,
                                    std::size_t buckets) {
    if (auto track = wav::WavReader::open(file)) return peaks(*track, buckets);
    auto temp = helper_client::TempFile::create(".wav");
    if (!temp) return std::unexpected(failed(temp.error()));
    SPEECH_CHECK(helper.decode_to_wav(file, temp->path()));
    auto decoded = SPEECH_TRY(wav::WavReader::open(temp->path()));
    return peaks(decoded, buckets);
}

}  // namespace speech::audio::waveform
