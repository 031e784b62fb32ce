// Speaker clustering of 1500 voiceprints (dimension 192), timed against one
// symmetric eigen-decomposition of the same 1500 × 1500 matrix by OpenBLAS's
// dsyevd on one thread (goal: ratio <= 1.3); and sentence splitting of one
// hour of transcript as the cloud recognizer meets it, in 60 s packs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "speech/recognize/text.h"
#include "speech/speakers/cluster.h"

#include "seconds.h"

// OpenBLAS's own LAPACK, linked by path so that whichever LAPACK the system
// names as the default cannot stand in for it.
extern "C" {
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info);
void openblas_set_num_threads(int threads);
const char* openblas_get_config();
}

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

// The matrix is symmetric, so its row-major lower triangle is the column-major
// upper one. Work arrays at the sizes dsyevd asks for, allocated in the timed
// call as LAPACKE would.
double dsyevd_once() {
    const int n = 1500;
    std::vector<double> a = matrix();
    std::vector<double> w(n);
    int info = 0, lwork = -1, liwork = -1, iwork_size = 0;
    double work_size = 0;
    dsyevd_("V", "U", &n, a.data(), &n, w.data(), &work_size, &lwork, &iwork_size, &liwork, &info);
    if (info != 0) return NAN;
    lwork = static_cast<int>(work_size);
    liwork = iwork_size;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    dsyevd_("V", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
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

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

void ClusterVoiceprints(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cluster::labels(voiceprints()));
}

void OpenblasEigenDecomposition(benchmark::State& state) {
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
BENCHMARK(OpenblasEigenDecomposition)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SentencesOfOneHour)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The product's clustering runs on one thread; so does its floor.
    openblas_set_num_threads(1);
    // Peak memory of one clustering above what the process held before it,
    // first, while no earlier run has left freed memory behind.
    (void)voiceprints();
    const long before = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    benchmark::DoNotOptimize(cluster::labels(voiceprints()));
    const double peak_mib = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Alternating runs, best of each: the least disturbed by other work.
    double ours = 1e9, openblas = 1e9;
    std::size_t speakers = 0;
    for (int i = 0; i < 3; ++i) {
        ours = std::min(ours, seconds([&] {
                            const auto labels = cluster::labels(voiceprints());
                            speakers = std::set(labels.begin(), labels.end()).size();
                        }));
        openblas = std::min(openblas, seconds([] { benchmark::DoNotOptimize(dsyevd_once()); }));
    }
    std::printf("clustering 1500 voiceprints (%zu speakers found of 6): %.0f ms; OpenBLAS dsyevd (1 thread, %s) of the "
                "same matrix: %.0f ms; ratio %.3f (goal <= 1.3)\n",
                speakers, ours * 1000, openblas_get_config(), openblas * 1000, ours / openblas);
    std::printf("clustering 1500 voiceprints: peak %.1f MiB above the start\n", peak_mib);
    const double split = seconds([] {
        for (const auto& pack : hour()) benchmark::DoNotOptimize(text::distribute(pack.text, pack.spans));
    });
    std::printf("sentence splitting of one hour of transcript (60 packs): %.3f ms\n", split * 1000);
    benchmark::Shutdown();
    return 0;
}
