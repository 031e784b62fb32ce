// Peak memory and time of a strict read of a request-sized body whose bulk
// sits under a key the record passes over, against a plain nlohmann DOM
// parse of the same text. Goals: peak at most 6 times the input (the input
// included), time at most 1.5 times the plain parse.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/json/read.h"
#include "steady.h"

namespace json = domain::json;

namespace {

struct Form {
    std::string title;
};

}  // namespace

template <>
struct json::Record<Form> {
    static constexpr std::string_view name = "Form";
    static constexpr auto fields() { return std::tuple{json::field("title", &Form::title)}; }
};

namespace {

// 16 MiB: about 8 million zeros under a key the form does not read.
std::string body() {
    std::string text;
    text.reserve(16u << 20);
    text += R"({"title":"周会","bulk":[0)";
    while (text.size() + 4 < (16u << 20)) text += ",0";
    text += "]}";
    return text;
}

// The process's resident set, or its peak since the last reset, in bytes.
std::size_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string(field).size())) * 1024;
    }
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void PassedOverBulkRead(benchmark::State& state) {
    const std::string text = body();
    for (auto _ : state) benchmark::DoNotOptimize(json::read_text<Form>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(PassedOverBulkRead)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Peak first, before anything else has grown the heap.
    const std::size_t before = status_kb("VmRSS:");
    const std::string text = body();
    reset_peak();
    auto form = json::read_text<Form>(text);
    const std::size_t peak = status_kb("VmHWM:");
    if (!form) std::printf("read failed: %s\n", form.error().message.c_str());
    std::printf("strict read of %.1f MB with a passed-over bulk: peak %.2f times the input (goal <= 6)\n",
                static_cast<double>(text.size()) / (1 << 20),
                static_cast<double>(peak - std::min(peak, before)) / static_cast<double>(text.size()));

    benchmark::RunSpecifiedBenchmarks();
    const auto strict = bench::steady_state([](const std::string& t) { benchmark::DoNotOptimize(json::read_text<Form>(t)); }, text);
    const auto plain = bench::steady_state([](const std::string& t) { benchmark::DoNotOptimize(nlohmann::json::parse(t)); }, text);
    std::printf("steady state, each arm in its own process: strict read %.1f ms (%.0f page faults a read), "
                "plain nlohmann DOM parse %.1f ms (%.0f): %.2f (goal <= 1.5)\n",
                strict.median_s * 1e3, strict.faults, plain.median_s * 1e3, plain.faults, strict.median_s / plain.median_s);
    benchmark::Shutdown();
    return 0;
}
