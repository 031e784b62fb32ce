/*
 * Exercises the stored action items of a meeting: publishing generated items, user edits, assist
 * operations with their undo, listing across meetings, and following changes in the transcript.
 * Generated items start unkept at rev 0, and a user edit or an assist addition marks them kept,
 * which shields them from the next publish. Changes to an existing item raise its rev, and undoing
 * an edit raises it again instead of turning it back. The tests write inside a transaction through
 * the fixture's helpers and then read the rows back to check text, position, rev and kept.
 */
#include "app/store/actions.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace actions = app::store::actions;
using app::store::Connection;
using domain::assist::AssistOp;
using domain::assist::Undo;
using domain::minutes::ActionItem;

namespace {

// Meeting m1 exists before a test body runs, because adding an action to an unknown meeting is
// refused.
class ActionsStore : public app::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_meeting("m1", 100, "周会");
    }
    // Dereferences the lookup without a check, so the id must exist. Tests that expect absence
    // call `actions::get` themselves.
    actions::ActionRow row(const std::string& id) {
        return *read([&](Connection& c) { return actions::get(c, id); });
    }
    // Plays the part of newly generated minutes: the unkept items of m1 are replaced by `items`,
    // and kept ones stay.
    void publish(const std::vector<ActionItem>& items) {
        write([&](Connection& c) { return actions::replace_unkept(c, "m1", items); });
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& a : read([](Connection& c) { return actions::of_meeting(c, "m1"); })) out.push_back(a.text);
        return out;
    }
    // Yields the unwrapped result, so it suits only operations expected to succeed. Tests of
    // refusals run the transaction directly to get at the error.
    actions::Applied apply(AssistOp op) {
        return write([&](Connection& c) { return actions::apply_changes(c, op); });
    }
};

TEST(ActionText, NormalizeDateAndCleanOwner) {
    EXPECT_EQ(*app::store::actions::normalize_date("2025-3-7"), "2025-03-07");
    // 2024 is a leap year, so this day exists. The list below has 30 February, which exists in no
    // year.
    EXPECT_EQ(*app::store::actions::normalize_date("2024-02-29"), "2024-02-29");
    for (const char* bad : {"2025-02-30", "2025/03/07", "2025-03-07x", "", "明天", "2025-13-01"}) {
        auto r = app::store::actions::normalize_date(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), app::AppError::invalid(std::string("日期格式不正确：") + bad));
    }
    EXPECT_EQ(actions::clean_owner(std::string("  张三 ")), "张三");
    // U+3000 is the full-width space. An owner made only of blanks counts as no owner.
    EXPECT_FALSE(actions::clean_owner(std::string(" \u3000")));
    EXPECT_FALSE(actions::clean_owner(std::nullopt));
}

TEST_F(ActionsStore, ReplacingUnkeptItemsKeepsKeptOnes) {
    publish({{"a1", "写方案", std::nullopt, std::nullopt, false, {}}, {"a2", "订会议室", "李四", "2025-01-02", false, {}}});
    EXPECT_EQ(texts(), (std::vector<std::string>{"写方案", "订会议室"}));
    EXPECT_EQ(row("a1").rev, 0);
    EXPECT_FALSE(row("a1").kept);
    // The user marks a2 done: kept, rev raised.
    auto meeting = write([](Connection& c) {
        return actions::update_fields(c, "a2", {std::string(" 李四 "), std::string("2025-1-3"), true});
    });
    EXPECT_EQ(meeting, "m1");
    EXPECT_TRUE(row("a2").kept);
    EXPECT_EQ(row("a2").rev, 1);
    EXPECT_EQ(row("a2").item.due, "2025-01-03");
    // Regenerated minutes: a1 goes, a2 stays, a duplicate text of a2 is skipped.
    publish({{"b1", "订会议室", std::nullopt, std::nullopt, false, {}}, {"b2", "发纪要", std::nullopt, std::nullopt, false, {}}});
    // a2 survives because it is kept, and b1 is dropped because its text equals that of a2, which
    // leaves only b2 to be added.
    EXPECT_EQ(texts(), (std::vector<std::string>{"订会议室", "发纪要"}));
    EXPECT_FALSE(read([](Connection& c) { return actions::get(c, "a1"); }));
    // a2 holds on to position 1, and the free position 0 is not filled again. b2 is placed after
    // it at 2, so the next position is 3.
    EXPECT_EQ(row("a2").position, 1);
    EXPECT_EQ(row("b2").position, 2);
    EXPECT_EQ(read([](Connection& c) { return actions::next_position(c, "m1"); }), 3);
    EXPECT_TRUE(read([](Connection& c) { return actions::position_taken(c, "m1", 2); }));
    EXPECT_FALSE(read([](Connection& c) { return actions::position_taken(c, "m1", 0); }));
}

TEST_F(ActionsStore, UpdateFieldsErrors) {
    auto missing = db().transaction(
        [](app::store::Tx& tx) { return actions::update_fields(tx.conn(), "none", {std::nullopt, std::nullopt, true}); });
    EXPECT_EQ(missing.error(), app::AppError::not_found("待办不存在"));
    publish({{"a1", "x", std::string("张三"), std::nullopt, false, {}}});
    auto bad = db().transaction(
        [](app::store::Tx& tx) { return actions::update_fields(tx.conn(), "a1", {std::nullopt, std::string("soon"), true}); });
    EXPECT_EQ(bad.error(), app::AppError::invalid("日期格式不正确：soon"));
    // The values replace the stored ones as a set and are not a patch: a blank owner is cleaned to
    // none and overwrites the stored name.
    write([](Connection& c) { return actions::update_fields(c, "a1", {std::string("  "), std::nullopt, false}); });
    EXPECT_FALSE(row("a1").item.owner);  // absent owner clears it
}

TEST_F(ActionsStore, ApplyAndUndoFollowRevAndKeptRules) {
    // The text is trimmed and the date padded on the way in. The item is kept from the start
    // although its rev is still 0, so later generated minutes will not remove it.
    auto added = apply({AssistOp::AddAction{"m1", {"  新任务 ", std::string("王五"), std::string("2025-2-1"), {}}}});
    EXPECT_EQ(added.applied_rev, 0);
    const auto id = added.action_id;
    EXPECT_EQ(row(id).item.text, "新任务");
    EXPECT_EQ(row(id).item.due, "2025-02-01");
    EXPECT_TRUE(row(id).kept);
    EXPECT_EQ(added.undo, (Undo{Undo::RemoveAction{id}}));

    auto edited = apply({AssistOp::EditAction{id, "改过的", std::nullopt, std::nullopt}});
    EXPECT_EQ(edited.applied_rev, 1);
    // The undo value carries the item and rev as they were before the edit, which is why it still
    // shows the first text and rev 0.
    const auto before = std::get<Undo::RestoreAction>(edited.undo.value);
    EXPECT_EQ(before.item.text, "新任务");
    EXPECT_EQ(before.rev, 0);
    // Undo of an edit writes the old values; rev rises by one.
    write([&](Connection& c) { return actions::undo_change(c, edited.undo); });
    EXPECT_EQ(row(id).item.text, "新任务");
    // Rev goes 0 on adding, 1 on editing and 2 on undoing, so a reader who saw rev 1 can tell that
    // the row has changed since.
    EXPECT_EQ(row(id).rev, 2);

    auto done = apply({AssistOp::CompleteAction{id}});
    EXPECT_EQ(done.applied_rev, 3);
    EXPECT_TRUE(row(id).item.done);

    auto deleted = apply({AssistOp::DeleteAction{id}});
    // No row is left to carry a rev, so none is reported.
    EXPECT_FALSE(deleted.applied_rev);
    EXPECT_FALSE(read([&](Connection& c) { return actions::get(c, id); }));
    // Undo of a delete re-creates the row one rev above the recorded one.
    EXPECT_EQ(write([&](Connection& c) { return actions::undo_change(c, deleted.undo); }), "m1");
    // The row was at rev 3 when it was deleted, so it comes back at 4, still marked done.
    EXPECT_EQ(row(id).rev, 4);
    EXPECT_TRUE(row(id).item.done);
    // Undoing the addition removes the row although its rev has moved from 0 to 4, so
    // `undo_change` does not itself insist on an unchanged rev.
    write([&](Connection& c) { return actions::undo_change(c, added.undo); });
    EXPECT_FALSE(read([&](Connection& c) { return actions::get(c, id); }));
}

TEST_F(ActionsStore, ApplyRefusals) {
    // Success is turned into an error with the text "ok", so an operation that wrongly goes
    // through fails the comparison instead of reading an error that is not there.
    auto fails = [&](AssistOp op) {
        auto r = db().transaction([&](app::store::Tx& tx) { return actions::apply_changes(tx.conn(), op); });
        return r ? app::AppError::invalid("ok") : r.error();
    };
    EXPECT_EQ(fails({AssistOp::AddAction{"m1", {"  ", std::nullopt, std::nullopt, {}}}}),
              app::AppError::invalid("待办内容不能为空"));
    EXPECT_EQ(fails({AssistOp::AddAction{"nope", {"x", std::nullopt, std::nullopt, {}}}}),
              app::AppError::not_found("会议不存在或已删除"));
    EXPECT_EQ(fails({AssistOp::EditAction{"nope", "x", std::nullopt, std::nullopt}}),
              app::AppError::not_found("待办不存在"));
    // Both the id and the date are wrong here. The date error wins, so the date is checked before
    // the row is looked up.
    EXPECT_EQ(fails({AssistOp::EditAction{"nope", "x", std::nullopt, std::string("bad")}}),
              app::AppError::invalid("日期格式不正确：bad"));
    EXPECT_EQ(fails({AssistOp::CompleteAction{"nope"}}), app::AppError::not_found("待办不存在"));
    EXPECT_EQ(fails({AssistOp::DeleteAction{"nope"}}), app::AppError::not_found("待办不存在"));
    EXPECT_TRUE(texts().empty());
}

TEST_F(ActionsStore, OpenActionsFilterAndOrder) {
    add_meeting("m2", 200, "月会");
    add_meeting("m3", 300, "废弃");
    // a1 is open with a due date, and a2 is done without one, so the two filters below can be told
    // apart.
    publish({{"a1", "x", std::nullopt, "2025-01-05", false, {}}, {"a2", "y", std::nullopt, std::nullopt, true, {}}});
    write([](Connection& c) { return actions::replace_unkept(c, "m2", {{"b1", "z", std::nullopt, "2025-02-01", false, {}}}); });
    write([](Connection& c) { return actions::replace_unkept(c, "m3", {{"c1", "w", std::nullopt, std::nullopt, false, {}}}); });
    // Trashing m3 must hide c1 from the lists below, although c1 itself is still open.
    sql("UPDATE meeting SET trashed_at = 1 WHERE id = 'm3'");
    auto ids = [&](bool open, std::optional<std::pair<std::string, std::string>> range) {
        std::vector<std::string> out;
        for (const auto& a : read([&](Connection& c) { return actions::open_actions(c, open, range); }))
            out.push_back(a.item.id);
        return out;
    };
    // b1 leads although it is due after a1: its meeting started at 200, that of a1 at 100.
    EXPECT_EQ(ids(false, std::nullopt), (std::vector<std::string>{"b1", "a1", "a2"}));
    EXPECT_EQ(ids(true, std::nullopt), (std::vector<std::string>{"b1", "a1"}));
    // The range start is accepted without padding. Compared as plain text, "2025-1-1" would sort
    // after "2025-01-05" and a1 would be lost, so it has to be normalised first. b1 lies outside
    // the range, and a2 has no due date to match.
    EXPECT_EQ(ids(false, std::pair<std::string, std::string>{"2025-1-1", "2025-01-31"}), (std::vector<std::string>{"a1"}));
    auto first = read([](Connection& c) { return actions::open_actions(c, true, std::nullopt); })[0];
    EXPECT_EQ(first.meeting_title, "月会");
    EXPECT_EQ(first.started_at, 200);
}

TEST_F(ActionsStore, ReferencesFollowTheTranscriptAndNamesAreReplaced) {
    publish({{"a1", "说话人1 跟进", std::string("说话人1"), std::nullopt, false, {{9, 50}, {9, 1500}, {9, 9000}}},
             {"a2", "说话人12 汇报", std::nullopt, std::nullopt, false, {}}});
    // The references name segment 9, which this transcript lacks, so they are matched again by
    // time. 50 falls in segment 3 (0 to 1000), 1500 in segment 4 (1000 to 2000), and 9000, past
    // the end, goes to the last segment. The times themselves stay as they were.
    const std::vector<domain::meeting::Segment> segs{{3, 0, 0, 1000, ""}, {4, 0, 1000, 2000, ""}};
    EXPECT_TRUE(write([&](Connection& c) { return actions::update_content(c, "m1", segs); }));
    EXPECT_EQ(row("a1").item.refs, (std::vector<domain::minutes::Ref>{{3, 50}, {4, 1500}, {4, 9000}}));
    EXPECT_EQ(row("a1").rev, 1);
    // Following the transcript raises rev but does not count as a user edit, so the item can still
    // be replaced by new minutes.
    EXPECT_FALSE(row("a1").kept);
    // The references already fit these segments, so nothing is written and the result is false.
    EXPECT_FALSE(write([&](Connection& c) { return actions::update_content(c, "m1", segs); }));
    // With no segments there is nothing to point at, so the references are dropped.
    EXPECT_TRUE(write([](Connection& c) { return actions::update_content(c, "m1", {}); }));
    EXPECT_TRUE(row("a1").item.refs.empty());
    // The old name is also the beginning of the longer label in a2, which ends in 12. A plain text
    // replacement would damage that label, so a2 must come through unchanged.
    EXPECT_TRUE(write([](Connection& c) { return actions::replace_name(c, "m1", "说话人1", "张三"); }));
    EXPECT_EQ(row("a1").item.text, "张三 跟进");
    EXPECT_EQ(row("a1").item.owner, "张三");
    EXPECT_EQ(row("a2").item.text, "说话人12 汇报");
    EXPECT_FALSE(write([](Connection& c) { return actions::replace_name(c, "m1", "说话人1", "张三"); }));
}

}  // namespace
