// Strict reading of a large record document against a plain nlohmann DOM
// parse of the same text. The ratio is the figure to watch (goal: <= 1.5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json/read.h"
#include "steady.h"

namespace json = domain::json;

namespace {

// document() fills this by position, so member order matters: swapping two of the integers would
// still compile and silently mix up their values.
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

// Both specializations must come before document(), which already writes a Doc.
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

// Builds the text on the first call and returns the same string afterwards, so both arms parse
// identical bytes.
const std::string& document() {
    static const std::string text = [] {
        Doc doc;
        // The size test serializes everything built so far, so it runs only between batches of
        // 1000 lines. The text may therefore end somewhat past 10 MiB; the cap on i ends the loop
        // regardless of size.
        for (std::uint32_t i = 0; json::write_text(doc).size() < 10u << 20 && i < 200000; i += 1) {
            // Advances i as well, so ids and times run on across batches. For i = 8 the line has
            // speaker 1 and spans 8000 to 8900 ms.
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
        // Keeps the compiler from dropping a read whose result is unused. The result is destroyed
        // inside the loop, so freeing it is timed too.
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The baseline: it builds the generic tree only and maps nothing onto Line or Doc.
void PlainDomParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(StrictRecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainDomParse)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    document();  // built once, outside every measurement
    benchmark::RunSpecifiedBenchmarks();
    const std::string& text = document();
    // Lambdas without captures convert to the plain function pointer that steady_state takes,
    // which is why the text comes in as an argument.
    const auto strict = bench::steady_state([](const std::string& t) { benchmark::DoNotOptimize(json::read_text<Doc>(t)); }, text);
    const auto plain = bench::steady_state([](const std::string& t) { benchmark::DoNotOptimize(nlohmann::json::parse(t)); }, text);
    std::printf("steady state, each arm in its own process, median of 15 reads of %.1f MB:\n",
                static_cast<double>(text.size()) / (1 << 20));
    std::printf("  strict record read %.1f ms (%.0f page faults a read), plain nlohmann DOM parse %.1f ms (%.0f)\n",
                strict.median_s * 1e3, strict.faults, plain.median_s * 1e3, plain.faults);
    // For example, 30 ms strict against 20 ms plain prints 1.50, just within the goal.
    std::printf("  ratio %.2f (goal <= 1.5)\n", strict.median_s / plain.median_s);
    benchmark::Shutdown();
    return 0;
}
