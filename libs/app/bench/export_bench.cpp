// The cost of the Word document of a two-hour meeting against packing the
// same document.xml bytes alone with libzip (time and peak memory; goal: at
// most 2x), and the page printed to PDF per page of its print.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "app/export/docx.h"
#include "app/export/page.h"
#include "app/tests/export_fixture.h"

namespace {

const app::exports::ExportMaterial& meeting() {
    static const auto material = app::testing::rich_meeting();
    return material;
}

const std::string& document_xml() {
    static const auto xml = app::exports::docx::document_xml(meeting());
    return xml;
}

void BM_Docx(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = app::exports::docx::build(meeting());
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Docx)->Unit(benchmark::kMillisecond);

// The same without its five figures: what rasterising them costs.
void BM_DocxWithoutFigures(benchmark::State& state) {
    auto material = meeting();
    std::erase_if(material.minutes->blocks, [](const domain::minutes::Block& b) {
        using C = domain::minutes::BlockContent;
        return std::holds_alternative<C::Chart>(b.content.value) || std::holds_alternative<C::Mindmap>(b.content.value) ||
               std::holds_alternative<C::Fishbone>(b.content.value);
    });
    for (auto _ : state) {
        auto bytes = app::exports::docx::build(material);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_DocxWithoutFigures)->Unit(benchmark::kMillisecond);

void BM_DocumentXmlZipOnly(benchmark::State& state) {
    const auto& xml = document_xml();
    for (auto _ : state) {
        auto bytes = app::exports::docx::pack_single("word/document.xml", xml);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_DocumentXmlZipOnly)->Unit(benchmark::kMillisecond);

// The helper prints the fixture's page on 37 A4 pages (scripts/check-export
// reports the count); the counter gives the generation time per printed page.
void BM_PageHtml(benchmark::State& state) {
    for (auto _ : state) {
        auto page = app::exports::page_html(meeting());
        benchmark::DoNotOptimize(page);
    }
    state.counters["per_page"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 37, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PageHtml)->Unit(benchmark::kMillisecond);

// Peak resident memory of one run of `work` in a child process, in KiB.
long peak_kib(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) return -1;
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)document_xml();  // both children start from the same memory
    const long docx = peak_kib([] { benchmark::DoNotOptimize(app::exports::docx::build(meeting())); });
    const long zip = peak_kib([] { benchmark::DoNotOptimize(app::exports::docx::pack_single("word/document.xml", document_xml())); });
    std::printf("peak memory: docx %ld KiB, document.xml alone %ld KiB, ratio %.2f\n", docx, zip,
                zip > 0 ? static_cast<double>(docx) / static_cast<double>(zip) : 0.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
