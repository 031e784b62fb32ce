// The meeting group over a real App: the archive and the transcript routes.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/folders.h"
#include "app/meetings/service.h"
#include "app/settings/service.h"
#include "app/store/detail.h"
#include "app/store/search.h"
#include "app/store/transcripts.h"
#include "llm/tests/fake_provider.h"
#include "server/forms/meetings.h"
#include "server/forms/transcript.h"
#include "server/tests/api_fixture.h"
#include "server/tests/wire.h"
#include "support/testing/eventually.h"

namespace {

using namespace server;
using namespace server::testkit;
using app::testing::ok;

// Sends HTTP requests for the meeting, search, transcript and speaker-guess routes to a running
// server and compares each reply with a status and an exact body. Expected bodies are mostly built
// by asking the store or the service for the same data and serializing it with forms::write_body;
// literals pin the rest. This fixture holds the helpers, and Transcript and GuessSpeakers derive
// from it to seed a meeting "m1" first. events() hands over what was announced since its last
// call, so tests call it once to discard setup noise and again to check a change.
class Meetings : public ApiTest {
protected:
    // Reads the store directly instead of going through the service, so comparing it with a list
    // reply also checks how the route turned its query into a filter.
    std::string listed(const app::store::meetings::ListFilter& filter) {
        return forms::write_body(
            ok(db().read([&](app::store::Connection& c) { return app::store::meetings::list(c, filter); })));
    }
    std::string detail(const std::string& id) { return forms::write_body(ok(app->meetings()->detail(id))); }
    // Returns the id the service gave the new folder. Tests splice it into URLs and JSON bodies as
    // it stands, without escaping.
    std::string folder(const std::string& name) {
        return ok(app->folders()->create(app::folders::SaveFolder{name, "", ""})).id;
    }
};

TEST_F(Meetings, ListByTrashStateAndFolderNewestFirst) {
    const std::string f = folder("项目");
    add_meeting("m1", 1000);
    add_meeting("m2", 3000, "评审", f);
    add_meeting("m3", 2000);
    add_meeting("m4", 2000);
    // A plain DELETE only moves the meeting to the trash. It is an ASSERT because the expectations
    // below depend on m3 being there.
    ASSERT_EQ(del("/v1/meetings/m3").status(), 204);

    const auto all = get("/v1/meetings");
    EXPECT_REPLY(all, 200, listed({}));
    EXPECT_EQ(all.head.header("content-type"), "application/json");
    // Newest first, then id descending.
    EXPECT_LT(all.body.find("\"m2\""), all.body.find("\"m4\""));
    // If m4 were missing, find would return npos, the largest value: the comparison above would
    // still pass and this one would fail.
    EXPECT_LT(all.body.find("\"m4\""), all.body.find("\"m1\""));
    EXPECT_EQ(all.body.find("\"m3\""), std::string::npos);

    // ListFilter is filled by position throughout these tests: folder id, trashed, open actions,
    // since, except. Here no folder is set and trashed is true.
    EXPECT_REPLY(get("/v1/meetings?trashed=true"), 200, listed({std::nullopt, true}));
    EXPECT_NE(get("/v1/meetings?trashed=true").body.find("\"m3\""), std::string::npos);
    EXPECT_REPLY(get("/v1/meetings?folderId=" + f), 200, listed({f, false}));
    // An unknown folder in a filter gives an empty list, not a 404; only changes that name a
    // folder refuse an unknown one.
    EXPECT_REPLY(get("/v1/meetings?folderId=nothing-here"), 200, "[]");
    // Unknown parameters are ignored, and trashed=false means the same as leaving it out.
    EXPECT_REPLY(get("/v1/meetings?trashed=false&unknown=1"), 200, listed({}));
    // Flags accept exactly "true" or "false" in lower case, given once. A repeated, empty or
    // numeric value is refused instead of falling back to the default.
    for (const char* bad : {"?trashed=1", "?trashed=TRUE", "?trashed=true&trashed=true", "?trashed="})
        EXPECT_REPLY(get(std::string("/v1/meetings") + bad), 400, invalid_body, bad);
}

// The list's window and outline answer what the store's window and outline
// give for the same filter; without limit and cursor the list is the whole
// list as before, and malformed windows are refused.
TEST_F(Meetings, ListWindowsAndOutline) {
    const std::string f = folder("项目");
    add_meeting("m1", 1000);
    add_meeting("m2", 3000, "评审", f);
    add_meeting("m3", 2000);
    add_meeting("m4", 2000);
    using app::store::meetings::Cursor;
    const auto window = [&](const app::store::meetings::ListFilter& filter, std::uint32_t limit,
                            std::optional<Cursor> after) {
        return forms::write_body(ok(app->meetings()->window(filter, limit, after)));
    };
    const auto outline = [&](const app::store::meetings::ListFilter& filter) {
        return forms::write_body(ok(app->meetings()->outline(filter)));
    };
    EXPECT_REPLY(get("/v1/meetings?limit=2"), 200, window({}, 2, std::nullopt));
    // A cursor is the start time, a colon (%3A) and the id of the last row already seen. The order
    // is m2, m4, m3, m1, so the first window of two ends at 2000:m4 and this one continues with m3
    // and m1.
    EXPECT_REPLY(get("/v1/meetings?limit=2&cursor=2000%3Am4"), 200, window({}, 2, Cursor{2000, "m4"}));
    EXPECT_NE(get("/v1/meetings?limit=2&cursor=2000%3Am4").body.find("\"m3\""), std::string::npos);
    // 500 is the largest limit accepted. A negative time and an empty id still form a valid
    // cursor; all four meetings start later than -5 and so sort before it, which leaves nothing to
    // return.
    EXPECT_REPLY(get("/v1/meetings?limit=500&cursor=-5%3A"), 200, "[]");
    EXPECT_REPLY(get("/v1/meetings?limit=1&folderId=" + f), 200, window({f, false}, 1, std::nullopt));
    // since and openActions also work without a limit, and then the reply is the plain list.
    EXPECT_REPLY(get("/v1/meetings?since=2000&openActions=false"), 200, listed({std::nullopt, false, false, 2000}));
    EXPECT_REPLY(get("/v1/meetings/outline"), 200, outline({}));
    // The literal fixes the layout: ids, startedAt and lined run in parallel, so entry i of each
    // describes the same meeting. m4 and m3 share 2000 and the higher id comes first.
    EXPECT_REPLY(get("/v1/meetings/outline"), 200,
                 R"({"total":4,"withActions":0,"ids":["m2","m4","m3","m1"],"startedAt":[3000,2000,2000,1000],)"
                 R"("lined":[false,false,false,false]})");
    EXPECT_REPLY(get("/v1/meetings/outline?since=2000&folderId=" + f), 200, outline({f, false, false, 2000}));
    // except drops the named meeting from the arrays and from the total, which falls from 4 to 3.
    EXPECT_REPLY(get("/v1/meetings/outline?except=m4"), 200,
                 R"({"total":3,"withActions":0,"ids":["m2","m3","m1"],"startedAt":[3000,2000,1000],"lined":[false,false,false]})");
    // After m2 the next row would be m4, but except removes it, so the single row of this window
    // is m3.
    EXPECT_REPLY(get("/v1/meetings?limit=1&cursor=3000%3Am2&except=m4"), 200,
                 window({std::nullopt, false, false, std::nullopt, "m4"}, 1, Cursor{3000, "m2"}));
    EXPECT_REPLY(get("/v1/meetings/outline?trashed=true&openActions=true"), 200,
                 R"({"total":0,"withActions":0,"ids":[],"startedAt":[],"lined":[]})");
    // The limit must lie between 1 and 500, and a cursor is refused without one. A cursor needs a
    // number before its colon, and a repeated parameter is refused even though each value alone
    // would be valid.
    for (const char* bad : {"?limit=0", "?limit=501", "?limit=-1", "?cursor=1000%3Am1", "?limit=2&cursor=m1",
                            "?limit=2&cursor=x%3Am1", "?limit=2&limit=3", "?since=soon", "?openActions=1"})
        EXPECT_REPLY(get(std::string("/v1/meetings") + bad), 400, invalid_body, bad);
    // The outline always covers the whole filter, so limit and cursor are errors here and not
    // ignored like an unknown parameter.
    for (const char* bad : {"?limit=2", "?cursor=1000%3Am1", "?since=x"})
        EXPECT_REPLY(get(std::string("/v1/meetings/outline") + bad), 400, invalid_body, bad);

    // The same windows asked in a body, at one address; a whole list is not one of them.
    const std::vector<std::pair<std::string, std::string>> same{
        {"?limit=2", R"({"limit":2})"},
        {"?limit=2&cursor=2000%3Am4", R"({"limit":2,"cursor":"2000:m4"})"},
        {"?limit=1&folderId=" + f, R"({"limit":1,"folderId":")" + f + R"("})"},
        {"?limit=1&cursor=3000%3Am2&except=m4", R"({"limit":1,"cursor":"3000:m2","except":"m4","folderId":null})"},
        {"?limit=5&trashed=false&openActions=false&since=2000", R"({"limit":5,"trashed":false,"openActions":false,"since":2000})"},
        {"?limit=500&cursor=-5%3A", R"({"limit":500,"cursor":"-5:"})"},
    };
    // Each body is checked against the GET form of the same question. In JSON the cursor carries a
    // plain colon, and a null folderId counts as no folder filter.
    for (const auto& [query, asked] : same)
        EXPECT_REPLY(post("/v1/meetings/window", asked), 200, get("/v1/meetings" + query).body, asked);
    // The limit is required here, so an empty object is refused, where the GET list without a
    // limit returns everything. Numbers sent as strings, a top-level array and an empty body are
    // refused too.
    for (const char* bad : {R"({})", R"({"cursor":"1000:m1"})", R"({"limit":0})", R"({"limit":501})", R"({"limit":-1})",
                            R"({"limit":2,"cursor":"m1"})", R"({"limit":2,"cursor":"x:m1"})", R"({"limit":"2"})",
                            R"({"limit":2,"since":"soon"})", R"([2])", "", "{"})
        EXPECT_REPLY(post("/v1/meetings/window", bad), 400, invalid_body, bad);
}

// The outline's text is written straight from the rows: it is the
// outline's JSON for every filter, ids that need escapes and equal start
// times included.
TEST_F(Meetings, OutlineTextIsTheOutlinesJson) {
    const std::string f = folder("项目");
    // The ids hold a quote, a backslash, control characters and non-ASCII text, and one is empty.
    // Four rows share the start time 2000, so their order rests on the id alone, and "z" has a
    // negative start time.
    const std::vector<std::pair<std::string, std::int64_t>> rows{
        {"a\"q", 2000}, {"b\\s", 2000}, {std::string("c\x01\n", 3), 3000}, {"d会议", 1000}, {"e", 2000}, {"", 2000}, {"z", -5}};
    for (const auto& [id, at] : rows) add_meeting(id, at, "周会", id == "e" ? std::optional(f) : std::nullopt);
    // Gives "e" an action that is not done, so the open-actions filter below has a meeting to
    // find, and sets another meeting's status to failed.
    ok(db().transaction([](app::store::Tx& tx) {
        return static_cast<app::store::Connection&>(tx).execute_batch(
            "INSERT INTO action(id, meeting_id, position, text, done, refs) VALUES ('x1', 'e', 0, 'x', 0, '[]');"
            "UPDATE meeting SET status = 'failed' WHERE id = 'd会议'");
    }));
    const std::vector<app::store::meetings::ListFilter> filters{
        {}, {std::nullopt, true}, {f, false}, {std::nullopt, false, true}, {std::nullopt, false, false, 2000},
        {std::nullopt, false, false, std::nullopt, "e"}};
    for (const auto& filter : filters) {
        // outline_json produces the text itself, while outline returns an object that write_body
        // serializes; the two must agree byte for byte, escapes included.
        const auto text = ok(app->meetings()->outline_json(filter));
        EXPECT_EQ(text, forms::write_body(ok(app->meetings()->outline(filter))));
    }
    EXPECT_NE(ok(app->meetings()->outline_json({})).find(R"("ids":["c\u0001\n","e","b\\s","a\"q","","d会议","z"],"startedAt":[3000,2000,2000,2000,2000,1000,-5])"), std::string::npos)
        << ok(app->meetings()->outline_json({}));
}

// Ids of the form this program gives and of every other form order in the
// outline as the list orders them, and come out as they went in.
TEST_F(Meetings, OutlineOrdersIdsOfEveryFormAsTheList) {
    // Around one lower-case hyphenated id stand near misses: one character short, upper case, a
    // letter that is not hexadecimal, a wrong or misplaced separator, a trailing hyphen, and 36
    // characters without hyphens. An ordering that treats the regular form specially must still
    // place these correctly among the others.
    const std::vector<std::string> ids{
        "01a2ba64-1dbf-76f4-ac08-b156d4c31bf9", "01a2ba64-1dbf-76f4-ac08-b156d4c31bfa", "01a2ba64-1dbf-76f4-ac08-b156d4c31bf",
        "01A2BA64-1DBF-76F4-AC08-B156D4C31BF9", "01a2ba64-1dbf-76f4-ac08-b156d4c31bg9", "01a2ba64x1dbf-76f4-ac08-b156d4c31bf9",
        "ffffffff-ffff-ffff-ffff-ffffffffffff", "00000000-0000-0000-0000-000000000000", "01a2ba64-1dbf-76f4-ac08-b156d4c31bf9-",
        "01a2ba64-1dbf-76f4-ac08-b156d4c31bf0", "01a2ba641dbf76f4ac08b156d4c31bf9abcd", "01a2ba64-1dbf-76f4-ac08-b156d4c31b-9",
        "m", "01a2ba65"};
    // Only two start times are used: indexes 0, 3, 6, 9 and 12 get 5000 and the other nine get
    // 4000. Ids of different forms therefore tie, and the id decides their order.
    for (std::size_t i = 0; i < ids.size(); ++i) add_meeting(ids[i], i % 3 == 0 ? 5000 : 4000);
    std::vector<std::string> listed_ids;
    for (const auto& m : ok(app->meetings()->list({}))) listed_ids.push_back(m.id);
    EXPECT_EQ(ok(app->meetings()->outline({})).ids, listed_ids);
    const auto text = get("/v1/meetings/outline").body;
    // Parsing the reply checks that the ids survive the trip through JSON, not only that their
    // order is right in memory.
    EXPECT_EQ(nlohmann::json::parse(text).at("ids").get<std::vector<std::string>>(), listed_ids);
}

TEST_F(Meetings, ReadOneAndChangeIt) {
    const std::string f = folder("项目");
    add_meeting("m1");
    EXPECT_REPLY(get("/v1/meetings/m1"), 200, detail("m1"));
    EXPECT_REPLY(get("/v1/meetings/nope"), 404, gone_body);

    // Discards what adding the meeting and the folder announced, so the check below sees the patch
    // alone.
    events();
    const std::string long_title(200, 'T');
    const auto renamed = patch("/v1/meetings/m1", R"({"title":")" + long_title + R"(","folderId":")" + f + "\"}");
    // detail("m1") runs after the patch, so the reply must be the full meeting as it is now
    // stored.
    EXPECT_REPLY(renamed, 200, detail("m1"));
    // A title that is too long is cut, not refused: 200 letters go in and 120 are kept.
    EXPECT_NE(renamed.body.find("\"title\":\"" + std::string(120, 'T') + "\""), std::string::npos);
    // Title and folder change in one request, yet the meeting is announced once, followed by the
    // folders.
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1", "foldersChanged"}));

    // An empty object is a valid patch that changes nothing and still returns the meeting.
    EXPECT_REPLY(patch("/v1/meetings/m1", "{}"), 200, detail("m1"));
    EXPECT_REPLY(patch("/v1/meetings/m1", R"({"title":"   "})"), 400,
                 R"({"code":"invalid","message":"标题不能为空"})");
    // A missing folder has its own 404 message, so a client can tell it from a missing meeting,
    // which answers gone_body.
    EXPECT_REPLY(patch("/v1/meetings/m1", R"({"folderId":"nope"})"), 404,
                 R"({"code":"not_found","message":"文件夹不存在或已删除"})");
    EXPECT_REPLY(patch("/v1/meetings/nope", R"({"notes":"x"})"), 404, gone_body);
    // The same "{}" was accepted above as JSON; here the content type alone causes the refusal.
    EXPECT_REPLY(call(support::http::Method::patch, "/v1/meetings/m1", "{}", "text/plain"), 400, invalid_body);
    EXPECT_REPLY(patch("/v1/meetings/m1", R"({"title":7})"), 400, invalid_body);
    EXPECT_REPLY(patch("/v1/meetings/m1", "{"), 400, invalid_body);
}

TEST_F(Meetings, TrashRestoreAndDeleteForGood) {
    add_meeting("m1");
    add_meeting("m2");
    // The recording folder is named after the meeting id. Putting a file in it makes the permanent
    // delete below remove a folder that is not empty.
    const auto folder = data() / "recordings" / "m2";
    std::filesystem::create_directories(folder);
    app::testing::write_file(folder / "mic.wav", "RIFF");
    events();

    EXPECT_REPLY(del("/v1/meetings/m1"), 204, "");
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingRemoved:m1", "foldersChanged"}));
    EXPECT_NE(get("/v1/meetings?trashed=true").body.find("\"m1\""), std::string::npos);
    EXPECT_REPLY(post("/v1/meetings/m1/restore"), 204, "");
    EXPECT_EQ(get("/v1/meetings?trashed=true").body, "[]");
    // Restoring a meeting that is already out of the trash succeeds again, so a repeated request
    // does no harm.
    EXPECT_REPLY(post("/v1/meetings/m1/restore"), 204, "");

    // permanent=true works on a meeting that was never in the trash: it goes at once, along with
    // its recording folder, and shows up in neither list.
    EXPECT_REPLY(del("/v1/meetings/m2?permanent=true"), 204, "");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(get("/v1/meetings").body.find("\"m2\""), std::string::npos);
    EXPECT_EQ(get("/v1/meetings?trashed=true").body.find("\"m2\""), std::string::npos);

    EXPECT_REPLY(del("/v1/meetings/nope"), 404, gone_body);
    EXPECT_REPLY(post("/v1/meetings/nope/restore"), 404, gone_body);
    // m1 still exists, so the 400 comes from the value "yes" and not from an unknown id.
    EXPECT_REPLY(del("/v1/meetings/m1?permanent=yes"), 400, invalid_body);
}

// A move of many meetings is one request: every listed meeting outside the
// trash moves, the answer names each with the folder it left, and the
// events tell each meeting and the folders once.
TEST_F(Meetings, MoveManyInOneRequest) {
    const std::string f = folder("项目");
    const std::string g = folder("客户");
    add_meeting("m1");
    add_meeting("m2", 2000, "评审", f);
    add_meeting("m3", 3000, "周会", g);
    add_meeting("m4");
    ASSERT_EQ(del("/v1/meetings/m4").status(), 204);
    events();

    // Only m1 and m2 are answered: the repeated m2 counts once, m3 is already in the target
    // folder, m4 is in the trash and "nope" does not exist. Those are skipped without failing the
    // request.
    EXPECT_REPLY(post("/v1/meetings/move", R"({"ids":["m1","m2","m3","m2","m4","nope"],"folderId":")" + g + R"("})"), 200,
                 R"([{"id":"m1","folderId":null},{"id":"m2","folderId":")" + f + R"("}])");
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1", "meetingChanged:m2", "foldersChanged"}));
    EXPECT_REPLY(get("/v1/meetings/outline?folderId=" + g), 200,
                 R"({"total":3,"withActions":0,"ids":["m3","m2","m1"],"startedAt":[3000,2000,1000],"lined":[false,false,false]})");
    // An empty folderId takes meetings out of their folder, and the answer names the folder each
    // one left.
    EXPECT_REPLY(post("/v1/meetings/move", R"({"ids":["m1","m3"],"folderId":""})"), 200,
                 R"([{"id":"m1","folderId":")" + g + R"("},{"id":"m3","folderId":")" + g + R"("}])");
    // m1 has no folder any more, so nothing moves. The events checked next hold only the first of
    // these two moves, because a move that changes nothing announces nothing.
    EXPECT_REPLY(post("/v1/meetings/move", R"({"ids":["m1"],"folderId":""})"), 200, "[]");
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1", "meetingChanged:m3", "foldersChanged"}));

    // An unknown folder moves nothing.
    EXPECT_REPLY(post("/v1/meetings/move", R"({"ids":["m1","m2"],"folderId":"nope"})"), 404,
                 R"({"code":"not_found","message":"文件夹不存在或已删除"})");
    // m1 and m3 left this folder above, so m2 alone shows that the refused request moved nothing.
    EXPECT_NE(get("/v1/meetings/outline?folderId=" + g).body.find(R"("ids":["m2"])"), std::string::npos);
    EXPECT_TRUE(events().empty());
    // folderId must be present even to take meetings out of a folder; leaving it out is an error,
    // not the same as an empty string.
    for (const char* bad : {"{", R"({"ids":"m1","folderId":""})", R"({"ids":["m1"]})", R"({"ids":[1],"folderId":""})"})
        EXPECT_REPLY(post("/v1/meetings/move", bad), 400, invalid_body, bad);
}

// Every meeting of a large archive moves in the one request.
TEST_F(Meetings, MoveTheWholeArchive) {
    const std::string f = folder("项目");
    constexpr int count = 3000;
    std::string ids;
    for (int i = 0; i < count; ++i) {
        add_meeting("m" + std::to_string(i), 1000 + i);
        ids += (i ? ",\"" : "\"") + ("m" + std::to_string(i)) + "\"";
    }
    // The id list alone is about 23 KB of JSON. The last id in the answer and the total of 3000 in
    // the folder together show that neither the request nor the move was cut short.
    const auto moved = post("/v1/meetings/move", R"({"ids":[)" + ids + R"(],"folderId":")" + f + R"("})");
    ASSERT_EQ(moved.status(), 200);
    EXPECT_NE(moved.body.find("\"m2999\""), std::string::npos);
    EXPECT_NE(get("/v1/meetings/outline?folderId=" + f).body.find(R"("total":3000,)"), std::string::npos);
}

// An event's earlier meeting: the latest one before it with minutes and its
// trimmed title, out of the trash; null when none is.
TEST_F(Meetings, PreviousMeetingWithMinutesOfATitle) {
    const auto with_minutes = [&](const std::string& id, std::int64_t started_at, const std::string& title) {
        add_meeting(id, started_at, title);
        domain::minutes::Minutes m;
        m.id = "n-" + id;
        m.meeting_id = id;
        app::testing::seed::minutes(db(), m, true);
    };
    with_minutes("m1", 1000, "周会");
    // Stored with ordinary spaces before the title and an ideographic space (U+3000) after it. It
    // must still match the bare title, so the trimming has to cover more than ASCII blanks.
    with_minutes("m2", 2000, "  周会\u3000");
    with_minutes("m3", 3000, "周会");
    with_minutes("m4", 2000, "周会 2");
    add_meeting("m5", 2500, "周会");  // no minutes
    with_minutes("m6", 2600, "周会");
    // m6 would be the latest match before 3000 if it were not in the trash. With m5 lacking
    // minutes, the answer for that time falls back to m2.
    ASSERT_EQ(del("/v1/meetings/m6").status(), 204);
    const auto summary = [&](const std::string& id) {
        return forms::write_body(ok(db().read([&](app::store::Connection& c) { return app::store::meetings::get(c, id); })));
    };
    const struct {
        std::string query;
        std::string answer;
    } cases[] = {
        {"title=%E5%91%A8%E4%BC%9A&before=3000", summary("m2")},
        {"title=%20%E5%91%A8%E4%BC%9A%20&before=3001", summary("m3")},
        {"title=%E5%91%A8%E4%BC%9A&before=2000", summary("m1")},
        {"title=%E5%91%A8%E4%BC%9A&before=1000", "null"},
        {"title=%E5%91%A8%E4%BC%9A%202&before=9000", summary("m4")},
        {"title=%E5%91%A8&before=9000", "null"},
        {"title=%20&before=9000", "null"},
    };
    // The time bound is exclusive: before=3000 passes over m3, which starts at 3000, and gives m2,
    // while before=3001 gives m3. The title must match as a whole, so its first character alone
    // finds nothing, and a blank title answers null instead of an error.
    for (const auto& c : cases) EXPECT_REPLY(get("/v1/meetings/previous?" + c.query), 200, c.answer, c.query);
    for (const char* bad : {"", "?title=x", "?before=1", "?title=x&before=soon"})
        EXPECT_REPLY(get(std::string("/v1/meetings/previous") + bad), 400, invalid_body, bad);
}

// An id that could name something outside the recordings folder never
// reaches the file system.
TEST_F(Meetings, IdsThatLeaveTheRecordingsFolderAreUnknown) {
    // A sibling of the recordings folder, which "..%2Fkeep" would reach if the id were decoded and
    // joined to the path.
    std::filesystem::create_directories(data() / "keep");
    for (const char* id : {"..", "..%2Fkeep", "%2E%2E", "a%5Cb", "a%00b", "x..y"}) {
        Wire wire(server->port());
        // The ids are percent-encoded by hand: %2F is a slash, %2E a dot, %5C a backslash and %00
        // a NUL. permanent=true picks the delete that removes folders.
        wire.send(request_text("DELETE", std::string("/v1/meetings/") + id + "?permanent=true",
                               {{"Authorization", "Bearer " + server->token()}}));
        auto r = wire.read_response();
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->status, 404) << id;
        // The reply is the same as for any unknown meeting.
        EXPECT_EQ(r->body, gone_body) << id;
    }
    EXPECT_TRUE(std::filesystem::exists(data() / "keep"));
    // Taken as a path, ".." would name the data folder itself, and deleting that would remove
    // recordings as well as keep.
    EXPECT_TRUE(std::filesystem::exists(data() / "recordings"));
}

TEST_F(Meetings, Search) {
    add_meeting("m1", 1000, "预算评审");
    add_meeting("m2", 2000, "周会");
    const auto expected = [&](const std::string& q) {
        return forms::write_body(ok(db().read([&](app::store::Connection& c) { return app::store::search::search(c, q); })));
    };
    // The query is the first character of m1's title, percent-encoded as UTF-8, so a single
    // character is enough to search for.
    EXPECT_REPLY(get("/v1/search?q=%E9%A2%84"), 200, expected("预"));
    EXPECT_NE(get("/v1/search?q=%E9%A2%84").body.find("\"m1\""), std::string::npos);
    EXPECT_REPLY(get("/v1/search?q="), 200, "[]");
    // A plus sign in a query stands for a space, so this is a blank search. Blank and empty
    // searches find nothing, while a missing or repeated q is an error.
    EXPECT_REPLY(get("/v1/search?q=+++"), 200, "[]");
    EXPECT_REPLY(get("/v1/search"), 400, invalid_body);
    EXPECT_REPLY(get("/v1/search?q=a&q=b"), 400, invalid_body);
}

// A long write holds the store's writer: reading a meeting, the list and a
// search still answer, with what was committed before the write began.
TEST_F(Meetings, ReadsAnswerWhileAWriteIsHeld) {
    add_meeting("m1", 1000, "预算评审");
    // Both expected bodies are taken before the writer starts, so they hold the old title.
    const std::string before_detail = detail("m1");
    const std::string before_list = listed({});
    // writing tells the test that the update has run inside the open transaction; release lets
    // that transaction end. Together they keep the writer busy for exactly as long as the reads
    // below take.
    std::promise<void> writing, release;
    const std::shared_future<void> released = release.get_future().share();
    std::thread writer([&] {
        EXPECT_TRUE(db().transaction([&](app::store::Tx& tx) -> app::Result<void> {
            APP_TRY(tx->execute("UPDATE meeting SET title = '改过的标题' WHERE id = 'm1'"));
            // Signalled after the UPDATE, so the reads below run while a changed but uncommitted
            // title exists.
            writing.set_value();
            released.wait();
            return {};
        }));
    });
    writing.get_future().wait();
    EXPECT_REPLY(get("/v1/meetings/m1"), 200, before_detail);
    EXPECT_REPLY(get("/v1/meetings"), 200, before_list);
    EXPECT_NE(get("/v1/search?q=%E9%A2%84%E7%AE%97").body.find("\"m1\""), std::string::npos);  // 预算
    release.set_value();
    // Joining first ensures the transaction has finished before the new title is expected.
    writer.join();
    EXPECT_NE(get("/v1/meetings/m1").body.find("改过的标题"), std::string::npos);
}

// ---- the transcript --------------------------------------------------------------

class Transcript : public Meetings {
protected:
    Transcript() {
        add_meeting("m1");
        domain::meeting::Transcript t;
        t.speakers = {{0, "说话人 1", false}, {1, "说话人 2", false}};
        t.segments = {{1, 0, 0, 1000, "大家好"}, {2, 1, 1000, 2000, "开始吧"}};
        app::testing::seed::transcript(db(), "m1", "v1", t, 1);
        // A new transcription keeps the old version's content aside.
        app::testing::seed::write(db(), [](app::store::Connection& c) { return app::store::transcripts::save_body(c, "m1"); });
        // v2 repeats the speakers and segments of v1, so only versionId tells the two apart. The
        // save above must come first: restoring v1 later depends on its content having been kept.
        app::testing::seed::transcript(db(), "m1", "v2", t, 2);
    }
    std::string view() { return forms::write_body(ok(app::store::read_corrections(db(), "m1"))); }
};

TEST_F(Transcript, ReadTheCurrentVersion) {
    EXPECT_REPLY(get("/v1/meetings/m1/transcript"), 200, view());
    EXPECT_NE(get("/v1/meetings/m1/transcript").body.find(R"("versionId":"v2")"), std::string::npos);
    add_meeting("fresh");
    // A meeting that was never transcribed answers 200 with a null version and empty arrays; 404
    // is kept for a meeting that does not exist.
    EXPECT_REPLY(get("/v1/meetings/fresh/transcript"), 200,
                 R"({"versionId":null,"segments":[],"speakers":[],"corrections":[]})");
    EXPECT_REPLY(get("/v1/meetings/nope/transcript"), 404, gone_body);
}

TEST_F(Transcript, EditASentence) {
    const auto edited = put("/v1/meetings/m1/segments/2", R"({"versionId":"v2","text":"  开始开会  "})");
    // The text is trimmed before it is stored, while the speaker and the times of the sentence
    // stay as they were.
    EXPECT_REPLY(edited, 200, R"({"id":2,"speaker":1,"startMs":1000,"endMs":2000,"text":"开始开会"})");
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1"}));
    EXPECT_REPLY(put("/v1/meetings/m1/segments/2", R"({"versionId":"v2","text":"   "})"), 400,
                 R"({"code":"invalid","message":"内容不能为空"})");
    // An edit names the version it was made on. v1 is no longer current, so the edit is refused
    // instead of landing on a sentence of another transcript.
    EXPECT_REPLY(put("/v1/meetings/m1/segments/2", R"({"versionId":"v1","text":"旧"})"), 409,
                 R"({"code":"conflict","message":"转写版本已切换，请重新编辑"})");
    // A segment id must be a plain unsigned 32-bit number: 4294967296 is one above the largest,
    // and %31x decodes to "1x", which has a trailing letter.
    for (const char* bad : {"abc", "-1", "4294967296", "1.5", "%31x"})
        EXPECT_REPLY(put(std::string("/v1/meetings/m1/segments/") + bad, R"({"versionId":"v2","text":"x"})"), 400,
                     invalid_body, bad);
    EXPECT_REPLY(put("/v1/meetings/m1/segments/2", R"({"text":"x"})"), 400, invalid_body);
}

// A page reloaded or closed while its save waits for the store goes away
// before the answer: the edit still lands, as the page had shown it saved.
TEST_F(Transcript, AnEditWhoseClientGoesBeforeTheAnswerIsStillStored) {
    std::promise<void> writing, release;
    const std::shared_future<void> released = release.get_future().share();
    std::thread writer([&] {
        // The transaction changes nothing; it only occupies the store's writer so that the edit
        // sent below has to wait.
        EXPECT_TRUE(db().transaction([&](app::store::Tx&) -> app::Result<void> {
            writing.set_value();
            released.wait();
            return {};
        }));
    });
    writing.get_future().wait();
    {
        // The connection lives only inside this block. It is gone before release is set, and no
        // reply was ever read from it.
        Wire wire(server->port());
        const std::string body = R"({"versionId":"v2","text":"走之前改的"})";
        ASSERT_TRUE(wire.send(request_text("PUT", "/v1/meetings/m1/segments/2",
                                           {{"Authorization", "Bearer " + server->token()},
                                            {"Content-Type", "application/json"}},
                                           body)));
    }
    release.set_value();
    writer.join();
    // Reads the stored transcript directly; segments.at(1) is the sentence with id 2.
    const auto text = [&] {
        const auto t = ok(db().read([](app::store::Connection& c) { return app::store::transcripts::get(c, "m1"); }));
        return t.segments.at(1).text;
    };
    // With no reply to wait for, the test polls until the edit shows up, for up to 20 seconds.
    EXPECT_TRUE(support::testing::eventually([&] { return text() == "走之前改的"; }, std::chrono::seconds(20))) << text();
}

TEST_F(Transcript, RenameAndMergeSpeakers) {
    const std::string long_name(60, 'N');
    const auto renamed = post("/v1/meetings/m1/speakers/rename",
                              R"({"versionId":"v2","index":0,"name":")" + long_name + "\"}");
    // The name of 60 letters is cut to 40, and renaming marks the speaker as named. The reply
    // lists all speakers, not only the changed one.
    EXPECT_REPLY(renamed, 200,
                 R"([{"index":0,"name":")" + std::string(40, 'N') + R"(","named":true},{"index":1,"name":"说话人 2","named":false}])");
    EXPECT_REPLY(post("/v1/meetings/m1/speakers/merge", R"({"versionId":"v2","from":1,"into":1})"), 400,
                 R"({"code":"invalid","message":"不能合并到同一说话人"})");
    const auto merged = post("/v1/meetings/m1/speakers/merge", R"({"versionId":"v2","from":1,"into":0})");
    // After speaker 1 is merged into 0, only 0 remains, with the name it was given above.
    EXPECT_REPLY(merged, 200, R"([{"index":0,"name":")" + std::string(40, 'N') + R"(","named":true}])");
    EXPECT_REPLY(post("/v1/meetings/m1/speakers/rename", R"({"versionId":"v1","index":0,"name":"甲"})"), 409,
                 R"({"code":"conflict","message":"转写版本已切换，请重新编辑"})");
    EXPECT_REPLY(post("/v1/meetings/m1/speakers/merge", R"({"versionId":"v2","from":-1,"into":0})"), 400, invalid_body);
}

TEST_F(Transcript, SwitchVersionsAndQueueANewTranscription) {
    const auto restored = post("/v1/meetings/m1/transcript/v1/restore");
    // view() is read after the restore, so the reply must show the version that is now current.
    EXPECT_REPLY(restored, 200, view());
    EXPECT_NE(restored.body.find(R"("versionId":"v1")"), std::string::npos);
    EXPECT_REPLY(post("/v1/meetings/m1/transcript/v9/restore"), 404,
                 R"({"code":"not_found","message":"转写版本不存在"})");

    EXPECT_REPLY(post("/v1/meetings/m1/transcribe"), 204, "");
    // The route only queues work, hence the 204 with no body; the one entry in jobs is the
    // evidence that it did.
    ASSERT_EQ(jobs->added.size(), 1u);
    EXPECT_REPLY(post("/v1/meetings/nope/transcribe"), 404, gone_body);
}

TEST_F(Transcript, RevertNeedsTheCurrentVersion) {
    EXPECT_REPLY(post("/v1/meetings/m1/corrections/revert", R"({"versionId":"v1","segmentId":1,"corrected":"x"})"),
                 409, R"({"code":"conflict","message":"转写版本已切换，请重新编辑"})");
    // The fixture recorded no correction to "x", yet the request succeeds and returns the
    // transcript as it stands.
    const auto reverted =
        post("/v1/meetings/m1/corrections/revert", R"({"versionId":"v2","segmentId":1,"corrected":"x"})");
    EXPECT_EQ(reverted.status(), 200) << reverted.body;
    EXPECT_EQ(reverted.body, view());
    EXPECT_REPLY(post("/v1/meetings/m1/corrections/revert", "[]"), 400, invalid_body);
}

// ---- speaker names -------------------------------------------------------------

class GuessSpeakers : public Meetings {
protected:
    // Speaker 0 is already named and the other two are not. Speaker 2 has no sentence of its own,
    // which still leaves it open to a suggestion.
    GuessSpeakers() {
        add_meeting("m1");
        domain::meeting::Transcript t;
        t.speakers = {{0, "王五", true}, {1, "说话人 2", false}, {2, "说话人 3", false}};
        t.segments = {{1, 0, 0, 1000, "请老张先讲"}, {2, 1, 1000, 2000, "好，我是张三"}};
        app::testing::seed::transcript(db(), "m1", "v1", t, 1);
        // The attendees are written straight into the meeting row as a JSON array; the prompt is
        // expected to list them.
        app::testing::seed::write(db(), [](app::store::Connection& c) {
            return c.execute("UPDATE meeting SET attendees = '[\"张三\",\"李四\"]' WHERE id = 'm1'");
        });
    }
    // Kept out of the constructor so that a test can first check the route with no model chosen.
    // The service comes first, because its id is needed to add the model and then to select it.
    void configure() {
        auto settings = app->settings();
        const auto id = ok(settings->add_service(
            {"custom", domain::settings::LlmProtocol::openai, provider.url("/v1"), std::string("sk-test"), {}}));
        ok(settings->update_service(id, {.models = std::vector<domain::settings::LlmModel>{{"test-model", {}, {}, {}}}}));
        ok(settings->update({.llm_scenes = domain::settings::LlmScenes{{}, {}, domain::settings::ModelChoice{id, "test-model", {}}},
                             .user_name = std::string("王五")}));
    }
    // Queues one streamed answer, so a test calls this before each request that is expected to
    // reach the model.
    void reply(const std::string& text) {
        provider.then(llm_test::openai_stream({llm_test::text_chunk(text), llm_test::finish_chunk("stop")}));
    }
    std::string prompt(std::size_t i) const {
        return provider.body(i)["messages"].back()["content"].get<std::string>();
    }

    llm_test::FakeProvider provider;
};

TEST_F(GuessSpeakers, AnswersTheCheckedSuggestions) {
    configure();
    // The object is found inside surrounding prose. The first guess matches although its speaker
    // lacks the space, and its name is trimmed. The second is dropped, its name already belonging
    // to speaker 0, which leaves room for the third. Evidence 2 resolves to the sentence starting
    // at 1000; 99 matches no sentence and becomes null, but the guess is kept.
    reply(R"(我的判断如下：{"guesses":[{"speaker":"说话人2","name":" 张三 ","reason":"自我介绍","evidence":2},)"
          R"({"speaker":"说话人 3","name":"王五","reason":"重名","evidence":1},)"
          R"({"speaker":"说话人 3","name":"李四","reason":"排除法","evidence":99}]} 以上。)");
    events();  // what setting up announced
    EXPECT_REPLY(post("/v1/meetings/m1/speakers/guess"), 200,
                 R"([{"index":1,"name":"张三","reason":"自我介绍","evidence":{"segmentId":2,"startMs":1000}},)"
                 R"({"index":2,"name":"李四","reason":"排除法","evidence":null}])");
    const auto sent = prompt(0);
    // Sentences reach the model with their segment id in brackets, which is the number it can cite
    // as evidence.
    EXPECT_NE(sent.find("[1] 王五：请老张先讲\n[2] 说话人 2：好，我是张三\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("- 尚未命名的说话人：说话人 2、说话人 3\n- 日程上的参会人：张三、李四\n- 录音者本人：王五\n"),
              std::string::npos)
        << sent;
    EXPECT_TRUE(events().empty()) << "nothing is stored or announced";
    // A guess is only a suggestion: speaker 1 keeps the default name in the store.
    EXPECT_EQ(ok(db().read([](app::store::Connection& c) { return app::store::transcripts::get(c, "m1"); }))
                  .speakers[1]
                  .name,
              "说话人 2");
}

TEST_F(GuessSpeakers, RepliesWithoutAKnownSpeakerOrObjectChangeNothing) {
    configure();
    // Only speakers 1 to 3 exist, so a guess about a ninth is left out and the reply is an empty
    // list, not an error.
    reply(R"({"guesses":[{"speaker":"说话人 9","name":"赵六","reason":"","evidence":1}]})");
    EXPECT_REPLY(post("/v1/meetings/m1/speakers/guess"), 200, "[]");
    reply("{}");
    EXPECT_REPLY(post("/v1/meetings/m1/speakers/guess"), 200, "[]");
    const std::string unreadable = R"({"code":"unavailable","message":"无法解析模型输出"})";
    reply("说不准");
    EXPECT_REPLY(post("/v1/meetings/m1/speakers/guess"), 503, unreadable);
    // This is an object about a known speaker, yet it counts as unreadable: evidence is 2.5 and
    // reason is missing. The request fails as a whole instead of skipping that one guess.
    reply(R"({"guesses":[{"speaker":"说话人 2","name":"张三","evidence":2.5}]})");
    EXPECT_REPLY(post("/v1/meetings/m1/speakers/guess"), 503, unreadable);
    // Four calls made four requests, so unreadable output is not retried.
    EXPECT_EQ(provider.requests().size(), 4u);
}

TEST_F(GuessSpeakers, NeedsATranscriptWithUnnamedSpeakersBeforeAskingTheModel) {
    // m1 does have unnamed speakers, so the conflict comes only from the missing model.
    EXPECT_EQ(post("/v1/meetings/m1/speakers/guess").status(), 409) << "no model chosen";
    configure();
    add_meeting("empty");
    EXPECT_REPLY(post("/v1/meetings/empty/speakers/guess"), 409, R"({"code":"conflict","message":"尚未转写"})");
    add_meeting("named");
    domain::meeting::Transcript t;
    t.speakers = {{0, "王五", true}};
    t.segments = {{1, 0, 0, 1000, "你好"}};
    app::testing::seed::transcript(db(), "named", "n1", t, 1);
    // With every speaker already named there is nothing to ask, and the answer is empty without a
    // call to the model.
    EXPECT_REPLY(post("/v1/meetings/named/speakers/guess"), 200, "[]");
    EXPECT_REPLY(post("/v1/meetings/nope/speakers/guess"), 404, gone_body);
    // No reply was queued in this test, and none was needed: each case was settled before the
    // model was contacted.
    EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
