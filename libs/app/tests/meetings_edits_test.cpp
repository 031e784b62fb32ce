/*
 * Runs the meetings service's edits (rename, merge, sentence edit, reverting corrections,
 * restoring a version) and checks their effect on the stored data. SetUp seeds one meeting with
 * transcript t1, two versions of the minutes and two action items, all of which mention speaker
 * names. Tests shape further rows with raw SQL or store calls, call the service, then read the
 * rows back through the helpers instead of relying on the returned value alone. Edits name the
 * transcript version they were made against, and a mismatch is refused.
 */
#include "app/meetings/edits.h"

#include <gtest/gtest.h>

#include "app/store/actions.h"
#include "app/store/corrections.h"
#include "app/store/timelines.h"
#include "meetings_fixture.h"

using app::AppError;
using app::testing::MeetingsTest;
using domain::meeting::MeetingStatus;
using domain::meeting::Segment;
using domain::meeting::Speaker;
using domain::meeting::Transcript;
using domain::minutes::ActionItem;
using domain::minutes::Block;
using domain::minutes::BlockContent;
using domain::minutes::Minutes;
using domain::minutes::Point;
using domain::minutes::Ref;
namespace store = app::store;

namespace {

// Expected from each edit that names a transcript version other than the current one.
const AppError stale = AppError::conflict("转写版本已切换，请重新编辑");

// Segments read as id, speaker index, start and end in ms, text; speakers as index, name and
// whether the name was given by someone. "说话人 12" in segment 2 is bait: it begins with "说话人 1", so
// a plain text replacement of speaker 0's name would damage it.
Transcript sample() {
    return {{{0, 0, 0, 1000, "说话人 1：我们开始"},
             {1, 1, 1000, 2000, "好的"},
             {2, 0, 2000, 3000, "说话人 12 也在"},
             {3, 2, 3000, 4000, "我是王五"}},
            {{0, "说话人 1", false}, {1, "说话人 2", false}, {2, "王五", true}}};
}

// The tldr mentions "说话人 1" whatever the arguments, so a rename of speaker 0 has something to
// rewrite there too.
Minutes minutes_with(const std::string& id, const std::string& title, std::vector<Block> blocks) {
    Minutes m;
    m.id = id;
    m.meeting_id = "m1";
    m.created_at = 5;
    m.model = "model";
    m.title = title;
    m.tldr = "说话人 1 主持";
    m.blocks = std::move(blocks);
    return m;
}

// Wraps a single point in a conclusions block, which is why the tests read items[0] of the first
// block.
Block point_block(const std::string& id, const std::string& text, std::vector<Ref> refs = {}) {
    return Block{id, BlockContent{BlockContent::Conclusions{{Point{text, std::move(refs)}}}}};
}

class EditsTest : public MeetingsTest {
protected:
    void SetUp() override {
        add_meeting("m1");
        add_transcript("m1", "t1", sample());
        // n1 is not the current version; it is here to show that renames reach older minutes as
        // well. Both versions have the same created_at, so only the flag sets them apart.
        add_minutes(minutes_with("n1", "说话人 1的旧纪要", {point_block("b1", "说话人 1 说过")}), false);
        add_minutes(minutes_with("n2", "说话人 1的周会",
                                 {point_block("b1", "说话人 1 决定上线；说话人 12 反对", {{0, 10}}),
                                  Block{"b2", BlockContent{BlockContent::Quotes{{{"说话人 1", "上线", {}}}}}}}),
                    true);
        // a1 belongs to the speaker the tests rename, a2 to the lookalike "说话人 12" that has to
        // stay as it is.
        add_action("m1", "a1", "说话人 1 写周报", std::string("说话人 1"), 0);
        add_action("m1", "a2", "说话人 12 跟进", std::string("说话人 12"), 1);
    }

    // Text stored in the doc table for the minutes, which covers the title and the action items. A
    // missing row reads as an empty string, so a search in it simply finds nothing.
    std::string doc() {
        return read([](store::Connection& c) {
                   return c.query_row("SELECT text FROM doc WHERE meeting_id = 'm1' AND field = 'minutes'",
                                      [](const store::Row& r) { return r.get<std::string>(0); });
               })
            .value_or("");
    }
    std::vector<ActionItem> actions() {
        return read([](store::Connection& c) { return store::actions::of_meeting(c, "m1"); });
    }
    Minutes version(const std::string& id) {
        return read([&](store::Connection& c) { return store::minutes::get(c, "m1", id); });
    }
    // Looks at t1 only, whichever version is current, and needs that row to exist.
    bool edited() {
        return read([](store::Connection& c) {
            return c.query_row("SELECT edited FROM transcript WHERE id = 't1'",
                               [](const store::Row& r) { return r.get<bool>(0); });
        }).value();
    }
    // Everything an edit may touch, to compare before and after a refusal.
    std::string snapshot() {
        // Joins the parts in a fixed order, so comparing two strings compares the transcript,
        // action items, blocks, titles and doc text at once.
        std::string s = read([](store::Connection& c) { return store::transcripts::get(c, "m1"); }).to_json();
        for (const auto& a : actions()) s += a.to_json();
        for (const char* id : {"n1", "n2"}) s += Block::list_to_json(version(id).blocks) + version(id).title;
        return s + doc();
    }
};

}  // namespace

TEST_F(EditsTest, RenamingASpeakerRewritesMinutesTitleAndActionItems) {
    // The padding around the name is trimmed before it is stored, and the flag turns true because
    // the speaker now has a given name.
    const auto speakers = service.rename_speaker("m1", "t1", 0, "  张三  ");
    ASSERT_TRUE(speakers) << speakers.error().debug();
    EXPECT_EQ((*speakers)[0], (Speaker{0, "张三", true}));

    const auto current = version("n2");
    EXPECT_EQ(current.title, "张三的周会");
    EXPECT_EQ(current.tldr, "张三 主持");
    const auto& point = std::get<BlockContent::Conclusions>(current.blocks[0].content.value).items[0];
    EXPECT_EQ(point.text, "张三 决定上线；说话人 12 反对");  // speaker 12 is someone else
    EXPECT_EQ(point.refs, (std::vector<Ref>{{0, 10}}));
    EXPECT_EQ(std::get<BlockContent::Quotes>(current.blocks[1].content.value).items[0].speaker, "张三");
    EXPECT_EQ(version("n1").title, "张三的旧纪要");  // every version

    const auto items = actions();
    EXPECT_EQ(items[0].text, "张三 写周报");
    EXPECT_EQ(items[0].owner, "张三");
    EXPECT_EQ(items[1].text, "说话人 12 跟进");
    EXPECT_EQ(items[1].owner, "说话人 12");
    EXPECT_NE(doc().find("张三的周会"), std::string::npos);
    EXPECT_NE(doc().find("待办：张三 写周报，负责人 张三"), std::string::npos);
    EXPECT_FALSE(edited());  // a rename does not mark the transcript edited
    // Seeding bypasses the service and publishes nothing, so this is the rename's own output: one
    // event for the meeting, however many versions and items were rewritten.
    EXPECT_EQ(events(), std::vector<std::string>{"meetingChanged:m1"});
}

TEST_F(EditsTest, AStaleVersionIsRefusedAndChangesNothing) {
    const std::string before = snapshot();
    // No t0 exists here; t1 is current. The other arguments are valid, so the version alone causes
    // the refusal. Note that edit_segment takes the version third, after the segment id.
    EXPECT_EQ(service.rename_speaker("m1", "t0", 0, "张三").error(), stale);
    EXPECT_EQ(service.merge_speakers("m1", "t0", 1, 0).error(), stale);
    EXPECT_EQ(service.edit_segment("m1", 0, "t0", "新内容").error(), stale);
    EXPECT_EQ(service.revert_corrections("m1", "t0", std::nullopt, std::nullopt).error(), stale);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(events().empty());
}

TEST_F(EditsTest, RenameEdgeCases) {
    // Missing speaker.
    EXPECT_EQ(service.rename_speaker("m1", "t1", 9, "张三").error(), AppError::not_found("说话人不存在：转写已更新"));
    // 50 characters keep 40; an empty name makes the speaker unnamed again.
    const auto long_name = std::string(50, 'x');
    EXPECT_EQ(service.rename_speaker("m1", "t1", 2, long_name).value()[2].name, std::string(40, 'x'));
    // Blanks trim to an empty name. The default is numbered from one while indices start at zero,
    // so index 2 falls back to "说话人 3".
    const auto cleared = service.rename_speaker("m1", "t1", 2, "   ").value();
    EXPECT_EQ(cleared[2], (Speaker{2, "说话人 3", false}));
}

TEST_F(EditsTest, TwoSpeakersSharingTheOldNameLeaveTheTextsAlone) {
    // With speakers 0 and 1 both called 李四, a mention in a text could mean either, so renaming one
    // of them must not touch action items.
    sql("UPDATE speaker SET name = '李四' WHERE meeting_id = 'm1' AND idx IN (0, 1)");
    add_action("m1", "a3", "李四 订会议室", std::string("李四"), 2);
    ASSERT_TRUE(service.rename_speaker("m1", "t1", 0, "李四甲"));
    EXPECT_EQ(actions()[2].text, "李四 订会议室");
    EXPECT_EQ(actions()[2].owner, "李四");
}

TEST_F(EditsTest, MergingAnUnnamedSpeakerIntoANamedOneCarriesTheName) {
    // Timeline: label 0 speaks in 0-1000 and 2000-3000, label 1 in 1000-2000.
    write([](store::Connection& c) {
        store::timelines::Stored t;
        // Turns read as start, end and voice label. Label 2 covers the sentence of speaker 2, the
        // merge target.
        t.timeline = domain::timeline::Stored{{{0, 1000, 0}, {1000, 2000, 1}, {2000, 3000, 0}, {3000, 4000, 2}}};
        return store::timelines::save(c, "m1", t);
    });
    // Merges speaker 0 into speaker 2. Index 0 disappears and the remaining speakers keep their
    // indices, whereas the timeline labels are renumbered.
    const auto speakers = service.merge_speakers("m1", "t1", 0, 2);
    ASSERT_TRUE(speakers) << speakers.error().debug();
    EXPECT_EQ(*speakers, (std::vector<Speaker>{{1, "说话人 2", false}, {2, "王五", true}}));
    const auto t = read([](store::Connection& c) { return store::transcripts::get(c, "m1"); });
    EXPECT_EQ(t.segments[0].speaker, 2u);
    EXPECT_EQ(t.segments[2].speaker, 2u);
    EXPECT_TRUE(edited());
    // Speaker 0's default name gives way to the target's name in the minutes and action items,
    // just as in a rename.
    EXPECT_EQ(version("n2").title, "王五的周会");
    EXPECT_EQ(actions()[0].owner, "王五");
    const auto timeline = read([](store::Connection& c) { return store::timelines::get(c, "m1"); });
    ASSERT_TRUE(timeline);
    // Three labels become two once 0 and 2 are joined, so no turn may still carry 2.
    for (const auto& turn : timeline->timeline.turns) EXPECT_NE(turn.speaker, 2u) << "labels were renumbered";

    EXPECT_EQ(service.merge_speakers("m1", "t1", 1, 1).error(), AppError::invalid("不能合并到同一说话人"));
    // Speaker 0 went away in the merge above, although t1 is still the current version.
    EXPECT_EQ(service.merge_speakers("m1", "t1", 0, 1).error(), AppError::not_found("说话人不存在：转写已更新"));
}

TEST_F(EditsTest, MergingANamedSpeakerIntoAnotherNamedOneKeepsTheTarget) {
    sql("UPDATE speaker SET name = '赵六' WHERE meeting_id = 'm1' AND idx = 1");
    add_action("m1", "a3", "赵六 订会议室", std::string("赵六"), 2);
    ASSERT_TRUE(service.merge_speakers("m1", "t1", 1, 2));
    EXPECT_EQ(actions()[2].text, "王五 订会议室");
    EXPECT_EQ(actions()[2].owner, "王五");
}

TEST_F(EditsTest, EditingASentenceMarksTheVersionAndForgetsItsFixes) {
    sql("INSERT INTO correction(transcript_id, segment_id, original, corrected, reason) "
        "VALUES ('t1', 1, '号的', '好的', '同音错字'), ('t1', 3, '王舞', '王五', '同音错字')");
    // Trimmed, this equals the stored text, so nothing counts as changed: the version stays
    // unmarked and both corrections survive.
    auto same = service.edit_segment("m1", 1, "t1", "  好的 ");
    ASSERT_TRUE(same) << same.error().debug();
    EXPECT_EQ(same->text, "好的");
    EXPECT_FALSE(edited());
    EXPECT_EQ(read([](store::Connection& c) { return store::corrections::list(c, "m1"); }).size(), 2u);

    const auto changed = service.edit_segment("m1", 1, "t1", "好的，开始吧");
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Segment{1, 1, 1000, 2000, "好的，开始吧"}));
    EXPECT_TRUE(edited());
    // Only the correction of the rewritten segment 1 is dropped; the one for segment 3 still
    // applies to its text.
    const auto left = read([](store::Connection& c) { return store::corrections::list(c, "m1"); });
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].segment_id, 3u);
    // One row after two calls: the edit that changed nothing left no record.
    EXPECT_EQ(read([](store::Connection& c) {
                  return c.query_row("SELECT COUNT(*) FROM segment_edit WHERE transcript_id = 't1' AND segment_id = 1",
                                     [](const store::Row& r) { return r.get<int>(0); });
              }),
              1);

    // The ideographic space U+3000 counts as blank too.
    EXPECT_EQ(service.edit_segment("m1", 1, "t1", " \u3000").error(), AppError::invalid("内容不能为空"));
    EXPECT_EQ(service.edit_segment("m1", 99, "t1", "x").error(), AppError::not_found("句子不存在：转写已更新"));
}

TEST_F(EditsTest, RevertingCorrectionsPutsTheRecognisedWordingBack) {
    // Segment 1 must contain both corrected wordings, otherwise there would be nothing to turn
    // back. The 王五 correction also exists on segment 3, to test the segment filter.
    sql("UPDATE segment SET text = '王五说好的' WHERE meeting_id = 'm1' AND id = 1;"
        "INSERT INTO correction(transcript_id, segment_id, original, corrected, reason) "
        "VALUES ('t1', 1, '号的', '好的', '同音错字'), ('t1', 1, '王舞', '王五', '人名'), ('t1', 3, '王舞', '王五', '人名')");
    // Segment and corrected wording together pick one of three corrections. 王五 becomes 王舞 in
    // segment 1, 好的 stays, and two corrections remain.
    auto view = service.revert_corrections("m1", "t1", 1u, std::string("王五"));
    ASSERT_TRUE(view) << view.error().debug();
    EXPECT_EQ(view->version_id, "t1");
    EXPECT_EQ(view->segments[1].text, "王舞说好的");
    EXPECT_EQ(view->corrections.size(), 2u);

    // Without filters all remaining corrections are undone, on top of the text the first call
    // left.
    view = service.revert_corrections("m1", "t1", std::nullopt, std::nullopt);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->segments[1].text, "王舞说号的");
    EXPECT_EQ(view->segments[3].text, "我是王舞");
    EXPECT_TRUE(view->corrections.empty());
}

TEST_F(EditsTest, RestoringAVersionSwapsContentAndMovesReferences) {
    // An older version whose sentences are timed differently.
    const Transcript older{{{0, 0, 0, 500, "旧的开头"}, {1, 0, 500, 4000, "旧的全部"}}, {{0, "旧人", true}}};
    // A version that is not current keeps its whole transcript as JSON in body.
    sql("INSERT INTO transcript(id, meeting_id, created_at, model, body) VALUES ('t0', 'm1', 0, 'm', '" +
        older.to_json() + "')");
    sql("UPDATE action SET refs = '[{\"segmentId\":3,\"startMs\":3500}]' WHERE id = 'a1'");

    // A meeting that is being summarised refuses the switch, even though t0 exists.
    sql("UPDATE meeting SET status = 'summarizing' WHERE id = 'm1'");
    EXPECT_EQ(service.restore_transcript("m1", "t0").error(),
              AppError::conflict("正在转写或生成纪要，完成后再切换版本"));
    sql("UPDATE meeting SET status = 'ready' WHERE id = 'm1'");
    EXPECT_EQ(service.restore_transcript("m1", "tx").error(), AppError::not_found("转写版本不存在"));

    const auto restored = service.restore_transcript("m1", "t0");
    ASSERT_TRUE(restored) << restored.error().debug();
    EXPECT_EQ(restored->transcript, older);
    EXPECT_EQ(restored->version_id, "t0");
    EXPECT_EQ(read([](store::Connection& c) { return store::transcripts::get(c, "m1"); }), older);
    EXPECT_EQ(read([](store::Connection& c) { return store::transcripts::current_id(c, "m1"); }), "t0");
    // The reference at 10 ms lies in the first sentence; 3500 ms in the second.
    const auto current = version("n2");
    EXPECT_EQ(std::get<BlockContent::Conclusions>(current.blocks[0].content.value).items[0].refs,
              (std::vector<Ref>{{0, 10}}));
    // References follow time, not segment id: 3500 ms falls in 500-4000, so segment 3 becomes 1.
    // Going back to t1 it falls in 3000-4000 and becomes 3 again.
    EXPECT_EQ(actions()[0].refs, (std::vector<Ref>{{1, 3500}}));

    // The outgoing version kept exactly its rows; restoring it brings them back.
    const auto back = service.restore_transcript("m1", "t1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->transcript, sample());
    EXPECT_EQ(actions()[0].refs, (std::vector<Ref>{{3, 3500}}));

    // Restoring the current version leaves everything as it is.
    const auto again = service.restore_transcript("m1", "t1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->transcript, sample());
    // Only the current version has no body, so one such row must remain after all the switching.
    EXPECT_EQ(read([](store::Connection& c) {
                  return c.query_row("SELECT COUNT(*) FROM transcript WHERE body IS NULL",
                                     [](const store::Row& r) { return r.get<int>(0); });
              }),
              1);
}
