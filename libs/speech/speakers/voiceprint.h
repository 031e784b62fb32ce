#pragma once

// Voiceprints: fixed-length vectors of 32-bit floats describing the voice in
// a short stretch of speech; two stretches by the same person point in nearly
// the same direction. `Embed` is how the speech library asks for them;
// `Voiceprints` runs sherpa-onnx's speaker-embedding extractor over the model
// "campplus_zh.onnx" of the model store.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "speech/error.h"
#include "speech/sherpa/runtime.h"

namespace speech::speakers {

// As long as the loaded model says; every voiceprint of one model has the
// same length.
using Voiceprint = std::vector<float>;

}  // namespace speech::speakers

namespace speech::speakers::voiceprint {

// A source of voiceprints. Implementations are shared between threads and
// accept concurrent calls.
class Embed {
public:
    virtual ~Embed() = default;
    // The voiceprint of `samples` (16 kHz mono), or nothing when none could
    // be taken (too little audio for the model, or the extractor failed).
    virtual std::optional<Voiceprint> embed(std::span<const float> samples) const = 0;
};

// The speaker-embedding extractor of one speech engine. All use of the
// extractor is serialised by one mutex; the extractor itself computes with
// two threads. Destroyed with its last holder.
class Voiceprints final : public Embed {
public:
    // Loads "<models>/campplus_zh.onnx". Whatever the cause (missing,
    // unreadable or unusable file) fails with an engine error
    // "声纹模型加载失败：模型文件可能已损坏". A file not loaded before in this
    // process is first tried by a child process: sherpa-onnx ends the
    // process on some broken models.
    static Result<std::shared_ptr<Voiceprints>> load(const std::filesystem::path& models);

    std::optional<Voiceprint> embed(std::span<const float> samples) const override;

    // The length of every voiceprint, as the extractor reports it.
    int dimension() const { return m_dimension; }

private:
    Voiceprints(sherpa::Extractor extractor, int dimension)
        : m_extractor(std::move(extractor)), m_dimension(dimension) {}

    mutable std::mutex m_mutex;
    sherpa::Extractor m_extractor;
    int m_dimension;
};

}  // namespace speech::speakers::voiceprint
