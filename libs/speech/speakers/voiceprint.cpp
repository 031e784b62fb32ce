/*
 * Turns speech samples into voiceprints with a sherpa-onnx extractor. Loading probes the model
 * file, creates the extractor and asks it once for the vector length, which embedding later uses
 * to copy each result. Each embedding call feeds a fresh stream under the object's mutex, so
 * callers share the extractor but no audio carries over between calls.
 */
#include "speech/speakers/voiceprint.h"

#include <climits>

#include "domain/text/utf8.h"
#include "speech/models/probe.h"
#include "speech/recognize/local_config.h"
#include "speech/sherpa/c_api.h"

namespace speech::speakers::voiceprint {

namespace {

constexpr const char* model_file = "campplus_zh.onnx";
constexpr std::int32_t rate = 16000;

}  // namespace

Result<std::shared_ptr<Voiceprints>> Voiceprints::load(const std::filesystem::path& models) {
    const auto failed = [] { return std::unexpected(SpeechError::engine("声纹模型加载失败：模型文件可能已损坏")); };
    if (!SPEECH_TRY(speech::models::probe::loadable_speaker_embedding(models / model_file))) return failed();
    const std::string path = domain::text::to_valid((models / model_file).string());
    // The config holds only a pointer into `path`, so the string must stay alive until the
    // extractor is created.
    const SherpaOnnxSpeakerEmbeddingExtractorConfig config{path.c_str(), speech::recognize::side_thread_count(), 0, "cpu"};
    sherpa::Extractor extractor(sherpa::created([&] { return SherpaOnnxCreateSpeakerEmbeddingExtractor(&config); }));
    if (!extractor) return failed();
    const int dimension = SherpaOnnxSpeakerEmbeddingExtractorDim(extractor.get());
    return std::shared_ptr<Voiceprints>(new Voiceprints(std::move(extractor), dimension));
}

std::optional<Voiceprint> Voiceprints::embed(std::span<const float> samples) const {
    // The C call takes a signed 32-bit count; a larger size would not survive the cast below.
    if (samples.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    std::lock_guard lock(m_mutex);
    const sherpa::OnlineStream stream(SherpaOnnxSpeakerEmbeddingExtractorCreateStream(m_extractor.get()));
    if (!stream) return std::nullopt;
    SherpaOnnxOnlineStreamAcceptWaveform(stream.get(), rate, samples.data(), static_cast<std::int32_t>(samples.size()));
    SherpaOnnxOnlineStreamInputFinished(stream.get());
    // Audio too short for the model leaves the extractor not ready.
    if (SherpaOnnxSpeakerEmbeddingExtractorIsReady(m_extractor.get(), stream.get()) != 1) return std::nullopt;
    const float* embedding = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(m_extractor.get(), stream.get());
    if (!embedding) return std::nullopt;
    std::optional<Voiceprint> out;
    // Copied out before the extractor's buffer is destroyed; a dimension of 0 or less gives
    // nothing.
    if (m_dimension > 0) out.emplace(embedding, embedding + m_dimension);
    SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(embedding);
    return out;
}

}  // namespace speech::speakers::voiceprint
