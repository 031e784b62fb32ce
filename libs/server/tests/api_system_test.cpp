// Permission, calendar and app-info routes over a real App, with a helper
// program of the test's own (KELVARY_HELPER) that answers as the real one
// and writes down how it was called; and the event stream of the App.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "app/settings/service.h"
#include "app/tests/log_capture.h"
#include "server/forms/jobs.h"
#include "server/forms/recording.h"
#include "server/tests/api_fixture.h"
#include "server/tests/wire.h"

namespace {

using namespace server;
using namespace server::testkit;
using app::testing::ok;

// Drives the permission, calendar, app-info and event-stream routes over HTTP and compares status
// and body with what the helper program supplied. The fixture writes a shell script that logs its
// arguments and prints canned JSON, then points KELVARY_HELPER at it; tests read the log back to
// see what the server asked for. Some tests put the real helper, a crashing one or a missing path
// in its place for a scope. This string is both the script's answer to a permissions call and the
// body expected back from the routes.
const std::string permissions = R"({"microphone":"granted","systemAudio":"denied","calendar":"undetermined"})";

// Environment changes are scoped objects, so an override made inside a test hides the fixture's
// helper until its block ends and then gives it back.
class System : public ApiTest {
protected:
    System() {
        calls = tmp.path() / "calls";
        const auto helper = tmp.path() / "kelvary-helper";
        // The script appends its joined arguments before it looks at the first one, so a call that
        // later fails is logged too. The JSON sits inside single quotes for the shell, so text put
        // into event() or the permissions string must not contain a single quote. The events
        // branch checks its failure variable at run time, which lets a test switch a working
        // helper to a failing one without rewriting the file.
        app::testing::write_file(helper, "#!/bin/sh\n"
                                         "echo \"$*\" >> '" + calls.string() + "'\n"
                                         "case \"$1\" in\n"
                                         "  permissions) echo '" + permissions + "' ;;\n"
                                         "  calendars) echo '[{\"id\":\"c1\",\"title\":\"工作\",\"account\":\"me\",\"color\":\"#f00\"},"
                                         "{\"id\":\"c2\",\"title\":\"隐藏\",\"account\":\"me\",\"color\":\"#0f0\"}]' ;;\n"
                                         "  events) if [ -n \"$KELVARY_TEST_HELPER_FAIL\" ]; then echo '{\"error\":\"日历不可用\"}'; exit 1; fi;\n"
                                         "    echo '[" + event("e1", "c1") + "," + event("e2", "c2") + "," + event("e3", "c1") + "]' ;;\n"
                                         "esac\n");
        ::chmod(helper.c_str(), 0755);
        // Set last, once the script exists and is executable. The value is held in an optional
        // because its path is known only inside the constructor body.
        helper_env.emplace("KELVARY_HELPER", helper.c_str());
    }
    static std::string event(const std::string& id, const std::string& calendar) {
        return R"({"id":")" + id + R"(","calendarId":")" + calendar +
               R"(","title":"会","start":1000,"end":2000,"allDay":false,"color":"#f00","attendees":[]})";
    }
    // The same event as the server should return it: location and joinUrl, which the helper left
    // out, appear as null, and meetingId is the linked meeting or null.
    static std::string event_answer(const std::string& id, const std::string& calendar,
                                    const std::optional<std::string>& meeting) {
        return R"({"id":")" + id + R"(","calendarId":")" + calendar +
               R"(","title":"会","start":1000,"end":2000,"allDay":false,"color":"#f00","location":null,"joinUrl":null,"attendees":[],"meetingId":)" +
               (meeting ? "\"" + *meeting + "\"" : "null") + "}";
    }
    // The log file first appears when the script runs, so a missing file reads as no calls rather
    // than as an error.
    std::string called() { return std::filesystem::exists(calls) ? app::testing::read_file(calls) : ""; }
    // Replaces the switch and the hidden list together, so each call must state both.
    void calendar(bool enabled, std::vector<std::string> hidden) {
        domain::settings::UpdateSettings patch;
        patch.calendar = domain::settings::CalendarSettings{enabled, std::move(hidden)};
        ok(app->update_settings(patch));
    }

    std::filesystem::path calls;
    // As a member of the derived class it is destroyed before the base fixture's members, so the
    // variable is put back before those are torn down.
    std::optional<app::testing::ScopedEnv> helper_env;
};

TEST_F(System, PermissionStatesAndRequests) {
    EXPECT_REPLY(get("/v1/permissions"), 200, permissions);
    EXPECT_EQ(called(), "permissions status\n");
    // The API spells the kind systemAudio while the helper is given system-audio, so the log below
    // checks the translation as well as the call.
    EXPECT_REPLY(post("/v1/permissions/request", R"({"kind":"systemAudio"})"), 200, permissions);
    EXPECT_REPLY(post("/v1/permissions/request", R"({"kind":"calendar"})"), 200, permissions);
    EXPECT_EQ(called(), "permissions status\npermissions request system-audio\npermissions request calendar\n");
    // An unknown kind and a missing body are both refused with the same 400 answer.
    EXPECT_REPLY(post("/v1/permissions/request", R"({"kind":"camera"})"), 400,
                 R"({"code":"invalid","message":"请求格式无效"})");
    EXPECT_REPLY(post("/v1/permissions/request"), 400, R"({"code":"invalid","message":"请求格式无效"})");
}

TEST_F(System, OpeningTheSettingsNeedsASettingsProgram) {
    const auto bin = tmp.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        // PATH holds just the still empty folder, so no settings program can be found. The block
        // ends before the second half so that the two PATH values don't overlap.
        app::testing::ScopedEnv path("PATH", bin.c_str());
        EXPECT_REPLY(post("/v1/permissions/open-settings", R"({"kind":"calendar"})"), 503,
                     R"({"code":"unavailable","message":"无法打开系统设置"})");
    }
    app::testing::write_file(bin / "pavucontrol", "#!/bin/sh\nexit 0\n");
    ::chmod((bin / "pavucontrol").c_str(), 0755);
    // The test's folder comes first, so its stub is found ahead of any installed pavucontrol and
    // no real window opens.
    app::testing::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    EXPECT_REPLY(post("/v1/permissions/open-settings", R"({"kind":"calendar"})"), 204, "");
}

TEST_F(System, CalendarsAreAllListed) {
    // Calendars are switched off and c2 is hidden, yet both must be listed: neither setting
    // filters this route.
    calendar(false, {"c2"});
    const auto listed = get("/v1/calendar/calendars");
    EXPECT_REPLY(listed, 200,
                 R"([{"id":"c1","title":"工作","account":"me","color":"#f00"},{"id":"c2","title":"隐藏","account":"me","color":"#0f0"}])");
}

TEST_F(System, EventsLeaveHiddenCalendarsOutAndNameTheirMeetings) {
    calendar(true, {"c2"});
    // Two meetings share event e1, at 1000 and 2000, and the answer must name the later one. The
    // meeting for e3 is deleted, so that event comes back with a null meetingId. Event e2 belongs
    // to the hidden c2 and drops out.
    add_meeting("early", 1000, "周会", std::nullopt, "e1");
    add_meeting("later", 2000, "周会", std::nullopt, "e1");
    add_meeting("binned", 3000, "周会", std::nullopt, "e3");
    ASSERT_EQ(del("/v1/meetings/binned").status(), 204);
    EXPECT_REPLY(get("/v1/calendar/events?from=0&to=5000"), 200,
                 "[" + event_answer("e1", "c1", "later") + "," + event_answer("e3", "c1", std::nullopt) + "]");
    // The range reaches the helper unchanged, and one request makes exactly one call.
    EXPECT_EQ(called(), "events --from 0 --to 5000\n");

    // From here the script prints an error object and exits with 1; its message must come through
    // as the text of the 503.
    app::testing::ScopedEnv failing("KELVARY_TEST_HELPER_FAIL", "1");
    EXPECT_REPLY(get("/v1/calendar/events?from=0&to=5000"), 503, R"({"code":"unavailable","message":"日历不可用"})");
    // Missing, non-numeric and fractional bounds are bad requests. The helper is still set to fail
    // here, so a 400 rather than a 503 shows that the query is judged first.
    for (const char* bad : {"?from=0", "?from=a&to=1", "?from=1.5&to=2", ""})
        EXPECT_REPLY(get(std::string("/v1/calendar/events") + bad), 400, R"({"code":"invalid","message":"请求格式无效"})",
                     bad);
}

// The real helper on calendar folders: a small crafted file whose rules
// repeat every second is left out and named in the log; the real calendar
// beside it is listed as always.
TEST_F(System, ACraftedCalendarFileLeavesTheRealCalendarsBesideItReadable) {
    const auto root = tmp.path() / "calendars";
    const auto ics = [](const std::string& body) {
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n";
        return text;
    };
    std::string flood;
    // Twenty events with ten rules each give 200 rules. The one with interval 1 alone would need
    // about 32 million steps to get from 1 January 2024 to the week asked for, 371 days of 86,400
    // seconds.
    for (int event = 0; event < 20; ++event) {
        flood += "BEGIN:VEVENT\r\nUID:flood-" + std::to_string(event) + "\r\nDTSTART:20240101T000000Z\r\n";
        for (int rule = 1; rule <= 10; ++rule) flood += "RRULE:FREQ=SECONDLY;INTERVAL=" + std::to_string(rule) + "\r\n";
        flood += "END:VEVENT\r\n";
    }
    std::filesystem::create_directories(root / "a-crafted");
    std::filesystem::create_directories(root / "work");
    app::testing::write_file(root / "a-crafted" / "flood.ics", ics(flood));
    app::testing::write_file(root / "work" / "review.ics",
                             ics("BEGIN:VEVENT\r\nUID:review-1\r\nSUMMARY:评审\r\nDTSTART:20250107T010000Z\r\n"
                                 "DTEND:20250107T020000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"));
    // Takes the script's place with the helper program named by the build, which reads the folder
    // set on the next line.
    app::testing::ScopedEnv helper("KELVARY_HELPER", KELVARY_HELPER_PROGRAM);
    app::testing::ScopedEnv folder("KELVARY_CALENDAR_DIR", root.c_str());
    calendar(true, {});
    // Must be in place before the request, or the warning would go uncounted.
    app::testing::LogCapture log;

    // A week.
    const auto week = get("/v1/calendar/events?from=1736121600000&to=1736726400000");
    ASSERT_EQ(week.status(), 200) << week.body;
    const auto events = nlohmann::json::parse(week.body);
    // The range runs from 6 to 13 January 2025 UTC. COUNT=3 from 7 January gives the 7th, 8th and
    // 9th, all inside it, and the crafted file adds nothing.
    ASSERT_EQ(events.size(), 3u) << week.body;
    for (const auto& e : events) {
        EXPECT_EQ(e["title"], "评审");
        EXPECT_EQ(e["calendarId"], "work");
    }
    // 7 January 2025, 01:00 UTC, in milliseconds: the first repeat is the DTSTART itself.
    EXPECT_EQ(events[0]["start"], 1736211600000);
    EXPECT_EQ(log.count(spdlog::level::warn, "已跳过日历文件（日程过多，无法展开）：" +
                                                 (root / "a-crafted" / "flood.ics").string()),
              1u);
}

// Files too deeply nested or too large for the parser beside a real
// calendar: both routes answer with the real calendar and its event, and the
// log names each crafted file with its reason. A helper that dies answers as
// the calendar component's fault.
TEST_F(System, CraftedCalendarFilesAreNamedWithTheirReasonsAndTheRealCalendarIsAnswered) {
    const auto root = tmp.path() / "calendars";
    std::filesystem::create_directories(root / "crafted");
    std::filesystem::create_directories(root / "work");
    std::string deep = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    // 300,000 events opened inside one another before the first is closed. At 14 and 12 bytes a
    // line this comes to about 7.8 million bytes, far smaller than the other crafted file, so it
    // is nesting and not size that gets it skipped.
    for (int i = 0; i < 300'000; ++i) deep += "BEGIN:VEVENT\r\n";
    for (int i = 0; i < 300'000; ++i) deep += "END:VEVENT\r\n";
    app::testing::write_file(root / "crafted" / "deep.ics", deep + "END:VCALENDAR\r\n");
    std::string large = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:large\r\nDTSTART:20250107T010000Z\r\nDESCRIPTION:";
    // 51 MiB in a single property value, with otherwise ordinary structure, so that size is the
    // reason reported.
    large.append(51u * 1024 * 1024, 'x');
    app::testing::write_file(root / "crafted" / "large.ics", large + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    app::testing::write_file(root / "work" / "review.ics",
                             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:工作\r\nBEGIN:VEVENT\r\nUID:review-1\r\n"
                             "SUMMARY:评审\r\nDTSTART:20250107T010000Z\r\nDTEND:20250107T020000Z\r\nEND:VEVENT\r\n"
                             "END:VCALENDAR\r\n");
    app::testing::ScopedEnv folder("KELVARY_CALENDAR_DIR", root.c_str());
    // Calendars must be on, or the events route would answer with an empty list without running
    // the helper, and the crash below would not show there.
    calendar(true, {});
    {
        app::testing::ScopedEnv helper("KELVARY_HELPER", KELVARY_HELPER_PROGRAM);
        app::testing::LogCapture log;
        // A folder whose files are all skipped is still listed, titled with its own name. The
        // other takes its title from X-WR-CALNAME, while its id stays the folder name.
        EXPECT_REPLY(get("/v1/calendar/calendars"), 200,
                     R"([{"id":"crafted","title":"crafted","account":"","color":"#8e8e93"},)"
                     R"({"id":"work","title":"工作","account":"","color":"#8e8e93"}])");
        const auto week = get("/v1/calendar/events?from=1736121600000&to=1736726400000");
        ASSERT_EQ(week.status(), 200) << week.body;
        const auto events = nlohmann::json::parse(week.body);
        ASSERT_EQ(events.size(), 1u) << week.body;
        EXPECT_EQ(events[0]["title"], "评审");
        EXPECT_EQ(events[0]["calendarId"], "work");
        for (const auto& [file, reason] : {std::pair{"deep.ics", "日历文件结构异常"}, std::pair{"large.ics", "日历文件过大"}}) {
            const std::string line =
                std::string("已跳过日历文件（") + reason + "）：" + (root / "crafted" / file).string();
            EXPECT_EQ(log.count(spdlog::level::warn, line), 2u) << line;  // once per route
        }
    }
    // The shell sends itself SIGSEGV, so the helper ends by a signal with no output and no error
    // object to quote. Both routes must then give the general message.
    const auto crashing = tmp.path() / "crashing-helper";
    app::testing::write_file(crashing, "#!/bin/sh\nkill -SEGV $$\n");
    ::chmod(crashing.c_str(), 0755);
    app::testing::ScopedEnv helper("KELVARY_HELPER", crashing.c_str());
    for (const char* route : {"/v1/calendar/calendars", "/v1/calendar/events?from=0&to=5000"}) {
        EXPECT_REPLY(get(route), 503, R"({"code":"unavailable","message":"日历组件出错"})", route);
    }
}

// No helper run at all: an empty range, or calendars switched off.
TEST_F(System, EventsOfNothingAskNoHelper) {
    // No program exists at this path, so a 200 with an empty list can't have come from a helper.
    app::testing::ScopedEnv missing("KELVARY_HELPER", "/nonexistent/kelvary-helper");
    calendar(true, {});
    EXPECT_REPLY(get("/v1/calendar/events?from=5&to=5"), 200, "[]");
    // A reversed range counts as empty, not as a bad request.
    EXPECT_REPLY(get("/v1/calendar/events?from=6&to=5"), 200, "[]");
    calendar(false, {});
    // The range 0 to 5 is not empty, so here the switch alone accounts for the empty answer.
    EXPECT_REPLY(get("/v1/calendar/events?from=0&to=5"), 200, "[]");
    EXPECT_EQ(called(), "");
}

TEST_F(System, AppInfo) {
    // Held in an optional so that it can be dropped midway: the reply and the expected body are
    // both taken while it is set, and the last request is made after it is gone. The flag must
    // therefore follow the environment at the time of each request.
    std::optional<app::testing::ScopedEnv> demo(std::in_place, "KELVARY_FAKE_AUDIO", "");
    const auto info = get("/v1/app");
    const std::string expected = forms::write_body(app->info());
    demo.reset();
    EXPECT_REPLY(info, 200, expected);
    // The match stops at the opening quote of the executable, whose path differs between machines.
    // The version is written out, so this line must change along with it.
    EXPECT_NE(info.body.find(R"({"version":"0.1.1","demo":true,"executable":")"), std::string::npos) << info.body;
    EXPECT_NE(get("/v1/app").body.find(R"("demo":false)"), std::string::npos);
}

// The App's own events reach the stream.
TEST_F(System, TheEventStreamCarriesTheAppsEvents) {
    Wire wire(server->port());
    wire.send(request_text("GET", "/v1/events?token=" + server->token()));
    auto head = wire.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    // Reading the greeting first makes sure the stream is running before the folder is created, so
    // its event can't be missed.
    EXPECT_EQ(wire.read_chunk(), "data: {\"type\":\"hello\"}\n\n");
    ASSERT_EQ(post("/v1/folders", R"({"name":"A","icon":"","color":""})").status(), 200);
    EXPECT_EQ(wire.read_chunk(), "data: {\"type\":\"foldersChanged\"}\n\n");
    server->stop();
    // Keep-alive comments may still be waiting ahead of the end, so they are skipped. The empty
    // chunk expected last is the normal end of a chunked body; a connection that just broke off
    // would give no value and fail the comparison.
    auto last = wire.read_chunk();
    while (last && *last == ":\n\n") last = wire.read_chunk();
    EXPECT_EQ(last, "");
}

}  // namespace
