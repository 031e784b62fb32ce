/*
 * Transcribes one group of samples by writing it to a temporary WAV file, having the helper read
 * that file, and turning the returned spans into utterances. Span times arrive in seconds from the
 * start of the group and leave as milliseconds shifted by the group's offset. The cancel argument
 * is not looked at here.
 */
#include "speech/recognize/apple.h"

#include <algorithm>
#include <limits>

#include "domain/text/utf8.h"
#include "speech/audio/samples.h"
#include "speech/audio/wav.h"
#include "helper_client/temp_file.h"

namespace speech::recognize {
namespace {

constexpr std::string_view what = "识别语音";

// Seconds to whole ms: the fraction dropped, negative or NaN → 0, too large →
// the largest u32.
std::uint32_t ms(double seconds) {
    const double value = seconds * 1000.0;
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(value > 0.0)) return 0;
    // Must come before the cast, which is undefined for values out of range.
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string AppleRecognizer::language_for(const RecognizeOptions& options) {
    return options.language == "en" ? "en" : "zh";
}

Result<std::vector<Utterance>> AppleRecognizer::recognize(std::span<const float> samples, std::uint32_t offset_ms,
                                                          std::span<const SampleRange>,
                                                          const CancelFlag*) const {
    // Has to stay in scope until the helper has returned, as the helper opens the file by its
    // path.
    auto file = helper_client::TempFile::create(".wav");
    if (!file) return std::unexpected(SpeechError::context(what, file.error()));
    if (auto e = file->write_all(audio::wav::wav_bytes(samples))) return std::unexpected(SpeechError::context(what, e));

    const auto spans = SPEECH_TRY(m_helper.speech_transcribe(m_language, file->path()));

    // Times are clamped within the group before the offset is added: in a 5000 ms group at offset
    // 60000, a span from 4.75 to 5.5 s becomes 64750 to 65000.
    const std::uint32_t length = audio::samples_to_ms(samples.size());
    std::vector<Utterance> out;
    for (const helper_client::AppleSpan& span : spans) {
        const std::string_view text = domain::text::trim(span.text);
        if (text.empty()) continue;
        // An end before the start makes a span of no length at its start.
        out.push_back({std::string(text), offset_ms + std::min(length, ms(span.start)),
                       offset_ms + std::min(length, ms(std::max(span.start, span.end)))});
    }
    return out;
}

}  // namespace speech::recognize
