// Strict reading of a large record document against a plain nlohmann DOM
// parse of the same text. The ratio is the figure to watch (goal: <= 1.5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "domain/json/read.h"

namespace json = domain::json;

namespace {

struct Line {
    std::uint32_t id = 0;
    std::uint32_t speaker = 0;
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
    std::string text;
};
struct Doc {
    std::vector<Line> segments;
};

}  // namespace

template <>
struct json::Record<Line> {
    static constexpr std::string_view name = "Line";
    static constexpr auto fields() {
        return std::tuple{json::field("id", &Line::id), json::field("speaker", &Line::speaker),
                          json::field("startMs", &Line::start_ms), json::field("endMs", &Line::end_ms),
                          json::field("text", &Line::text)};
    }
};
template <>
struct json::Record<Doc> {
    static constexpr std::string_view name = "Doc";
    static constexpr auto fields() { return std::tuple{json::field("segments", &Doc::segments)}; }
};

namespace {

const std::string& document() {
    static const std::string text = [] {
        Doc doc;
        for (std::uint32_t i = 0; json::write_text(doc).size() < 10u << 20 && i < 200000; i += 1) {
            for (int k = 0; k < 1000; ++k, ++i)
                doc.segments.push_back({i, i % 7, i * 1000, i * 1000 + 900,
                                        "我们下周一之前把预算方案发给财务部门确认，然后再讨论 item " + std::to_string(i)});
        }
        return json::write_text(doc);
    }();
    return text;
}

void StrictRecordRead(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto doc = json::read_text<Doc>(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void PlainDomParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

double seconds(void (*run)(const std::string&), const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    run(text);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

BENCHMARK(StrictRecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainDomParse)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    document();  // built once, outside every measurement
    benchmark::RunSpecifiedBenchmarks();
    const std::string& text = document();
    // The two runs alternate and the best of each counts, which is the least
    // disturbed by other work on the machine.
    double strict = 1e9, plain = 1e9;
    for (int i = 0; i < 9; ++i) {
        strict = std::min(strict, seconds([](const std::string& t) { benchmark::DoNotOptimize(json::read_text<Doc>(t)); }, text));
        plain = std::min(plain, seconds([](const std::string& t) { benchmark::DoNotOptimize(nlohmann::json::parse(t)); }, text));
    }
    std::printf("strict record read / plain nlohmann DOM parse of %.1f MB: %.2f (goal <= 1.5)\n",
                static_cast<double>(text.size()) / (1 << 20), strict / plain);
    benchmark::Shutdown();
    return 0;
}
