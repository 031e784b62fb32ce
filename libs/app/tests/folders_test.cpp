/*
 * Checks how folders are named, numbered, reordered, counted and deleted in a test database.
 * Creating and updating go through FoldersService, whose callback raises m_events, so a test can
 * tell whether a change was announced. Reordering and deleting call reorder_tx and delete_tx on
 * the database directly, and the results are read back through the store.
 */
#include "app/folders.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace folders = app::folders;
using app::store::Connection;
using app::testing::ok;

namespace {

class Folders : public app::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The base class has to be set up first, as the service is built over its m_db.
        m_service = std::make_unique<folders::FoldersService>(m_db, [this] { ++m_events; });
    }
    std::vector<std::pair<std::string, std::uint32_t>> order() {
        std::vector<std::pair<std::string, std::uint32_t>> out;
        for (const auto& f : read([](Connection& c) { return app::store::folders::list(c); }))
            out.emplace_back(f.name, f.position);
        return out;
    }
    std::string create(const std::string& name) { return ok(m_service->create({name, "📁", "#fff"})).id; }

    std::unique_ptr<folders::FoldersService> m_service;
    int m_events = 0;
};

TEST_F(Folders, NamesAreTrimmedCutAndRequired) {
    auto f = ok(m_service->create({"  周会  ", "", ""}));
    EXPECT_EQ(f.name, "周会");
    EXPECT_EQ(f.position, 0u);
    EXPECT_EQ(f.meeting_count, 0u);
    std::string long_name;
    for (int i = 0; i < 70; ++i) long_name += "字";
    // The cut counts characters and not bytes: 70 characters of 3 bytes each are cut to 60, which
    // leaves 180 bytes.
    EXPECT_EQ(ok(m_service->create({long_name, "", ""})).name.size(), 60u * 3);
    EXPECT_EQ(m_events, 2);
    // U+3000 is the full-width space; trimming removes it too, so nothing is left of the name. The
    // refused call must not announce a change.
    auto blank = m_service->create({" \u3000 ", "", ""});
    EXPECT_EQ(blank.error(), app::AppError::invalid("文件夹名称不能为空"));
    EXPECT_EQ(m_events, 2);
    create("周会");  // same name twice is fine
    EXPECT_EQ(order().size(), 3u);
}

TEST_F(Folders, PositionsFollowTheHighestAndUpdateKeepsIt) {
    const auto a = create("a");
    create("b");
    // Leaves a gap in the positions, so that "highest plus one" (6) differs from "number of
    // folders" (2) for the next folder.
    sql("UPDATE folder SET position = 5 WHERE name = 'b'");
    const auto c = create("c");
    EXPECT_EQ(read([&](Connection& conn) { return app::store::folders::get(conn, c); }).position, 6u);
    auto changed = ok(m_service->update(a, {" A2 ", "i", "c"}));
    EXPECT_EQ(changed.name, "A2");
    EXPECT_EQ(changed.position, 0u);
    EXPECT_EQ(changed.icon, "i");
    auto missing = m_service->update("nope", {"x", "", ""});
    EXPECT_EQ(missing.error(), app::AppError::not_found("文件夹不存在或已删除"));
    // Three creations and one update; the update of an unknown id adds nothing.
    EXPECT_EQ(m_events, 4);
}

TEST_F(Folders, ReorderPutsGivenIdsFirst) {
    const auto a = create("a");
    const auto b = create("b");
    const auto c = create("c");
    ok(folders::reorder_tx(db(), {c, a}));
    EXPECT_EQ(order(), (std::vector<std::pair<std::string, std::uint32_t>>{{"c", 0}, {"a", 1}, {"b", 2}}));
    // An unknown id still uses up its place: "x" takes 0, b gets 1, and the folders not named
    // follow in their former order as 2 and 3.
    ok(folders::reorder_tx(db(), {"x", b}));
    EXPECT_EQ(order(), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 1}, {"c", 2}, {"a", 3}}));
    // With no ids given, the present order stays and the numbering closes up from 0.
    ok(folders::reorder_tx(db(), {}));
    EXPECT_EQ(order(), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 0}, {"c", 1}, {"a", 2}}));
}

TEST_F(Folders, CountsSkipTrashAndDeletingReleasesMeetings) {
    const auto f = create("f");
    add_meeting("m1");
    add_meeting("m2");
    // Both meetings are in the folder, but the trashed m2 is left out of its count.
    sql("UPDATE meeting SET folder_id = '" + f + "'; UPDATE meeting SET trashed_at = 1 WHERE id = 'm2'");
    EXPECT_EQ(read([&](Connection& c) { return app::store::folders::get(c, f); }).meeting_count, 1u);
    EXPECT_EQ(read([&](Connection& c) { return app::store::folders::exists(c, f); }), f);
    ok(folders::delete_tx(db(), f));
    // Deleting a folder that is already gone succeeds.
    ok(folders::delete_tx(db(), f));
    EXPECT_FALSE(read([&](Connection& c) { return app::store::folders::exists(c, f); }));
    EXPECT_FALSE(read([](Connection& c) { return app::store::folders::exists(c, std::nullopt); }));
    auto left = read([](Connection& c) {
        return c.query_row("SELECT COUNT(*) FROM meeting WHERE folder_id IS NULL",
                           [](const app::store::Row& r) { return r.get<int>(0); });
    });
    // The trashed meeting is released as well, and neither meeting is deleted.
    EXPECT_EQ(left, 2);
}

}  // namespace
