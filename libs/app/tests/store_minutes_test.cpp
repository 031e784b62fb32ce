/*
 * Tests how versions of a meeting's minutes are saved, read, listed and turned into search text.
 * Action items live apart from the versions: versions() shows a block as stored, with its actions
 * empty, while get() puts the meeting's items in. Which version is current is a column of the
 * meeting, which the tests set by raw SQL after saving the version it names.
 */
#include "app/store/minutes.h"

#include <gtest/gtest.h>

#include "app/store/actions.h"
#include "store_fixture.h"

namespace minutes = app::store::minutes;
using app::store::Connection;
using domain::minutes::ActionItem;
using domain::minutes::Block;
using domain::minutes::BlockContent;
using domain::minutes::Minutes;

namespace {

Block conclusions(const std::string& id, const std::string& text) {
    return {id, {BlockContent::Conclusions{{{text, {}}}}}};
}
// Without items this is the stored form of the block, which makes it handy as an expected value.
Block actions_block(const std::string& id, std::vector<ActionItem> items = {}) {
    return {id, {BlockContent::Actions{std::move(items)}}};
}

class MinutesStore : public app::testing::StoreTest {
protected:
    // The base set-up opens the database, so it has to run before the meeting is added.
    void SetUp() override {
        StoreTest::SetUp();
        add_meeting("m1", 100, "周会");
    }
    // Versions start out alike apart from id and blocks, all created at 10, so a test changes just
    // the field it is about.
    Minutes version(const std::string& id, std::vector<Block> blocks) {
        return {id, "m1", 10, "模型", "标题", "摘要", {"预算", "人手"}, std::move(blocks), false, std::string("high")};
    }
    void save(const Minutes& m) {
        write([&](Connection& c) { return minutes::save(c, m); });
    }
    // The items belong to the meeting and not to a version, so n1 and n2 both show them when read.
    void items(std::vector<ActionItem> list) {
        write([&](Connection& c) { return app::store::actions::replace_unkept(c, "m1", list); });
    }
    // The result is dereferenced unchecked, so the search row must exist; the tests call set_doc
    // first.
    std::string doc() {
        return *read([](Connection& c) {
            return c.query_row("SELECT text FROM doc WHERE meeting_id = 'm1' AND field = 'minutes'",
                               [](const app::store::Row& r) { return r.get<std::string>(0); });
        });
    }
};

TEST_F(MinutesStore, ActionsAreStoredEmptyAndPutInWhenRead) {
    const ActionItem item{"a1", "写方案", std::string("张三"), std::string("2025-01-02"), true, {}};
    // The item inside the block is not kept by the save: get() below finds two blocks until the
    // item is stored through items().
    save(version("n1", {conclusions("c", "要加人"), actions_block("act", {item}), conclusions("d", "x")}));
    auto stored = read([](Connection& c) { return minutes::versions(c, "m1"); });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].blocks[1], actions_block("act"));
    // No action items: no actions block at all.
    auto read_back = read([](Connection& c) { return minutes::get(c, "m1", "n1"); });
    EXPECT_EQ(read_back.blocks.size(), 2u);
    items({item});
    read_back = read([](Connection& c) { return minutes::get(c, "m1", "n1"); });
    ASSERT_EQ(read_back.blocks.size(), 3u);
    // The filled block returns to its old place between the two conclusions, under its own id.
    EXPECT_EQ(read_back.blocks[1], actions_block("act", {item}));
    // A version without an actions block gets one at the end under "actions".
    save(version("n2", {conclusions("c", "y")}));
    read_back = read([](Connection& c) { return minutes::get(c, "m1", "n2"); });
    EXPECT_EQ(read_back.blocks.back(), actions_block("actions", {item}));
}

TEST_F(MinutesStore, SavingAnExistingIdKeepsModelEffortAndCreation) {
    save(version("n1", {}));
    auto changed = version("n1", {conclusions("c", "新")});
    changed.model = "别的";
    changed.effort.reset();
    changed.created_at = 99;
    changed.title = "新标题";
    changed.edited = true;
    // Saving under an existing id takes the new title, blocks and edited flag but keeps the first
    // model, effort and creation time, here 10 and not 99.
    save(changed);
    auto got = read([](Connection& c) { return minutes::get(c, "m1", "n1"); });
    EXPECT_EQ(got.model, "模型");
    EXPECT_EQ(got.effort, "high");
    EXPECT_EQ(got.created_at, 10);
    EXPECT_EQ(got.title, "新标题");
    EXPECT_TRUE(got.edited);
    EXPECT_EQ(got.blocks, changed.blocks);
}

TEST_F(MinutesStore, CurrentListAndNotFound) {
    EXPECT_FALSE(read([](Connection& c) { return minutes::current(c, "m1"); }));
    // An unknown meeting gives no current version, just like a meeting without one, and no error.
    EXPECT_FALSE(read([](Connection& c) { return minutes::current(c, "nope"); }));
    add_meeting("m2");
    auto other = version("o1", {});
    other.meeting_id = "m2";
    save(other);
    // Version o1 exists but belongs to m2, so asking for it under m1 gives the same error as a
    // missing id.
    auto r = db().read([](Connection& c) { return minutes::get(c, "m1", "o1"); });
    EXPECT_EQ(r.error(), app::AppError::not_found("纪要版本不存在"));
    save(version("n1", {}));
    auto later = version("n2", {});
    later.created_at = 20;
    save(later);
    sql("UPDATE meeting SET current_minutes_id = 'n1' WHERE id = 'm1'");
    auto list = read([](Connection& c) { return minutes::list(c, "m1"); });
    ASSERT_EQ(list.size(), 2u);
    // The list runs from newest to oldest, n2 at 20 before n1 at 10, and the current flag follows
    // the meeting's column, not the age.
    EXPECT_EQ(list[0].id, "n2");
    EXPECT_FALSE(list[0].current);
    EXPECT_TRUE(list[1].current);
    EXPECT_EQ(read([](Connection& c) { return minutes::current(c, "m1"); })->id, "n1");
    EXPECT_EQ(read([](Connection& c) { return minutes::versions(c, "m1"); })[0].id, "n1");
}

TEST_F(MinutesStore, SearchTextFollowsTheCurrentVersion) {
    write([](Connection& c) { return minutes::set_doc(c, "m1"); });
    // Without a current version the row is still written, with empty text.
    EXPECT_EQ(doc(), "");
    save(version("n1", {conclusions("c", "要加人"), actions_block("act")}));
    items({{"a1", "写方案", std::string("张三"), std::string("2025-01-02"), true, {}}});
    sql("UPDATE meeting SET current_minutes_id = 'n1' WHERE id = 'm1'");
    // The text is built when set_doc runs, so the items and the current version must be in place
    // before it.
    write([](Connection& c) { return minutes::set_doc(c, "m1"); });
    EXPECT_EQ(doc(), "标题\n摘要\n预算 人手\n核心结论：要加人\n待办：写方案，负责人 张三，截止 2025-01-02（已完成）");
}

TEST_F(MinutesStore, UnreadableBlocksFailAsInternal) {
    save(version("n1", {}));
    // A lone brace is not valid JSON. Raw SQL puts it there because save() writes the blocks
    // itself.
    sql("UPDATE minutes SET blocks = '{' WHERE id = 'n1'");
    auto r = db().read([](Connection& c) { return minutes::versions(c, "m1"); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(app::error::Kind::Internal));
}

}  // namespace
