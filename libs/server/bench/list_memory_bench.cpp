// The server's peak memory behind the home list: kelvary-serve's VmHWM over
// what the home page asks of it, on archives of 20, 10,000 and 50,000
// generated meetings. A page load asks for the outline and the first window
// of 100 rows at once; five loads, then jumps to ten places in the list and
// to its end, each a window at the cursor the outline gives. A fresh server
// for each of three rounds a size; the peak as median and range, and above
// the same on 20 meetings (goal: not growing with the archive).
//
// The archives are made by kelvary-seed once, under the build folder's
// "archives", and copied for each server.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "server/bench/served.h"
#include "support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace sp = support::process;
using Clock = std::chrono::steady_clock;
using server_bench::Connection;

fs::path archive_of(int meetings) {
    const fs::path folder = fs::path(KELVARY_BENCH_ARCHIVES) / "generated" / std::to_string(meetings);
    if (fs::exists(folder / "done")) return folder;
    fs::remove_all(folder);
    fs::create_directories(folder);
    sp::Command seed{.program = KELVARY_SEED_PATH,
                     .args = {"--data", folder.string(), "--generate", std::to_string(meetings)},
                     .out = sp::Stdio::null};
    auto seeded = sp::run(seed, sp::Deadline::after(std::chrono::minutes(10)));
    if (!seeded || !seeded->status.success()) throw std::runtime_error("kelvary-seed failed");
    std::ofstream(folder / "done") << "done\n";
    return folder;
}

// The VmHWM of `pid` in KiB.
double peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6));
    throw std::runtime_error("no VmHWM");
}

std::string get(Connection& c, const std::string& target) {
    c.send(target);
    std::string body;
    if (c.answer(Clock::now() + std::chrono::seconds(120), &body) != 200) throw std::runtime_error(target + " failed");
    return body;
}

// One server's peak over the home page's requests, in MiB, and at its start.
std::pair<double, double> one_round(const fs::path& archive) {
    const fs::path data = fs::temp_directory_path() / ("kelvary-list-memory-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    fs::copy_file(app::paths::DataDir::database_at(archive), app::paths::DataDir::database_at(data));
    server_bench::Served served = server_bench::serve_on(KELVARY_SERVE_PATH, data.string());
    const double at_start = peak_kib(served.child.pid());

    Connection outline(served.port, served.token), rows(served.port, served.token);
    nlohmann::json last;
    for (int load = 0; load < 5; ++load) {
        std::string text;
        std::thread first([&] { (void)get(rows, "/v1/meetings?limit=100"); });
        text = get(outline, "/v1/meetings/outline");
        first.join();
        last = nlohmann::json::parse(text);
    }
    const auto& ids = last.at("ids");
    const auto& started = last.at("startedAt");
    const std::size_t count = ids.size();
    for (const double fraction : {0.5, 1.0, 0.25, 0.0, 0.75, 0.1, 0.9, 0.4, 0.6, 0.0}) {
        const std::size_t k = std::min(static_cast<std::size_t>(fraction * static_cast<double>(count)), count > 100 ? count - 100 : 0);
        if (k == 0) {
            (void)get(rows, "/v1/meetings?limit=100");
            continue;
        }
        const std::string cursor = std::to_string(started[k - 1].get<std::int64_t>()) + "%3A" + ids[k - 1].get<std::string>();
        (void)get(rows, "/v1/meetings?limit=100&cursor=" + cursor);
    }
    const double peak = peak_kib(served.child.pid());
    served.child.close_in();
    (void)served.child.wait(sp::Deadline::after(std::chrono::seconds(60)));
    fs::remove_all(data);
    return {peak / 1024, at_start / 1024};
}

std::map<int, double> medians;

void BM_HomeListPeak(benchmark::State& state) {
    const int meetings = static_cast<int>(state.range(0));
    const fs::path archive = archive_of(meetings);
    std::vector<double> peaks, starts;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const auto [peak, start] = one_round(archive);
            peaks.push_back(peak);
            starts.push_back(start);
        }
        state.SetIterationTime(1);
    }
    std::sort(peaks.begin(), peaks.end());
    std::sort(starts.begin(), starts.end());
    const double median = peaks[peaks.size() / 2];
    medians[meetings] = median;
    state.counters["peak_mib"] = median;
    state.counters["peak_min_mib"] = peaks.front();
    state.counters["peak_max_mib"] = peaks.back();
    state.counters["start_mib"] = starts[starts.size() / 2];
    if (medians.contains(20)) state.counters["over_20_mib"] = median - medians[20];
    std::printf("home list, %d meetings: server peak %.1f MiB (%.1f-%.1f over 3 servers; %.1f at its start)\n", meetings,
                median, peaks.front(), peaks.back(), starts[starts.size() / 2]);
}

}  // namespace

BENCHMARK(BM_HomeListPeak)->Arg(20)->Arg(10'000)->Arg(50'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
