/*
 * Tests the action item service, from its two plain functions (owner matching and the sorted list
 * of a user's items) to listing, batch changes and updates against a stored set of meetings. The
 * fixture plants four items that differ in owner, due date, done state and whether their meeting
 * is in the trash, so each listing has something to leave out. Tests that change items check the
 * stored rows and the announced events together. Reading the events also takes them, so a later
 * check sees only what came after the last read.
 */
#include "app/actions.h"

#include <gtest/gtest.h>

#include "app/settings/service.h"
#include "app/store/minutes.h"
#include "meetings_fixture.h"

using app::AppError;
using app::actions::ActionBatch;
using app::actions::ActionsService;
using app::actions::BatchOp;
using app::testing::MeetingsTest;
using domain::minutes::MeetingAction;
namespace store = app::store;

TEST(OwnerMatches, SplitsAtSeparatorsAndComparesWholePieces) {
    struct Case {
        const char* owner;
        const char* user;
        bool matches;
    };
    // "张三丰" and "王五五" show that a name inside a longer one is no match. Letter case counts, spaces
    // around the user name do not, and an empty user name matches nothing, not even an empty
    // owner.
    const Case cases[] = {
        {"张三", "张三", true},        {"张三、李四", "张三", true},   {"李四和张三", "张三", true},
        {"张三丰", "张三", false},     {"张三 / 王五", "王五", true},  {"王五五", "王五", false},
        {"李四，张三", "张三", true},  {"李四;张三", "张三", true},    {"李四；张三", "张三", true},
        {"李四／张三", "张三", true},  {"李四＆张三", "张三", true},   {"李四&张三", "张三", true},
        {"李四\u3000张三", "张三", true}, {"Zhang", "zhang", false}, {"张三", "  张三 ", true},
        {"张三", "", false},           {"", "", false},              {"、", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::actions::owner_matches(c.owner, c.user), c.matches) << c.owner << " / " << c.user;
}

TEST(CollectMine, SortsByDueDateWithUndatedLastAndKeepsTheListingOrder) {
    const auto item = [](const char* id, std::optional<std::string> due, const char* owner) {
        MeetingAction a;
        a.item.id = id;
        a.item.due = std::move(due);
        a.item.owner = owner;
        return a;
    };
    // "c" and "e" share a date and "b" and "d" have none, so both pairs must keep their input
    // order. "x" has the earliest date but another owner, so it must be missing rather than first.
    const auto mine = app::actions::collect_mine(
        {item("a", "2025-02-01", "我"), item("b", std::nullopt, "我"), item("c", "2025-01-15", "我"),
         item("d", std::nullopt, "我"), item("e", "2025-01-15", "我"), item("x", "2025-01-01", "别人")},
        "我");
    std::vector<std::string> ids;
    for (const auto& a : mine) ids.push_back(a.item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "e", "a", "b", "d"}));
}

namespace {

class ActionsTest : public MeetingsTest {
protected:
    // Replaces the base class's SetUp without calling it.
    void SetUp() override {
        add_meeting("m1", domain::meeting::MeetingStatus::ready, 2000, "周会");
        add_meeting("m2", domain::meeting::MeetingStatus::ready, 1000, "评审");
        add_meeting("gone", domain::meeting::MeetingStatus::ready, 3000, "删掉的");
        sql("UPDATE meeting SET trashed_at = 5 WHERE id = 'gone'");
        add_action("m1", "a1", "写周报", std::string("张三 / 王五"), 0);
        add_action("m1", "a2", "订会议室", std::string("王五五"), 1);
        add_action("m2", "a3", "改方案", std::string("王五"), 0);
        add_action("gone", "a4", "不该出现", std::string("王五"), 0);
        // "a4" is open, owned by the user and due inside the ranges tested below, so only its
        // trashed meeting can keep it out of a listing.
        sql("UPDATE action SET due = '2025-01-20' WHERE id = 'a1';"
            "UPDATE action SET due = '2025-01-05', done = 1 WHERE id = 'a3';"
            "UPDATE action SET due = '2025-01-10' WHERE id = 'a4'");
    }
    void user(const std::string& name) {
        domain::settings::UpdateSettings patch;
        patch.user_name = name;
        ASSERT_TRUE(core->settings()->update(patch));
        // Takes the events of the settings change, so that tests see only those of their own
        // actions.
        events();
    }
    static std::vector<std::string> ids(const std::vector<MeetingAction>& items) {
        std::vector<std::string> out;
        for (const auto& a : items) out.push_back(a.item.id);
        return out;
    }
    std::optional<domain::minutes::ActionItem> item(const std::string& id) {
        const auto row = read([&](store::Connection& c) { return store::actions::get(c, id); });
        if (!row) return std::nullopt;
        return row->item;
    }

    // Initialised after the base class but before SetUp, so it gets `core` as the MeetingsTest
    // constructor left it.
    ActionsService actions{core};
};

}  // namespace

TEST_F(ActionsTest, MineListsTheUsersOpenItemsOfLiveMeetings) {
    EXPECT_TRUE(actions.mine().value().empty());  // no user name yet
    user("王五");
    // "a1" matches through the second piece of "张三 / 王五"; "a2" belongs to "王五五", "a3" is done and
    // "a4" is in the trash.
    EXPECT_EQ(ids(actions.mine().value()), std::vector<std::string>{"a1"});
}

TEST_F(ActionsTest, MineDueTakesDoneItemsInTheRangeAndChecksDates) {
    user("王五");
    // The start needs no leading zeros and is inclusive: "a3" is due on that very day. It comes
    // first by date although it is done.
    EXPECT_EQ(ids(actions.mine_due("2025-1-5", "2025-01-31").value()), (std::vector<std::string>{"a3", "a1"}));
    // Only the trashed "a4" (2025-01-10) falls between these dates, so the list is empty.
    EXPECT_EQ(ids(actions.mine_due("2025-01-06", "2025-01-19").value()), std::vector<std::string>{});
    EXPECT_EQ(actions.mine_due("2025/01/05", "2025-01-31").error(), AppError::invalid("日期格式不正确：2025/01/05"));
    EXPECT_EQ(actions.mine_due("2025-01-05", "").error(), AppError::invalid("日期格式不正确："));
}

TEST_F(ActionsTest, BatchSkipsVanishedItemsAndAnnouncesEachMeetingOnce) {
    domain::minutes::Minutes minutes;
    minutes.id = "n1";
    minutes.meeting_id = "m1";
    minutes.model = "m";
    minutes.title = "周会纪要";
    // The actions block brings the items into the minutes' search text, which is checked further
    // down.
    minutes.blocks = {domain::minutes::Block{"b", {domain::minutes::BlockContent::Actions{}}}};
    add_minutes(minutes, true);
    ASSERT_TRUE(actions.batch({{"a3", "missing", "a1", "a2"}, BatchOp::done}));
    for (const char* id : {"a1", "a2", "a3"}) EXPECT_TRUE(item(id)->done) << id;
    // The order follows the ids given: "a3" brings m2 first, then "a1" and "a2" share one event
    // for m1. "missing" neither fails the batch nor adds an event.
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m2", "meetingChanged:m1"}));
    // The minutes search text carries the action items.
    const auto doc = read([](store::Connection& c) {
        return c.query_row("SELECT text FROM doc WHERE meeting_id = 'm1' AND field = 'minutes'",
                           [](const store::Row& r) { return r.get<std::string>(0); });
    });
    EXPECT_NE(doc.value_or("").find("待办：写周报，负责人 张三 / 王五，截止 2025-01-20（已完成）"), std::string::npos)
        << doc.value_or("");

    ASSERT_TRUE(actions.batch({{"a2"}, BatchOp::delete_}));
    EXPECT_FALSE(item("a2"));
}

TEST_F(ActionsTest, ABatchThatFailsHalfWayChangesNothing) {
    // The trigger lets "a1" through and aborts on "a2", so the failure comes after a valid item in
    // the list.
    sql("CREATE TRIGGER fail_a2 BEFORE UPDATE ON action WHEN OLD.id = 'a2' BEGIN SELECT RAISE(ABORT, 'broken'); END");
    const auto failed = actions.batch({{"a1", "a2"}, BatchOp::done});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), app::error::Kind::Internal);
    // Still open, so the change to "a1" did not outlive the failure of "a2".
    EXPECT_FALSE(item("a1")->done);
    EXPECT_TRUE(events().empty());
}

TEST_F(ActionsTest, UpdateSetsOwnerDueAndDone) {
    // An owner of blanks clears the owner, the date is stored with leading zeros, and `false`
    // reopens an item that SetUp marked done.
    ASSERT_TRUE(actions.update("a3", {std::string("  "), std::string("2025-3-7"), false}));
    const auto a3 = item("a3").value();
    EXPECT_EQ(a3.owner, std::nullopt);
    EXPECT_EQ(a3.due, "2025-03-07");
    EXPECT_FALSE(a3.done);  // reopened
    EXPECT_EQ(events(), std::vector<std::string>{"meetingChanged:m2"});
    // An empty due date is refused as a bad date, not taken as a wish to clear it.
    EXPECT_EQ(actions.update("a3", {std::nullopt, std::string(""), true}).error(),
              AppError::invalid("日期格式不正确："));
    EXPECT_EQ(actions.update("nope", {std::nullopt, std::nullopt, true}).error(), AppError::not_found("待办不存在"));
    // The m2 event was taken above, so this shows that the two refused updates announced nothing.
    EXPECT_TRUE(events().empty());
}
