// The action and folder groups over a real App.

#include <gtest/gtest.h>

#include "app/actions.h"
#include "app/folders.h"
#include "app/settings/service.h"
#include "app/store/folders.h"
#include "server/forms/actions.h"
#include "server/forms/meetings.h"
#include "server/tests/api_fixture.h"

namespace {

using namespace server;
using namespace server::testkit;
using app::testing::ok;

// Seeds four items whose owners cover the ways a name can match. Once the user is called 李四, a3
// matches exactly and a1 matches as part of "张三和李四", while a2 belongs to 王五 and a4 has no owner.
// The tests below change these rows through the routes and compare replies with what the app
// itself returns.
class Actions : public ApiTest {
protected:
    Actions() {
        add_meeting("m1", 1000);
        add_meeting("m2", 2000);
        app::testing::seed::action(db(), "m1", "a1", "写周报", "张三和李四", 0);
        app::testing::seed::action(db(), "m1", "a2", "订会议室", "王五", 1);
        app::testing::seed::action(db(), "m2", "a3", "发纪要", "李四", 0);
        app::testing::seed::action(db(), "m2", "a4", "没人管", std::nullopt, 1);
    }
    // Sets just the name; the rest of the patch stays unset. Until a test calls this, the user has
    // no name and owns no items.
    void user(const std::string& name) {
        domain::settings::UpdateSettings patch;
        patch.user_name = name;
        ok(app->update_settings(patch));
    }
    // The expected body comes from the same app call and serializer, so comparing with it checks
    // the route, not the choice of items. Tests therefore look for ids in the body as well.
    std::string mine() { return forms::write_body(ok(app->actions()->mine())); }
};

TEST_F(Actions, TheUsersOwnItems) {
    EXPECT_REPLY(get("/v1/actions"), 200, "[]");
    user("李四");
    const auto listed = get("/v1/actions");
    EXPECT_REPLY(listed, 200, mine());
    EXPECT_NE(listed.body.find("\"a1\""), std::string::npos);
    EXPECT_NE(listed.body.find("\"a3\""), std::string::npos);
    EXPECT_EQ(listed.body.find("\"a2\""), std::string::npos);
    EXPECT_EQ(listed.body.find("\"a4\""), std::string::npos);
}

// a1 gets its due date and is marked done by the same PUT, and is still listed, so done items
// count. A range that runs backwards gives an empty list, whereas a month 13 or a missing `to` is
// refused.
TEST_F(Actions, DueInARange) {
    user("李四");
    EXPECT_EQ(put("/v1/actions/a1", R"({"owner":"李四","due":"2025-03-02","done":true})").status(), 204);
    const auto due = get("/v1/actions/due?from=2025-03-01&to=2025-03-31");
    EXPECT_REPLY(due, 200, forms::write_body(ok(app->actions()->mine_due("2025-03-01", "2025-03-31"))));
    EXPECT_NE(due.body.find("\"a1\""), std::string::npos);
    EXPECT_REPLY(get("/v1/actions/due?from=2025-04-01&to=2025-03-01"), 200, "[]");
    EXPECT_REPLY(get("/v1/actions/due?from=2025-13-01&to=2025-12-31"), 400,
                 R"({"code":"invalid","message":"日期格式不正确：2025-13-01"})");
    EXPECT_REPLY(get("/v1/actions/due?from=2025-01-01"), 400, invalid_body);
}

TEST_F(Actions, BatchAndUpdate) {
    // Empties the list of events so far; the next call returns what came after this one.
    events();
    EXPECT_REPLY(post("/v1/actions/batch", R"({"ids":["a1","a3"],"op":"done"})"), 204, "");
    // One event for each meeting touched: a1 lies in m1 and a3 in m2.
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1", "meetingChanged:m2"}));
    // An id that does not exist is passed over in a batch. The single update below answers 404 for
    // the same id.
    EXPECT_REPLY(post("/v1/actions/batch", R"({"ids":["a2","gone"],"op":"delete"})"), 204, "");
    EXPECT_REPLY(post("/v1/actions/batch", R"({"ids":[],"op":"done"})"), 204, "");
    EXPECT_REPLY(post("/v1/actions/batch", R"({"ids":["a1"],"op":"close"})"), 400, invalid_body);
    EXPECT_REPLY(post("/v1/actions/batch", R"({"ids":["a1"]})"), 400, invalid_body);

    EXPECT_REPLY(put("/v1/actions/a4", R"({"owner":"   ","due":null,"done":false})"), 204, "");
    EXPECT_REPLY(put("/v1/actions/a4", R"({"owner":"李四","due":"2025-13-01","done":false})"), 400,
                 R"({"code":"invalid","message":"日期格式不正确：2025-13-01"})");
    // Without owner and due this body still gets as far as the lookup, so its 404 is about the
    // item. The body below lacks `done` and is refused for its form.
    EXPECT_REPLY(put("/v1/actions/gone", R"({"done":true})"), 404,
                 R"({"code":"not_found","message":"待办不存在"})");
    EXPECT_REPLY(put("/v1/actions/a4", R"({"owner":"x"})"), 400, invalid_body);
}

// ---- folders ------------------------------------------------------------------------

class Folders : public ApiTest {
protected:
    std::string listed() {
        return forms::write_body(ok(db().read([](app::store::Connection& c) { return app::store::folders::list(c); })));
    }
};

TEST_F(Folders, CreateRenameReorderDelete) {
    EXPECT_REPLY(get("/v1/folders"), 200, "[]");
    events();
    const auto made = post("/v1/folders", R"({"name":")" + std::string(70, 'F') + R"(","icon":"star","color":"#fff"})");
    ASSERT_EQ(made.status(), 200) << made.body;
    // The body opens with {"id":" which is 7 characters, and the id after it has 36. A change in
    // the order of the reply's fields breaks this cut.
    const std::string a = made.body.substr(7, 36);
    // The name was sent with 70 letters and comes back with 60: a long name is cut, not refused.
    EXPECT_EQ(made.body, R"({"id":")" + a + R"(","name":")" + std::string(60, 'F') +
                             R"(","icon":"star","color":"#fff","position":0,"meetingCount":0})");
    EXPECT_EQ(events(), (std::vector<std::string>{"foldersChanged"}));
    const std::string b = post("/v1/folders", R"({"name":"B","icon":"","color":""})").body.substr(7, 36);
    EXPECT_REPLY(post("/v1/folders", R"({"name":"  ","icon":"","color":""})"), 400,
                 R"({"code":"invalid","message":"文件夹名称不能为空"})");

    const auto renamed = put("/v1/folders/" + b, R"({"name":" 客户 ","icon":"i","color":"c"})");
    EXPECT_REPLY(renamed, 200, R"({"id":")" + b + R"(","name":"客户","icon":"i","color":"c","position":1,"meetingCount":0})");
    EXPECT_REPLY(put("/v1/folders/nope", R"({"name":"x","icon":"","color":""})"), 404,
                 R"({"code":"not_found","message":"文件夹不存在或已删除"})");

    events();
    // The order names b and an unknown id and leaves a out. The unknown id is ignored, and a,
    // though not named, is kept and comes after b.
    EXPECT_REPLY(post("/v1/folders/order", R"([")" + b + R"(","nope"])"), 204, "");
    EXPECT_EQ(events(), (std::vector<std::string>{"foldersChanged"}));
    EXPECT_REPLY(get("/v1/folders"), 200, listed());
    EXPECT_LT(listed().find(b), listed().find(a));
    EXPECT_REPLY(post("/v1/folders/order", "[]"), 204, "");
    EXPECT_REPLY(post("/v1/folders/order", R"({"ids":[]})"), 400, invalid_body);
    EXPECT_REPLY(post("/v1/folders/order", "[1]"), 400, invalid_body);

    // Puts a meeting into folder a, to show below that deleting the folder keeps the meeting and
    // clears its folderId.
    add_meeting("m1", 1000, "周会", a);
    events();
    EXPECT_REPLY(del("/v1/folders/" + a), 204, "");
    EXPECT_EQ(events(), (std::vector<std::string>{"foldersChanged"}));
    EXPECT_EQ(get("/v1/folders").body.find(a), std::string::npos);
    EXPECT_NE(get("/v1/meetings").body.find("\"m1\""), std::string::npos);
    EXPECT_NE(get("/v1/meetings").body.find(R"("folderId":null)"), std::string::npos);
    EXPECT_REPLY(del("/v1/folders/nope"), 204, "");
    // Deleting a folder that does not exist still announces a change.
    EXPECT_EQ(events(), (std::vector<std::string>{"foldersChanged"}));
}

}  // namespace
