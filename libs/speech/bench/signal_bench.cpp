// Speaker clustering of 1500 voiceprints (dimension 192), timed against one
// symmetric eigen-decomposition of the same 1500 × 1500 matrix by LAPACK's
// dsyevd (goal: ratio <= 1.3); and sentence splitting of one hour of
// transcript as the cloud recognizer meets it, in 60 s packs.

#include <benchmark/benchmark.h>
#include <lapacke.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>

#include "speech/recognize/text.h"
#include "speech/speakers/cluster.h"

#include "seconds.h"

namespace cluster = speech::speakers::cluster;
namespace text = speech::recognize::text;
using speech::speakers::Voiceprint;

namespace {

// 1500 voiceprints of six speakers with the spread of real 1.5 s windows
// (members at a cosine of about 0.7 with their speaker).
const std::vector<Voiceprint>& voiceprints() {
    static const std::vector<Voiceprint> prints = [] {
        std::mt19937 random(2024);
        std::normal_distribution<float> normal;
        std::vector<Voiceprint> speakers(6, Voiceprint(192));
        for (auto& s : speakers) {
            for (auto& x : s) x = normal(random);
            s = cluster::normalize(s);
        }
        std::vector<Voiceprint> out;
        const float spread = 1.0f / std::sqrt(192.0f);
        for (std::size_t i = 0; i < 1500; ++i) {
            Voiceprint v = speakers[(i / 40) % speakers.size()];
            for (auto& x : v) x += spread * normal(random);
            out.push_back(std::move(v));
        }
        return out;
    }();
    return prints;
}

const std::vector<double>& matrix() {
    static const std::vector<double> m = cluster::laplacian(cluster::normalized(voiceprints()));
    return m;
}

double dsyevd_once() {
    std::vector<double> a = matrix();
    std::vector<double> w(1500);
    const int info = LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', 1500, a.data(), 1500, w.data());
    benchmark::DoNotOptimize(w.data());
    return info == 0 ? w[0] : NAN;
}

// One hour of Chinese transcript in 60 packs of 60 s: sentences of 6 to 40
// characters with end marks, quotes and the odd ellipsis; 8 to 20 speech
// spans per pack with pauses between.
struct Pack {
    std::string text;
    std::vector<text::TimeSpan> spans;
};
const std::vector<Pack>& hour() {
    static const std::vector<Pack> packs = [] {
        std::mt19937 random(60);
        const std::vector<std::string> chars{"我", "们", "会", "议", "项", "目", "进", "度", "预", "算", "下", "周", "完", "成", "讨", "论"};
        const std::vector<std::string> ends{"。", "！", "？", "……", "。”", "？！"};
        std::vector<Pack> out;
        for (int p = 0; p < 60; ++p) {
            Pack pack;
            std::uint32_t at = 0;
            const int spans = 8 + static_cast<int>(random() % 13);
            for (int s = 0; s < spans && at < 58000; ++s) {
                const std::uint32_t length = 1500 + random() % 5000;
                pack.spans.push_back({at, std::min<std::uint32_t>(60000, at + length)});
                at += length + 200 + random() % 1300;
            }
            while (speech::recognize::text::sentences(pack.text).size() < 25) {
                const int n = 6 + static_cast<int>(random() % 35);
                if (random() % 5 == 0) pack.text += "他说：“";
                for (int c = 0; c < n; ++c) pack.text += chars[random() % chars.size()];
                pack.text += ends[random() % ends.size()];
            }
            out.push_back(std::move(pack));
        }
        return out;
    }();
    return packs;
}

void ClusterVoiceprints(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cluster::labels(voiceprints()));
}

void LapackEigenDecomposition(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(dsyevd_once());
}

void SentencesOfOneHour(benchmark::State& state) {
    std::size_t count = 0;
    for (auto _ : state) {
        for (const auto& pack : hour()) count += text::distribute(pack.text, pack.spans).size();
    }
    state.counters["sentences"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}

}  // namespace

using speech::bench::seconds;

BENCHMARK(ClusterVoiceprints)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LapackEigenDecomposition)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SentencesOfOneHour)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Alternating runs, best of each: the least disturbed by other work.
    double ours = 1e9, lapack = 1e9;
    std::size_t speakers = 0;
    for (int i = 0; i < 3; ++i) {
        ours = std::min(ours, seconds([&] {
                            const auto labels = cluster::labels(voiceprints());
                            speakers = std::set(labels.begin(), labels.end()).size();
                        }));
        lapack = std::min(lapack, seconds([] { benchmark::DoNotOptimize(dsyevd_once()); }));
    }
    std::printf("clustering 1500 voiceprints (%zu speakers found of 6): %.0f ms; dsyevd of the same matrix: %.0f ms; "
                "ratio %.3f (goal <= 1.3)\n",
                speakers, ours * 1000, lapack * 1000, ours / lapack);
    const double split = seconds([] {
        for (const auto& pack : hour()) benchmark::DoNotOptimize(text::distribute(pack.text, pack.spans));
    });
    std::printf("sentence splitting of one hour of transcript (60 packs): %.3f ms\n", split * 1000);
    benchmark::Shutdown();
    return 0;
}
