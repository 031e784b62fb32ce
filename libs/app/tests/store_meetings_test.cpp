/*
 * Runs the meeting store against a real migrated database. A test writes rows through the store's
 * own functions, or through raw SQL for states those functions do not set, then reads them back
 * and compares. Plain list() serves as the reference: window(), outline() and outline_json() must
 * agree with it on order, ids and start times. The helpers read and write throw on a failed
 * Result, so tests that expect an error call db().read and inspect the Result themselves.
 */
#include "app/store/meetings.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "app/store/transcripts.h"
#include "domain/json/writer.h"
#include "store_fixture.h"
#include "support/testing/small_disk.h"

namespace meetings = app::store::meetings;
using app::store::Connection;
using domain::meeting::MeetingStatus;

namespace {

// GoogleTest builds a new fixture object for each test, so every test has its own folder and
// database and can reuse ids such as m1.
class MeetingsStore : public app::testing::StoreTest {
protected:
    // Keeps the order in which list() returned the rows, so comparing with a vector checks the
    // sorting as well as the filtering.
    std::vector<std::string> ids_of(meetings::ListFilter filter) {
        auto list = read([&](Connection& c) { return meetings::list(c, filter); });
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m.id);
        return out;
    }
};

TEST_F(MeetingsStore, InsertAndGetReadTheSummaryAndExtra) {
    // The fields are filled by position. The two bool values have the same type, so the compiler
    // would not notice if those members changed places; the checks on source and title_locked
    // below would still pass with both true.
    meetings::NewMeeting m{"m1", "标题", true, 5000, 1234, MeetingStatus::transcribing, true, std::nullopt,
                           {"张三", "李四"}, "ev1"};
    write([&](Connection& c) { return meetings::insert(c, m); });
    auto s = read([](Connection& c) { return meetings::get(c, "m1"); });
    EXPECT_EQ(s.title, "标题");
    EXPECT_EQ(s.started_at, 5000);
    EXPECT_EQ(s.duration_ms, 1234u);
    EXPECT_EQ(s.status, MeetingStatus::transcribing);
    EXPECT_EQ(s.source, domain::meeting::MeetingSource::imported);
    // Inserting a meeting alone gives it no audio, minutes, summary line or transcript. The flags
    // turn on in later tests as the related rows and columns are written.
    EXPECT_FALSE(s.has_audio);
    EXPECT_FALSE(s.has_minutes);
    EXPECT_FALSE(s.tldr);
    EXPECT_FALSE(s.has_transcript);
    auto e = read([](Connection& c) { return meetings::extra(c, "m1"); });
    EXPECT_EQ(e.attendees, (std::vector<std::string>{"张三", "李四"}));
    EXPECT_TRUE(e.marks.empty());
    EXPECT_TRUE(e.title_locked);
    EXPECT_EQ(e.calendar_event_id, "ev1");
}

TEST_F(MeetingsStore, MissingMeetingIsNotFoundAndUpdatesOfMissingIdsSucceed) {
    // The Result is taken straight from the database here, because the fixture's read would throw
    // on the error this test wants to look at.
    auto r = db().read([](Connection& c) { return meetings::get(c, "nope"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app::AppError::not_found("会议不存在或已删除"));
    auto e = db().read([](Connection& c) { return meetings::extra(c, "nope"); });
    EXPECT_EQ(e.error(), app::AppError::not_found("会议不存在或已删除"));
    // An update that matches no row counts as success. The write helper would throw otherwise, so
    // the call itself is the check.
    write([](Connection& c) { return meetings::set_title(c, "nope", "x", meetings::TitleLock::unlocked); });
    add_meeting("m1");
    write([](Connection& c) { return meetings::remove(c, "m1"); });
    EXPECT_FALSE(db().read([](Connection& c) { return meetings::get(c, "m1"); }));
}

TEST_F(MeetingsStore, ListFiltersByTrashAndFolderAndOrdersByStartThenId) {
    sql("INSERT INTO folder(id, name, icon, color, position) VALUES ('f1', 'a', '', '', 0)");
    add_meeting("a", 100);
    add_meeting("b", 200);
    add_meeting("c", 200);
    add_meeting("d", 50);
    write([](Connection& c) { return meetings::set_folder(c, "a", std::string("f1")); });
    write([](Connection& c) { return meetings::set_trashed(c, "d", 9); });
    // Later starts come first, and equal starts are ordered by id from high to low: b and c both
    // start at 200, so c precedes b, and a at 100 follows. Meeting d is in the trash and does not
    // appear.
    EXPECT_EQ(ids_of({}), (std::vector<std::string>{"c", "b", "a"}));
    // The first two filter fields are the folder and whether to show the trash; the trash view
    // holds d and none of the live meetings.
    EXPECT_EQ(ids_of({std::nullopt, true}), (std::vector<std::string>{"d"}));
    EXPECT_EQ(ids_of({std::string("f1"), false}), (std::vector<std::string>{"a"}));
    // A folder id that matches nothing gives an empty list and no error.
    EXPECT_TRUE(ids_of({std::string("other"), false}).empty());
    // Clearing the trash time restores the meeting, so the live rows go from three back to four.
    write([](Connection& c) { return meetings::set_trashed(c, "d", std::nullopt); });
    EXPECT_EQ(ids_of({}).size(), 4u);
    EXPECT_EQ(read([](Connection& c) { return meetings::count_live(c); }), 4u);
}

TEST_F(MeetingsStore, SpeakersWithoutNamesGetLabelsInListsAndGet) {
    add_meeting("m1");
    // A NULL name and an empty one both count as unnamed. The label shown is the index plus one,
    // so index 0 becomes number 1, and the last field of Speaker is true just for the stored name
    // of index 2.
    sql("INSERT INTO speaker(meeting_id, idx, name) VALUES ('m1', 0, NULL), ('m1', 1, ''), ('m1', 2, '王五')");
    const std::vector<domain::meeting::Speaker> want{{0, "说话人 1", false}, {1, "说话人 2", false}, {2, "王五", true}};
    EXPECT_EQ(read([](Connection& c) { return meetings::get(c, "m1"); }).speakers, want);
    EXPECT_EQ(read([](Connection& c) { return meetings::list(c, {}); })[0].speakers, want);
}

TEST_F(MeetingsStore, MinutesActionsAndSegmentsShowInTheSummary) {
    add_meeting("m1");
    // The minutes row is inserted before the meeting points to it as its current version. Of the
    // two actions a1 is open and a2 is done, so the open count below is 1.
    sql("INSERT INTO minutes(id, meeting_id, created_at, model, title, tldr, keywords, blocks, edited)"
        " VALUES ('n1', 'm1', 1, 'x', 't', '', '[]', '[]', 0);"
        "UPDATE meeting SET current_minutes_id = 'n1', audio = 'audio.m4a' WHERE id = 'm1';"
        "INSERT INTO action(id, meeting_id, position, text, done, refs) VALUES ('a1', 'm1', 0, 'x', 0, '[]'),"
        " ('a2', 'm1', 1, 'y', 1, '[]');"
        "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES ('m1', 0, 0, 0, 1, 'hi')");
    auto s = read([](Connection& c) { return meetings::get(c, "m1"); });
    EXPECT_TRUE(s.has_minutes);
    EXPECT_FALSE(s.tldr);  // empty tldr reads as none
    EXPECT_EQ(s.open_action_count, 1u);
    EXPECT_TRUE(s.has_transcript);
    EXPECT_TRUE(s.has_audio);
    // The summary reads the line from the current minutes version, so a change to that row shows
    // without touching the meeting.
    sql("UPDATE minutes SET tldr = '要点' WHERE id = 'n1'");
    EXPECT_EQ(read([](Connection& c) { return meetings::get(c, "m1"); }).tldr, "要点");
}

// Whether a meeting has a transcript follows its lines through every kind of
// write: lines added, replaced, moved, removed, a new empty version, the
// meeting deleted.
TEST_F(MeetingsStore, HasTranscriptFollowsTheLinesThroughEveryWrite) {
    for (const char* id : {"m1", "m2", "m3"}) add_meeting(id);
    // The verb is a parameter so that the same line can be written under different conflict
    // clauses. SQLite handles a replaced row as a delete and an insert, which is a different path
    // from a plain insert.
    const auto line = [](const char* verb, const char* meeting, int id) {
        return std::string(verb) + " INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES ('" + meeting +
               "', " + std::to_string(id) + ", 0, 0, 1, 'x')";
    };
    struct Step {
        std::string what;
        std::function<void()> write;
    };
    const Step steps[] = {
        {"lines added", [&] { sql(line("INSERT", "m1", 0) + ";" + line("INSERT", "m1", 1) + ";" + line("INSERT", "m2", 0)); }},
        {"a line replaced", [&] { sql(line("INSERT OR REPLACE", "m2", 0)); }},
        {"a line added under another conflict clause", [&] { sql(line("INSERT OR FAIL", "m2", 1)); }},
        {"one of two lines removed", [&] { sql("DELETE FROM segment WHERE meeting_id = 'm1' AND id = 0"); }},
        {"a line moved to another meeting", [&] { sql("UPDATE segment SET meeting_id = 'm3' WHERE meeting_id = 'm1'"); }},
        {"a new version without lines",
         [&] {
             // The transcript passed in has no lines, so this covers a write through the store's
             // own function rather than raw SQL on the segment table.
             write([](Connection& c) {
                 return app::store::transcripts::add_version(c, "m2", domain::meeting::Transcript{}, std::string("x"), 1);
             });
         }},
        {"the meeting deleted", [&] { sql("DELETE FROM meeting WHERE id = 'm3'"); }},
        {"lines removed by meeting", [&] { sql(line("INSERT", "m1", 5) + "; DELETE FROM segment WHERE meeting_id = 'm1'"); }},
    };
    // All listed meetings are checked after each step, not just the one written to, so a flag left
    // stale on the old meeting of a moved line is caught too.
    for (const auto& step : steps) {
        step.write();
        const auto listed = read([](Connection& c) { return meetings::list(c, {}); });
        for (const auto& m : listed) {
            // The expected value is counted from the segment rows at that moment, so a new step
            // can be added without working out its result by hand.
            const auto lines = read([&](Connection& c) {
                return c.query_row("SELECT count(*) FROM segment WHERE meeting_id = ?1",
                                   [](const app::store::Row& r) { return r.get<std::int64_t>(0); }, m.id);
            });
            EXPECT_EQ(m.has_transcript, lines.value_or(0) > 0) << step.what << ": " << m.id;
            EXPECT_EQ(read([&](Connection& c) { return meetings::get(c, m.id); }).has_transcript, m.has_transcript)
                << step.what << ": " << m.id;
        }
    }
}

TEST_F(MeetingsStore, MarksStatusAndCalendarLinks) {
    add_meeting("m1", 100);
    add_meeting("m2", 200);
    add_meeting("m3", 300);
    write([](Connection& c) { return meetings::set_marks(c, "m1", {}); });
    EXPECT_TRUE(read([](Connection& c) { return meetings::extra(c, "m1"); }).marks.empty());
    // Marks are stored as a compact JSON array, without spaces. Reading the raw column pins that
    // text, which a round trip through extra() would not.
    write([](Connection& c) { return meetings::set_marks(c, "m1", {3, 70000}); });
    EXPECT_EQ(read([](Connection& c) { return c.query_row("SELECT marks FROM meeting WHERE id = 'm1'",
                                                          [](const app::store::Row& r) { return r.get<std::string>(0); }); }),
              "[3,70000]");
    write([](Connection& c) { return meetings::set_status(c, "m2", MeetingStatus::failed, std::string("坏了")); });
    auto s = read([](Connection& c) { return meetings::get(c, "m2"); });
    EXPECT_EQ(s.status, MeetingStatus::failed);
    EXPECT_EQ(s.error, "坏了");
    EXPECT_EQ(read([](Connection& c) { return meetings::ids_with_status(c, MeetingStatus::failed); }),
              (std::vector<std::string>{"m2"}));
    // All three meetings share one event. The trashed m3 is passed over although it starts last,
    // and of the other two the link goes to m2, which starts at 200 against 100 for m1.
    sql("UPDATE meeting SET calendar_event_id = 'ev' WHERE id IN ('m1', 'm2', 'm3'); UPDATE meeting SET trashed_at = 5 WHERE id = 'm3'");
    auto links = read([](Connection& c) { return meetings::by_calendar_event(c); });
    EXPECT_EQ(links, (std::map<std::string, std::string>{{"ev", "m2"}}));
    // The limit is exclusive: a meeting trashed at 5 is found with limit 6 but not with limit 5.
    EXPECT_EQ(read([](Connection& c) { return meetings::trashed_before(c, 6); }), (std::vector<std::string>{"m3"}));
    EXPECT_TRUE(read([](Connection& c) { return meetings::trashed_before(c, 5); }).empty());
}

TEST_F(MeetingsStore, UnknownStatusOrBadMarksMakeTheRowUnreadable) {
    add_meeting("m1");
    // Raw SQL is needed because set_status takes the enum and has no value for this text. The list
    // then fails as a whole instead of leaving the bad row out.
    sql("UPDATE meeting SET status = 'weird' WHERE id = 'm1'");
    auto r = db().read([](Connection& c) { return meetings::list(c, {}); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(app::error::Kind::Internal));
    // The status is made valid again first, so that the failure of extra() can come from the
    // negative mark alone.
    sql("UPDATE meeting SET status = 'ready', marks = '[-1]' WHERE id = 'm1'");
    auto e = db().read([](Connection& c) { return meetings::extra(c, "m1"); });
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is(app::error::Kind::Internal));
}

}  // namespace

// Walking the list window by window, each after the last row of the one
// before, gives the list itself, speakers included, for every filter and
// window size; the outline gives its ids and start times and the counts of
// the folder and trash state.
TEST_F(MeetingsStore, WindowsAndTheOutlineFollowTheList) {
    sql("INSERT INTO folder(id, name, icon, color, position) VALUES ('f1', 'a', '', '', 0)");
    // Four meetings, b, c, d and h, start at 200. Small windows therefore end in the middle of a
    // tie, where a cursor holding just the start time would skip or repeat rows.
    for (const auto& [id, at] : std::vector<std::pair<std::string, std::int64_t>>{
             {"a", 100}, {"b", 200}, {"c", 200}, {"d", 200}, {"e", 50}, {"f", 300}, {"g", 10}, {"h", 200}})
        add_meeting(id, at);
    write([](Connection& c) { return meetings::set_folder(c, "b", std::string("f1")); });
    write([](Connection& c) { return meetings::set_folder(c, "e", std::string("f1")); });
    write([](Connection& c) { return meetings::set_trashed(c, "g", 9); });
    // The open actions belong to c and e. The one on a is done and must not count. Meeting d has a
    // named and an unnamed speaker, to check that windows carry both.
    sql("INSERT INTO action(id, meeting_id, position, text, done, refs) VALUES ('x1', 'c', 0, 'x', 0, '[]'),"
        " ('x2', 'e', 0, 'y', 0, '[]'), ('x3', 'a', 0, 'z', 1, '[]');"
        "INSERT INTO speaker(meeting_id, idx, name) VALUES ('d', 0, '甲'), ('d', 1, NULL)");

    // ids is what all the filters together leave. The two counts cover the folder and trash state
    // and ignore the open-actions and start-time filters, so the fourth case lists two ids but
    // still has a total of 7.
    struct Case {
        meetings::ListFilter filter;
        std::vector<std::string> ids;
        std::uint64_t total, with_actions;
    };
    // The fields of a filter are folder, trash, open actions, earliest start and an id to leave
    // out. The earliest start is inclusive: 200 keeps the meetings at 200. In the sixth case e is
    // the one in f1 with an open action, but it starts at 50, below 100, so no id is left while
    // the counts stay 2 and 1. Leaving out an id does lower the counts: without c the total is 6,
    // with one open.
    const std::vector<Case> cases{
        {{}, {"f", "h", "d", "c", "b", "a", "e"}, 7, 2},
        {{std::nullopt, true}, {"g"}, 1, 0},
        {{std::string("f1"), false}, {"b", "e"}, 2, 1},
        {{std::nullopt, false, true}, {"c", "e"}, 7, 2},
        {{std::nullopt, false, false, 200}, {"f", "h", "d", "c", "b"}, 7, 2},
        {{std::string("f1"), false, true, 100}, {}, 2, 1},
        {{std::string("none"), false}, {}, 0, 0},
        {{std::nullopt, false, false, std::nullopt, std::string("c")}, {"f", "h", "d", "b", "a", "e"}, 6, 1},
        {{std::nullopt, false, true, std::nullopt, std::string("f")}, {"c", "e"}, 6, 2},
    };
    for (const auto& c : cases) {
        const auto whole = read([&](Connection& conn) { return meetings::list(conn, c.filter); });
        std::vector<std::string> listed;
        std::vector<std::int64_t> starts;
        for (const auto& m : whole) {
            listed.push_back(m.id);
            starts.push_back(m.started_at);
        }
        EXPECT_EQ(listed, c.ids);
        const auto outline = read([&](Connection& conn) { return meetings::outline(conn, c.filter); });
        EXPECT_EQ(outline.ids, c.ids);
        EXPECT_EQ(outline.started_at, starts);
        EXPECT_EQ(outline.total, c.total);
        EXPECT_EQ(outline.with_actions, c.with_actions);
        // Sizes 1 to 3 split the tie at 200 in different places, and 100 exceeds the eight
        // meetings, so the first window is also the last.
        for (std::uint32_t size : {1u, 2u, 3u, 100u}) {
            SCOPED_TRACE(testing::Message() << "window of " << size << ", first id " << (c.ids.empty() ? "" : c.ids[0]));
            std::vector<domain::meeting::MeetingSummary> walked;
            std::optional<meetings::Cursor> after;
            // The bound ends the walk if the cursor fails to advance. Seven rows in windows of one
            // need eight rounds, the last of them empty, so 20 leaves room.
            for (int round = 0; round < 20; ++round) {
                const auto part = read([&](Connection& conn) { return meetings::window(conn, c.filter, size, after); });
                EXPECT_LE(part.size(), size);
                walked.insert(walked.end(), part.begin(), part.end());
                // A window shorter than asked for marks the end. When the rows divide evenly by
                // the size, one more empty window is read before stopping.
                if (part.size() < size) break;
                after = meetings::Cursor{part.back().started_at, part.back().id};
            }
            // Whole summaries are compared, so speakers and flags must match as well as ids.
            EXPECT_EQ(walked, whole);
        }
    }
    // A row has a line under its title when it is not ready or has a summary line.
    sql("INSERT INTO minutes(id, meeting_id, created_at, model, title, tldr, keywords, blocks, edited)"
        " VALUES ('n1', 'f', 1, 'x', 't', '要点', '[]', '[]', 0), ('n2', 'd', 1, 'x', 't', '', '[]', '[]', 0);"
        "UPDATE meeting SET current_minutes_id = 'n1' WHERE id = 'f';"
        "UPDATE meeting SET current_minutes_id = 'n2' WHERE id = 'd';"
        "UPDATE meeting SET status = 'failed' WHERE id = 'a'");
    // Meeting f has a summary line and a has failed, so both are marked. The summary of d is empty
    // and its status is ready, so it is not.
    const auto lined = read([](Connection& c) { return meetings::outline(c, {}); }).lined;
    EXPECT_EQ(lined, (std::vector<bool>{true, false, false, false, false, true, false}));  // f h d c b a e
    // A cursor may name a row that is gone: the window starts where it stood.
    const auto rest = read([](Connection& c) { return meetings::window(c, {}, 10, meetings::Cursor{200, "cc"}); });
    // Under descending ids "cc" falls between d and c. What follows the cursor is c and b at 200,
    // then a at 100 and e at 50; f, h and d come before it.
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[0].id, "c");
    EXPECT_EQ(read([](Connection& c) { return meetings::list(c, {}); })[2].speakers.size(), 2u);
}

// An archive too large to sort its outline in memory: the outline is the
// list's order and text for each filter, its rows kept in a file beside the
// database, or in memory when the disk fills before the first run is
// written, after some runs, or while they are merged.
TEST(MeetingsOutline, ALargeArchivesOutlineIsTheListsWhereverItsRowsAreKept) {
    // 20,000 meetings, about seven to a start time and written out of order;
    // ids of the program's form and of others; some with a line, in the
    // trash, in a folder or with open actions. Made once and copied.
    app::testing::TempDir seeded;
    {
        // The inner block closes this database before its file is copied for the small disks,
        // where just that one file is taken along.
        auto db = app::testing::ok(app::store::Db::open(seeded / "kelvary.db"));
        ASSERT_TRUE(db->transaction([](app::store::Tx& tx) -> app::Result<void> {
            // 7919 and 3000 share no factor, so the start times step through all of 0 to 2999 in
            // scattered order: 0, 1919, 838 and so on. Every 97th id is a short one like m97, and
            // every 50th meeting goes to the trash.
            return tx.conn().execute_batch(
                "INSERT INTO folder(id, name, icon, color, position) VALUES ('f1', '项目', 'i', 'c', 0);"
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)"
                " INSERT INTO meeting(id, title, started_at, status, source, folder_id, trashed_at)"
                " SELECT CASE WHEN i % 97 = 0 THEN 'm' || i ELSE printf('%08x-%04x-4000-8000-%012x', (i * 2654435761) % 4294967296, i % 65536, i) END,"
                " '周会', (i * 7919) % 3000, CASE WHEN i % 5 = 0 THEN 'failed' ELSE 'ready' END, 'recorded',"
                " CASE WHEN i % 3 = 0 THEN 'f1' END, CASE WHEN i % 50 = 0 THEN 1 END FROM n;"
                "INSERT INTO action(id, meeting_id, position, text) SELECT 'a' || id, id, 0, '跟进' FROM meeting WHERE rowid % 7 = 0");
        }));
    }
    struct Place {
        std::string name;
        std::optional<std::size_t> room_kib;  // a small disk left with this much free
    };
    // The free space grows from case to case so that writing gives out at a later point. The
    // expected outline is the same in all of them.
    const std::vector<Place> places{{"a folder with room", std::nullopt},
                                    {"a disk full before the first run", 64},
                                    {"a disk full after the first run", 300},
                                    {"a disk full while the runs are merged", 700}};
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        // Declared before the database so that it is destroyed after it; the disk must outlast the
        // files open on it.
        std::optional<support::testing::SmallDisk> disk;
        std::filesystem::path folder = seeded.path();
        if (place.room_kib) {
            disk.emplace(16 * 1024);
            // Not every machine lets a test mount a disk. Such a case is reported and skipped, and
            // the remaining places still run.
            if (!disk->mounted()) {
                std::cerr << "not tried: " << place.name << ": " << disk->error() << "\n";
                continue;
            }
            // The outline's file goes beside the database, so the database has to be on the small
            // disk for the lack of room to matter.
            folder = disk->path();
            std::filesystem::copy_file(seeded / "kelvary.db", folder / "kelvary.db");
        }
        auto db = app::testing::ok(app::store::Db::open(folder / "kelvary.db"));
        if (disk) {
            // The disk is filled after the copy and the open, so those two have the whole disk to
            // work with. The room is in KiB and fill takes bytes: 64 becomes 65536.
            ASSERT_TRUE(disk->fill(*place.room_kib * 1024));
        }
        // Each filter once; on a full disk the whole list, whose rows go past memory.
        std::vector<meetings::ListFilter> filters{{}};
        if (!disk)
            filters.insert(filters.end(), {{std::nullopt, false, false, 1500}, {std::nullopt, true}, {std::string("f1"), false},
                                           {std::nullopt, false, true}});
        for (const auto& filter : filters) {
            SCOPED_TRACE(testing::Message() << "folder " << filter.folder_id.value_or("-") << ", trashed " << filter.trashed
                                            << ", open actions " << filter.open_actions << ", since " << filter.since.value_or(-1));
            const auto list = app::testing::ok(db->read([&](Connection& c) { return meetings::list(c, filter); }));
            const auto outline = app::testing::ok(db->read([&](Connection& c) { return meetings::outline(c, filter); }));
            std::vector<std::string> ids;
            std::vector<std::int64_t> starts;
            std::vector<bool> lined;
            // The expected JSON is built as text and compared exactly, so the order of the keys
            // and the absence of spaces are part of the check. The counts are taken from
            // outline(), which makes the two forms agree on them.
            std::string text = "{\"total\":" + std::to_string(outline.total) + ",\"withActions\":" + std::to_string(outline.with_actions) + ",\"ids\":[";
            for (const auto& m : list) {
                ids.push_back(m.id);
                starts.push_back(m.started_at);
                // The seeded meetings have no minutes, so the status alone decides whether a row
                // shows a line.
                lined.push_back(m.status != MeetingStatus::ready);
                if (ids.size() > 1) text += ',';
                domain::json::append_quoted(text, m.id);
            }
            text += "],\"startedAt\":[";
            for (std::size_t i = 0; i < starts.size(); ++i) text += (i ? "," : "") + std::to_string(starts[i]);
            text += "],\"lined\":[";
            for (std::size_t i = 0; i < lined.size(); ++i) text += std::string(i ? "," : "") + (lined[i] ? "true" : "false");
            text += "]}";
            EXPECT_EQ(outline.ids, ids);
            EXPECT_EQ(outline.started_at, starts);
            EXPECT_EQ(outline.lined, lined);
            EXPECT_EQ(app::testing::ok(db->read([&](Connection& c) { return meetings::outline_json(c, filter); })), text);
        }
        // Of the 20,000 meetings 400 are in the trash, one in 50, which leaves 19,600. The fixed
        // number also rules out a list and an outline that agree because both are short.
        EXPECT_EQ(app::testing::ok(db->read([](Connection& c) { return meetings::outline(c, {}); })).ids.size(), 19600u);
        // Nothing is left beside the database.
        std::vector<std::string> left;
        // The database is still open at this point, so the outline's file must be gone once the
        // call is over, not just when the database closes.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename().string());
        // Names that begin with the database's own cover the side files SQLite keeps next to it,
        // and lost+found is a folder some file systems create themselves.
        std::erase_if(left, [](const std::string& name) { return name.starts_with("kelvary.db") || name == "filler" || name == "lost+found"; });
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

// Each row of the outline keeps its start time over the whole range, its id
// of any form and length beside ids of the program's form at the same time,
// and whether it shows a line, as the list has them.
TEST_F(MeetingsStore, TheOutlineKeepsEveryRowAsTheListHasIt) {
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    const std::string uuid = "01a2ba64-1dbf-76f4-ac08-b156d4c31bf9";
    // Several rows share a start time so that the ids decide the order. Two ids differ in the last
    // digit alone, and one ends in a capital F, which must come back as written and not in lower
    // case. Others are 1000 characters long, empty, or begin with a NUL byte; that one needs its
    // length given, or the string would end at the NUL.
    const std::vector<std::pair<std::string, std::int64_t>> rows{
        {uuid, high},        {"01a2ba64-1dbf-76f4-ac08-b156d4c31bfa", high}, {"zz", high},
        {std::string(1000, 'x'), 0}, {uuid.substr(0, 35) + "0", 0}, {uuid.substr(0, 35) + "F", 0},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", low}, {std::string("\0a", 2), low}, {"", low}, {"a", -1}};
    for (const auto& [id, at] : rows) add_meeting(id, at);
    sql("UPDATE meeting SET status = 'failed' WHERE id IN ('zz', '" + uuid + "', 'ffffffff-ffff-ffff-ffff-ffffffffffff')");
    const auto list = read([](Connection& c) { return meetings::list(c, {}); });
    ASSERT_EQ(list.size(), rows.size());
    const auto outline = read([](Connection& c) { return meetings::outline(c, {}); });
    // Stops the test here if the sizes differ, since the loop indexes the outline by positions in
    // the list.
    ASSERT_EQ(outline.ids.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outline.ids[i], list[i].id);
        EXPECT_EQ(outline.started_at[i], list[i].started_at);
        EXPECT_EQ(outline.lined[i], list[i].status != MeetingStatus::ready);
    }
    // At the highest start time "zz" sorts above the two ids that begin with 0, so it leads the
    // descending order. The lowest start time closes it.
    EXPECT_EQ(outline.ids.front(), "zz");
    EXPECT_EQ(outline.started_at.back(), low);
}
