#pragma once

// Recognition through an OpenAI-compatible transcription service: each pack
// is sent as a WAV file to "<base>/audio/transcriptions" and the reply's
// text is spread over the pack's speech spans.
//
//   CloudRecognizer r({.base_url = url, .model = "whisper-1", .api_key = key}, options);
//   auto utterances = r.recognize(samples, offset_ms, spans);
//
// Requests block the calling worker thread. A failed request is sent again
// up to three attempts in all when its error is retryable (time-outs,
// refused or broken connections, 429 and 5xx), after the server's
// Retry-After (at most 20 s) or 1 s then 2 s. Every error is
// SpeechError::cloud with the user's text, except a client that cannot be
// built (SpeechError::invalid "网络组件初始化失败：..."), and a recognition
// stopped by its cancel flag (SpeechError::cancelled(), never retried).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "speech/clock.h"
#include "speech/http/http.h"
#include "speech/recognize/options.h"
#include "speech/recognize/recognizer.h"

namespace speech::recognize {

// The configured cloud service.
struct CloudSpeechConfig {
    std::string base_url;
    std::string model;
    std::optional<std::string> api_key;  // no Authorization header when absent or empty
};

class CloudRecognizer final : public Recognizer {
public:
    // Cannot fail. `clock` times the retry waits and must outlive the
    // recognizer.
    CloudRecognizer(CloudSpeechConfig config, const RecognizeOptions& options, const Clock& clock = steady_clock());

    Batching batching() const override { return cloud_batching; }

    // Safe from several threads at once: nothing here changes after
    // construction and the HTTP client is shared. `cancel` ends the request
    // under way and the wait before a retry.
    Result<std::vector<Utterance>> recognize(std::span<const float> samples, std::uint32_t offset_ms,
                                             std::span<const SampleRange> spans,
                                             const CancelFlag* cancel = nullptr) const override;

    // What construction derived from the model and the options (for tests
    // and logs).
    const std::optional<std::string>& language() const { return m_language; }
    const std::vector<std::string>& keywords() const { return m_keywords; }
    const std::optional<std::string>& prompt() const { return m_prompt; }

    // The transcription text of one WAV file, with retries; cancelled when
    // `cancel` fires during a request or a wait.
    Result<std::string> transcribe(const std::string& wav, const std::optional<std::string>& prompt,
                                   const CancelFlag* cancel = nullptr) const;

private:
    struct Failure;
    std::expected<std::string, Failure> send(const std::string& wav, const std::optional<std::string>& prompt,
                                             const CancelFlag* cancel) const;
    bool only_keywords(std::string_view text) const;

    CloudSpeechConfig m_config;
    std::vector<std::string> m_keywords;
    std::optional<std::string> m_language;
    std::optional<std::string> m_prompt;
    std::chrono::milliseconds m_retry_delay{1000};
    http::Http m_http;
    bool m_transcribe_fields = false;
    const Clock& m_clock;
};

}  // namespace speech::recognize
