/*
 * Exercises saving, reading and merging speaker timelines, which belong to a transcript version
 * and are reached through the meeting's current one. The fixture gives meeting m1 two versions and
 * makes neither current, so a test has to set current_transcript_id before a save can take effect.
 * Some checks read the turns column directly, because its JSON has two shapes. The label tests
 * need no rows: they match the segments of a speaker against the turns by time.
 */
#include "app/store/timelines.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "store_fixture.h"

namespace timelines = app::store::timelines;
using app::store::Connection;
using domain::meeting::Segment;
using domain::timeline::Turn;

namespace {

class TimelinesStore : public app::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_meeting("m1");
        sql("INSERT INTO transcript(id, meeting_id, created_at) VALUES ('t1', 'm1', 1), ('t2', 'm1', 2)");
    }
    std::string stored_text() {
        return *read([](Connection& c) {
            return c.query_row("SELECT turns FROM speaker_timeline",
                               [](const app::store::Row& r) { return r.get<std::string>(0); });
        });
    }
};

TEST_F(TimelinesStore, NothingIsSavedWithoutACurrentVersion) {
    write([](Connection& c) { return timelines::save(c, "m1", {{{{0, 10, 0}}, {}}, 1}); });
    EXPECT_FALSE(read([](Connection& c) { return timelines::get(c, "m1"); }));
    write([](Connection& c) { return timelines::save(c, "nope", {{{{0, 10, 0}}, {}}, 1}); });
}

TEST_F(TimelinesStore, PlainAndOverlapFormsRoundTripAndFollowTheCurrentVersion) {
    sql("UPDATE meeting SET current_transcript_id = 't1'");
    const timelines::Stored plain{{{{0, 10, 0}, {10, 20, 1}}, {}}, 3};
    write([&](Connection& c) { return timelines::save(c, "m1", plain); });
    // Without overlaps the column holds a bare array of turns; with them, as below, it holds an
    // object with turns and overlaps. Both shapes have to stay readable.
    EXPECT_EQ(stored_text(), R"([{"start_ms":0,"end_ms":10,"speaker":0},{"start_ms":10,"end_ms":20,"speaker":1}])");
    EXPECT_EQ(read([](Connection& c) { return timelines::get(c, "m1"); }), plain);
    const timelines::Stored both{{{{0, 10, 0}}, {{5, 8, 1}}}, 4};
    write([&](Connection& c) { return timelines::save(c, "m1", both); });
    EXPECT_EQ(stored_text(),
              R"({"turns":[{"start_ms":0,"end_ms":10,"speaker":0}],"overlaps":[{"start_ms":5,"end_ms":8,"speaker":1}]})");
    EXPECT_EQ(read([](Connection& c) { return timelines::get(c, "m1"); }), both);
    sql("UPDATE meeting SET current_transcript_id = 't2'");
    // Nothing was saved for t2, so the timeline saved under t1 must not be returned in its place.
    EXPECT_FALSE(read([](Connection& c) { return timelines::get(c, "m1"); }));
}

TEST_F(TimelinesStore, UnreadableTextReadsAsMissingWithOneWarning) {
    sql("UPDATE meeting SET current_transcript_id = 't1'");
    // The first text is not JSON at all; the second parses but has neither the array form nor a
    // turns member.
    for (const char* text : {"", "{}"}) {
        sql(std::string("INSERT OR REPLACE INTO speaker_timeline VALUES ('t1', 1, '") + text + "')");
        app::testing::LogCapture logs;
        EXPECT_FALSE(read([](Connection& c) { return timelines::get(c, "m1"); })) << text;
        EXPECT_EQ(logs.count(spdlog::level::warn, "说话人时间线无法读取，将重新生成"), 1u) << text;
    }
}

TEST_F(TimelinesStore, LabelOfGoesByTotalLengthAndPrefersCoveringOverlaps) {
    const domain::timeline::Stored t{{{0, 1000, 0}, {1000, 5000, 2}, {5000, 6000, 1}}, {{5100, 5200, 3}}};
    const std::vector<Segment> segs{{0, 7, 0, 900, ""}, {1, 7, 1000, 4000, ""}, {2, 8, 5100, 5200, ""},
                                    {3, 9, 20000, 20000, ""}};
    // Speaker 7 shares 900 ms with label 0 (0 to 900) and 3000 ms with label 2 (1000 to 4000), so
    // the longer total wins.
    EXPECT_EQ(timelines::label_of(t, segs, 7), 2u);
    // 5100 to 5200 lies inside both the turn of label 1 and the overlap of label 3, 100 ms each;
    // the overlap is preferred.
    EXPECT_EQ(timelines::label_of(t, segs, 8), 3u);
    EXPECT_FALSE(timelines::label_of(t, segs, 9));  // no turn overlaps
    EXPECT_FALSE(timelines::label_of(t, segs, 4));  // no segment
}

TEST_F(TimelinesStore, MergeRelabelsAndRenumbersOnlyWhenLabelsDiffer) {
    sql("UPDATE meeting SET current_transcript_id = 't1'");
    const timelines::Stored stored{{{{0, 10, 0}, {10, 20, 1}, {20, 30, 2}}, {}}, 5};
    write([&](Connection& c) { return timelines::save(c, "m1", stored); });
    const std::vector<Segment> segs{{0, 0, 0, 10, ""}, {1, 1, 10, 20, ""}, {2, 2, 20, 30, ""}, {3, 3, 0, 5, ""}};
    // Speakers 0 and 3 fall in the same label: unchanged.
    write([&](Connection& c) { return timelines::merge(c, "m1", segs, 3, 0); });
    EXPECT_EQ(read([](Connection& c) { return timelines::get(c, "m1"); }), stored);
    // A speaker without segments: unchanged.
    write([&](Connection& c) { return timelines::merge(c, "m1", segs, 7, 0); });
    EXPECT_EQ(read([](Connection& c) { return timelines::get(c, "m1"); }), stored);
    write([&](Connection& c) { return timelines::merge(c, "m1", segs, 0, 2); });
    // Speakers 0 and 2 sit in labels 0 and 2, so those turns come to share one label. Numbered by
    // first appearance, the three turns read 0, 1, 0, and the 5 is carried over unchanged.
    const timelines::Stored merged{{{{0, 10, 0}, {10, 20, 1}, {20, 30, 0}}, {}}, 5};
    EXPECT_EQ(read([](Connection& c) { return timelines::get(c, "m1"); }), merged);
}

}  // namespace
