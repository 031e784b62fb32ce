#pragma once

// Recognition by the operating system's on-device recognizer, which only the
// helper program reaches: each group is written to a temporary WAV file and
// handed to `kelvary-helper speech transcribe`. On Linux the helper answers
// with its gate error ("系统语音识别需要 macOS 26 或更高版本"), which comes
// back unchanged.
//
// Nothing is retried. The helper's cancellation flag (shared with whoever
// made the Helper) stops a running transcription: the helper process is
// killed and the call ends with SpeechError::cancelled().

#include <string>

#include "helper_client/helper.h"
#include "speech/recognize/options.h"
#include "speech/recognize/recognizer.h"

namespace speech::recognize {

class AppleRecognizer final : public Recognizer {
public:
    // `language` is "zh" or "en".
    AppleRecognizer(helper_client::Helper helper, std::string language)
        : m_helper(std::move(helper)), m_language(std::move(language)) {}

    // The helper's language for the recognition language setting: "en" only
    // for exactly "en", "zh" for everything else ("yue" and "auto" included).
    static std::string language_for(const RecognizeOptions& options);

    Batching batching() const override { return apple_batching; }

    // `spans` are not used: the system finds the speech itself. Utterance
    // times are clamped to the audio's length. Errors: context "识别语音" when
    // the temporary file cannot be made or written; the helper client's
    // errors unchanged. The temporary file is removed in every case.
    Result<std::vector<Utterance>> recognize(std::span<const float> samples, std::uint32_t offset_ms,
                                             std::span<const SampleRange> spans,
                                             const CancelFlag* cancel = nullptr) const override;

    const std::string& language() const { return m_language; }

private:
    helper_client::Helper m_helper;
    std::string m_language;
};

}  // namespace speech::recognize
