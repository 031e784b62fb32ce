#pragma once

// Pieces the speech benchmarks share: wrappers that add up the time spent in
// the recognizer and voiceprint calls, and a models folder holding the
// generated test models ("imported-nemo-ctc", the cheap test model, and
// "imported-nemo-ctc-heavy", the same text at the cost of a real model).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "speech/models/imported.h"
#include "speech/recognize/recognizer.h"
#include "speech/speakers/voiceprint.h"

namespace speech::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const fs::path generated = KELVARY_TEST_MODELS;

inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adds the time of every call to a shared total (calls may overlap on
// several threads; the recognizer here takes one at a time).
struct Stopwatch {
    std::atomic<std::int64_t> ns{0};
    template <class F>
    auto time(F&& f) const {
        const auto start = Clock::now();
        auto result = f();
        const_cast<Stopwatch*>(this)->ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return result;
    }
    double seconds() const { return static_cast<double>(ns.load()) / 1e9; }
};

class TimedRecognizer final : public speech::recognize::Recognizer {
public:
    TimedRecognizer(const speech::recognize::Recognizer& real, Stopwatch& watch) : m_real(real), m_watch(watch) {}
    speech::recognize::Batching batching() const override { return m_real.batching(); }
    speech::Result<std::vector<speech::recognize::Utterance>> recognize(
        std::span<const float> samples, std::uint32_t offset_ms,
        std::span<const speech::recognize::SampleRange> spans,
        const speech::CancelFlag* cancel = nullptr) const override {
        return m_watch.time([&] { return m_real.recognize(samples, offset_ms, spans, cancel); });
    }

private:
    const speech::recognize::Recognizer& m_real;
    Stopwatch& m_watch;
};

class TimedEmbed final : public speech::speakers::voiceprint::Embed {
public:
    TimedEmbed(std::shared_ptr<const Embed> real, Stopwatch& watch) : m_real(std::move(real)), m_watch(watch) {}
    std::optional<speech::speakers::Voiceprint> embed(std::span<const float> samples) const override {
        return m_watch.time([&] { return m_real->embed(samples); });
    }

private:
    std::shared_ptr<const Embed> m_real;
    Stopwatch& m_watch;
};

inline void install_models(const fs::path& dir) {
    fs::create_directories(dir / "punct");
    fs::copy_file(KELVARY_SILERO_VAD, dir / "silero_vad.onnx");
    fs::copy_file(generated / "speaker/campplus_zh.onnx", dir / "campplus_zh.onnx");
    fs::copy_file(generated / "punct/model.onnx", dir / "punct/model.onnx");
    for (const char* name : {"nemo_ctc", "nemo_ctc_heavy"}) {
        std::string folder = name;
        std::replace(folder.begin(), folder.end(), '_', '-');
        fs::create_directories(dir / "imported" / folder);
        for (const char* f : {"model.onnx", "tokens.txt"}) fs::copy_file(generated / name / f, dir / "imported" / folder / f);
        const speech::models::Imported model{"imported-" + folder, name, {{"model", "model.onnx"}, {"tokens", "tokens.txt"}},
                                             speech::models::Arch::nemo_ctc};
        std::ofstream(dir / "imported" / folder / "kelvary-model.json") << speech::models::imported::manifest_json(model);
    }
}

}  // namespace speech::bench
