// `kelvary mcp` on an archive of 10,000 meetings: the time from starting the
// program to its answer to "tools/list" (initialize first), beside the same
// list made in this process (opening the database included). The target is
// an answer within 200 ms of the start; the counter "ratio" relates the two.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/paths.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "server/mcp/server.h"
#include "support/process/process.h"
#include "support/testing/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int archive_size = 10'000;

// Both benchmarks share this one archive. The first call fills it, and the static folder object
// lasts until the program exits.
const fs::path& archive() {
    static support::testing::TempDir dir;
    // The initializer of a local static runs once, so later calls skip the seeding. It uses `dir`,
    // which therefore has to be declared first.
    static const bool seeded = [] {
        auto db = app::store::Db::open(app::paths::DataDir::database_at(dir.path()));
        if (!db) throw std::runtime_error(db.error().debug());
        auto done = (*db)->transaction([](app::store::Tx& tx) -> app::Result<void> {
            for (int i = 0; i < archive_size; ++i) {
                app::store::meetings::NewMeeting m;
                // The index is padded with zeros to twelve digits, which keeps the ids distinct
                // and equally long: meeting 42 ends in 000000000042.
                m.id = fmt::format("0195a000-0000-7000-8000-{:012}", i);
                m.title = fmt::format("周会 {}", i);
                // Meetings start one hour apart, in milliseconds: meeting 2 is 7,200,000 after
                // meeting 0. The index is widened first because 9,999 hours in milliseconds
                // overflow a 32-bit int.
                m.started_at = 1'740'819'600'000 + std::int64_t{i} * 3'600'000;
                m.status = domain::meeting::MeetingStatus::ready;
                APP_TRY(app::store::meetings::insert(tx, m));
            }
            return {};
        });
        if (!done) throw std::runtime_error(done.error().debug());
        return true;
    }();
    (void)seeded;
    return dir.path();
}

// Opens the archive and lists the tools in this process; milliseconds.
double list_in_process(const fs::path& folder) {
    const auto started = Clock::now();
    auto backend = server::mcp::Backend::from_env(folder);
    if (!backend) throw std::runtime_error(backend.error().display());
    server::mcp::MeetingServer handler(std::move(*backend));
    // Keeps the compiler from dropping a list that nothing reads.
    benchmark::DoNotOptimize(handler.list_tools());
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

void BM_ListInProcess(benchmark::State& state) {
    // Fetched before the loop, so that seeding stays out of the measured time.
    const fs::path folder = archive();
    for (auto _ : state) state.SetIterationTime(list_in_process(folder) / 1000);
}

void BM_ListFromStart(benchmark::State& state) {
    const fs::path folder = archive();
    // One JSON-RPC message per line. The notification has no id and gets no answer, so id 2 marks
    // the reply to the tool list.
    const std::string lines =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n";
    double in_process_ms = 0;
    // The mean of ten runs, each adding a tenth of its time; it is the divisor of the ratio below.
    for (int i = 0; i < 10; ++i) in_process_ms += list_in_process(folder) / 10;
    double worst_ms = 0, total_ms = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        support::process::Command command{.program = KELVARY_PROGRAM,
                                          .args = {"mcp"},
                                          .in = support::process::Stdio::pipe,
                                          .out = support::process::Stdio::pipe,
                                          .err = support::process::Stdio::null,
                                          .env = {{"KELVARY_DATA_DIR", folder.string()}, {"KELVARY_MCP_RELAY", std::nullopt}}};
        auto child = support::process::Child::spawn(command);
        if (!child) {
            state.SkipWithError("cannot start kelvary");
            break;
        }
        (void)child->write_in(lines);
        std::string out;
        char buf[65536];
        // Searches all output so far, since a read may end in the middle of the marker. End of
        // output or a read error ends the wait too.
        while (out.find("\"id\":2") == std::string::npos) {
            const ssize_t n = ::read(child->out().get(), buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        // Taken before the input is closed and the child awaited, so its shutdown is not counted.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        worst_ms = std::max(worst_ms, ms);
        total_ms += ms;
        state.SetIterationTime(ms / 1000);
        child->close_in();
        (void)child->wait(support::process::Deadline::after(std::chrono::seconds(10)));
        if (out.find("search_meetings") == std::string::npos) state.SkipWithError("no tool list");
    }
    state.counters["worst_ms"] = worst_ms;
    // Mean time from start over the in-process mean: 1,500 ms over 10 iterations is 150 ms, and
    // against 50 ms in process gives 3.
    state.counters["ratio_to_in_process"] = total_ms / static_cast<double>(state.iterations()) / in_process_ms;
    // Judged by the slowest start, not the mean: a single one of 201 ms makes this 0.
    state.counters["within_200ms"] = worst_ms <= 200 ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_ListInProcess)->UseManualTime()->Unit(benchmark::kMillisecond);
// Each iteration starts a new process, so the count is fixed at ten rather than left to the
// library.
BENCHMARK(BM_ListFromStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
