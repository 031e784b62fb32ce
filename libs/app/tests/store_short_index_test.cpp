// The index of short search terms: the tokens a text gives, that writes keep
// it equal to one rebuilt from the rows (also while an upgrade is still
// filling it), that an existing archive gets it filled after opening without
// waiting for it, and that searching through it finds exactly what the scan
// finds, in the same order.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <utility>

#include "app/store/migrations.h"
#include "app/store/search.h"
#include "app/store/short_index.h"
#include "store_fixture.h"
#include "support/testing/eventually.h"

using app::Result;
using app::testing::ok;
namespace store = app::store;
namespace search = app::store::search;
namespace short_index = app::store::short_index;

namespace {

TEST(ShortIndex, ATextGivesEveryCharacterAndPairFoldedAsSearchFolds) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"预算审批", {"预", "预算", "算", "算审", "审", "审批", "批"}},
        {"AI", {"a", "ai", "i"}},
        {"ＡＩ", {"ａ", "ａｉ", "ｉ"}},                          // full-width letters fold to full-width
        {"Жу", {"ж", "жу", "у"}},
        {"ΩΜ", {"ω", "ωμ", "μ"}},
        {"好", {"好"}},
        {"", {}},
        {std::string("ab\0cd", 5), {"a", "ab", "b"}},          // read up to the NUL, as the scan reads it
        {std::string("\xC0\xAF预算", 5), {"\x01"}},            // not well-formed: always checked
        {std::string("\xE9\xA2", 2), {"\x01"}},
    };
    for (const auto& c : cases) EXPECT_EQ(short_index::tokens(c.text), c.tokens) << c.text;
    EXPECT_EQ(short_index::query_for("ａｉ"), "\"ａｉ\" OR \"\x01\"");
    EXPECT_EQ(short_index::query_for("\"a"), "\"\"\"a\" OR \"\x01\"");
    for (const std::string& no : {std::string(), std::string("abc"), std::string("a\0", 2), std::string("\xC0\xAF")})
        EXPECT_FALSE(short_index::query_for(no)) << no;
}

using Entries = app::testing::IndexEntries;
using app::testing::index_entries;

// Both live indexes against ones rebuilt from the rows now.
void expect_in_step(store::Db& db, const std::string& after) {
    for (const auto& [index, source] :
         {std::pair{"segment_short_fts", "segment"}, std::pair{"doc_short_fts", "doc"}}) {
        const auto [live, rebuilt] = ok(db.transaction([&](store::Tx& tx) -> Result<std::pair<Entries, Entries>> {
            auto& conn = tx.conn();
            APP_TRY(conn.execute_batch(std::string("CREATE VIRTUAL TABLE rebuilt USING fts5(text, content='") + source +
                                       "', content_rowid='rowid', tokenize='folded', detail='none');"
                                       "INSERT INTO rebuilt(rebuilt) VALUES ('rebuild');"
                                       "CREATE VIRTUAL TABLE temp.live_entries USING fts5vocab(main, " +
                                       index +
                                       ", instance);"
                                       "CREATE VIRTUAL TABLE temp.rebuilt_entries USING fts5vocab(main, rebuilt, instance);"));
            auto live = APP_TRY(index_entries(conn, "temp.live_entries"));
            auto again = APP_TRY(index_entries(conn, "temp.rebuilt_entries"));
            APP_TRY(conn.execute_batch(
                "DROP TABLE temp.live_entries; DROP TABLE temp.rebuilt_entries; DROP TABLE rebuilt;"));
            return std::pair{std::move(live), std::move(again)};
        }));
        EXPECT_EQ(live, rebuilt) << index << " after " << after;
    }
}

void exec(store::Db& db, const std::string& sql) {
    ok(db.transaction([&](store::Tx& tx) { return tx.conn().execute_batch(sql); }));
}

// Lines and docs with every kind of short term: CJK, ASCII, full-width,
// Cyrillic and Greek in either case, text that is not UTF-8 and text with NUL.
constexpr char archive_sql[] =
    "INSERT INTO meeting(id, title, started_at, status, source) VALUES "
    "('m1', '周会', 3, 'ready', 'recorded'), ('m2', 'AI 复盘', 1, 'ready', 'recorded'), "
    "('m3', 'Жуков', 2, 'ready', 'recorded');"
    "INSERT INTO doc(meeting_id, field, text) VALUES ('m1', 'minutes', '记一下 ＡＩ 的事'), ('m3', 'minutes', 'ΩΜΕΓΑ 项a');"
    "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES "
    "('m1', 0, 0, 0, 1, '预算审批'), ('m1', 1, 0, 1, 2, 'Q3 Roadmap ai'), ('m1', 2, 0, 2, 3, CAST(X'C0AF4149' AS TEXT)),"
    "('m2', 0, 1, 0, 1, '龍的复盘'), ('m2', 1, 1, 1, 2, 'ｅｘａｍ ＡＩ'), ('m2', 2, 1, 2, 3, CAST(X'41490042' AS TEXT)),"
    "('m3', 0, 0, 0, 1, 'жу ЖУ Жу ωμ'), ('m3', 1, 0, 1, 2, '项A 和 项a'), ('m3', 2, 0, 2, 3, '50%_x');";

const std::vector<std::string> queries{"龍", "复盘", "无人", "ai", "AI", "项a", "ＡＩ", "ａｉ", "Жу", "ωμ", "ΩΜ",
                                       "50%", "_", "%", "a", "会", "预算 ai", "复盘 Жу", "q3 项"};

// Marks an index as still waiting for rows far above any real one, so that
// search takes the scan it took before the index.
void hold_index(store::Db& db) {
    exec(db, "INSERT INTO index_fill(name, next, top) VALUES ('segment_short_fts', 4000000000000, 4000000000001),"
             "('doc_short_fts', 4000000000000, 4000000000001)");
}

std::vector<std::vector<domain::meeting::SearchHit>> search_all(store::Db& db) {
    std::vector<std::vector<domain::meeting::SearchHit>> out;
    for (const auto& q : queries)
        for (const auto plan : {search::LinePlan::automatic, search::LinePlan::matches_first,
                                search::LinePlan::newest_meetings_first})
            out.push_back(ok(db.read([&](store::Connection& c) { return search::search(c, q, plan); })));
    return out;
}

TEST(ShortIndex, SearchThroughItFindsWhatTheScanFinds) {
    app::testing::TempDir dir;
    const auto db = app::testing::open_db(dir);
    exec(*db, archive_sql);
    EXPECT_TRUE(ok(db->read([](store::Connection& c) { return short_index::ready(c, short_index::lines_index); })));
    const auto indexed = search_all(*db);
    hold_index(*db);
    EXPECT_FALSE(ok(db->read([](store::Connection& c) { return short_index::ready(c, short_index::lines_index); })));
    const auto scanned = search_all(*db);
    ASSERT_EQ(indexed.size(), scanned.size());
    for (std::size_t i = 0; i < indexed.size(); ++i) EXPECT_EQ(indexed[i], scanned[i]) << queries[i / 3];
    // The archive does hold what the short terms look for.
    EXPECT_EQ(indexed[0].size(), 1u);                  // 龍
    EXPECT_EQ(indexed[3 * 3].size(), 2u);              // ai: m1's lines, m2's title and line
    EXPECT_EQ(indexed[3 * 6].size(), 2u);              // ＡＩ: m1's minutes, m2's line
    EXPECT_EQ(indexed[3 * 8].size(), 1u);              // Жу
}

TEST(ShortIndex, WritesKeepItEqualToARebuildAlsoWhileItIsFilled) {
    app::testing::TempDir dir;
    const auto db = app::testing::open_db(dir);
    exec(*db, archive_sql);
    expect_in_step(*db, "new rows");
    exec(*db, "UPDATE segment SET text = 'ＡＩ 改过' WHERE meeting_id = 'm1' AND id = 0;"
              "UPDATE doc SET text = '没有了' WHERE meeting_id = 'm3';"
              "DELETE FROM segment WHERE meeting_id = 'm2' AND id = 2;");
    expect_in_step(*db, "edits and a deletion");
    exec(*db, "DELETE FROM meeting WHERE id = 'm2'");
    expect_in_step(*db, "deleting a meeting");

    // Rows waiting to be filled are left to the filling, whatever happens
    // to them meanwhile; rows outside the range are kept as they change.
    exec(*db, "DELETE FROM segment_short_fts; INSERT INTO segment_short_fts(segment_short_fts) VALUES ('delete-all');"
              "INSERT INTO index_fill(name, next, top) SELECT 'segment_short_fts', min(rowid), max(rowid) FROM segment;"
              "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES ('m1', 9, 0, 9, 9, '新的 Жу');"
              "UPDATE segment SET text = '改了 ωμ' WHERE meeting_id = 'm3' AND id = 0;"
              "DELETE FROM segment WHERE meeting_id = 'm3' AND id = 1;"
              "DELETE FROM segment WHERE meeting_id = 'm1' AND id = 9;"
              "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES ('m1', 10, 0, 9, 9, '龍');");
    EXPECT_FALSE(ok(db->read([](store::Connection& c) { return short_index::ready(c, short_index::lines_index); })));
    while (ok(short_index::fill_step(*db, 1))) {
    }
    EXPECT_TRUE(ok(db->read([](store::Connection& c) { return short_index::ready(c, short_index::lines_index); })));
    expect_in_step(*db, "filling after writes into the waiting range");
}

// A database of the schema before the index, as the program before it left
// it: opening it does not wait for the index; search answers as before
// until the filling is done, and exactly the same after it.
TEST(ShortIndexUpgrade, AnExistingArchiveIsFilledAfterOpeningAndSearchesAlike) {
    app::testing::TempDir dir;
    const auto path = dir / "kelvary.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        auto conn = std::make_unique<store::Connection>(raw);
        ok(conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; BEGIN;"));
        for (std::size_t v = 0; v + 1 < store::migrations().size(); ++v) ok(conn->execute_batch(store::migrations()[v].up));
        ok(conn->execute_batch("PRAGMA user_version = " + std::to_string(store::migrations().size() - 1) + ";"));
        ok(conn->execute_batch(archive_sql));
        ok(conn->execute_batch("COMMIT;"));
    }
    const auto db = app::testing::open_db(dir);
    EXPECT_EQ(ok(db->read([](store::Connection& c) { return c.user_version(); })), store::latest_version());
    EXPECT_FALSE(ok(db->read([](store::Connection& c) { return short_index::ready(c, short_index::lines_index); })));
    EXPECT_FALSE(ok(db->read([](store::Connection& c) { return short_index::ready(c, short_index::docs_index); })));
    const auto before = search_all(*db);
    {
        short_index::Filler filler(db);
        ASSERT_TRUE(support::testing::eventually([&] { return filler.finished(); }));
    }
    EXPECT_TRUE(ok(db->read([](store::Connection& c) { return short_index::ready(c, short_index::lines_index); })));
    EXPECT_TRUE(ok(db->read([](store::Connection& c) { return short_index::ready(c, short_index::docs_index); })));
    expect_in_step(*db, "the filling");
    EXPECT_EQ(search_all(*db), before);
}

// A search asked to stop ends with Cancelled at the next check, inside a
// statement as well as before one, and asks no more after that: a scan of
// every line for an absent term, and two terms on every line walked together
// through the index.
TEST(SearchStop, ASearchEndsSoonAfterItIsToldToStop) {
    for (const auto& [query, held] : {std::pair{"龍", true}, std::pair{"要找 字", false}}) {
        SCOPED_TRACE(query);
        app::testing::TempDir dir;
        const auto db = app::testing::open_db(dir);
        exec(*db, archive_sql);
        exec(*db, "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                  "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) "
                  "SELECT 'm1', i, 0, i, i, '没有要找的字 ' || i FROM n");
        if (held) hold_index(*db);  // the scan: every line is read for an absent term
        const auto run = [&](int stop_at, int& asked) {
            asked = 0;
            return db->read([&](store::Connection& c) {
                return search::search(c, query, search::LinePlan::automatic, [&] { return ++asked >= stop_at; });
            });
        };
        int whole = 0;
        ASSERT_TRUE(run(1 << 30, whole));
        ASSERT_GT(whole, 10) << "the search is too short to be stopped midway";
        for (const int stop_at : {1, 3, whole / 2, whole - 1}) {
            int asked = 0;
            const auto got = run(stop_at, asked);
            ASSERT_FALSE(got) << stop_at;
            EXPECT_EQ(got.error().kind(), app::error::Kind::Cancelled) << got.error().debug();
            EXPECT_LE(asked, stop_at + 1);
        }
    }
}

}  // namespace
