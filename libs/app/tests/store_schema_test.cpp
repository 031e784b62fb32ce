/*
 * Checks the schema of a freshly opened database: first which tables, indexes and triggers it has,
 * then how it behaves when plain SQL writes to it. The fixture opens a new database in a temporary
 * directory for each test. Writes go through a transaction on the writing connection, while count
 * and names go through the database's read path. Tests that expect a statement to work use exec,
 * which fails the test on an error; those that expect a refusal use try_exec and look at its
 * result. The full-text tables are never written directly here, so what a search finds in them got
 * there through the schema's triggers.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/store/db.h"
#include "temp_dir.h"

using app::Result;
using app::store::Connection;
using app::store::Db;
using app::store::Row;
using app::store::Tx;
using app::testing::TempDir;

namespace {

class Schema : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Db::open(m_tmp / "kelvary.db");
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use db without checking it.
        ASSERT_TRUE(opened) << opened.error().debug();
        db = *opened;
    }

    // Runs statements in one transaction; fails the test on error.
    void exec(const std::string& sql) {
        auto r = db->transaction([&](Tx& tx) { return tx->execute_batch(sql); });
        // The assertion returns from exec only. The calling test is marked as failed but goes on
        // with its next statement.
        ASSERT_TRUE(r) << sql << ": " << r.error().debug();
    }
    // Tells that the statements failed, not why. A test that expects a refusal must therefore make
    // everything else in the statement valid.
    bool try_exec(const std::string& sql) {
        return db->transaction([&](Tx& tx) { return tx->execute_batch(sql); }).has_value();
    }
    // Returns the first column of the first row, so it serves for single values as well as counts.
    // The first value() unwraps the read's result and the second the row; each throws when there
    // is nothing, so a query without a row cannot pass for 0.
    std::int64_t count(const std::string& sql) {
        return db->read([&](Connection& c) { return c.query_row(sql, [](const Row& r) { return r.get<std::int64_t>(0); }); })
            .value()
            .value();
    }
    std::vector<std::string> names(const std::string& sql) {
        return db->read([&](Connection& c) { return c.query_all(sql, [](const Row& r) { return r.get<std::string>(0); }); })
            .value();
    }
    // The texts are pasted into the statement as they are, so they must not contain a single
    // quote.
    void add_meeting(const std::string& id, const std::string& title, const std::string& notes = "") {
        exec("INSERT INTO meeting(id, title, started_at, status, source, notes) VALUES ('" + id + "', '" + title +
             "', 0, 'ready', 'recorded', '" + notes + "')");
    }

    // Declared before db and so destroyed after it: the fixture lets go of the database before the
    // directory object goes.
    TempDir m_tmp;
    std::shared_ptr<Db> db;
};

}  // namespace

TEST_F(Schema, HasTheSeventeenTablesWithTheirStrictnessAndRowids) {
    struct Table {
        std::string name;
        bool strict;
        bool without_rowid;
    };
    // Rows are compared by position, so this list must stay in the byte order of ORDER BY name,
    // with meeting before meeting_lines before minutes. speaker_timeline is the one table that is
    // not strict.
    const std::vector<Table> expected = {
        {"action", true, false},        {"ask_message", true, false},  {"ask_thread", true, false},
        {"change_set", true, false},    {"correction", true, true},    {"doc", true, false},
        {"folder", true, false},        {"index_fill", true, true},    {"job", true, false},
        {"meeting", true, false},
        {"meeting_lines", true, true},  {"minutes", true, false},       {"proposal", true, false},     {"segment", true, false},
        {"segment_edit", true, true},   {"setting", true, true},       {"speaker", true, true},
        {"speaker_timeline", false, false}, {"transcript", true, false},
    };
    auto rows = db->read([](Connection& c) {
        // The type filter already leaves out virtual tables and the shadow tables behind them,
        // which SQLite lists under types of their own. The name patterns keep the full-text tables
        // out as well.
        return c.query_all(
            "SELECT name, strict, wr FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
            "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '%_fts%' AND name NOT LIKE 'segment_pairs%' ORDER BY name",
            [](const Row& r) -> Result<Table> {
                return Table{APP_TRY(r.get<std::string>(0)), APP_TRY(r.get<bool>(1)), APP_TRY(r.get<bool>(2))};
            });
    });
    ASSERT_TRUE(rows) << rows.error().debug();
    // Must come before the loop, which indexes the rows by the length of the expected list. A new
    // table needs both an entry above and a higher number here.
    ASSERT_EQ(rows->size(), 19u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*rows)[i].name, expected[i].name);
        EXPECT_EQ((*rows)[i].strict, expected[i].strict) << expected[i].name;
        EXPECT_EQ((*rows)[i].without_rowid, expected[i].without_rowid) << expected[i].name;
    }
}

TEST_F(Schema, HasTheIndexesTriggersAndTrigramTables) {
    // Indexes that SQLite makes itself for primary keys and unique columns have no SQL text, so
    // the NULL test leaves only those the schema creates.
    const auto indexes = names("SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    EXPECT_EQ(indexes, (std::vector<std::string>{"action_due", "action_meeting", "ask_message_thread",
                                                 "change_set_meeting", "meeting_calendar", "meeting_started",
                                                 "minutes_meeting", "proposal_change_set", "transcript_meeting"}));
    const auto triggers = names("SELECT name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name");
    EXPECT_EQ(triggers, (std::vector<std::string>{"action_rev", "doc_fts_delete", "doc_fts_insert", "doc_fts_update",
                                                  "doc_short_delete", "doc_short_insert", "doc_short_update",
                                                  "meeting_doc_insert", "meeting_doc_update", "meeting_lines_delete",
                                                  "meeting_lines_insert", "meeting_lines_move", "segment_fts_delete",
                                                  "segment_fts_insert", "segment_fts_update", "segment_pairs_delete",
                                                  "segment_pairs_insert", "segment_pairs_update",
                                                  "segment_short_delete", "segment_short_insert",
                                                  "segment_short_update"}));
    for (const std::string table : {"segment_fts", "doc_fts"}) {
        // sqlite_schema keeps the CREATE statement as it was written, so the searches below depend
        // on its exact spelling, quotes and spaces included.
        const auto sql = names("SELECT sql FROM sqlite_schema WHERE name = '" + table + "'");
        ASSERT_EQ(sql.size(), 1u) << table;
        EXPECT_NE(sql[0].find("USING fts5"), std::string::npos) << sql[0];
        EXPECT_NE(sql[0].find("tokenize='trigram'"), std::string::npos) << sql[0];
    }
    // Neither pairs nor folded, checked below, is a tokenizer that FTS5 brings along. A connection
    // must have them registered before it can use these tables.
    const auto pairs = names("SELECT sql FROM sqlite_schema WHERE name = 'segment_pairs'");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_NE(pairs[0].find("tokenize='pairs'"), std::string::npos) << pairs[0];
    for (const std::string table : {"segment_short_fts", "doc_short_fts"}) {
        const auto sql = names("SELECT sql FROM sqlite_schema WHERE name = '" + table + "'");
        ASSERT_EQ(sql.size(), 1u) << table;
        EXPECT_NE(sql[0].find("tokenize='folded'"), std::string::npos) << sql[0];
    }
}

TEST_F(Schema, TrigramSearchFindsAChineseSubstring) {
    add_meeting("m1", "产品周会", "下周上线前复查预算");
    exec("INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES "
         "('m1', 0, 0, 0, 1000, '今天我们讨论第三季度预算的安排'), "
         "('m1', 1, 1, 1000, 2000, '我同意这个方案')");
    // The trigram tokenizer cuts 季度预算 into 季度预 and 度预算 and finds the line that holds them in a
    // row.
    EXPECT_EQ(count("SELECT count(*) FROM segment_fts WHERE segment_fts MATCH '季度预算'"), 1);
    // The 0 is a line id here, not a count: the index's rowid must lead back to the line with id
    // 0.
    EXPECT_EQ(count("SELECT s.id FROM segment_fts f JOIN segment s ON s.rowid = f.rowid "
                    "WHERE segment_fts MATCH '季度预算'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM segment_fts WHERE segment_fts MATCH '同意这'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM segment_fts WHERE segment_fts MATCH '明年计划'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '复查预算'"), 1);

    // The update has to remove the old trigrams as well as add the new ones. 明年计划 was found
    // nowhere before, so the hit below can only come from this write.
    exec("UPDATE segment SET text = '明年计划另议' WHERE id = 0");
    EXPECT_EQ(count("SELECT count(*) FROM segment_fts WHERE segment_fts MATCH '季度预算'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM segment_fts WHERE segment_fts MATCH '明年计划'"), 1);
}

TEST_F(Schema, NewMeetingGetsItsTitleAndNotesDocs) {
    add_meeting("m1", "周会");
    // The notes were left empty, yet they get a row too, so a meeting starts with exactly two
    // docs.
    EXPECT_EQ(names("SELECT field || '=' || text FROM doc WHERE meeting_id = 'm1' ORDER BY field"),
              (std::vector<std::string>{"notes=", "title=周会"}));
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '周会'"), 0);  // trigram: 3 characters at least
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE rowid IN (SELECT rowid FROM doc WHERE meeting_id = 'm1')"), 2);
}

TEST_F(Schema, UnchangedTitleLeavesTheDocRowAlone) {
    add_meeting("m1", "季度预算会");
    // The trigger fires once for each doc row updated, so the number of rows in seen is the number
    // of doc updates.
    exec("CREATE TEMP TABLE seen(n INTEGER); "
         "CREATE TEMP TRIGGER watch AFTER UPDATE ON doc BEGIN INSERT INTO seen VALUES (1); END;");
    // Temporary tables live on the writing connection only.
    const auto seen = [&] {
        return db->transaction([](Tx& tx) {
                     // A missing row would give -1, which matches neither of the counts expected
                     // below.
                     return tx->query_row("SELECT count(*) FROM temp.seen",
                                          [](const Row& r) { return r.get<std::int64_t>(0); });
                 })
            .value()
            .value_or(-1);
    };
    // Writing the same title is still an update of the meeting row, but it must not reach doc.
    exec("UPDATE meeting SET title = '季度预算会' WHERE id = 'm1'");
    EXPECT_EQ(seen(), 0);
    exec("UPDATE meeting SET title = '年度预算会' WHERE id = 'm1'");
    // One update, not two: the title's doc changes and the notes' doc stays as it was.
    EXPECT_EQ(seen(), 1);
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '年度预算'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '季度预算'"), 0);
}

TEST_F(Schema, ActionRevisionRisesWithEveryUpdate) {
    add_meeting("m1", "周会");
    exec("INSERT INTO action(id, meeting_id, position, text) VALUES ('a1', 'm1', 0, '写周报')");
    const auto rev = [&] { return count("SELECT rev FROM action WHERE id = 'a1'"); };
    EXPECT_EQ(rev(), 0);
    exec("UPDATE action SET done = 1 WHERE id = 'a1'");
    EXPECT_EQ(rev(), 1);
    // Writing the value that is already there still counts as an update, so the revision rises
    // from 1 to 2.
    exec("UPDATE action SET done = 1 WHERE id = 'a1'");
    EXPECT_EQ(rev(), 2);
    // A revision set by hand is kept as given; the trigger does not add one on top and make it 8.
    exec("UPDATE action SET rev = 7 WHERE id = 'a1'");
    EXPECT_EQ(rev(), 7);
}

TEST_F(Schema, DeletingAMeetingLeavesNothingThatRefersToIt) {
    add_meeting("m1", "季度预算会", "会议备注内容");
    add_meeting("m2", "其他会议记录");
    // Some rows refer to m1 only at second hand: the correction, the edit and the speaker timeline
    // through transcript t1, the proposal through change set c1. The delete has to carry through
    // both levels to clear them.
    exec(R"(
        INSERT INTO folder(id, name, icon, color, position) VALUES ('f1', '项目', 'i', 'c', 0);
        UPDATE meeting SET folder_id = 'f1' WHERE id = 'm1';
        INSERT INTO speaker(meeting_id, idx, name) VALUES ('m1', 0, '张三');
        INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES ('m1', 0, 0, 0, 10, '讨论第三季度预算');
        INSERT INTO minutes(id, meeting_id, created_at, model, title, tldr, keywords, blocks, edited)
            VALUES ('n1', 'm1', 0, 'm', 't', 'd', '[]', '[]', 0);
        INSERT INTO action(id, meeting_id, position, text) VALUES ('a1', 'm1', 0, '写周报');
        INSERT INTO transcript(id, meeting_id, created_at) VALUES ('t1', 'm1', 0);
        INSERT INTO correction VALUES ('t1', 0, '预酸', '预算', '同音');
        INSERT INTO segment_edit VALUES ('t1', 0);
        INSERT INTO speaker_timeline VALUES ('t1', 1, '[]');
        INSERT INTO job(id, kind, state, meeting_id, payload, stage, started_at)
            VALUES ('j1', 'transcribe', 'queued', 'm1', '{}', '', 0);
        INSERT INTO change_set(id, meeting_id, status, created_at, model) VALUES ('c1', 'm1', 'ready', 0, 'm');
        INSERT INTO proposal(id, change_set_id, position, op, reason, status) VALUES ('p1', 'c1', 0, '{}', 'r', 'pending');
        INSERT INTO doc(meeting_id, field, text) VALUES ('m1', 'minutes', '纪要正文内容');
    )");
    exec("DELETE FROM meeting WHERE id = 'm1'");
    // m2 has no rows in these tables, so each must end up empty. doc is checked apart below,
    // because m2 keeps its own title and notes there.
    for (const std::string table : {"speaker", "segment", "minutes", "action", "transcript", "correction",
                                    "segment_edit", "speaker_timeline", "job", "change_set", "proposal"}) {
        EXPECT_EQ(count("SELECT count(*) FROM " + table), 0) << table;
    }
    EXPECT_EQ(count("SELECT count(*) FROM doc WHERE meeting_id = 'm1'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM segment_fts WHERE segment_fts MATCH '季度预算'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '季度预算'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '备注内容'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '纪要正文'"), 0);
    // m2's title must still be found, which shows that the delete took only m1's entries out of
    // the index.
    EXPECT_EQ(count("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '其他会议'"), 1);

    // This works only if f1 is still there, so deleting a meeting leaves its folder alone.
    // Deleting the folder in turn keeps the meeting and sets its folder_id to NULL.
    exec("UPDATE meeting SET folder_id = 'f1' WHERE id = 'm2'");
    exec("DELETE FROM folder WHERE id = 'f1'");
    EXPECT_EQ(count("SELECT count(*) FROM meeting WHERE id = 'm2' AND folder_id IS NULL"), 1);

    exec("INSERT INTO ask_thread(id, title, scope, updated_at) VALUES ('q1', 't', '{}', 0);"
         "INSERT INTO ask_message(id, thread_id, role, text, citations, state, created_at)"
         " VALUES ('x1', 'q1', 'user', 'hi', '[]', 'done', 0);"
         "DELETE FROM ask_thread WHERE id = 'q1';");
    EXPECT_EQ(count("SELECT count(*) FROM ask_message"), 0);
}

TEST_F(Schema, StrictTablesRefuseTextInIntegerColumns) {
    add_meeting("m1", "周会");
    // m1 exists, so the foreign key holds and the text in start_ms is what gets the row refused.
    EXPECT_FALSE(try_exec("INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) "
                          "VALUES ('m1', 0, 0, 'abc', 10, 'x')"));
    EXPECT_FALSE(try_exec("INSERT INTO folder(id, name, icon, color, position) VALUES ('f', 'n', 'i', 'c', 'abc')"));
    EXPECT_FALSE(try_exec("INSERT INTO action(id, meeting_id, position, text, done) VALUES ('a', 'm1', 0, 't', 'yes')"));
    exec("INSERT INTO transcript(id, meeting_id, created_at) VALUES ('t1', 'm1', 0)");
    // The same kind of value is accepted here because speaker_timeline is not strict: SQLite then
    // stores text that does not convert to a number as it is.
    EXPECT_TRUE(try_exec("INSERT INTO speaker_timeline(transcript_id, algorithm, turns) VALUES ('t1', 'abc', '[]')"));
}

TEST_F(Schema, ProposalsTakeEveryStatus) {
    add_meeting("m1", "周会");
    exec("INSERT INTO change_set(id, meeting_id, status, created_at, model) VALUES ('c1', 'm1', 'ready', 0, 'm')");
    int n = 0;
    // n gives each proposal its own id and position, p0 at 0 up to p4 at 4, so only the status
    // decides whether a row is taken.
    for (const std::string status : {"pending", "applied", "rejected", "conflict", "undone"}) {
        exec("INSERT INTO proposal(id, change_set_id, position, op, reason, status) VALUES ('p" + std::to_string(n) +
             "', 'c1', " + std::to_string(n) + ", '{}', 'r', '" + status + "')");
        ++n;
    }
    EXPECT_EQ(count("SELECT count(DISTINCT status) FROM proposal"), 5);
}

// SQLite normally leaves foreign keys unenforced until a connection turns them on, so this shows
// that the writing connection has done so. The cascades in the delete test rest on the same
// setting.
TEST_F(Schema, ForeignKeysAreEnforced) {
    EXPECT_FALSE(try_exec("INSERT INTO speaker(meeting_id, idx) VALUES ('nobody', 0)"));
    // The folder_id column may be NULL, but a value in it must name an existing folder.
    EXPECT_FALSE(try_exec("INSERT INTO meeting(id, title, started_at, status, source, folder_id) "
                          "VALUES ('m9', 't', 0, 'ready', 'recorded', 'no-folder')"));
}
