// The home list while searches run: what the home page fetches for its first
// rows (GET /v1/meetings/outline and the first window of 100 rows, sent at
// once on two kept-alive connections, as the page does) timed on an idle
// kelvary-serve and while searches run beside it, on a copy of the search
// benchmark's archives of 10,000 and 50,000 meetings (200 lines each; built
// by app_bench, which runs first). The searches are what typing makes: two
// typists each asking for the texts of a word one after another and hanging
// up on the one before after 200 ms (short terms that scan, a rare and a
// common long term), and one reader that waits for a common term's answer,
// again and again. The server and this process share two processors (the
// first two this benchmark may use), as on a two-core machine. Goal: the
// busy median within 1.3x of the idle one. Idle and busy turns alternate, so
// load on the machine hits both.

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "domain/text/percent.h"
#include "server/bench/served.h"
#include "support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace sp = support::process;
using Clock = std::chrono::steady_clock;

// One HTTP/1.1 connection kept alive: sends a GET, then reads its answer
// whole (by its content-length) or gives up at a deadline.
using server_bench::Connection;

struct Counts {
    std::atomic<int> answered{0};
    std::atomic<int> hung_up{0};
};

// A typist: each text of `texts` in turn, a new connection for each (as a
// browser's aborted fetch closes its own), hung up after 200 ms.
void typist(const server_bench::Served& s, const std::vector<std::string>& texts, const std::atomic<bool>& stop, Counts& counts) {
    for (std::size_t i = 0; !stop; ++i) {
        Connection c(s.port, s.token);
        c.send("/v1/search?q=" + domain::text::percent_encode(texts[i % texts.size()], domain::text::unreserved_marks));
        if (c.answer(Clock::now() + std::chrono::milliseconds(200))) ++counts.answered;
        else ++counts.hung_up;
    }
}

// A reader that waits for every answer.
void reader(const server_bench::Served& s, const std::string& text, const std::atomic<bool>& stop, Counts& counts) {
    Connection c(s.port, s.token);
    while (!stop) {
        c.send("/v1/search?q=" + domain::text::percent_encode(text, domain::text::unreserved_marks));
        if (c.answer(Clock::now() + std::chrono::seconds(120)) != 200) std::abort();
        ++counts.answered;
    }
}

// Milliseconds until both of the home page's first requests are answered.
double home_ms(Connection& outline, Connection& rows) {
    const auto started = Clock::now();
    outline.send("/v1/meetings/outline");
    rows.send("/v1/meetings?limit=100");
    const auto until = started + std::chrono::seconds(120);
    if (outline.answer(until) != 200 || rows.answer(until) != 200) std::abort();
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// The processor time a process has had, in seconds (user and system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = end + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// This process (and so the server it starts) on the first two processors it may use.
int pin_to_two() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    if (::sched_setaffinity(0, sizeof two, &two) != 0) return 0;
    return taken;
}

struct Row {
    int meetings;
    double idle_ms, busy_ms;
    int answered, hung_up;
    double busy_cpu;  // the server's processors busy while the searches ran (2.0: both)
};

std::optional<Row> measure(int meetings) {
    const fs::path archive = fs::path(KELVARY_BENCH_ARCHIVES) / "v4" / std::to_string(meetings);
    if (!fs::exists(archive / "done")) {
        std::printf("  no archive of %d meetings (app_bench builds it)\n", meetings);
        return std::nullopt;
    }
    const fs::path data = fs::path(KELVARY_BENCH_ARCHIVES) / ("home-search-" + std::to_string(meetings));
    fs::remove_all(data);
    fs::create_directories(data);
    fs::copy_file(app::paths::DataDir::database_at(archive), app::paths::DataDir::database_at(data));

    server_bench::Served served = server_bench::serve_on(KELVARY_SERVE_PATH, data.string());

    Connection outline(served.port, served.token), rows(served.port, served.token);
    for (int i = 0; i < 3; ++i) (void)home_ms(outline, rows);  // the pages the list reads, into the cache

    // "项", "项目" and "复盘" scan lines, "季度复盘" is rare, "项目进度" common.
    const std::vector<std::string> word_a{"项", "项目", "项目进", "项目进度"};
    const std::vector<std::string> word_b{"复", "复盘", "季度复盘", "龍"};
    std::vector<double> idle, busy;
    Counts counts;
    double busy_seconds = 0, busy_cpu = 0;
    constexpr int turns = 5, per_turn = 5;
    for (int turn = 0; turn < turns; ++turn) {
        for (int i = 0; i < per_turn; ++i) idle.push_back(home_ms(outline, rows));
        std::atomic<bool> stop{false};
        std::vector<std::thread> searchers;
        searchers.emplace_back([&] { typist(served, word_a, stop, counts); });
        searchers.emplace_back([&] { typist(served, word_b, stop, counts); });
        searchers.emplace_back([&] { reader(served, "项目进度", stop, counts); });
        // The searches under way first: every lane they use busy.
        const int before = counts.answered + counts.hung_up;
        while (counts.answered + counts.hung_up < before + 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto busy_from = Clock::now();
        const double cpu_from = cpu_seconds(served.child.pid());
        for (int i = 0; i < per_turn; ++i) busy.push_back(home_ms(outline, rows));
        busy_cpu += cpu_seconds(served.child.pid()) - cpu_from;
        busy_seconds += std::chrono::duration<double>(Clock::now() - busy_from).count();
        stop = true;
        for (auto& t : searchers) t.join();
    }
    served.child.close_in();
    (void)served.child.wait(sp::Deadline::after(std::chrono::seconds(60)));
    fs::remove_all(data);
    return Row{meetings, median(idle), median(busy), counts.answered.load(), counts.hung_up.load(),
               busy_seconds > 0 ? busy_cpu / busy_seconds : 0.0};
}

}  // namespace

int main() {
    const int processors = pin_to_two();
    std::printf("home list while searches run (outline and the first 100 rows), median of 25, %d processors\n",
                processors);
    std::vector<Row> rows;
    for (const int meetings : {10'000, 50'000})
        if (auto row = measure(meetings)) rows.push_back(*row);
    // "server-cpu": processors the server kept busy while the list was timed among searches.
    std::printf("%-9s %9s %9s %6s %9s %8s %10s\n", "meetings", "idle ms", "busy ms", "ratio", "searches", "hung-up",
                "server-cpu");
    for (const auto& r : rows)
        std::printf("%-9d %9.1f %9.1f %6.2f %9d %8d %10.2f\n", r.meetings, r.idle_ms, r.busy_ms, r.busy_ms / r.idle_ms,
                    r.answered + r.hung_up, r.hung_up, r.busy_cpu);
    return rows.empty() ? 1 : 0;
}
