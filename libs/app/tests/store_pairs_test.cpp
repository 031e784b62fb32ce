// The transcript lines' pair index: the tokens a line gives, that every kind
// of write leaves the index equal to one rebuilt from the lines, and that a
// database of the schema before it gets it filled when it is opened.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <utility>

#include "app/store/corrections.h"
#include "app/store/migrations.h"
#include "app/store/pairs.h"
#include "meetings_fixture.h"

using app::Result;
using app::testing::MeetingsTest;
using app::testing::ok;
using domain::meeting::Transcript;
namespace store = app::store;

namespace {

// A text of n characters gives n - 1 overlapping pairs, so the four of 预算审批 give three tokens. A
// lone character has no neighbour and stands as its own token, and the empty text gives none.
// Ill-formed UTF-8 gives the single token \x01 for the whole text, even where a valid character
// follows the bad bytes.
TEST(Pairs, ALineGivesEveryTwoNeighbouringCharactersLowerCased) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // The explicit lengths decide what is tested. Length 5 carries the NUL of "ab\0cd" into the
    // string, where a plain literal would end at it. In the overlong case 5 covers the two bad
    // bytes and the three of 预, so 算 is left out.
    const Case cases[] = {
        {"预算审批", {"预算", "算审", "审批"}},
        {"Q3 ok", {"q3", "3 ", " o", "ok"}},
        {"好", {"好"}},
        {"", {}},
        {std::string("ab\0cd", 5), {"ab"}},               // read up to the NUL, as LIKE reads it
        {std::string("\xC0\xAF预算", 5), {"\x01"}},        // overlong form: checked the slow way
        {std::string("\xE9\xA2", 2), {"\x01"}},            // cut sequence
        {"Ärger", {"Är", "rg", "ge", "er"}},              // only ASCII letters fold, as in LIKE
    };
    for (const auto& c : cases) EXPECT_EQ(store::pairs::tokens(c.text), c.tokens) << c.text;
}

// Ids count from 0 and the two speakers take turns, so the third line has id 2, speaker 0 and runs
// from 2000 to 2900 ms. The edits and corrections below name lines by these ids.
Transcript lines_transcript(std::vector<std::string> lines) {
    Transcript t;
    t.speakers = {{0, "张三", true}, {1, "李四", true}};
    for (std::uint32_t i = 0; i < lines.size(); ++i)
        t.segments.push_back({i, i % 2, i * 1000, i * 1000 + 900, std::move(lines[i])});
    return t;
}

// (token, line) pairs of an index, in order.
using PairEntries = app::testing::IndexEntries;
constexpr auto pair_entries = app::testing::index_entries;

// The live index and one rebuilt from the lines now, side by side.
std::pair<PairEntries, PairEntries> index_and_rebuild(store::Db& db) {
    // One transaction covers building, reading and dropping, so both indexes are read against the
    // same lines.
    return ok(db.transaction([](store::Tx& tx) -> Result<std::pair<PairEntries, PairEntries>> {
        auto& conn = tx.conn();
        // The rebuilt index stores no text of its own: 'rebuild' reads every line again from
        // segment by rowid. The two vocabulary tables live in temp and name main as the place of
        // the index they list.
        APP_TRY(conn.execute_batch(
            "CREATE VIRTUAL TABLE rebuilt_pairs USING fts5(text, content='segment', content_rowid='rowid', "
            "tokenize='pairs', detail='none');"
            "INSERT INTO rebuilt_pairs(rebuilt_pairs) VALUES ('rebuild');"
            "CREATE VIRTUAL TABLE temp.live_entries USING fts5vocab(main, segment_pairs, instance);"
            "CREATE VIRTUAL TABLE temp.rebuilt_entries USING fts5vocab(main, rebuilt_pairs, instance);"));
        auto live = APP_TRY(pair_entries(conn, "temp.live_entries"));
        auto rebuilt = APP_TRY(pair_entries(conn, "temp.rebuilt_entries"));
        // The tables must go before the call ends, because the next call on this database creates
        // them again under the same names.
        APP_TRY(conn.execute_batch("DROP TABLE temp.live_entries; DROP TABLE temp.rebuilt_entries; DROP TABLE rebuilt_pairs;"));
        return std::pair{std::move(live), std::move(rebuilt)};
    }));
}

class PairIndex : public MeetingsTest {
protected:
    void expect_in_step(const std::string& after) {
        const auto [live, rebuilt] = index_and_rebuild(db());
        EXPECT_EQ(live, rebuilt) << "after " << after;
        const auto lines = read([](store::Connection& c) {
            return c.query_row("SELECT count(*) FROM segment", [](const store::Row& r) { return r.get<std::int64_t>(0); });
        });
        // Equality alone would also hold if both indexes were empty, so the live one must be empty
        // exactly when segment has no rows. This needs every line written here to give at least
        // one token; an index over nothing but empty texts would fail it.
        EXPECT_EQ(live.empty(), lines.value_or(0) == 0) << "after " << after;
    }
};

// The steps form one sequence on one database, each starting from what the last one left, so their
// order matters. The check after each step names the write that put the index out of step.
TEST_F(PairIndex, EveryKindOfWriteKeepsTheIndexEqualToARebuild) {
    add_meeting("m1");
    add_meeting("m2", domain::meeting::MeetingStatus::ready, 2000);
    expect_in_step("meetings without lines");
    // Transcription, of an import or a recording alike, ends in a new version.
    const auto first = write([](store::Connection& c) {
        return store::transcripts::add_version(
            c, "m1",
            lines_transcript({"预算审批", "Q3 Roadmap", "好", "说话人 2 说号的"}),
            std::string("model"), 1);
    });
    write([](store::Connection& c) {
        // The lengths 5 and 7 keep the raw bytes whole: two bad bytes and three of 坏, then three
        // of 前, the NUL and three of 后. The index thus also holds a line that is not valid UTF-8
        // and one with a NUL inside.
        return store::transcripts::add_version(
            c, "m2", lines_transcript({"人手不够", "预算审批", std::string("\xC0\xAF坏", 5), std::string("前\0后", 7)}),
            std::string("model"), 1);
    });
    expect_in_step("new transcripts");
    const auto second = write([](store::Connection& c) {
        return store::transcripts::add_version(c, "m1", lines_transcript({"重新识别的预算", "roadmap 定了", "说话人 2 说号的"}),
                                               std::string("model"), 2);
    });
    expect_in_step("a second version");

    ASSERT_TRUE(service.edit_segment("m1", 0, second, "预算改到下季度"));
    expect_in_step("a sentence edit");

    EXPECT_EQ(write([](store::Connection& c) {
                  return store::corrections::apply(c, "m1", {{2, "号的", "好的", "同音错字"}});
              }),
              1u);
    expect_in_step("a correction pass");
    ASSERT_TRUE(service.revert_corrections("m1", second, std::nullopt, std::nullopt));
    expect_in_step("reverting corrections");

    ASSERT_TRUE(service.rename_speaker("m1", second, 1, "王五"));
    ASSERT_TRUE(service.merge_speakers("m1", second, 1, 0));
    expect_in_step("renaming and merging speakers");

    const auto restored = service.restore_transcript("m1", first);
    ASSERT_TRUE(restored) << restored.error().debug();
    expect_in_step("restoring a version");

    ASSERT_TRUE(service.remove("m1"));
    expect_in_step("deleting a meeting");

    // The clock stands at day 100 for the trashing and at day 200 for the purge, so m2 has been in
    // the trash for 100 days. The 64-bit first factor matters: 100 days are 8,640,000,000 ms, more
    // than a 32-bit int holds.
    service.set_clock([] { return std::int64_t{100} * 24 * 3600 * 1000; });
    ASSERT_TRUE(service.trash("m2"));
    service.set_clock([] { return std::int64_t{200} * 24 * 3600 * 1000; });
    ASSERT_TRUE(service.purge_trash());
    EXPECT_FALSE(exists("m2"));
    expect_in_step("purging the trash");
}

// A database of the schema before the index: written by the first
// migration alone, as the program before it left it.
TEST(PairIndexUpgrade, AnExistingDatabaseGetsItsLinesIndexedWhenOpened) {
    app::testing::TempDir dir;
    const auto path = dir / "kelvary.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        auto conn = std::make_unique<store::Connection>(raw);
        ok(conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; BEGIN;"));
        ok(conn->execute_batch(store::migrations()[0].up));
        // Version 1 matches the single migration run above. The third line is the bytes C0 AF cast
        // to text, so filling the index also has to cope with ill-formed UTF-8.
        ok(conn->execute_batch(
            "PRAGMA user_version = 1;"
            "INSERT INTO meeting(id, title, started_at, status, source) VALUES ('m1', '周会', 1, 'ready', 'recorded');"
            "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES "
            "('m1', 0, 0, 0, 1, '预算审批'), ('m1', 1, 0, 1, 2, 'Q3 Roadmap'), ('m1', 2, 0, 2, 3, CAST(X'C0AF' AS TEXT));"
            "COMMIT;"));
        // Shows that the index is really absent before the upgrade; otherwise the comparison below
        // would prove nothing about filling it.
        EXPECT_EQ(conn->query_row("SELECT count(*) FROM sqlite_schema WHERE name = 'segment_pairs'",
                                  [](const store::Row& r) { return r.get<std::int64_t>(0); })
                      .value(),
                  0);
    }
    const auto db = app::testing::open_db(dir);
    EXPECT_EQ(ok(db->read([](store::Connection& c) { return c.user_version(); })), store::latest_version());
    const auto [live, rebuilt] = index_and_rebuild(*db);
    EXPECT_EQ(live, rebuilt);
    // The meetings with lines are known from the lines already there.
    EXPECT_TRUE(ok(db->read([](store::Connection& c) { return store::meetings::get(c, "m1"); })).has_transcript);
    // The numbers are rowids, not line ids: ids 0, 1 and 2 went into an empty table and got rowids
    // 1, 2 and 3. Naming a few entries catches a fault that the live and the rebuilt index would
    // share.
    const PairEntries some{{"预算", 1}, {"q3", 2}, {"\x01", 3}};
    for (const auto& e : some) EXPECT_NE(std::find(live.begin(), live.end(), e), live.end()) << e.first;
    // Lines written after the upgrade are indexed as they come.
    ok(db->transaction([](store::Tx& tx) {
        return tx.conn().execute_batch(
            "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES ('m1', 3, 0, 3, 4, '人手');"
            "UPDATE segment SET text = '审批通过' WHERE id = 0;");
    }));
    const auto [after, again] = index_and_rebuild(*db);
    EXPECT_EQ(after, again);
    EXPECT_NE(std::find(after.begin(), after.end(), PairEntries::value_type{"人手", 4}), after.end());
}

}  // namespace
