// Recognition of a 60-second recording through our local recognizer against
// the same model and punctuation called directly through the C interface. The
// ratio is the figure to watch (goal: <= 1.05).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "speech/models/store.h"
#include "speech/recognize/local.h"
#include "speech/sherpa/c_api.h"

#include "seconds.h"

namespace fs = std::filesystem;
namespace models = speech::models;
namespace recognize = speech::recognize;

namespace {

const fs::path generated = KELVARY_TEST_MODELS;

// 60 s: 0.4 s of noise, then 0.6 s of silence, sixty times.
const std::vector<float>& recording() {
    // Built on the first call and kept, so both sides hear exactly the same samples.
    static const std::vector<float> audio = [] {
        std::vector<float> out;
        std::uint32_t state = 12345;
        for (int s = 0; s < 60; ++s) {
            for (int i = 0; i < 16000; ++i) {
                // Unsigned arithmetic wraps at 32 bits, and the fixed seed makes the noise the
                // same in every run.
                state = state * 1664525u + 1013904223u;
                // The upper 24 bits of the state, divided by 2^23 and lowered by 1, give -1 to
                // just under 1, then scaled to 0.3: an upper part of 4194304 gives 0.5 - 1 = -0.5,
                // so the sample is -0.15. The first 6400 of 16000 samples are the 0.4 s of noise.
                out.push_back(i < 6400 ? 0.3f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) : 0.0f);
            }
        }
        return out;
    }();
    return audio;
}

// A models folder holding the generated NeMo CTC model as an imported model.
const fs::path& models_folder() {
    static const fs::path dir = [] {
        // The process id keeps runs apart: copy_file without options fails when its target already
        // exists.
        const fs::path d = fs::temp_directory_path() / ("kelvary-bench-" + std::to_string(::getpid()));
        fs::create_directories(d / "imported/nemo" );
        fs::create_directories(d / "punct");
        for (const char* f : {"model.onnx", "tokens.txt"}) fs::copy_file(generated / "nemo_ctc" / f, d / "imported/nemo" / f);
        fs::copy_file(generated / "punct/model.onnx", d / "punct/model.onnx");
        models::Imported m{"imported-nemo", "nemo", {{"model", "model.onnx"}, {"tokens", "tokens.txt"}}, models::Arch::nemo_ctc};
        // The temporary stream closes at the end of this statement, so the manifest is written out
        // before anyone reads the folder.
        std::ofstream(d / "imported/nemo/kelvary-model.json") << models::imported::manifest_json(m);
        return d;
    }();
    return dir;
}

std::string ours(const recognize::LocalRecognizer& r) {
    const auto& audio = recording();
    // One span over the whole recording, as the direct side also passes it in one piece.
    const std::vector<recognize::SampleRange> spans{{0, audio.size()}};
    // A failed or empty result throws here, so it can never pass for a fast run.
    return r.recognize(audio, 0, spans).value().at(0).text;
}

// Holds the recognizer and the punctuation model from construction to destruction, so that loading
// them stays out of the timed runs.
struct Direct {
    Direct() {
        const recognize::LocalModel model{models::Arch::nemo_ctc,
                                          {{"model", models_folder() / "imported/nemo/model.onnx"},
                                           {"tokens", models_folder() / "imported/nemo/tokens.txt"}},
                                          "nemo"};
        const recognize::LocalConfig config(model, {});
        recognizer = SherpaOnnxCreateOfflineRecognizer(&config.get());
        SherpaOnnxOfflinePunctuationConfig p;
        // Fields not set below stay zero or null instead of holding stray values.
        std::memset(&p, 0, sizeof p);
        // The configuration keeps only a pointer to these characters, so the string needs a name
        // to outlive the create call.
        const std::string punct_file = (models_folder() / "punct/model.onnx").string();
        p.model = {punct_file.c_str(), 2, 0, "cpu"};
        punct = SherpaOnnxCreateOfflinePunctuation(&p);
    }
    ~Direct() {
        SherpaOnnxDestroyOfflinePunctuation(punct);
        SherpaOnnxDestroyOfflineRecognizer(recognizer);
    }
    std::string run() const {
        const auto& audio = recording();
        const auto* stream = SherpaOnnxCreateOfflineStream(recognizer);
        SherpaOnnxAcceptWaveformOffline(stream, 16000, audio.data(), static_cast<int32_t>(audio.size()));
        SherpaOnnxDecodeOfflineStream(recognizer, stream);
        const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
        // The same work as ours: take the decoded text and punctuate it.
        std::string text = nlohmann::json::parse(json).value("text", "");
        // The text is a string of its own by now, so the JSON and then the stream can be freed
        // ahead of the early return below.
        SherpaOnnxDestroyOfflineStreamResultJson(json);
        SherpaOnnxDestroyOfflineStream(stream);
        constexpr const char* blank = " \t\r\n";
        const auto first = text.find_first_not_of(blank);
        if (first == std::string::npos) return {};
        // Trims both ends: for " ab " the first kept index is 1 and the last 2, so 2 + 1 - 1 = 2
        // characters remain.
        text = text.substr(first, text.find_last_not_of(blank) + 1 - first);
        const char* with_punct = SherpaOfflinePunctuationAddPunct(punct, text.c_str());
        // Copies the C string, which the next call frees.
        text = with_punct;
        SherpaOfflinePunctuationFreeText(with_punct);
        return text;
    }
    const SherpaOnnxOfflineRecognizer* recognizer = nullptr;
    const SherpaOnnxOfflinePunctuation* punct = nullptr;
};

std::unique_ptr<recognize::LocalRecognizer> our_recognizer() {
    // The id is the one models_folder() gives its imported model; the two must stay the same.
    auto ref = models::ModelStore(models_folder()).resolve("imported-nemo").value();
    return std::move(recognize::load_local(models_folder(), ref, {}).value());
}

void ThroughOurRecognizer(benchmark::State& state) {
    // Loaded ahead of the loop, so only recognition is timed.
    auto r = our_recognizer();
    for (auto _ : state) benchmark::DoNotOptimize(ours(*r));
}

void DirectlyThroughTheCInterface(benchmark::State& state) {
    Direct direct;
    for (auto _ : state) benchmark::DoNotOptimize(direct.run());
}

}  // namespace

using speech::bench::seconds;

BENCHMARK(ThroughOurRecognizer)->Unit(benchmark::kMillisecond);
BENCHMARK(DirectlyThroughTheCInterface)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    auto r = our_recognizer();
    // The comparison below is also the first run of these two instances, which keeps first-run
    // costs out of the timed loop.
    Direct direct;
    // Both sides must do the same work, or the ratio means nothing.
    if (ours(*r) != direct.run()) {
        std::fprintf(stderr, "the two sides produce different texts\n");
        return 1;
    }
    // Alternating runs, best of each: the least disturbed by other work.
    double mine = 1e9, theirs = 1e9;
    for (int i = 0; i < 7; ++i) {
        mine = std::min(mine, seconds([&] { benchmark::DoNotOptimize(ours(*r)); }));
        theirs = std::min(theirs, seconds([&] { benchmark::DoNotOptimize(direct.run()); }));
    }
    // Below 1 our side was faster; best times of 2.08 s and 2.00 s would print 1.040.
    std::printf("local recognizer / direct C interface on a 60 s recording: %.3f (goal <= 1.05)\n", mine / theirs);
    // With an error code the removal does not throw, so a failed clean-up leaves the exit status
    // at 0.
    std::error_code ec;
    fs::remove_all(models_folder(), ec);
    benchmark::Shutdown();
    return 0;
}
