// Archive search on generated archives of 1,000, 10,000 and 50,000 meetings
// with 200 transcript lines each, for a common, a rare, an absent and a
// two-character term. Beside each: the statements the search ran before it
// chose a plan (the full-text lookups joined, sorted and cut to the line
// limit), run straight through SQLite on the same file. Goal: a common term
// on 10,000 meetings in at most 0.25 s a query.
//
// Beside it, the material of a question over all meetings as an answer in
// retrieval mode gathers it (ranking, loading, writing), on the archives of
// 10,000 and 50,000 meetings. Goal: at most 0.25 s.
//
// Then terms of one and two characters of every kind (CJK, ASCII,
// full-width, Cyrillic and Greek, mixed; common, rare and absent) on 10,000
// and 50,000 meetings, beside the scan the search ran before their index
// (the same search with the index held back). Goal: each within 0.25 s on
// 50,000 meetings.
//
// Archives are built once and kept under the build folder ("archives/"),
// filled through the store as the program fills it.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/ask/retrieve.h"
#include "app/ask/tools.h"
#include "app/paths.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/transcripts.h"
#include "app/store/search.h"
#include "median.h"

namespace fs = std::filesystem;

namespace {

using app::bench::median_seconds;

constexpr int lines_per_meeting = 200;
constexpr int repetitions = 5;
// Bump when the generated content changes, so cached archives are rebuilt.
constexpr int archive_version = 4;

const std::vector<std::string>& words() {
    static const std::vector<std::string> w{
        "我们", "今天", "讨论", "一下", "客户", "反馈", "下周", "上线", "测试", "环境", "数据", "接口",
        "需要", "确认", "方案", "设计", "评审", "风险", "人手", "安排", "会议", "记录", "版本", "发布",
        "市场", "销售", "渠道", "合同", "采购", "供应", "质量", "问题", "解决", "跟进", "负责", "时间"};
    return w;
}

struct Term {
    const char* what;
    const char* text;
};
// "项目进度" in about one line in twenty, "季度复盘" in about one in
// twenty thousand, "无人提及" never; "客户" is two characters (no index).
constexpr Term terms[] = {{"common", "项目进度"}, {"rare", "季度复盘"}, {"absent", "无人提及"}, {"short", "客户"}};

// Short terms; the rare non-CJK ones are sprinkled into one line in about
// twenty thousand, the middling ones into one in 250 ("sprinkled" below),
// the absent ones occur nowhere.
constexpr Term short_terms[] = {
    {"cjk1-common", "我"},     {"cjk1-rare", "盘"},       {"cjk1-absent", "龍"},     {"cjk2-common", "客户"},
    {"cjk2-rare", "复盘"},     {"cjk2-absent", "无人"},   {"ascii-rare", "ai"},      {"ascii-absent", "zq"},
    {"full-rare", "ＡＩ"},     {"full-absent", "ｚｑ"},   {"cyril-rare", "Жу"},      {"greek-rare", "Ωμ"},
    {"greek-absent", "Ωψ"},    {"mixed-rare", "项a"},     {"mixed-absent", "项z"},
    // In about one line in 250: near where reading the lines newest first
    // starts to cost less than joining every candidate.
    {"ascii-mid", "q9"},       {"greek-mid", "Ψχ"},
    // In about one line in 700: just under where the plans cross on 50,000
    // meetings, the most candidates joining all of them meets.
    {"ascii-sparse", "x5"},    {"greek-sparse", "Λφ"},
};

// Queries of several terms with a short one among them, by their shape.
constexpr Term multi_terms[] = {
    {"mid-twice", "q9 q9"},          {"mid+mid", "q9 Ψχ"},          {"mid+sparse", "q9 x5"},
    {"mid+long", "q9 项目进度"},     {"mid+longrare", "q9 季度复盘"}, {"mid+rare", "q9 ai"},
    {"mid+absent", "q9 zq"},         {"common+common", "客户 我"},   {"common+rare", "客户 盘"},
    {"common+longrare", "客户 季度复盘"}, {"rare+rare", "ai 项a"},     {"rare+absent", "复盘 无人"},
    {"three-mid", "q9 x5 客户"},     {"three-scripts", "Ψχ q9 λφ"}, {"cjk+greek", "客户 Ψχ"},
    {"full+cyril", "ＡＩ Жу"},       {"mixed+mid", "项a q9"},
};

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "search bench: %s failed\n", what);
    std::exit(1);
}

// Fills a new archive through the store, in one transaction: meetings, then
// each one's transcript as its first version (the search index follows).
void generate(const fs::path& file, int meetings) {
    auto db = app::store::Db::open(file);
    check(db.has_value(), "creating the archive");
    std::mt19937 rng(7);
    const auto& w = words();
    std::uniform_int_distribution<std::size_t> common(0, w.size() - 1);
    std::uniform_int_distribution<int> per_mille(0, 999), per_million(0, 999'999);
    auto filled = (*db)->transaction([&](app::store::Tx& tx) -> app::Result<void> {
        char id[40];
        domain::meeting::Transcript transcript;
        transcript.speakers = {{0, "张三", true}, {1, "李四", true}};
        transcript.segments.resize(lines_per_meeting);
        for (int m = 0; m < meetings; ++m) {
            std::snprintf(id, sizeof id, "m%08d", m);
            app::store::meetings::NewMeeting meeting;
            meeting.id = id;
            meeting.title = "周会 " + std::to_string(m);
            meeting.started_at = std::int64_t{1'700'000'000'000} + std::int64_t{m} * 60'000;
            meeting.status = domain::meeting::MeetingStatus::ready;
            APP_TRY(app::store::meetings::insert(tx, meeting));
            for (int l = 0; l < lines_per_meeting; ++l) {
                auto& line = transcript.segments[static_cast<std::size_t>(l)];
                line.text.clear();
                for (int k = 0; k < 10; ++k) {
                    if (per_mille(rng) < 5) line.text += "项目进度";
                    else if (per_million(rng) < 5) line.text += "季度复盘";
                    else line.text += w[common(rng)];
                }
                line.id = static_cast<std::uint32_t>(l);
                line.speaker = static_cast<std::uint32_t>(l % 4);
                line.start_ms = static_cast<std::uint32_t>(l * 3000);
                line.end_ms = static_cast<std::uint32_t>(l * 3000 + 2500);
            }
            APP_TRY(app::store::transcripts::add_version(tx, id, transcript, std::string("bench"), meeting.started_at));
        }
        return {};
    });
    check(filled.has_value(), "filling the archive");
}

fs::path archive(int meetings) {
    const fs::path folder = fs::path(KELVARY_BENCH_ARCHIVES) / ("v" + std::to_string(archive_version)) /
                            std::to_string(meetings);
    const fs::path file = app::paths::DataDir::database_at(folder);
    if (fs::exists(folder / "done")) return file;
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto start = std::chrono::steady_clock::now();
    generate(file, meetings);
    std::FILE* done = std::fopen((folder / "done").c_str(), "w");
    if (done) std::fclose(done);
    std::printf("  archive of %d meetings built in %.0f s\n", meetings,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return file;
}

// Runs `update` on the archive once, marked done by the file `marker`
// beside it.
void updated_once(const fs::path& file, app::store::Db& db, const char* marker, const char* update, const char* what) {
    const fs::path done_marker = file.parent_path() / marker;
    if (fs::exists(done_marker)) return;
    check(db.transaction([&](app::store::Tx& tx) { return tx.conn().execute_batch(update); }).has_value(), what);
    std::FILE* done = std::fopen(done_marker.c_str(), "w");
    if (done) std::fclose(done);
}

// Adds the middling short terms to about one line in 250, once per archive.
void mid_sprinkled(const fs::path& file, app::store::Db& db) {
    updated_once(file, db, "sprinkled-mid-v1", "UPDATE segment SET text = text || ' Ψχ Q9' WHERE rowid % 251 = 5",
                 "sprinkling the middling terms");
}

// Adds the sparse short terms to about one line in 700, once per archive.
void sparse_sprinkled(const fs::path& file, app::store::Db& db) {
    updated_once(file, db, "sprinkled-sparse-v1", "UPDATE segment SET text = text || ' λΦ X5' WHERE rowid % 701 = 7",
                 "sprinkling the sparse terms");
}

// Adds the rare short terms of other scripts to about one line in twenty
// thousand, once per archive.
void sprinkled(const fs::path& file) {
    const fs::path marker = file.parent_path() / "sprinkled-v1";
    auto db = app::store::Db::open(file);
    check(db.has_value(), "opening the archive");
    if (fs::exists(marker)) {
        mid_sprinkled(file, **db);
        sparse_sprinkled(file, **db);
        return;
    }
    check((*db)->transaction([](app::store::Tx& tx) {
                    return tx.conn().execute_batch(
                        "UPDATE segment SET text = text || ' 项A AI ＡＩ Жу ΩΜ' WHERE rowid % 20011 = 17");
                }).has_value(),
          "sprinkling");
    mid_sprinkled(file, **db);
    sparse_sprinkled(file, **db);
    std::FILE* done = std::fopen(marker.c_str(), "w");
    if (done) std::fclose(done);
}

// Holds the short index back, as if still being filled (searches scan), or
// lets it answer again.
void hold_short_index(app::store::Db& db, bool held) {
    check(db.transaction([&](app::store::Tx& tx) {
                return tx.conn().execute_batch(
                    held ? "INSERT INTO index_fill(name, next, top) VALUES ('segment_short_fts', 4e12, 4e12),"
                           "('doc_short_fts', 4e12, 4e12)"
                         : "DELETE FROM index_fill WHERE next = 4e12");
            }).has_value(),
          "holding the index back");
}

// Short terms: the search now, the search as it was before the index (the
// index held back, so it scans), and what filling the index costs.
double short_terms_rows(app::store::Db& db, int meetings, const char*& slowest) {
    const auto hold = [&](bool held) { hold_short_index(db, held); };
    double worst = 0;
    struct Got {
        double ours;
        std::size_t hits;
    };
    std::vector<Got> got;
    for (const Term& t : short_terms) {
        std::size_t hits = 0;
        const double ours = median_seconds(repetitions, [&] {
            hits = db.read([&](app::store::Connection& c) { return app::store::search::search(c, t.text); })->size();
        });
        got.push_back({ours, hits});
        if (ours > worst) worst = ours, slowest = t.what;
    }
    hold(true);
    for (std::size_t i = 0; i < std::size(short_terms); ++i) {
        const Term& t = short_terms[i];
        std::size_t hits = 0;
        const double before = median_seconds(1, [&] {
            hits = db.read([&](app::store::Connection& c) { return app::store::search::search(c, t.text); })->size();
        });
        check(hits == got[i].hits, "the same hits with and without the index");
        std::printf("%9d  %-13s %9.4f %9.4f %7.3f %6zu\n", meetings, t.what, got[i].ours, before, got[i].ours / before,
                    got[i].hits);
    }
    hold(false);
    return worst;
}

// Queries of several terms: the search now, and with the short index held
// back (a scan), which must give the same hits.
double multi_terms_rows(app::store::Db& db, int meetings, const char*& slowest) {
    const auto hold = [&](bool held) { hold_short_index(db, held); };
    const auto run = [&](const char* query) {
        auto hits = db.read([&](app::store::Connection& c) { return app::store::search::search(c, query); });
        check(hits.has_value(), "searching");
        return std::move(*hits);
    };
    double worst = 0;
    struct Got {
        double ours;
        std::vector<domain::meeting::SearchHit> hits;
    };
    std::vector<Got> got;
    for (const Term& t : multi_terms) {
        std::vector<domain::meeting::SearchHit> hits;
        const double ours = median_seconds(repetitions, [&] { hits = run(t.text); });
        got.push_back({ours, std::move(hits)});
        if (ours > worst) worst = ours, slowest = t.what;
    }
    hold(true);
    for (std::size_t i = 0; i < std::size(multi_terms); ++i) {
        const Term& t = multi_terms[i];
        std::vector<domain::meeting::SearchHit> hits;
        const double before = median_seconds(1, [&] { hits = run(t.text); });
        check(hits == got[i].hits, "the same hits with and without the index");
        std::printf("%9d  %-15s %9.4f %9.4f %7.3f %6zu\n", meetings, t.what, got[i].ours, before, got[i].ours / before,
                    got[i].hits.size());
    }
    hold(false);
    return worst;
}

// The statements as the search ran them before it chose a plan: per term the
// doc rows and the newest 2,000 line rows, every column read.
constexpr char doc_fts[] =
    "SELECT d.meeting_id, d.field, d.text FROM doc d JOIN meeting m ON m.id = d.meeting_id\n"
    "WHERE m.trashed_at IS NULL AND d.rowid IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1)";
constexpr char doc_like[] =
    "SELECT d.meeting_id, d.field, d.text FROM doc d JOIN meeting m ON m.id = d.meeting_id\n"
    "WHERE m.trashed_at IS NULL AND d.text LIKE ?1 ESCAPE '\\'";
#define FORMER_LINES                                                                  \
    "SELECT s.meeting_id, s.id, s.start_ms, s.speaker, p.name, s.text\n"              \
    "FROM segment s JOIN meeting m ON m.id = s.meeting_id\n"                          \
    "LEFT JOIN speaker p ON p.meeting_id = s.meeting_id AND p.idx = s.speaker\n"      \
    "WHERE m.trashed_at IS NULL AND "
constexpr char line_fts[] = FORMER_LINES
    "s.rowid IN (SELECT rowid FROM segment_fts WHERE segment_fts MATCH ?1) ORDER BY m.started_at DESC, s.id LIMIT ?2";
constexpr char line_like[] = FORMER_LINES "s.text LIKE ?1 ESCAPE '\\' ORDER BY m.started_at DESC, s.id LIMIT ?2";
#undef FORMER_LINES

std::size_t former(sqlite3* db, const std::string& term) {
    const bool like = std::string_view(term).size() <= 6;  // two CJK characters
    const std::string param = like ? "%" + term + "%" : "\"" + term + "\"";
    std::size_t bytes = 0;
    for (const char* sql : {like ? doc_like : doc_fts, like ? line_like : line_fts}) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "preparing");
        sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
        if (sql == line_fts || sql == line_like) sqlite3_bind_int(st, 2, 2000);
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(st); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        sqlite3_finalize(st);
    }
    return bytes;
}

// The lines the ranking reads for a question against the statement that
// read them before: same lines, same order.
bool same_lines_as_former(app::store::Db& db, sqlite3* raw, const char* question) {
    const auto terms = app::ask::retrieve::question_terms(question, {});
    const std::vector<std::string> term_list(terms.begin(), terms.end());
    std::vector<std::string> ids;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT id FROM meeting", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    auto ours = db.read([&](app::store::Connection& c) {
        return app::store::search::matching_lines(c, term_list, ids, app::ask::retrieve::max_ranked_lines);
    });
    if (!ours) return false;
    std::string any, count;
    for (std::size_t i = 0; i < term_list.size(); ++i) {
        any += (i ? " OR " : "") + std::string("s.text LIKE ?");
        count += (i ? " + " : "") + std::string("(s.text LIKE ?)");
    }
    std::string in;
    for (std::size_t i = 0; i < ids.size(); ++i) in += i ? ",?" : "?";
    const std::string sql = "SELECT s.meeting_id, s.text FROM segment s WHERE s.meeting_id IN (" + in + ") AND (" + any +
                            ") ORDER BY " + count + " DESC LIMIT " + std::to_string(app::ask::retrieve::max_ranked_lines);
    check(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "preparing the former lines");
    int k = 1;
    for (const auto& id : ids) sqlite3_bind_text(st, k++, id.c_str(), -1, SQLITE_TRANSIENT);
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& t : term_list) sqlite3_bind_text(st, k++, ("%" + t + "%").c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::pair<std::string, std::string>> former;
    while (sqlite3_step(st) == SQLITE_ROW)
        former.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    return !former.empty() && former == *ours;
}

std::vector<std::string> all_ids(sqlite3* raw) {
    std::vector<std::string> ids;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT id FROM meeting", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return ids;
}

// What the pair index costs: its share of the file, filling it from the
// lines (as the upgrade of an existing archive does), and writing one
// meeting's 200 lines with and without it. The writes are rolled back.
void index_cost(app::store::Db& db, sqlite3* raw, const fs::path& file) {
    sqlite3_stmt* st = nullptr;
    std::int64_t index_bytes = -1;
    if (sqlite3_prepare_v2(raw, "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'segment_pairs%'", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        index_bytes = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    const auto file_bytes = static_cast<double>(fs::file_size(file));
    std::printf("pair index: %.0f MiB of a %.0f MiB file (%.1f%%)\n", static_cast<double>(index_bytes) / 1048576,
                file_bytes / 1048576, 100.0 * static_cast<double>(index_bytes) / file_bytes);

    const auto rolled_back = [&](auto&& body) {
        double took = 0;
        (void)db.transaction([&](app::store::Tx& tx) -> app::Result<void> {
            const auto start = std::chrono::steady_clock::now();
            body(tx.conn());
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return std::unexpected(app::AppError::internal("bench", "roll back"));
        });
        return took;
    };
    const double fill = rolled_back([](app::store::Connection& c) {
        check(c.execute_batch("INSERT INTO segment_pairs(segment_pairs) VALUES ('rebuild')").has_value(), "filling");
    });
    std::printf("pair index filled from the lines in %.1f s\n", fill);
    std::int64_t short_bytes = -1;
    if (sqlite3_prepare_v2(raw, "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'segment\\_short\\_fts%' ESCAPE '\\' "
                                "OR name LIKE 'doc\\_short\\_fts%' ESCAPE '\\'",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        short_bytes = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    std::printf("short-term index: %.0f MiB of the file (%.1f%%)\n", static_cast<double>(short_bytes) / 1048576,
                100.0 * static_cast<double>(short_bytes) / file_bytes);
    const double short_fill = rolled_back([](app::store::Connection& c) {
        check(c.execute_batch("INSERT INTO segment_short_fts(segment_short_fts) VALUES ('rebuild')").has_value(),
              "filling the short index");
    });
    std::printf("short-term index filled from the lines in %.1f s (after start-up, a batch at a time)\n", short_fill);

    domain::meeting::Transcript transcript;
    transcript.speakers = {{0, "张三", true}, {1, "李四", true}};
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> word(0, words().size() - 1);
    for (std::uint32_t l = 0; l < lines_per_meeting; ++l) {
        std::string text;
        for (int k = 0; k < 10; ++k) text += words()[word(rng)];
        transcript.segments.push_back({l, l % 2, l * 3000, l * 3000 + 2500, text});
    }
    const auto write_one = [&](bool without_index) {
        std::vector<double> times;
        for (int i = 0; i < 9; ++i)
            times.push_back(rolled_back([&](app::store::Connection& c) {
                if (without_index)
                    check(c.execute_batch("DROP TRIGGER segment_pairs_insert; DROP TRIGGER segment_pairs_delete;"
                                          "DROP TRIGGER segment_pairs_update;")
                              .has_value(),
                          "dropping the index triggers");
                app::store::meetings::NewMeeting meeting;
                meeting.id = "bench-write";
                meeting.title = "写入";
                meeting.started_at = 1;
                meeting.status = domain::meeting::MeetingStatus::ready;
                check(app::store::meetings::insert(c, meeting).has_value(), "inserting");
                check(app::store::transcripts::add_version(c, meeting.id, transcript, std::string("bench"), 1).has_value(),
                      "writing the lines");
            }));
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const double with_index = write_one(false), without = write_one(true);
    std::printf("one meeting of %d lines written in %.1f ms with the pair index, %.1f ms without (%.2fx)\n",
                lines_per_meeting, with_index * 1000, without * 1000, with_index / without);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{1000, 10000, 50000};
    // "ask [N]": only the question material on 10,000 (or N) meetings.
    const bool ask_only = argc > 1 && std::string_view(argv[1]) == "ask";
    // "tools N": only tool mode's look-up on N meetings (for a profiler).
    const bool tools_only = argc > 2 && std::string_view(argv[1]) == "tools";
    // "short N": only the short terms' rows on N meetings.
    const bool short_only = argc > 2 && std::string_view(argv[1]) == "short";
    // "multi N": only the rows of queries of several terms on N meetings.
    const bool multi_only = argc > 2 && std::string_view(argv[1]) == "multi";
    if (ask_only) sizes = {argc > 2 ? std::atoi(argv[2]) : 10000};
    else if (tools_only || short_only || multi_only) sizes = {std::atoi(argv[2])};
    else if (argc > 1) sizes = {std::atoi(argv[1])};
    // "query N TEXT": one query on N meetings, timed twenty times (for a profiler).
    if (argc > 3 && std::string_view(argv[1]) == "query") {
        const fs::path file = archive(std::atoi(argv[2]));
        sprinkled(file);
        auto db = app::store::Db::open(file);
        check(db.has_value(), "opening the archive");
        std::size_t hits = 0;
        const double took = median_seconds(20, [&] {
            hits = (*db)->read([&](app::store::Connection& c) { return app::store::search::search(c, argv[3]); })->size();
        });
        std::printf("[%s] on %s meetings: %.4f s a query, %zu hits\n", argv[3], argv[2], took, hits);
        return 0;
    }
    std::printf("archive search, %d lines a meeting, median of %d (seconds a query)\n", lines_per_meeting, repetitions);
    std::printf("%9s  %-7s %9s %9s %7s %6s\n", "meetings", "term", "search", "former", "ratio", "hits");
    double goal = -1;
    std::vector<std::pair<int, double>> short_worst;
    std::vector<const char*> short_slowest;
    std::vector<std::pair<int, double>> multi_worst;
    std::vector<const char*> multi_slowest;
    std::vector<std::pair<int, double>> tool_lookups;
    // Per archive: the question material's time for the common, the far
    // and the titles' question, and the floor.
    struct Material {
        int meetings;
        double common, far, titles, floor;
    };
    std::vector<Material> materials;
    for (const int n : sizes) {
        const fs::path file = archive(n);
        sprinkled(file);
        auto db = app::store::Db::open(file);
        check(db.has_value(), "opening the archive");
        sqlite3* raw = nullptr;
        check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "opening read-only");
        for (const Term& t : terms) {
            if (ask_only || tools_only || short_only || multi_only) break;
            std::size_t hits = 0;
            const double ours = median_seconds(repetitions, [&] {
                hits = (*db)->read([&](app::store::Connection& c) { return app::store::search::search(c, t.text); })->size();
            });
            const double plain = median_seconds(repetitions, [&] { former(raw, t.text); });
            std::printf("%9d  %-7s %9.4f %9.4f %7.2f %6zu\n", n, t.what, ours, plain, ours / plain, hits);
            if (n == 10000 && std::string_view(t.what) == "common") goal = ours;
        }
        if (!ask_only && !tools_only && !multi_only && n >= 10000) {
            std::printf("%9s  %-13s %9s %9s %7s %6s\n", "meetings", "short term", "search", "scan", "ratio", "hits");
            const char* slowest = "";
            short_worst.emplace_back(n, short_terms_rows(**db, n, slowest));
            short_slowest.push_back(slowest);
        }
        if (!ask_only && !tools_only && !short_only && n >= 10000) {
            std::printf("%9s  %-15s %9s %9s %7s %6s\n", "meetings", "several terms", "search", "scan", "ratio", "hits");
            const char* slowest = "";
            multi_worst.emplace_back(n, multi_terms_rows(**db, n, slowest));
            multi_slowest.push_back(slowest);
        }
        if (!ask_only && !short_only && !multi_only && n >= 10000) {
            // Tool mode's look-up before its first request, over every
            // meeting: choosing from ids and starts, beside choosing from
            // every meeting's summary as it did before.
            const char* question = "项目进度怎么样了，谁在负责";
            const auto terms = app::ask::retrieve::question_terms(question, {});
            const auto look_up = [&](bool summaries) {
                return median_seconds(repetitions, [&] {
                    app::ask::tools::ToolState state(*db, {domain::ask::AskScope::All{}}, {});
                    std::vector<std::string> ids;
                    if (summaries) {
                        auto listed = app::ask::retrieve::meetings_in_scope(**db, {domain::ask::AskScope::All{}});
                        check(listed.has_value(), "listing the summaries");
                        for (const auto& m : *listed)
                            if (m.has_transcript) ids.push_back(m.id);
                    } else {
                        auto listed = app::ask::retrieve::listed_in_scope(**db, {domain::ask::AskScope::All{}});
                        check(listed.has_value(), "listing the ids");
                        for (const auto& m : *listed) ids.push_back(m.id);
                    }
                    check(app::ask::tools::list_relevant(state, ids, terms).has_value(), "listing the relevant");
                });
            };
            const double now = look_up(false), before = look_up(true);
            std::printf("%9d  %-13s %9.4f %9.4f %7.3f\n", n, "ask-tools", now, before, now / before);
            tool_lookups.emplace_back(n, now);
        }
        if (n >= 10000 && !tools_only && !short_only && !multi_only) {
            // The first question's terms share many lines; the second's almost
            // never meet, and one of them is common; the third's "12" is in
            // thousands of titles. Beside each on 10,000 meetings, the lines
            // read as before the pair index (every term counted common),
            // under "former" the whole material then; "ask-floor" is the
            // material of a question without terms: listing, loading and
            // writing twelve meetings, no ranking.
            const char* questions[] = {"项目进度怎么样了，谁在负责", "季度复盘的合同", "第12次周会的项目进度"};
            Material figures{n, -1, -1, -1, -1};
            const auto material = [&](const char* question, std::size_t& quotes) {
                return median_seconds(repetitions, [&] {
                    auto got = app::ask::retrieve::retrieve(**db, {domain::ask::AskScope::All{}}, question, {}, 60000, {});
                    check(got.has_value(), "retrieving");
                    quotes = got->sources.size();
                });
            };
            std::size_t quotes = 0;
            const double floor = material("？", quotes);
            figures.floor = floor;
            std::printf("%9d  %-7s %9.4f %9s %7s %6zu\n", n, "ask-floor", floor, "-", "-", quotes);
            for (const char* question : questions) {
                check(same_lines_as_former(**db, raw, question), "matching the former line statement");
                const double took = material(question, quotes);
                const auto terms = app::ask::retrieve::question_terms(question, {});
                const std::vector<std::string> term_list(terms.begin(), terms.end());
                const auto ids = all_ids(raw);
                const auto lines = [&](std::int64_t common_above) {
                    return median_seconds(repetitions, [&] {
                        auto got = (*db)->read([&](app::store::Connection& c) {
                            return app::store::search::matching_lines(c, term_list, ids,
                                                                      app::ask::retrieve::max_ranked_lines, common_above);
                        });
                        check(got.has_value(), "reading the lines");
                    });
                };
                const char* what = question == questions[0] ? "ask" : question == questions[1] ? "ask-far" : "ask-titles";
                (question == questions[0] ? figures.common : question == questions[1] ? figures.far : figures.titles) = took;
                if (n != 10000) {
                    // Reading every line as before the pair index takes seconds here.
                    std::printf("%9d  %-7s %9.4f %9s %7s %6zu\n", n, what, took, "-", "-", quotes);
                    continue;
                }
                const double lines_now = lines(app::store::search::common_lines), lines_before = lines(0);
                const double before = took - lines_now + lines_before;
                std::printf("%9d  %-7s %9.4f %9.4f %7.2f %6zu\n", n, what, took, before, took / before, quotes);
                std::printf("%9s  %-7s %9.4f %9.4f %7.2f\n", "", "lines", lines_now, lines_before, lines_now / lines_before);
            }
            std::printf("material floor (no terms) on %d meetings %.3f s\n", n, floor);
            materials.push_back(figures);
            if (n == 10000) index_cost(**db, raw, file);
        }
        sqlite3_close(raw);
    }
    if (goal >= 0) std::printf("common term on 10,000 meetings: %.3f s a query (goal <= 0.25 s): %.2fx the goal\n", goal, goal / 0.25);
    for (std::size_t i = 0; i < short_worst.size(); ++i)
        std::printf("slowest short term on %d meetings: %.3f s a query (%s; goal <= 0.25 s): %.2fx the goal\n",
                    short_worst[i].first, short_worst[i].second, short_slowest[i], short_worst[i].second / 0.25);
    for (std::size_t i = 0; i < multi_worst.size(); ++i)
        std::printf("slowest search of several terms on %d meetings: %.3f s a query (%s; goal <= 0.25 s): %.2fx the goal\n",
                    multi_worst[i].first, multi_worst[i].second, multi_slowest[i], multi_worst[i].second / 0.25);
    for (const auto& [n, took] : tool_lookups)
        std::printf("tool-mode look-up over %d meetings: %.3f s (goal <= 0.25 s): %.2fx the goal\n", n, took,
                    took / 0.25);
    for (const auto& m : materials) {
        const std::string on = m.meetings == 10000 ? "10,000" : m.meetings == 50000 ? "50,000" : std::to_string(m.meetings);
        std::printf("question material over %s meetings: %.3f s (goal <= 0.25 s): %.2fx the goal\n", on.c_str(),
                    m.common, m.common / 0.25);
        std::printf("question material over %s meetings, terms rarely on one line: %.3f s (goal <= 0.25 s): "
                    "%.2fx the goal\n",
                    on.c_str(), m.far, m.far / 0.25);
        std::printf("question material over %s meetings, a term in thousands of titles: %.3f s (goal <= 0.25 s): "
                    "%.2fx the goal\n",
                    on.c_str(), m.titles, m.titles / 0.25);
    }
    return 0;
}
