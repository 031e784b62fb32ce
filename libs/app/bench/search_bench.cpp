// Archive search over a generated archive of 10,000 meetings with 200
// transcript lines each, against the same full-text lookups run directly on
// the same database. The ratio is the figure to watch (goal: <= 1.5).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/store/db.h"
#include "app/store/search.h"

namespace fs = std::filesystem;

namespace {

constexpr int meetings = 10000;
constexpr int lines_per_meeting = 200;
constexpr char query[] = "项目进度 预算审批";

const std::vector<std::string>& words() {
    static const std::vector<std::string> w{
        "我们", "今天", "讨论", "一下", "客户", "反馈", "下周", "上线", "测试", "环境", "数据", "接口",
        "需要", "确认", "方案", "设计", "评审", "风险", "人手", "安排", "会议", "记录", "版本", "发布",
        "市场", "销售", "渠道", "合同", "采购", "供应", "质量", "问题", "解决", "跟进", "负责", "时间",
        "项目进度", "预算审批", "技术债务", "用户体验"};
    return w;
}

struct Archive {
    fs::path folder;
    std::shared_ptr<app::store::Db> db;

    Archive() {
        std::string pattern = (fs::temp_directory_path() / "kelvary-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        auto opened = app::store::Db::open(folder / "kelvary.db");
        if (!opened) std::abort();
        db = *opened;
        generate();
    }
    ~Archive() {
        db.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    void generate() {
        auto ok = db->transaction([](app::store::Tx& tx) -> app::Result<void> {
            std::mt19937 rng(7);
            const auto& w = words();
            // Common words most of the time, the four long ones rarely.
            std::uniform_int_distribution<std::size_t> common(0, w.size() - 5), rare(w.size() - 4, w.size() - 1);
            std::uniform_int_distribution<int> percent(0, 99);
            auto meeting = APP_TRY(tx->prepare(
                "INSERT INTO meeting(id, title, started_at, status, source) VALUES (?1, ?2, ?3, 'ready', 'recorded')"));
            auto segment = APP_TRY(tx->prepare(
                "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            char id[40];
            for (int m = 0; m < meetings; ++m) {
                std::snprintf(id, sizeof id, "m%08d", m);
                APP_TRY(meeting.execute(id, "周会 " + std::to_string(m), std::int64_t{1'700'000'000'000} + m * 60'000));
                for (int l = 0; l < lines_per_meeting; ++l) {
                    std::string text;
                    for (int k = 0; k < 10; ++k) text += w[percent(rng) < 2 ? rare(rng) : common(rng)];
                    APP_TRY(segment.execute(id, l, l % 4, l * 3000, l * 3000 + 2500, text));
                }
            }
            return {};
        });
        if (!ok) std::abort();
    }
};

Archive& archive() {
    static Archive a;
    return a;
}

// The statements the search runs, executed straight through SQLite on a
// second connection to the same file: per term the doc rows and the newest
// 2000 line rows with every column read. The ratio is our grouping, snippets
// and row conversion on top of the bare queries.
constexpr char doc_sql[] =
    "SELECT d.meeting_id, d.field, d.text FROM doc d JOIN meeting m ON m.id = d.meeting_id\n"
    "WHERE m.trashed_at IS NULL AND d.rowid IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1)";
constexpr char line_sql[] =
    "SELECT s.meeting_id, s.id, s.start_ms, s.speaker, p.name, s.text\n"
    "FROM segment s JOIN meeting m ON m.id = s.meeting_id\n"
    "LEFT JOIN speaker p ON p.meeting_id = s.meeting_id AND p.idx = s.speaker\n"
    "WHERE m.trashed_at IS NULL AND s.rowid IN (SELECT rowid FROM segment_fts WHERE segment_fts MATCH ?1) "
    "ORDER BY m.started_at DESC, s.id LIMIT ?2";

sqlite3* raw() {
    static sqlite3* db = [] {
        sqlite3* h = nullptr;
        if (sqlite3_open_v2((archive().folder / "kelvary.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            std::abort();
        return h;
    }();
    return db;
}

std::size_t direct() {
    static sqlite3_stmt* docs = nullptr;
    static sqlite3_stmt* lines = nullptr;
    if (!docs && (sqlite3_prepare_v2(raw(), doc_sql, -1, &docs, nullptr) != SQLITE_OK ||
                  sqlite3_prepare_v2(raw(), line_sql, -1, &lines, nullptr) != SQLITE_OK))
        std::abort();
    std::size_t bytes = 0;
    for (const char* term : {"\"项目进度\"", "\"预算审批\""}) {
        for (sqlite3_stmt* st : {docs, lines}) {
            sqlite3_bind_text(st, 1, term, -1, SQLITE_STATIC);
            if (st == lines) sqlite3_bind_int(st, 2, 2000);
            while (sqlite3_step(st) == SQLITE_ROW)
                for (int c = 0; c < sqlite3_column_count(st); ++c)
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
            sqlite3_reset(st);
        }
    }
    return bytes;
}

std::size_t searched() {
    return archive().db->read([](app::store::Connection& c) { return app::store::search::search(c, query); })->size();
}

void ArchiveSearch(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(searched());
}
void DirectFullText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(direct());
}

double seconds(std::size_t (*run)()) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

BENCHMARK(ArchiveSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(DirectFullText)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto start = std::chrono::steady_clock::now();
    archive();  // generated once, outside every measurement
    std::printf("archive of %d meetings x %d lines generated in %.1f s\n", meetings, lines_per_meeting,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::RunSpecifiedBenchmarks();
    double ours = 1e9, plain = 1e9;
    for (int i = 0; i < 7; ++i) {
        ours = std::min(ours, seconds(searched));
        plain = std::min(plain, seconds(direct));
    }
    std::printf("archive search / direct full-text query (%s): %.2f (goal <= 1.5)\n", query, ours / plain);
    benchmark::Shutdown();
    return 0;
}
