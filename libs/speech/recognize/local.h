#pragma once

// The local recognizer: a sherpa-onnx model on this machine, with the
// punctuation model added for families whose output has none. One decode at
// a time; every call gets the audio of one speech span with its lead-in.

#include <filesystem>
#include <memory>
#include <mutex>

#include "speech/models/store.h"
#include "speech/recognize/local_config.h"
#include "speech/recognize/recognizer.h"
#include "speech/sherpa/runtime.h"

namespace speech::recognize {

// The model a resolved reference names, as the recognizer loads it.
LocalModel local_model(const std::filesystem::path& models, const models::ModelRef& model);

// Whether the model's output needs the punctuation model added.
bool wants_punctuation(const models::ModelRef& model);

class LocalRecognizer final : public Recognizer {
public:
    // Fails with "{name} 加载失败：模型文件可能已损坏" when the model, or the
    // punctuation model it needs, does not load.
    static Result<std::unique_ptr<LocalRecognizer>> load(const std::filesystem::path& models,
                                                         const models::ModelRef& model,
                                                         const RecognizeOptions& options);

    Batching batching() const override { return local_batching; }
    Result<std::vector<Utterance>> recognize(std::span<const float> samples, std::uint32_t offset_ms,
                                             std::span<const SampleRange> spans,
                                             const CancelFlag* cancel = nullptr) const override;

private:
    LocalRecognizer(sherpa::Punctuation punctuation, sherpa::Recognizer recognizer)
        : m_punctuation(std::move(punctuation)), m_recognizer(std::move(recognizer)) {}

    sherpa::Punctuation m_punctuation;
    mutable std::mutex m_mutex;
    sherpa::Recognizer m_recognizer;
};

// `LocalRecognizer::load` by the name the engine uses.
inline Result<std::unique_ptr<LocalRecognizer>> load_local(const std::filesystem::path& models,
                                                           const models::ModelRef& model,
                                                           const RecognizeOptions& options) {
    return LocalRecognizer::load(models, model, options);
}

}  // namespace speech::recognize
