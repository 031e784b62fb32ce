// The cost of reading a model's minutes answer while it streams: the block
// scanner, the lenient draft reader and the checker over the answer of a
// two-hour meeting, against only parsing the same lines with the JSON reader.
// The ratio is the figure to watch (goal: <= 2).

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/minutes/check.h"
#include "app/minutes/scanner.h"
#include "domain/json/node.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/draft_line.h"

namespace {

using domain::meeting::Transcript;

// Two hours, a sentence every 4 s, four speakers.
const Transcript& meeting() {
    // The lambda runs on the first call only and later calls return the same object. main makes
    // that first call, so building the transcript stays out of the timed loops.
    static const Transcript t = [] {
        Transcript t;
        for (std::uint32_t s = 0; s < 4; ++s) t.speakers.push_back({s, domain::meeting::default_speaker_name(s), false});
        for (std::uint32_t i = 1; i <= 1800; ++i)
            t.segments.push_back({i, i % 4, i * 4000, i * 4000 + 3500,
                                  "第" + std::to_string(i) + "句，我们讨论一下预算，一月" + std::to_string(100 + i % 50) +
                                      "万，二月" + std::to_string(80 + i % 40) + "万，下周三之前给结论。"});
        return t;
    }();
    return t;
}

// The ids lie 3 apart: refs(10, 3) gives [10,13,16], and n = 0 gives an empty array.
std::string refs(std::uint32_t from, int n) {
    std::string out = "[";
    for (int k = 0; k < n; ++k) out += (k ? "," : "") + std::to_string(from + static_cast<std::uint32_t>(k) * 3);
    return out + "]";
}

// The text is pasted in without JSON escaping, so it must hold no double quote or backslash. The
// three refs reach up to at + 6.
std::string point(std::uint32_t at, const std::string& text) {
    return R"({"text":")" + text + R"(","refs":)" + refs(at, 3) + "}";
}

// The answer of a two-hour meeting: 40 topics with points, groups and a
// figure each, and the closing blocks.
const std::string& answer() {
    // Each block has to end up on one line closed by a newline, because lines() splits there. The
    // newline is a separate ordinary literal, since inside a raw string \n would stay a backslash
    // and an n.
    static const std::string text = [] {
        std::string a = R"({"type":"head","title":"预算与排期评审","tldr":"定了上限，排期顺延一周","keywords":["预算","排期","上限"]})" "\n";
        a += R"({"type":"conclusions","items":[)";
        for (int i = 0; i < 5; ++i) a += (i ? "," : "") + point(10 + i * 300, "结论" + std::to_string(i) + "：预算上限定为120万，按季度复核 [12]");
        a += "]}\n";
        a += R"({"type":"mindmap","title":"结构","root":{"label":"预算评审","children":[{"label":"预算","children":[{"label":"上限"},{"label":"复核"}]},{"label":"排期","children":[{"label":"顺延"}]}]}})" "\n";
        for (std::uint32_t t = 0; t < 40; ++t) {
            // Forty topics 45 lines apart cover the whole transcript. The last base is 1756, and
            // its second group point cites up to 1756 + 33 + 6 = 1795, still below the last id,
            // 1800.
            const std::uint32_t base = 1 + t * 45;
            a += R"({"type":"topic","title":"议题)" + std::to_string(t) + R"(：预算上限的**依据**","summary":"张三认为应当控制在120万以内，李四担心二月超支。","points":[)";
            for (int p = 0; p < 6; ++p) a += (p ? "," : "") + point(base + static_cast<std::uint32_t>(p) * 5, "要点" + std::to_string(p) + "：一月120万，二月95万，需要在下周三之前确认");
            a += R"(],"groups":[{"title":"资源与分工","points":[)" + point(base + 30, "王五负责整理预算表") + "," +
                 point(base + 33, "赵六负责与财务对接") + "]}]}\n";
            // The four kinds of figure take turns, ten of each. A chart's values are the amounts
            // spoken in the line it cites: for t = 4, base is 181, which gives 131 and 101 both
            // here and in meeting().
            if (t % 4 == 0)
                a += R"({"type":"chart","title":"月度预算","kind":"bar","unit":"万","labels":["一月","二月"],"series":[{"name":"预算","values":[)" +
                     std::to_string(100 + base % 50) + "," + std::to_string(80 + base % 40) + R"(]}],"refs":[)" +
                     std::to_string(base) + "]}\n";
            else if (t % 4 == 1)
                a += R"({"type":"comparison","title":"方案对比","columns":["方案A","方案B"],"rows":[{"label":"成本","cells":["低","高"],"refs":)" +
                     refs(base, 2) + R"(},{"label":"周期","cells":["长","短"],"refs":)" + refs(base + 4, 2) + R"(}],"conclusion":"选方案A"})" "\n";
            else if (t % 4 == 2)
                a += R"({"type":"timeline","title":"排期","items":[{"when":"3月","title":"启动","refs":)" + refs(base, 1) +
                     R"(},{"when":"4月","title":"上线","detail":"灰度发布","refs":)" + refs(base + 2, 1) + "}]}\n";
            else
                a += R"({"type":"flow","title":"审批流程","steps":[{"title":"提交","refs":)" + refs(base, 1) +
                     R"(},{"title":"审批","detail":"主管审批","refs":)" + refs(base + 1, 1) + "}]}\n";
        }
        for (const char* kind : {"decisions", "questions", "risks"}) {
            a += R"({"type":")" + std::string(kind) + R"(","items":[)";
            for (int i = 0; i < 12; ++i) a += (i ? "," : "") + point(20 + static_cast<std::uint32_t>(i) * 140, "第" + std::to_string(i) + "条：按上限执行，超支需要审批");
            a += "]}\n";
        }
        a += R"({"type":"actions","items":[)";
        // The comma is wrapped in std::string because two plain literals cannot be joined with +.
        for (int i = 0; i < 20; ++i)
            a += std::string(i ? "," : "") + R"({"text":"整理第)" + std::to_string(i) + R"(份预算表","owner":"王五","due":"2025-03-21","refs":)" +
                 refs(30 + static_cast<std::uint32_t>(i) * 80, 2) + "}";
        a += "]}\n";
        // Both quotes occur word for word in the lines they cite, 5 and 9; the first also carries
        // quotation marks that the line does not have.
        a += R"({"type":"quotes","items":[{"text":"「我们讨论一下预算」","refs":[5]},{"text":"下周三之前给结论","refs":[9]}]})" "\n";
        return a;
    }();
    return text;
}

// Stream pieces of about a token each.
const std::vector<std::string>& pieces() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> out;
        const std::string& a = answer();
        // The cut counts bytes, not characters. A Chinese character takes three bytes in UTF-8, so
        // a piece can end in the middle of one and the scanner has to join it again. The last
        // piece may be shorter.
        for (std::size_t i = 0; i < a.size(); i += 6) out.push_back(a.substr(i, 6));
        return out;
    }();
    return p;
}

const std::vector<std::string>& lines() {
    static const std::vector<std::string> l = [] {
        std::vector<std::string> out;
        const std::string& a = answer();
        for (std::size_t i = 0; i < a.size();) {
            // This relies on answer() ending in a newline. Without it find would return npos, end
            // + 1 would wrap to 0 and the loop would start over without end.
            const std::size_t end = a.find('\n', i);
            out.push_back(a.substr(i, end - i));
            i = end + 1;
        }
        return out;
    }();
    return l;
}

// The whole path that is measured: pieces go into the scanner, each text it hands back is read as
// a draft, and the draft is checked. Checker and scanner are new on each call, so setting them up
// is part of the cost. Texts that give no draft or fail the check are not counted, which main uses
// to test the answer.
std::size_t scan_and_check() {
    const app::minutes::check::Checker checker(meeting());
    app::minutes::scanner::Scanner scanner;
    std::size_t blocks = 0;
    for (const auto& piece : pieces()) {
        for (const auto& text : scanner.push(piece)) {
            auto draft = domain::minutes::generate::Draft::from_json(text);
            if (draft && checker.block(*draft)) ++blocks;
        }
    }
    return blocks;
}

// The baseline gets its lines already split, so it pays for JSON parsing alone.
std::size_t parse_only() {
    std::size_t parsed = 0;
    for (const auto& line : lines())
        if (domain::json::parse_node(line)) ++parsed;
    return parsed;
}

// The three stages apart, to see where the time goes.
void ScannerOnly(benchmark::State& state) {
    for (auto _ : state) {
        // A new scanner for each pass, so that no state carries over from the pass before.
        app::minutes::scanner::Scanner scanner;
        std::size_t n = 0;
        for (const auto& piece : pieces()) n += scanner.push(piece).size();
        benchmark::DoNotOptimize(n);
    }
}

void DraftReaderOnly(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& line : lines()) benchmark::DoNotOptimize(domain::minutes::generate::Draft::from_json(line));
}

void CheckerOnly(benchmark::State& state) {
    std::vector<domain::minutes::generate::Draft> drafts;
    // Reading happens before the timed loop, so only checking is measured. The dereference needs
    // every line to yield a draft.
    for (const auto& line : lines()) drafts.push_back(*domain::minutes::generate::Draft::from_json(line));
    for (auto _ : state) {
        // Built inside the loop as in scan_and_check(), so that both figures include its set-up.
        const app::minutes::check::Checker checker(meeting());
        for (const auto& d : drafts) benchmark::DoNotOptimize(checker.block(d));
    }
}

void ScanAndCheck(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(scan_and_check());
    // The total over all iterations, from which the library derives bytes per second.
    // ParseLinesOnly reports the same size, so the two rates can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}

void ParseLinesOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_only());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}

// Only the difference between two readings on the same thread means anything.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time of this thread, so that other work on the machine counts less.
template <class F>
double seconds(F run) {
    const double start = thread_seconds();
    // The result is the total of 20 runs, not the time of one; the factor cancels out in the ratio
    // main prints.
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(run());
    return thread_seconds() - start;
}

}  // namespace

BENCHMARK(ScannerOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(DraftReaderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckerOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ScanAndCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseLinesOnly)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // These calls build the shared data up front, so that no timed run pays for it.
    meeting();
    pieces();
    lines();
    const std::size_t blocks = scan_and_check();
    // One line may go without a block, but every line must parse: of the 88 lines, at least 87
    // have to give blocks. Otherwise the benchmark would time an answer that is largely rejected,
    // and the ratio would mean little.
    if (blocks + 1 < lines().size() || parse_only() != lines().size()) {
        std::fprintf(stderr, "the answer does not read as expected: %zu blocks of %zu lines\n", blocks, lines().size());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // The two runs alternate and the best of each counts, which is the least
    // disturbed by other work on the machine.
    double checked = 1e9, plain = 1e9;
    for (int i = 0; i < 9; ++i) {
        checked = std::min(checked, seconds(scan_and_check));
        plain = std::min(plain, seconds(parse_only));
    }
    // The goal is only printed; a ratio above 2 does not change the exit code.
    std::printf("minutes answer of a two-hour meeting (%.1f KB, %zu lines): scanner + checker / JSON parse of the lines: %.2f (goal <= 2)\n",
                static_cast<double>(answer().size()) / 1024, lines().size(), checked / plain);
    benchmark::Shutdown();
    return 0;
}
