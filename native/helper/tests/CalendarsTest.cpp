/*
 * Checks the calendar commands on iCalendar files written by the tests, both by calling the
 * functions and by running the helper and comparing its output, errors and status. A calendar is
 * one folder in the tree, and list_calendars and list_events turn that tree into records whose
 * JSON is compared as text, so order and left-out fields count too. Trees with crafted files
 * contain the same fixture, and the reply expected for their events is the one for the fixture
 * alone. Times are milliseconds since 1970 in UTC, and an event id ends in the occurrence's
 * scheduled start. The later tests cover the smaller functions for nesting, notices, colours,
 * names and environment settings.
 */
#include "Commands/Calendars.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include "Calendar/ICalendar.h"

#include "MediaFixtures.h"
#include "domain/json/node.h"
#include "domain/text/utf8.h"

namespace helper::commands::calendars {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// iCalendar text with CRLF line ends, from lines given with "\n".
std::string ics(std::string_view text) {
    // Text handed in must use bare line feeds, because a carriage return is put before every one
    // of them.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void put(const fs::path& path, std::string_view text) {
    // The calendar's folder comes into being with its first file, so a test needs no separate step
    // for it.
    fs::create_directories(path.parent_path());
    testing::write_file(path, ics(text));
}

// All-day events are in the local zone; the tests fix it to UTC.
class CalendarsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Kept as an optional so that TearDown can tell a variable that was unset from one that
        // was empty.
        if (tz != nullptr) m_saved_tz = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        // The zone is process-wide, so the earlier value is restored for the tests that follow,
        // and the C library has to be told to read it again.
        if (m_saved_tz) {
            ::setenv("TZ", m_saved_tz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // The fixture: a work calendar with a weekly meeting (one occurrence
    // moved, one taken out), a cancelled event, one the user declined, one
    // another attendee declined and an all-day event; a personal calendar
    // named by its folder; an empty calendar; a hidden folder.
    void make_vdir(const fs::path& root) {
        // The weekly meeting starts at 10:00 in Shanghai, which is 02:00 UTC. Its attendees cover
        // the naming rules: a plain name, a bare address, a name that is itself an address, a
        // room, a name of just "@" and an upper-case MAILTO, of which the last three are not
        // listed. The moved occurrence has a location of blanks alone and its meeting link inside
        // a sentence that ends in a Chinese full stop.
        put(root / "work" / "standup.ics", R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Test//EN
X-WR-CALNAME:工作
X-APPLE-CALENDAR-COLOR:#FF2D55FF
BEGIN:VEVENT
UID:standup-1
SUMMARY:周会
DTSTART;TZID=Asia/Shanghai:20250106T100000
DTEND;TZID=Asia/Shanghai:20250106T103000
RRULE:FREQ=WEEKLY;COUNT=10
EXDATE;TZID=Asia/Shanghai:20250120T100000
LOCATION:  会议室 B
URL:https://zoom.us/j/123456789
DESCRIPTION:备用：https://meet.google.com/abc-defg-hij
ATTENDEE;CN=张三;PARTSTAT=ACCEPTED:mailto:zhangsan@example.com
ATTENDEE:mailto:lisi@example.com
ATTENDEE;CN=wang@example.com:mailto:wang@example.com
ATTENDEE;CUTYPE=ROOM;CN=会议室A:mailto:room@example.com
ATTENDEE;CN=@:mailto:at@example.com
ATTENDEE:MAILTO:upper@example.com
ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.com
END:VEVENT
BEGIN:VEVENT
UID:standup-1
RECURRENCE-ID;TZID=Asia/Shanghai:20250113T100000
SUMMARY:周会（改期）
DTSTART;TZID=Asia/Shanghai:20250113T140000
DTEND;TZID=Asia/Shanghai:20250113T143000
LOCATION:　\n
DESCRIPTION:改到下午。加入：https://meeting.tencent.com/dm/abcd。
ATTENDEE;CN=张三:mailto:zhangsan@example.com
END:VEVENT
END:VCALENDAR
)");
        // Lies in the same hour as the declined, review and gym events, so its absence from their
        // lists is due to its status and not to its time.
        put(root / "work" / "cancelled.ics", R"(BEGIN:VCALENDAR
VERSION:2.0
BEGIN:VEVENT
UID:cancelled-1
SUMMARY:取消的会议
STATUS:CANCELLED
DTSTART:20250107T010000Z
DTEND:20250107T020000Z
END:VEVENT
END:VCALENDAR
)");
        // The declining address differs in case from the one the tests pass as the user's own, so
        // leaving this event out depends on a comparison that ignores case.
        put(root / "work" / "declined.ics", R"(BEGIN:VCALENDAR
VERSION:2.0
BEGIN:VEVENT
UID:declined-1
SUMMARY:我拒绝的会议
DTSTART:20250107T010000Z
DTEND:20250107T020000Z
ATTENDEE;PARTSTAT=DECLINED:mailto:ME@Example.com
ATTENDEE;PARTSTAT=ACCEPTED:mailto:boss@example.com
END:VEVENT
END:VCALENDAR
)");
        // The mirror image of the declined event: someone else refuses and the user accepts, so it
        // stays listed. Its link appears in the location alone, which must serve as both location
        // and join link.
        put(root / "work" / "review.ics", R"(BEGIN:VCALENDAR
VERSION:2.0
BEGIN:VEVENT
UID:review-1
SUMMARY:评审
LOCATION:https://meet.google.com/abc-defg-hij
DTSTART:20250107T010000Z
DTEND:20250107T020000Z
ATTENDEE;PARTSTAT=DECLINED;CN=Other:mailto:other@example.com
ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.com
END:VEVENT
END:VCALENDAR
)");
        // The end date is exclusive, so this event covers 8 January alone: 1736294400000 to
        // 1736380800000 with the zone fixed to UTC.
        put(root / "work" / "holiday.ics", R"(BEGIN:VCALENDAR
VERSION:2.0
BEGIN:VEVENT
UID:holiday-1
SUMMARY:团建
DTSTART;VALUE=DATE:20250108
DTEND;VALUE=DATE:20250109
END:VEVENT
END:VCALENDAR
)");
        // Without a calendar name the folder's name is used, and the colour is given as a word.
        // The event has no summary, which must give an empty title, and a duration in place of an
        // end.
        put(root / "personal" / "a.ics", R"(BEGIN:VCALENDAR
VERSION:2.0
COLOR:turquoise
BEGIN:VEVENT
UID:gym
DTSTART:20250107T010000Z
DURATION:PT1H
END:VEVENT
END:VCALENDAR
)");
        // A folder without files is still a calendar, with its folder name as title and the
        // default grey, while the hidden folder must not show up at all.
        fs::create_directories(root / "empty");
        put(root / ".hidden" / "x.ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    }

private:
    std::optional<std::string> m_saved_tz;
};

// The eight-digit colour of the work calendar loses its last two digits, and the colour word of
// the personal one becomes its hex value.
TEST_F(CalendarsTest, CalendarsAreTheFoldersWithTheirNamesAndColours) {
    TempDir dir;
    make_vdir(dir.path());
    EXPECT_EQ(calendars_json(list_calendars(dir.path())),
              R"([{"account":"","color":"#8e8e93","id":"empty","title":"empty"},)"
              R"({"account":"","color":"#40e0d0","id":"personal","title":"personal"},)"
              R"({"account":"","color":"#ff2d55","id":"work","title":"工作"}])");
}

// The moved occurrence keeps the id of its original slot, 1736733600000, while its start is the
// new time, 1736748000000. The occurrence of 20 January falls inside the period and is missing
// because of the exclusion. Blank locations and absent links leave their keys out of the JSON
// instead of giving empty strings.
TEST_F(CalendarsTest, EventsOfAPeriodAreExpandedFilteredAndSorted) {
    TempDir dir;
    make_vdir(dir.path());
    const std::vector<std::string> own{"me@example.com"};
    // 2025-01-06 00:00 to 2025-01-21 00:00 in Shanghai.
    const auto events = list_events(dir.path(), 1736092800000, 1737388800000, own);
    EXPECT_EQ(events_json(events),
              R"([{"allDay":false,"attendees":["张三","lisi","wang","me"],"calendarId":"work","color":"#ff2d55",)"
              R"("end":1736130600000,"id":"standup-1@1736128800000","joinUrl":"https://zoom.us/j/123456789",)"
              R"("location":"会议室 B","start":1736128800000,"title":"周会"},)"
              R"({"allDay":false,"attendees":[],"calendarId":"personal","color":"#40e0d0","end":1736215200000,)"
              R"("id":"gym@1736211600000","start":1736211600000,"title":""},)"
              R"({"allDay":false,"attendees":["Other","me"],"calendarId":"work","color":"#ff2d55","end":1736215200000,)"
              R"("id":"review-1@1736211600000","joinUrl":"https://meet.google.com/abc-defg-hij",)"
              R"("location":"https://meet.google.com/abc-defg-hij","start":1736211600000,"title":"评审"},)"
              R"({"allDay":true,"attendees":[],"calendarId":"work","color":"#ff2d55","end":1736380800000,)"
              R"("id":"holiday-1@1736294400000","start":1736294400000,"title":"团建"},)"
              R"({"allDay":false,"attendees":["张三"],"calendarId":"work","color":"#ff2d55","end":1736749800000,)"
              R"("id":"standup-1@1736733600000","joinUrl":"https://meeting.tencent.com/dm/abcd",)"
              R"("start":1736748000000,"title":"周会（改期）"}])");
}

// The period is exactly the hour the three events share. With no address to compare, nobody's
// refusal can be recognised as the user's, so the declined event appears, but the cancelled one
// still does not.
TEST_F(CalendarsTest, WithoutTheUsersAddressADeclinedEventIsListed) {
    TempDir dir;
    make_vdir(dir.path());
    const auto events = list_events(dir.path(), 1736211600000, 1736215200000, {});
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"gym@1736211600000", "declined-1@1736211600000", "review-1@1736211600000"}));
}

TEST_F(CalendarsTest, ThePeriodSelectsOverlappingOccurrences) {
    TempDir dir;
    make_vdir(dir.path());
    struct Case {
        std::string name;
        std::int64_t from;
        std::int64_t to;
        std::vector<std::string> ids;
    };
    // The first and third cases fix the borders: an event that starts at `to` or ends at `from` is
    // outside, so adjoining periods do not list a meeting twice. The meeting runs from
    // 1736128800000 to 1736130600000, and a period wholly within it still finds it. A reversed
    // period gives an empty list and no error.
    const std::vector<Case> cases{
        {"ends where the meeting starts", 1736100000000, 1736128800000, {}},
        {"starts in the middle of it", 1736129000000, 1736129100000, {"standup-1@1736128800000"}},
        {"starts where it ends", 1736130600000, 1736131000000, {}},
        {"the excluded date", 1737331200000, 1737338400000, {}},
        {"a later week", 1737936000000, 1737950000000, {"standup-1@1737943200000"}},
        {"from after to", 1737388800000, 1736092800000, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        for (const auto& e : list_events(dir.path(), c.from, c.to, {})) ids.push_back(e.id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

// Calendars written in another encoding (a GBK calendar and folder name, a
// Latin-1 title) are repaired so that the whole reply stays readable, and the
// other calendars are listed as ever.
TEST_F(CalendarsTest, TextThatIsNotUtf8IsRepairedInTheReplies) {
    TempDir dir;
    make_vdir(dir.path());
    const std::string gbk = "\xb9\xa4\xd7\xf7";  // "工作" in GBK
    // Broken bytes are placed in the folder name, calendar name, uid, title, location, description
    // and attendee name, because one of them left as it is would make the whole JSON reply
    // unreadable.
    put(dir.path() / ("gbk-" + gbk) / "a.ics",
        "BEGIN:VCALENDAR\nVERSION:2.0\nX-WR-CALNAME:" + gbk +
            "\nBEGIN:VEVENT\nUID:caf\xe9\nSUMMARY:R\xe9union\nLOCATION:Salle \xe0 c\xf4t\xe9\n"
            "DESCRIPTION:Voil\xe0 https://meet.google.com/abc-defg-hij\n"
            "ATTENDEE;CN=Andr\xe9:mailto:andre@example.com\nDTSTART:20250107T010000Z\nDURATION:PT1H\n"
            "END:VEVENT\nEND:VCALENDAR\n");

    const std::string calendars = calendars_json(list_calendars(dir.path()));
    EXPECT_TRUE(domain::text::is_valid(calendars));
    EXPECT_TRUE(domain::json::parse_node(calendars).has_value());
    const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
    // The folder name has four bytes that do not form valid UTF-8. The search pins the first two
    // replacement characters behind the readable prefix, which is enough to show that the id keeps
    // its valid part.
    EXPECT_NE(calendars.find(R"({"account":"","color":"#8e8e93","id":"gbk-)" + replacement + replacement),
              std::string::npos)
        << calendars;
    EXPECT_NE(calendars.find(R"("id":"work","title":"工作"})"), std::string::npos) << calendars;

    const std::string events = events_json(list_events(dir.path(), 1736211600000, 1736215200000, {}));
    EXPECT_TRUE(domain::text::is_valid(events));
    EXPECT_TRUE(domain::json::parse_node(events).has_value());
    // In the event's fields a lone Latin-1 byte becomes one replacement character and the letters
    // around it stay. The link in the description comes through whole, although a broken byte
    // stands before it.
    EXPECT_NE(events.find("\"attendees\":[\"Andr\xef\xbf\xbd\"]"), std::string::npos) << events;
    EXPECT_NE(events.find("\"id\":\"caf\xef\xbf\xbd@1736211600000\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"joinUrl\":\"https://meet.google.com/abc-defg-hij\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"location\":\"Salle \xef\xbf\xbd c\xef\xbf\xbdt\xef\xbf\xbd\""), std::string::npos)
        << events;
    EXPECT_NE(events.find("\"title\":\"R\xef\xbf\xbdunion\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"id\":\"gym@1736211600000\""), std::string::npos) << events;
}

// A rule that has run for years is followed from the asked period, however
// many occurrences lie before it.
TEST_F(CalendarsTest, RepeatingEventsAreExpandedFromTheAskedPeriod) {
    struct Case {
        std::string name;
        std::string lines;  // between BEGIN:VEVENT and END:VEVENT
        std::int64_t from;
        std::int64_t to;
        std::vector<std::string> ids;
    };
    // 2025-01-07 01:00 to 03:00 UTC, unless a case says otherwise.
    const std::int64_t from = 1736211600000;
    const std::int64_t to = 1736218800000;
    // The ids show which occurrences must be found. The hourly rule gives 01:00 and 02:00 but not
    // 03:00, where the period ends. The daily event of two hours that began at 00:30 still
    // overlaps and is listed under that start. Some 131,500 hours lie between the first start and
    // the period, so a count of 200000 reaches it, while a count of 1000 runs out in February
    // 2010.
    const std::vector<Case> cases{
        {"hourly since 2010", "DTSTART:20100104T090000Z\nDURATION:PT30M\nRRULE:FREQ=HOURLY\n", from, to,
         {"e@1736211600000", "e@1736215200000"}},
        {"every quarter hour since 2020",
         "DTSTART:20200101T000000Z\nDURATION:PT5M\nRRULE:FREQ=MINUTELY;INTERVAL=15\n", from, 1736214000000,
         {"e@1736211600000", "e@1736212500000", "e@1736213400000"}},
        {"an occurrence that began before the period",
         "DTSTART:20100104T003000Z\nDURATION:PT2H\nRRULE:FREQ=DAILY\n", from, to, {"e@1736209800000"}},
        {"weekly on two days in a zone since 2012",
         "DTSTART;TZID=Asia/Shanghai:20120102T100000\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\n",
         1736092800000, 1736352000000, {"e@1736128800000", "e@1736301600000"}},
        {"a count that reaches the period", "DTSTART:20100104T090000Z\nDURATION:PT30M\nRRULE:FREQ=HOURLY;COUNT=200000\n",
         from, to, {"e@1736211600000", "e@1736215200000"}},
        {"a count that ends before it", "DTSTART:20100104T090000Z\nDURATION:PT30M\nRRULE:FREQ=HOURLY;COUNT=1000\n",
         from, to, {}},
        {"an end before it", "DTSTART:20100104T090000Z\nDURATION:PT30M\nRRULE:FREQ=HOURLY;UNTIL=20150101T000000Z\n",
         from, to, {}},
        {"an excluded occurrence",
         "DTSTART:20100104T090000Z\nDURATION:PT30M\nRRULE:FREQ=HOURLY\nEXDATE:20250107T010000Z\n", from, to,
         {"e@1736215200000"}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps one case's event out of the next one's list.
        TempDir dir;
        put(dir.path() / "long" / "e.ics",
            "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:e\n" + c.lines + "END:VEVENT\nEND:VCALENDAR\n");
        std::vector<std::string> ids;
        for (const auto& e : list_events(dir.path(), c.from, c.to, {})) ids.push_back(e.id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

// A missing folder is an ordinary state and not an error: both lists come back as empty arrays,
// even for a period that runs to the year 2100.
TEST_F(CalendarsTest, NoCalendarFolderMeansNoCalendars) {
    TempDir dir;
    EXPECT_EQ(calendars_json(list_calendars(dir.path() / "missing")), "[]");
    EXPECT_EQ(events_json(list_events(dir.path() / "missing", 0, 4102444800000, {})), "[]");
}

// The commands as the desktop program runs them, with the folder and the
// user's address from the environment.
TEST_F(CalendarsTest, TheCommandsPrintOneLineOfJson) {
    TempDir dir;
    make_vdir(dir.path() / "calendars");
    // The child process takes its settings from this environment, including the zone, which
    // decides where all-day events begin.
    const auto env = testing::helper_options({{"KELVARY_CALENDAR_DIR", (dir.path() / "calendars").string()},
                                          {"KELVARY_CALENDAR_EMAIL", "me@example.com"},
                                          {"TZ", "UTC"}});

    const testing::Outcome calendars = testing::run_helper({"calendars"}, env);
    EXPECT_EQ(calendars.status, 0) << calendars.err;
    // The functions called in this process supply the expected text, so the command may add
    // nothing but the final line feed. Error output must be empty, because text there is read as a
    // failure.
    EXPECT_EQ(calendars.out, calendars_json(list_calendars(dir.path() / "calendars")) + "\n");
    EXPECT_EQ(calendars.err, "");

    const testing::Outcome events =
        testing::run_helper({"events", "--from", "1736211600000", "--to", "1736215200000"}, env);
    EXPECT_EQ(events.status, 0) << events.err;
    // The declined event lies in this hour too. Its absence shows that the command takes the
    // user's address from the environment, as no argument carries it.
    EXPECT_EQ(events.out,
              R"([{"allDay":false,"attendees":[],"calendarId":"personal","color":"#40e0d0","end":1736215200000,)"
              R"("id":"gym@1736211600000","start":1736211600000,"title":""},)"
              R"({"allDay":false,"attendees":["Other","me"],"calendarId":"work","color":"#ff2d55","end":1736215200000,)"
              R"("id":"review-1@1736211600000","joinUrl":"https://meet.google.com/abc-defg-hij",)"
              R"("location":"https://meet.google.com/abc-defg-hij","start":1736211600000,"title":"评审"}])"
              "\n");
    EXPECT_EQ(events.err, "");

    // A folder that does not exist must still end with status 0 and an empty array.
    const testing::Outcome none = testing::run_helper(
        {"calendars"}, testing::helper_options({{"KELVARY_CALENDAR_DIR", (dir.path() / "nothing").string()}}));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "[]\n");
}

// A small file whose rules repeat every second: 20 events of 10 rules.
std::string flood_calendar() {
    std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Test//EN\n";
    for (int event = 0; event < 20; ++event) {
        text += "BEGIN:VEVENT\nUID:flood-" + std::to_string(event) + "\nSUMMARY:flood\n";
        text += "DTSTART:20240101T000000Z\nDTEND:20240101T000001Z\n";
        // None of the rules has a count or an end. In one week an interval of 1 gives 604,800
        // occurrences, and the ten rules of 20 events together about 35 million, from a file of a
        // few kilobytes.
        for (int rule = 1; rule <= 10; ++rule) text += "RRULE:FREQ=SECONDLY;INTERVAL=" + std::to_string(rule) + "\n";
        text += "END:VEVENT\n";
    }
    return text + "END:VCALENDAR\n";
}

TEST_F(CalendarsTest, AFileThatExpandsPastItsBoundsIsSkippedAndNamedAndTheOthersAreListed) {
    TempDir dir;
    const fs::path real = dir.path() / "real";
    const fs::path crafted = dir.path() / "crafted";
    make_vdir(real);
    make_vdir(crafted);
    // Put beside the real files of the work calendar, so the test shows that one file is skipped
    // and not its whole folder.
    put(crafted / "work" / "flood.ics", flood_calendar());
    // A single rule is enough to pass the bound: 7 * 86400 = 604,800 occurrences in the week asked
    // for.
    put(crafted / "other" / "one.ics", R"(BEGIN:VCALENDAR
VERSION:2.0
BEGIN:VEVENT
UID:every-second
DTSTART:20240101T000000Z
RRULE:FREQ=SECONDLY
END:VEVENT
END:VCALENDAR
)");
    // A week.
    const std::int64_t from = 1736121600000;
    const std::int64_t to = from + 7 * 86400 * 1000;
    const std::string expected = events_json(list_events(real, from, to, {}));
    // Guards the comparison below, which would prove nothing if the reference reply were empty.
    ASSERT_NE(expected.find("周会"), std::string::npos);

    std::vector<fs::path> skipped;
    // The skipped files leave no trace in the reply itself; they are reported through the extra
    // argument, in path order.
    EXPECT_EQ(events_json(list_events(crafted, from, to, {}, &skipped)), expected);
    EXPECT_EQ(skipped, (std::vector<fs::path>{crafted / "other" / "one.ics", crafted / "work" / "flood.ics"}));

    const auto env = testing::helper_options({{"KELVARY_CALENDAR_DIR", crafted.string()}, {"TZ", "UTC"}});
    const testing::Outcome events =
        testing::run_helper({"events", "--from", std::to_string(from), "--to", std::to_string(to)}, env);
    EXPECT_EQ(events.status, 0) << events.err;
    EXPECT_EQ(events.out, expected + "\n");
    // The command still succeeds and prints the full reply. The notices go to error output, one
    // line per file, in the same order as the skipped paths.
    EXPECT_EQ(events.err, "已跳过日历文件（日程过多，无法展开）：" + (crafted / "other" / "one.ics").string() +
                              "\n已跳过日历文件（日程过多，无法展开）：" + (crafted / "work" / "flood.ics").string() +
                              "\n");
}

// Crafted files: nested deeper than libical's recursive free can go, and
// larger than any real calendar (many ordinary events, or one event with a
// huge description). The real calendars beside them are read as always.
std::string nested_calendar(std::size_t depth) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    // One level takes 26 bytes, 14 to open and 12 to close, and the 64 cover the calendar's own
    // lines. Reserving up front saves repeated copying at a million levels.
    text.reserve(depth * 26 + 64);
    for (std::size_t i = 0; i < depth; ++i) text += "BEGIN:VEVENT\r\n";
    for (std::size_t i = 0; i < depth; ++i) text += "END:VEVENT\r\n";
    return text + "END:VCALENDAR\r\n";
}

// Writes `head`, then `body` again and again until the file holds `bytes`,
// then `tail`.
void put_large(const fs::path& path, std::string_view head, std::string_view body, std::string_view tail,
               std::uintmax_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // The body is first repeated into a block of at least 1 MiB, so that a file of hundreds of
    // megabytes takes a few hundred writes instead of millions of small ones.
    std::string block;
    while (block.size() < (1u << 20)) block += body;
    out << head;
    // Whole blocks are written, so the file may pass `bytes` by less than one block, but it does
    // not fall short and does not cut a body in two.
    for (std::uintmax_t written = head.size(); written < bytes; written += block.size()) out << block;
    out << tail;
    // Buffered data can still fail to reach the disk, for instance when it is full, and a short
    // file would not test the size limit.
    ASSERT_TRUE(out.flush()) << path;
}

TEST_F(CalendarsTest, CraftedFilesAreSkippedWithTheirReasonsAndTheRealCalendarIsListed) {
    TempDir dir;
    const fs::path real = dir.path() / "real";
    const fs::path crafted = dir.path() / "crafted";
    make_vdir(real);
    make_vdir(crafted);
    // These two have a folder of their own, which then holds no readable file, while the large
    // files below sit among the work calendar's real ones.
    put(crafted / "nested" / "deep.ics", nested_calendar(300'000));
    put(crafted / "nested" / "deeper.ics", nested_calendar(1'000'000));
    constexpr std::uintmax_t huge = 200ULL * 1024 * 1024;
    put_large(crafted / "work" / "many.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n",
              "BEGIN:VEVENT\r\nUID:many\r\nSUMMARY:例会\r\nDTSTART:20250107T010000Z\r\n"
              "DTEND:20250107T020000Z\r\nEND:VEVENT\r\n",
              "END:VCALENDAR\r\n", huge);
    // The body starts with a line break and a space, which makes it a continuation line. The whole
    // 200 MiB therefore belong to one description, whereas the file above reaches its size through
    // many small events.
    put_large(crafted / "work" / "notes.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:notes\r\nDTSTART:20250107T010000Z\r\n"
              "DESCRIPTION:x",
              "\r\n xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
              "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", huge);
    const std::int64_t from = 1736121600000;
    const std::int64_t to = from + 7 * 86400 * 1000;
    const std::string expected = events_json(list_events(real, from, to, {}));
    ASSERT_NE(expected.find("周会"), std::string::npos);

    // Here the skipped files are collected together with a reason, so that a file refused for its
    // nesting can be told from one refused for its size.
    std::vector<Skip> skipped;
    EXPECT_EQ(events_json(list_events(crafted, from, to, {}, &skipped)), expected);
    const std::vector<Skip> reasons = {
        {crafted / "nested" / "deep.ics", SkipReason::malformed},
        {crafted / "nested" / "deeper.ics", SkipReason::malformed},
        {crafted / "work" / "many.ics", SkipReason::too_large},
        {crafted / "work" / "notes.ics", SkipReason::too_large},
    };
    EXPECT_EQ(skipped, reasons);

    const auto env = testing::helper_options({{"KELVARY_CALENDAR_DIR", crafted.string()}, {"TZ", "UTC"}});
    // The results come back in the order of the argument lists: the calendar list first, the
    // events second.
    const auto [listed, events] = [&] {
        auto both = testing::run_helpers(
            {{"calendars"}, {"events", "--from", std::to_string(from), "--to", std::to_string(to)}}, env);
        return std::pair(both[0], both[1]);
    }();
    // Notices follow path order, so the nested folder precedes work, and each line's wording
    // depends on the reason.
    const std::string named = "已跳过日历文件（日历文件结构异常）：" + (crafted / "nested" / "deep.ics").string() +
                              "\n已跳过日历文件（日历文件结构异常）：" + (crafted / "nested" / "deeper.ics").string() +
                              "\n已跳过日历文件（日历文件过大）：" + (crafted / "work" / "many.ics").string() +
                              "\n已跳过日历文件（日历文件过大）：" + (crafted / "work" / "notes.ics").string() + "\n";
    EXPECT_EQ(events.status, 0) << events.err;
    EXPECT_EQ(events.out, expected + "\n");
    EXPECT_EQ(events.err, named);
    // The calendar list reads the work folder's files up to the one that
    // names it, past the large ones, and names them too.
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The folder whose files are both skipped is still a calendar, under its folder name and the
    // default colour. It is inserted after "empty" because the list is ordered, and the check on
    // the first entry makes sure that this place is right.
    std::vector<Calendar> with_nested = list_calendars(real);
    ASSERT_EQ(with_nested.at(0).id, "empty");
    with_nested.insert(with_nested.begin() + 1, Calendar{"nested", "nested", "", "#8e8e93"});
    EXPECT_EQ(listed.out, calendars_json(with_nested) + "\n");
    EXPECT_EQ(listed.err, named);
}

// libical nests a component in the one before for every BEGIN line (any
// case, with parameters, folded), and every END closes the innermost, what
// ever it names. The count must never be shallower than the tree it builds.
std::size_t parsed_depth(const std::string& text) {
    calendar::Component root = calendar::parse_text(text);
    std::size_t deepest = 0;
    // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack of the
    // test itself. The root counts as depth 1, and text that yields no component gives 0.
    std::vector<std::pair<icalcomponent*, std::size_t>> open;
    if (root) open.emplace_back(root.get(), 1);
    while (!open.empty()) {
        auto [component, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        // libical keeps the position of this walk inside the parent component. The children are
        // therefore stacked in one pass before another component is taken up.
        for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c != nullptr;
             c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
            open.emplace_back(c, depth + 1);
        }
    }
    return deepest;
}

TEST(CalendarNesting, IsCountedAtLeastAsDeepAsLibicalBuildsIt) {
    struct Case {
        std::string name;
        std::string open;
        std::string close;
        std::size_t depth;  // as counted, with the VCALENDAR around five opens
    };
    // Five opens inside the calendar make 6. An indented BEGIN continues the line before it and
    // opens nothing, which leaves 1. In the last case a round opens two and closes one, although
    // the END names something else, so the fifth round starts at depth 5 and peaks at 7.
    const std::vector<Case> cases = {
        {"plain", "BEGIN:VEVENT\r\n", "END:VEVENT\r\n", 6},
        {"lower case", "begin:vevent\r\n", "end:vevent\r\n", 6},
        {"parameters", "BEGIN;X-A=1:VEVENT\r\n", "END;X-A=1:VEVENT\r\n", 6},
        {"folded name", "BEG\r\n IN:VEVENT\r\n", "E\r\n\tND:VEVENT\r\n", 6},
        {"folded value", "BEGIN:VEV\r\n ENT\r\n", "END:VEVENT\r\n", 6},
        {"line feeds only", "BEGIN:VEVENT\n", "END:VEVENT\n", 6},
        {"space before the colon", "BEGIN :VEVENT\r\n", "END :VEVENT\r\n", 6},
        {"empty value", "BEGIN:\r\n", "END:\r\n", 6},
        {"unknown names", "BEGIN:X-THING\r\n", "END:OTHER\r\n", 6},
        {"a continuation is no BEGIN", " BEGIN:VEVENT\r\n", "", 1},
        {"two opens, one close", "BEGIN:VEVENT\r\nBEGIN:VALARM\r\nEND:VTODO\r\n", "END:VEVENT\r\n", 7},
    };
    for (const Case& c : cases) {
        std::string text = "BEGIN:VCALENDAR\r\n";
        for (int i = 0; i < 5; ++i) text += c.open;
        for (int i = 0; i < 5; ++i) text += c.close;
        text += "END:VCALENDAR\r\n";
        // The bound of 100 lies well above these depths, so the count is exact here and not cut
        // short.
        EXPECT_EQ(calendar::nesting_depth(text, 100), c.depth) << c.name;
        // The count may come out deeper than the real tree, which at worst refuses a file, but a
        // shallower one would let a tree through that is too deep to free.
        EXPECT_GE(calendar::nesting_depth(text, 100), parsed_depth(text)) << c.name;
    }

    // Lines of every such kind in random order.
    const std::vector<std::string> lines = {"BEGIN:VEVENT\r\n", "begin;x=1:VTODO\r\n", "BEG\r\n IN:X\r\n",
                                            "END:VEVENT\r\n",   "end:VTODO\r\n",      "E\r\n ND:Y\r\n",
                                            "SUMMARY:BEGIN\r\n", " BEGIN:X\r\n",       "DTSTART:20250101T000000Z\n",
                                            "END\r\n",          "BEGIN\r\n",          "X-END;BEGIN=1:END\r\n",
                                            "BEGIN;X=1\r\n",     "END;X=1\r\n",       "Begin : VEVENT\r\n"};
    // The fixed seed gives the same 2000 texts in every run, so a failure can be repeated; the
    // text is printed with it.
    std::mt19937 random(76);
    for (int round = 0; round < 2000; ++round) {
        std::string text = "BEGIN:VCALENDAR\r\n";
        // With 1 to 60 lines, of which none opens more than one component, the depth is at most 61
        // and the bound of 1000 does not come into play.
        const int count = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) text += lines[random() % lines.size()];
        text += "END:VCALENDAR\r\n";
        EXPECT_GE(calendar::nesting_depth(text, 1000), parsed_depth(text)) << text;
    }

    // The count stops soon after the bound rather than reading on.
    EXPECT_EQ(calendar::nesting_depth(nested_calendar(1'000'000), 64), 65u);
    // 63 events inside the calendar make exactly 64, which is at the bound and is reported as it
    // is. A result of 65, as above, therefore means "deeper than the bound" and not a true depth.
    EXPECT_EQ(calendar::nesting_depth(nested_calendar(63), 64), 64u);
}

// Of 23 files the first 20 are named and one last line counts the other 3, which makes 21 lines.
// Bare paths, which carry no reason, get the wording for too many events. An empty list gives no
// line, so a clean run keeps error output empty.
TEST(CalendarSkips, AreNamedUpToALimitAndTheRestCounted) {
    std::vector<fs::path> skipped;
    for (int i = 0; i < 23; ++i) skipped.push_back("/c/" + std::to_string(i) + ".ics");
    const auto lines = skip_notices(skipped);
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[0], "已跳过日历文件（日程过多，无法展开）：/c/0.ics");
    EXPECT_EQ(lines[20], "另有 3 个日历文件已跳过");
    EXPECT_TRUE(skip_notices({}).empty());
}

TEST(CalendarColours, AreWrittenAsSixLowerCaseDigits) {
    // Three digits are doubled, so #F0A becomes #ff00aa; eight digits lose the last two;
    // surrounding blanks and the case of a colour word do not matter. Five digits, letters beyond
    // f, unknown words and empty text give no colour.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"#FF2D55", "#ff2d55"},     {"#ff2d55ff", "#ff2d55"}, {"#F0A", "#ff00aa"}, {"Turquoise", "#40e0d0"},
        {" #123456 ", "#123456"},   {"#12345", std::nullopt}, {"#ggg", std::nullopt}, {"", std::nullopt},
        {"not-a-colour", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(hex_color(text), expected) << text;
}

TEST(AttendeeNames, ComeFromTheNameElseAMailtoAddress) {
    using Name = std::optional<std::string_view>;
    struct Case {
        Name name;
        Name address;
        std::optional<std::string> expected;
    };
    // A name that looks like an address is cut to the part before its "@", after leading ones are
    // dropped: "@@li@x" gives "li". An empty name falls back to the address, but a name of just
    // "@" gives nothing even when the address is usable. The address counts only with a lower-case
    // "mailto:" in front.
    const std::vector<Case> cases{
        {"张三", "mailto:z@example.com", "张三"},
        {"wang@example.com", std::nullopt, "wang"},
        {"@@li@x", std::nullopt, "li"},
        {"@", "mailto:at@example.com", std::nullopt},
        {"", "mailto:lisi@example.com", "lisi"},
        {std::nullopt, "mailto:lisi@example.com", "lisi"},
        {std::nullopt, "MAILTO:upper@example.com", std::nullopt},
        {std::nullopt, "urn:uuid:1234", std::nullopt},
        {std::nullopt, "lisi@example.com", std::nullopt},
        {std::nullopt, "mailto:@", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_name(c.name, c.address), c.expected)
            << c.name.value_or("(none)") << " / " << c.address.value_or("(none)");
    }
}

TEST(CalendarRoot, FollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> dir;
        std::optional<std::string> data;
        std::string home;
        std::string expected;
    };
    // The calendar folder's own variable wins and is used as it stands; the data folder and the
    // home folder get "calendars" or the usual path below them appended. The last case shows that
    // an empty value counts as unset and that a relative data folder is ignored.
    const std::vector<Case> cases{
        {"/cal", "/data", "/home/u", "/cal"},
        {std::nullopt, "/data", "/home/u", "/data/calendars"},
        {"", "relative", "/home/u", "/home/u/.local/share/calendars"},
    };
    // Saved because the cases overwrite it; the tests that follow in this process may depend on
    // the real home folder.
    const std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        // A missing value has to be removed and not merely skipped, or the setting of the case
        // before would still apply.
        c.dir ? ::setenv("KELVARY_CALENDAR_DIR", c.dir->c_str(), 1) : ::unsetenv("KELVARY_CALENDAR_DIR");
        c.data ? ::setenv("XDG_DATA_HOME", c.data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
        ::setenv("HOME", c.home.c_str(), 1);
        EXPECT_EQ(calendar_root(), fs::path(c.expected));
    }
    ::unsetenv("KELVARY_CALENDAR_DIR");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(OwnAddresses, AreReadFromTheEnvironment) {
    ::setenv("KELVARY_CALENDAR_EMAIL", "me@example.com, Me <me@work.example>", 1);
    // Entries are separated by commas, and one written as a name with an address in angle brackets
    // is reduced to the address.
    EXPECT_EQ(own_addresses(), (std::vector<std::string>{"me@example.com", "me@work.example"}));
    ::unsetenv("KELVARY_CALENDAR_EMAIL");
}

}  // namespace
}  // namespace helper::commands::calendars
