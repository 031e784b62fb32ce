// Start-up of the desktop program against the least GTK and WebKitGTK
// program that shows the same front end (baseline.cpp), each on a virtual
// display of its own: the time from starting the process until the local API
// answers (and, for both, until the page has loaded), and the resident memory
// of the idle program with its web processes two seconds after that.

#include <benchmark/benchmark.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "support/http/client.h"
#include "tests/program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::Program;
using shell::testing::Sandbox;
using Clock = std::chrono::steady_clock;

// Bounds each wait for an output line separately, not a whole run.
constexpr auto limit = 120s;

// Holds one run's measurements or, inside `results`, the sums over the runs, which `runs` then
// turns into means.
struct Figures {
    double start_ms = 0;  // until the API answers (baseline: the page loaded)
    double page_ms = 0;   // until the page has loaded
    double rss_mb = 0;
    int runs = 0;
};
std::map<std::string, Figures> results;

// Resident memory of a process and everything it started, in MiB.
double tree_rss_mb(pid_t root) {
    // Works in two passes: the first notes parent and memory of every process, the second adds
    // those whose chain of parents leads to `root`. The parents must be known first because /proc
    // lists processes in no useful order.
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long> rss_kb;
    for (const auto& item : fs::directory_iterator("/proc")) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(item.path() / "status");
        pid_t pid = std::stoi(name), ppid = 0;
        long rss = 0;
        for (std::string line; std::getline(status, line);) {
            // The number follows a tab and perhaps spaces, which stoi and stol skip, and they stop
            // at the unit: "VmRSS:\t  2048 kB" gives 2048. A process without the line, such as a
            // kernel thread, or one that has just ended counts as 0.
            if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
            if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
        }
        parent[pid] = ppid;
        rss_kb[pid] = rss;
    }
    long total = 0;
    for (const auto& [pid, rss] : rss_kb) {
        // Climbs from each process towards init. With root 100, child 120 and grandchild 130, the
        // climb from 130 goes 120, then 100, and its memory is added once. The climb ends without
        // adding at pid 1 or at an unknown parent, which becomes 0.
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                total += rss;
                break;
            }
        }
    }
    return double(total) / 1024.0;
}

double since_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// With the front end's sources present both programs are measured on its built pages, so these
// must be built beforehand; otherwise the placeholder page serves.
fs::path front_end() {
    const fs::path source = KELVARY_SOURCE_DIR;
    if (fs::exists(source / "apps/desktop/package.json")) return source / "apps/desktop/dist";
    return source / "apps/desktop/shell/placeholder";
}

void record(const std::string& name, const Figures& f) {
    // The first run of a name creates a zeroed entry, so an entry in `results` has at least one
    // run.
    Figures& sum = results[name];
    sum.start_ms += f.start_ms;
    sum.page_ms += f.page_ms;
    sum.rss_mb += f.rss_mb;
    sum.runs += 1;
}

void StartUpKelvary(benchmark::State& state) {
    for (auto _ : state) {
        Sandbox sandbox;
        // The clock starts after the sandbox is set up and before the process is, so the set-up is
        // not measured.
        const auto start = Clock::now();
        Program program(sandbox, KELVARY_PROGRAM, {}, {{"KELVARY_LOG", "info,kelvary::window=debug"}});
        auto started = program.wait_for_line("后台服务已启动 url=", limit);
        if (!started) {
            state.SkipWithError(("the backend did not start: " + program.output()).c_str());
            break;
        }
        // Skips the four characters of "url=" and takes the rest of the line as the address.
        const std::string url = started->substr(started->find("url=") + 4);
        support::http::Client client{support::http::Options{}};
        // The log line alone does not prove that requests are served, so the API is asked every
        // millisecond or so until a reply comes; its status is not looked at.
        while (since_ms(start) < 120000) {
            auto reply = client.send({.method = support::http::Method::get, .url = url + "/v1/app"});
            if (reply) break;
            std::this_thread::sleep_for(1ms);
        }
        Figures f;
        f.start_ms = since_ms(start);
        if (!program.wait_for_line("页面已加载", limit)) {
            state.SkipWithError("the page did not load");
            break;
        }
        // Taken after the API wait, so page_ms is never below start_ms, even when the page was
        // loaded earlier.
        f.page_ms = since_ms(start);
        f.start_ms = std::max(f.start_ms, 0.0);
        state.SetIterationTime(f.start_ms / 1000.0);
        // Lets the program settle; the memory must be read before SIGTERM ends the process tree.
        std::this_thread::sleep_for(2s);
        f.rss_mb = tree_rss_mb(program.pid());
        record("kelvary", f);
        program.signal(SIGTERM);
        program.wait_exit(30s);
    }
}

void StartUpBaseline(benchmark::State& state) {
    for (auto _ : state) {
        Sandbox sandbox;
        const auto start = Clock::now();
        Program program(sandbox, KELVARY_BASELINE_PROGRAM, {front_end().string()});
        if (!program.wait_for_line("loaded", limit)) {
            state.SkipWithError("the page did not load");
            break;
        }
        Figures f;
        // The baseline has no API, so the loaded page stands for both times.
        f.start_ms = f.page_ms = since_ms(start);
        state.SetIterationTime(f.start_ms / 1000.0);
        std::this_thread::sleep_for(2s);
        f.rss_mb = tree_rss_mb(program.pid());
        record("baseline", f);
        program.signal(SIGTERM);
        program.wait_exit(30s);
    }
}

// Manual time makes the library report what SetIterationTime was given, leaving out the two idle
// seconds and the shutdown.
BENCHMARK(StartUpBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(StartUpKelvary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter on the command line or a failed first run can leave one side without figures; the
    // table needs both, and this also keeps the means from dividing by zero.
    if (!results.count("kelvary") || !results.count("baseline")) return 0;
    auto mean = [](const Figures& f, double Figures::*field) { return f.*field / f.runs; };
    const Figures& k = results["kelvary"];
    const Figures& b = results["baseline"];
    // Ready means both API and page, hence the larger mean. With 1200 ms against a baseline of
    // 1000 ms the ratio printed is 1.20, within the goal.
    const double k_start = std::max(mean(k, &Figures::start_ms), mean(k, &Figures::page_ms));
    std::printf("\nstart-up (mean of %d)     kelvary      baseline    ratio\n", k.runs);
    std::printf("  API answering           %8.0f ms\n", mean(k, &Figures::start_ms));
    std::printf("  page loaded             %8.0f ms  %8.0f ms\n", mean(k, &Figures::page_ms),
                mean(b, &Figures::page_ms));
    std::printf("  both done               %8.0f ms  %8.0f ms  %5.2f (goal <= 1.30)\n", k_start,
                mean(b, &Figures::page_ms), k_start / mean(b, &Figures::page_ms));
    std::printf("resident memory, idle     %8.1f MiB %8.1f MiB %5.2f\n", mean(k, &Figures::rss_mb),
                mean(b, &Figures::rss_mb), mean(k, &Figures::rss_mb) / mean(b, &Figures::rss_mb));
    return 0;
}
