#pragma once

// Speech engines for tests: an installed models folder holding the generated
// test models (the NeMo CTC model as an imported model that says "甲" per
// loud stretch, the comma punctuation, the real Silero detector and the
// two-voice speaker model), and a scripted recognizer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "model_fixtures.h"
#include "speech/models/imported.h"
#include "speech/models/store.h"
#include "speech/recognize/engine.h"

namespace speech::testing {

inline constexpr std::string_view nemo_id = "imported-nemo";

// Fills `dir` as a models folder in which "imported-nemo" is installed.
inline void install_test_models(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path generated = test_models();
    fs::create_directories(dir / "imported/nemo");
    fs::create_directories(dir / "punct");
    fs::copy_file(KELVARY_SILERO_VAD, dir / "silero_vad.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(generated / "speaker/campplus_zh.onnx", dir / "campplus_zh.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(generated / "punct/model.onnx", dir / "punct/model.onnx", fs::copy_options::overwrite_existing);
    for (const char* f : {"model.onnx", "tokens.txt"})
        fs::copy_file(generated / "nemo_ctc" / f, dir / "imported/nemo" / f, fs::copy_options::overwrite_existing);
    const models::Imported model{std::string(nemo_id), "甲模型", {{"model", "model.onnx"}, {"tokens", "tokens.txt"}},
                                 models::Arch::nemo_ctc};
    std::ofstream(dir / "imported/nemo" / models::imported::manifest_name) << models::imported::manifest_json(model);
}

// A models folder with the test models installed, shared by the tests of
// one program (model files load after one trial load per program).
inline const std::filesystem::path& installed_models() {
    // Removed when the test program ends.
    static const struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("kelvary-engine-" + std::to_string(::getpid()));
        Folder() { install_test_models(path); }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } folder;
    return folder.path;
}

// The engine over the installed test models; built once per test program.
inline std::shared_ptr<const recognize::engine::SpeechEngine> test_engine() {
    static const auto engine = [] {
        const models::ModelStore store(installed_models());
        auto built = recognize::engine::SpeechEngine::local(store, std::nullopt, nemo_id, {});
        EXPECT_TRUE(built) << built.error().display();
        return built ? *built : nullptr;
    }();
    return engine;
}

// A recognizer that answers from a script and records its calls.
class ScriptedRecognizer final : public recognize::Recognizer {
public:
    struct Call {
        std::vector<float> samples;
        std::uint32_t offset_ms;
        std::vector<recognize::SampleRange> spans;
        std::thread::id thread;
        const CancelFlag* cancel = nullptr;  // the caller's, valid during the call
    };
    using Answer = std::function<Result<std::vector<recognize::Utterance>>(const Call&)>;

    ScriptedRecognizer(recognize::Batching batching, Answer answer)
        : m_batching(batching), m_answer(std::move(answer)) {}

    recognize::Batching batching() const override { return m_batching; }

    Result<std::vector<recognize::Utterance>> recognize(std::span<const float> samples, std::uint32_t offset_ms,
                                                        std::span<const recognize::SampleRange> spans,
                                                        const CancelFlag* cancel = nullptr) const override {
        Call call{{samples.begin(), samples.end()}, offset_ms, {spans.begin(), spans.end()}, std::this_thread::get_id(),
                  cancel};
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(call);
        }
        return m_answer(call);
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    recognize::Batching m_batching;
    Answer m_answer;
    mutable std::mutex m_mutex;
    mutable std::vector<Call> m_calls;
};

// One utterance "<n samples>" per call covering the spans, in the call's times.
inline Result<std::vector<recognize::Utterance>> echo_length(const ScriptedRecognizer::Call& call) {
    if (call.spans.empty()) return std::vector<recognize::Utterance>{};
    return std::vector<recognize::Utterance>{{std::to_string(call.samples.size()),
                                              static_cast<std::uint32_t>(call.offset_ms + call.spans.front().start / 16),
                                              static_cast<std::uint32_t>(call.offset_ms + call.spans.back().end / 16)}};
}

// An engine around a scripted recognizer; `recognizer` keeps a view of it.
inline std::shared_ptr<const recognize::engine::SpeechEngine> scripted_engine(
    recognize::Batching batching, ScriptedRecognizer::Answer answer, const ScriptedRecognizer** recognizer = nullptr,
    std::shared_ptr<const speakers::voiceprint::Embed> embed = nullptr) {
    auto owned = std::make_unique<ScriptedRecognizer>(batching, std::move(answer));
    if (recognizer) *recognizer = owned.get();
    return std::make_shared<const recognize::engine::SpeechEngine>("本机 · 测试", std::move(owned), nullptr,
                                                                   std::move(embed));
}

}  // namespace speech::testing
