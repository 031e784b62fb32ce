/*
 * Covers the transcript of a meeting: its live segment and speaker rows, its saved versions, and
 * the link to the current version. The order of calls matters: set_current picks the version,
 * write_segments replaces the live rows, and save_body then copies those rows as JSON into the
 * current version. Speakers without a name are NULL in the table and get a numbered placeholder
 * when read. The fixture starts with one meeting, m1, that has no version.
 */
#include "app/store/transcripts.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace transcripts = app::store::transcripts;
using app::store::Connection;
using domain::meeting::Segment;
using domain::meeting::Speaker;
using domain::meeting::Transcript;

namespace {

class TranscriptsStore : public app::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_meeting("m1", 100);
    }
    // Adds a version row without making it current; the time given decides its place in the
    // newest-first list.
    void add_version(const std::string& id, std::int64_t at) {
        sql("INSERT INTO transcript(id, meeting_id, created_at, model) VALUES ('" + id + "', 'm1', " +
            std::to_string(at) + ", 'sense')");
    }
    // Speaker 1 is unnamed: its text is the placeholder a read produces, index plus one, and the
    // false marks it as not a real name.
    Transcript sample() {
        return {{{0, 0, 0, 900, "大家好"}, {1, 1, 1000, 2000, "开始吧"}},
                {{0, "张三", true}, {1, "说话人 2", false}}};
    }
};

TEST_F(TranscriptsStore, CurrentIdAndCheckCurrent) {
    EXPECT_FALSE(read([](Connection& c) { return transcripts::current_id(c, "m1"); }));
    // A meeting without a current version gives an empty result, as above, but an unknown meeting
    // is an error.
    EXPECT_EQ(db().read([](Connection& c) { return transcripts::current_id(c, "x"); }).error(),
              app::AppError::not_found("会议不存在或已删除"));
    const auto conflict = app::AppError::conflict("转写版本已切换，请重新编辑");
    // Having no current version counts as a conflict too, just like naming a version other than
    // the current one.
    EXPECT_EQ(db().read([](Connection& c) { return transcripts::check_current(c, "m1", "t1"); }).error(), conflict);
    add_version("t1", 1);
    write([](Connection& c) { return transcripts::set_current(c, "m1", "t1"); });
    EXPECT_TRUE(db().read([](Connection& c) { return transcripts::check_current(c, "m1", "t1"); }));
    EXPECT_EQ(db().read([](Connection& c) { return transcripts::check_current(c, "m1", "t0"); }).error(), conflict);
}

TEST_F(TranscriptsStore, WriteSegmentsStoresUnnamedSpeakersAsNullAndReadsBack) {
    EXPECT_EQ(read([](Connection& c) { return transcripts::get(c, "m1"); }), Transcript{});
    write([&](Connection& c) { return transcripts::write_segments(c, "m1", sample()); });
    EXPECT_EQ(read([](Connection& c) { return transcripts::get(c, "m1"); }), sample());
    auto nulls = read([](Connection& c) {
        return c.query_row("SELECT COUNT(*) FROM speaker WHERE name IS NULL",
                           [](const app::store::Row& r) { return r.get<int>(0); });
    });
    // The one NULL is speaker 1: the placeholder must not reach the table, where it would read
    // back as a real name.
    EXPECT_EQ(nulls, 1);
    // Replacing drops the old rows.
    write([&](Connection& c) { return transcripts::write_segments(c, "m1", Transcript{{{5, 0, 0, 1, "x"}}, {}}); });
    EXPECT_EQ(read([](Connection& c) { return transcripts::get(c, "m1"); }).segments.size(), 1u);
    // Duplicate ids violate the key and fail.
    auto dup = db().transaction([](app::store::Tx& tx) {
        return transcripts::write_segments(tx.conn(), "m1", Transcript{{{1, 0, 0, 1, "a"}, {1, 0, 0, 1, "b"}}, {}});
    });
    EXPECT_FALSE(dup);
}

TEST_F(TranscriptsStore, EmptyNameReadsAsUnnamedAndWritesBackAsNull) {
    sql("INSERT INTO speaker(meeting_id, idx, name) VALUES ('m1', 4, '')");
    auto t = read([](Connection& c) { return transcripts::get(c, "m1"); });
    ASSERT_EQ(t.speakers.size(), 1u);
    // Index 4 gives the placeholder number 5. An empty string in the table counts as no name.
    EXPECT_EQ(t.speakers[0], (Speaker{4, "说话人 5", false}));
    write([&](Connection& c) { return transcripts::write_segments(c, "m1", t); });
    auto name = read([](Connection& c) {
        return c.query_row("SELECT name FROM speaker", [](const app::store::Row& r) {
            return r.get<std::optional<std::string>>(0);
        });
    });
    // There are two optionals here: the outer says a row was found, the inner is empty because the
    // column is NULL.
    ASSERT_TRUE(name);
    EXPECT_FALSE(*name);
}

TEST_F(TranscriptsStore, VersionsNewestFirstWithCurrentAndBodies) {
    add_version("t1", 10);
    add_version("t2", 20);
    add_version("t3", 20);
    EXPECT_FALSE(read([](Connection& c) { return transcripts::versions(c, "m1"); })[0].current);
    write([](Connection& c) { return transcripts::set_current(c, "m1", "t2"); });
    auto v = read([](Connection& c) { return transcripts::versions(c, "m1"); });
    ASSERT_EQ(v.size(), 3u);
    // t2 and t3 have the same time, and t3 comes first; the older t1 is last.
    EXPECT_EQ(v[0].id, "t3");
    EXPECT_EQ(v[1].id, "t2");
    EXPECT_TRUE(v[1].current);
    EXPECT_FALSE(v[0].current);
    EXPECT_EQ(v[2].model, "sense");
    write([&](Connection& c) { return transcripts::write_segments(c, "m1", sample()); });
    write([](Connection& c) { return transcripts::save_body(c, "m1"); });
    auto body = read([](Connection& c) {
        return c.query_row("SELECT body FROM transcript WHERE id = 't2'",
                           [](const app::store::Row& r) { return r.get<std::string>(0); });
    });
    ASSERT_TRUE(body);
    // The body was written to t2 because that was the current version when save_body ran.
    EXPECT_EQ(*Transcript::from_json(*body), sample());
}

TEST_F(TranscriptsStore, MergeSpeakerMovesSegmentsKeepsIntoNameAndMarksEdited) {
    add_version("t1", 1);
    write([](Connection& c) { return transcripts::set_current(c, "m1", "t1"); });
    Transcript t{{{0, 0, 0, 1, "a"}, {1, 1, 1, 2, "b"}, {2, 2, 2, 3, "c"}},
                 {{0, "张三", true}, {1, "说话人 2", false}, {2, "李四", true}}};
    write([&](Connection& c) { return transcripts::write_segments(c, "m1", t); });
    // The arguments are the speaker to merge away and the one that stays. After this call speaker
    // 1 is called 张三, so the next merge finds a named target and drops 李四.
    write([](Connection& c) { return transcripts::merge_speaker(c, "m1", 0, 1); });  // unnamed into takes the name
    write([](Connection& c) { return transcripts::merge_speaker(c, "m1", 2, 1); });  // named into keeps its own
    auto got = read([](Connection& c) { return transcripts::get(c, "m1"); });
    EXPECT_EQ(got.speakers, (std::vector<Speaker>{{1, "张三", true}}));
    for (const auto& s : got.segments) EXPECT_EQ(s.speaker, 1u);
    EXPECT_TRUE(read([](Connection& c) { return transcripts::versions(c, "m1"); })[0].edited);
}

TEST_F(TranscriptsStore, RecentSpeakerNamesSkipTrashAndOrderByLastUse) {
    add_meeting("m2", 300);
    add_meeting("m3", 500);
    sql("INSERT INTO speaker(meeting_id, idx, name) VALUES ('m1', 0, '甲'), ('m1', 1, '乙'), ('m2', 0, '甲'),"
        " ('m2', 1, NULL), ('m3', 0, '丙'); UPDATE meeting SET trashed_at = 1 WHERE id = 'm3'");
    // 甲 occurs in m1 and m2 but is listed once, placed by m2, ahead of 乙 from m1 alone. 丙 is only
    // in the trashed m3, and the NULL name is skipped.
    EXPECT_EQ(read([](Connection& c) { return transcripts::recent_speaker_names(c, 50); }),
              (std::vector<std::string>{"甲", "乙"}));
    EXPECT_EQ(read([](Connection& c) { return transcripts::recent_speaker_names(c, 1); }).size(), 1u);
}

}  // namespace
