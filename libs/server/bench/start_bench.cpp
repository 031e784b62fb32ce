// Start-up of the local API on a large archive: the time from starting
// kelvary-serve until it answers, on a data folder with a recording folder of
// two files per meeting, against a copy of the same database whose
// "recordings" is empty (goal: within 1.1x, cold and warm, at 10,000 and
// 50,000 meetings). Cold runs drop the page cache first (root only; skipped
// otherwise). Also reported: the first start of an archive whose one pass
// through its files is still owed, which runs beside the start; and the
// backup that the first start after an upgrade takes before it migrates,
// on the same archives.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/paths.h"
#include "app/store/backup.h"
#include "app/store/connection.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/settings.h"
#include "domain/meeting/enums.h"
#include "server/bench/served.h"
#include "support/process/fd.h"
#include "support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace sp = support::process;
using Clock = std::chrono::steady_clock;

bool drop_caches() {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    return static_cast<bool>(drop);
}

// Milliseconds from the start until the server says where it answers.
double start_ms(const fs::path& data) {
    sp::Command command{.program = KELVARY_SERVE_PATH, .args = {"--data", data.string()}};
    command.in = sp::Stdio::pipe;
    command.out = sp::Stdio::pipe;
    command.env = {{"KELVARY_LOG", "warn"}};
    const auto started = Clock::now();
    auto child = sp::Child::spawn(command);
    if (!child) throw std::runtime_error("cannot start kelvary-serve");
    const std::string line = server_bench::first_line(*child);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (line.find("\"url\"") == std::string::npos) throw std::runtime_error("kelvary-serve did not answer");
    child->close_in();
    (void)child->wait(sp::Deadline::after(std::chrono::seconds(60)));
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool pass_recorded(const fs::path& data) {
    auto db = app::store::Db::open_read_only(app::paths::DataDir::database_at(data));
    if (!db) return false;
    auto row = (*db)->read([](app::store::Connection& c) { return app::store::settings::get_text(c, "privateFolder"); });
    return row && row->has_value();
}

struct Archive {
    fs::path with;     // the database and a recording folder per meeting
    fs::path without;  // the same database, no recording folders
};

Archive make(const fs::path& base, int meetings) {
    Archive a{base / "with", base / "without"};
    fs::remove_all(base);
    fs::create_directories(a.with);
    sp::Command seed{.program = KELVARY_SEED_PATH,
                     .args = {"--data", a.with.string(), "--generate", std::to_string(meetings)},
                     .out = sp::Stdio::null};
    auto seeded = sp::run(seed, sp::Deadline::after(std::chrono::minutes(10)));
    if (!seeded || !seeded->status.success()) throw std::runtime_error("kelvary-seed failed");
    fs::create_directories(a.without / "recordings");
    fs::copy_file(app::paths::DataDir::database_at(a.with), app::paths::DataDir::database_at(a.without));
    auto db = app::store::Db::open_read_only(app::paths::DataDir::database_at(a.with));
    if (!db) throw std::runtime_error("cannot read the seeded archive");
    auto ids = (*db)->read([](app::store::Connection& c) {
        return app::store::meetings::ids_with_status(c, domain::meeting::MeetingStatus::ready);
    });
    if (!ids || ids->size() != static_cast<std::size_t>(meetings)) throw std::runtime_error("unexpected seeded archive");
    for (const std::string& id : *ids) {
        const fs::path folder = a.with / "recordings" / id;
        fs::create_directories(folder);
        std::ofstream(folder / "audio.m4a") << "audio";
        std::ofstream(folder / "mic.wav") << "wav";
    }
    return a;
}

// Seeding and its recording folders are most of this benchmark's time at
// 50,000 meetings: each size is made once a run, its start-up timed on it
// and its backup taken from a copy of its database. Removed at exit.
const fs::path& seeded_base() {
    static const fs::path base = fs::temp_directory_path() / ("kelvary-start-bench-" + std::to_string(::getpid()));
    static const bool removed_at_exit = [] {
        std::atexit([] { fs::remove_all(seeded_base()); });
        return true;
    }();
    (void)removed_at_exit;
    return base;
}

const Archive& seeded(int meetings) {
    static std::map<int, Archive> made;
    if (auto found = made.find(meetings); found != made.end()) return found->second;
    return made.emplace(meetings, make(seeded_base() / std::to_string(meetings), meetings)).first->second;
}

void BM_StartOnALargeArchive(benchmark::State& state) {
    const int meetings = static_cast<int>(state.range(0));
    const Archive& a = seeded(meetings);
    for (auto _ : state) {
        // The first start: the pass is owed, and runs beside it.
        const double first = start_ms(a.with);
        // Let both folders have their pass through, so that what follows is
        // every later start.
        for (const fs::path& data : {a.with, a.without}) {
            for (int i = 0; i < 50 && !pass_recorded(data); ++i) {
                sp::Command serve{.program = KELVARY_SERVE_PATH, .args = {"--data", data.string()}};
                serve.in = sp::Stdio::pipe;
                serve.out = sp::Stdio::pipe;
                serve.env = {{"KELVARY_LOG", "warn"}};
                auto child = sp::Child::spawn(serve);
                if (!child) break;
                (void)server_bench::first_line(*child);
                for (int wait = 0; wait < 600 && !pass_recorded(data); ++wait) ::usleep(100'000);
                child->close_in();
                (void)child->wait(sp::Deadline::after(std::chrono::seconds(60)));
            }
        }
        std::vector<double> warm_with, warm_without, cold_with, cold_without;
        (void)start_ms(a.with);
        (void)start_ms(a.without);
        for (int round = 0; round < 5; ++round) {
            warm_with.push_back(start_ms(a.with));
            warm_without.push_back(start_ms(a.without));
        }
        bool cold = true;
        for (int round = 0; round < 3 && cold; ++round) {
            cold = drop_caches();
            if (cold) cold_with.push_back(start_ms(a.with));
            cold = cold && drop_caches();
            if (cold) cold_without.push_back(start_ms(a.without));
        }
        state.SetIterationTime(median(warm_with) / 1000);
        state.counters["first_ms"] = first;
        state.counters["warm_ms"] = median(warm_with);
        state.counters["warm_floor_ms"] = median(warm_without);
        state.counters["warm_ratio"] = median(warm_with) / median(warm_without);
        if (cold && !cold_with.empty() && !cold_without.empty()) {
            state.counters["cold_ms"] = median(cold_with);
            state.counters["cold_floor_ms"] = median(cold_without);
            state.counters["cold_ratio"] = median(cold_with) / median(cold_without);
        }
    }
}

// The copy an upgrade makes before it migrates (the same call as the start's
// upgrade path), from a connection of its own to the archive. The seeded
// archives hold no transcripts; KELVARY_BENCH_BACKUP_FROM names a folder
// with "10000" and "50000" folders of larger archives (the search bench's),
// whose "kelvary.db" is copied first and never opened where it lies.
void BM_BackupBeforeAnUpgrade(benchmark::State& state) {
    const int meetings = static_cast<int>(state.range(0));
    const fs::path base = fs::temp_directory_path() / ("kelvary-backup-bench-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "without");
    const fs::path database = app::paths::DataDir::database_at(base / "without");
    if (const char* from = std::getenv("KELVARY_BENCH_BACKUP_FROM"); from && *from)
        fs::copy_file(app::paths::DataDir::database_at(fs::path(from) / std::to_string(meetings)), database);
    else
        fs::copy_file(app::paths::DataDir::database_at(seeded(meetings).without), database);
    std::vector<double> warm, cold, copy;
    for (auto _ : state) {
        // The floor: the file's bytes copied and synced, nothing checked.
        for (int round = 0; round < 3; ++round) {
            const fs::path to = base / "plain.db";
            fs::remove(to);
            const auto started = Clock::now();
            fs::copy_file(database, to);
            const support::process::Fd fd(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd || ::fsync(fd.get()) != 0) throw std::runtime_error("cannot sync the plain copy");
            copy.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            fs::remove(to);
        }
        for (int round = 0; round < 3; ++round) {
            const bool dropped = round > 0 && drop_caches();
            fs::remove_all(database.parent_path() / "backups");
            auto conn = app::store::backup::open_no_follow(database);
            if (!conn) throw std::runtime_error("cannot open the archive");
            const auto started = Clock::now();
            auto saved = app::store::backup::save(**conn, database, app::store::backup::BackupKind::upgrade);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            if (!saved) throw std::runtime_error("backup failed: " + saved.error().debug());
            (round == 0 || !dropped ? warm : cold).push_back(ms);
        }
        state.SetIterationTime(median(warm) / 1000);
    }
    state.counters["warm_ms"] = median(warm);
    state.counters["copy_ms"] = median(copy);
    if (!cold.empty()) state.counters["cold_ms"] = median(cold);
    state.counters["database_mb"] = static_cast<double>(fs::file_size(database)) / (1024 * 1024);
    fs::remove_all(base);
}

}  // namespace

BENCHMARK(BM_StartOnALargeArchive)->Arg(10'000)->Arg(50'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BackupBeforeAnUpgrade)->Arg(10'000)->Arg(50'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
