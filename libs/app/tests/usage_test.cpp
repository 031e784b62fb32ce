/*
 * Tests the usage counters, kept as one JSON row of the setting table, and the report that sends
 * past days to an endpoint. Additions and active marks change the entry of the current day; a
 * report then takes the days before today, oldest first, posts each one and removes it once
 * accepted. The first-in-week, first-in-month and value flags depend on the last weeks and month
 * stored in the same row, so the order of sending shows in the bodies. Today and the monotonic
 * clock are injected, which lets the tests move time without waiting.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/store/db.h"
#include "app/store/settings.h"
#include "app/usage/usage.h"
#include "app_fixture.h"
#include "log_capture.h"
#include "settings_fixture.h"
#include "support/testing/http_server.h"
#include "store_fixture.h"
#include "temp_dir.h"

using app::store::Connection;
using app::store::Db;
using app::testing::open_db;
using app::testing::TempDir;
using namespace std::chrono;
namespace usage = app::usage;
using usage::Counter;

namespace {

// The stored row as text, or none.
std::optional<std::string> row(Db& db) {
    return db
        .read([&](Connection& c) {
            return c.query_row("SELECT value FROM setting WHERE key = 'usage'",
                               [](const app::store::Row& r) { return r.get<std::string>(0); });
        })
        .value();
}

// Replaces the whole row, so a test states the complete starting state. A failed ASSERT here ends
// only this helper; the calling test runs on.
void put_row(Db& db, const std::string& text) {
    ASSERT_TRUE(db.transaction([&](app::store::Tx& c) {
        return c->execute("INSERT INTO setting(key, value) VALUES ('usage', ?1) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         text);
    }));
}

// Goes through the parser of the usage code, unlike row, so unreadable text shows up as an empty
// state.
usage::State stored(Db& db) { return db.read([](Connection& c) { return usage::load(c); }).value(); }

// The quoted key of a day of January or February 2025, counted from 1 January.
std::string fmt_day(int n) {
    // Day 1 is 1 January, so day 35 becomes 4 February. The quotes are part of the result because
    // it is pasted into JSON as a key.
    const sys_days day = sys_days(2025y / January / 1) + days(n - 1);
    return "\"" + domain::usage::day_key(year_month_day(day)) + "\"";
}

}  // namespace

TEST(Usage, FirstAdditionCreatesTheStateWithItsInstallWeek) {
    TempDir tmp;
    auto db = open_db(tmp);
    auto u = usage::Usage::create(db, [] { return 2025y / February / 14; });
    u->add(Counter::asks, 1);
    // 14 February 2025 is the Friday of ISO week 7. The fields not yet known are written as null
    // rather than left out.
    EXPECT_EQ(row(*db), R"({"days":{"2025-02-14":{"asks":1}},"installWeek":"2025-W07","lastMonth":null,)"
                        R"("lastValueWeek":null,"lastWeek":null})");
}

TEST(Usage, AddingZeroWritesNothing) {
    TempDir tmp;
    auto db = open_db(tmp);
    auto u = usage::Usage::create(db, [] { return 2025y / February / 14; });
    u->add(Counter::recordings, 0);
    EXPECT_EQ(row(*db), std::nullopt);
}

TEST(Usage, InstallWeekIsSetOnceAndCountersAddUp) {
    TempDir tmp;
    auto db = open_db(tmp);
    ASSERT_TRUE(usage::add_tx(*db, 2025y / December / 29, Counter::recording_minutes, 3));
    ASSERT_TRUE(usage::add_tx(*db, 2025y / December / 29, Counter::recording_minutes, 2));
    ASSERT_TRUE(usage::add_tx(*db, 2026y / January / 12, Counter::model_download_failed, 1));
    ASSERT_TRUE(usage::mark_active_tx(*db, 2026y / January / 12));
    const auto s = stored(*db);
    // ISO weeks may belong to the next year: 29 December 2025 is the Monday of 2026-W01. The
    // additions of 12 January leave this first value alone.
    EXPECT_EQ(s.install_week, "2026-W01");
    EXPECT_EQ(s.days.at("2025-12-29"), (domain::usage::Counts{{"recordingMinutes", 5}}));
    EXPECT_EQ(s.days.at("2026-01-12"), (domain::usage::Counts{{"active", 1}, {"modelDownloadFailed", 1}}));
}

TEST(Usage, MarkActiveRunsOncePerDayInAProcess) {
    TempDir tmp;
    auto db = open_db(tmp);
    year_month_day today = 2021y / January / 3;
    // The lambda reads the variable at each call, so assigning today below moves the date for this
    // object.
    auto u = usage::Usage::create(db, [&] { return today; });
    u->mark_active();
    // 3 January 2021 is a Sunday and still belongs to the last ISO week of 2020.
    EXPECT_EQ(stored(*db).install_week, "2020-W53");
    EXPECT_EQ(stored(*db).days.at("2021-01-03"), (domain::usage::Counts{{"active", 1}}));

    // The second call of the day runs no transaction: a row removed meanwhile stays gone.
    ASSERT_TRUE(db->transaction([](app::store::Tx& c) { return c->execute("DELETE FROM setting WHERE key = 'usage'"); }));
    u->mark_active();
    EXPECT_EQ(row(*db), std::nullopt);

    // A new process on the same day marks it again; "active" stays 1.
    put_row(*db, R"({"days":{"2021-01-03":{"active":7,"asks":2}}})");
    // The memory of having marked the day lives in the object, so a fresh one writes again. The
    // planted 7 shows that active is set to 1 and not added to, while asks keeps its 2.
    usage::Usage::create(db, [&] { return today; })->mark_active();
    EXPECT_EQ(stored(*db).days.at("2021-01-03"), (domain::usage::Counts{{"active", 1}, {"asks", 2}}));

    today = 2021y / January / 4;
    u->mark_active();
    EXPECT_EQ(stored(*db).days.at("2021-01-04"), (domain::usage::Counts{{"active", 1}}));
}

TEST(Usage, UnreadableStateStartsOverEmpty) {
    // In turn: a negative count, a fraction, a day that is not an object, text that is not JSON,
    // and an array at the top. One bad count discards the whole state, even the valid install week
    // beside it, so the next addition starts with 2025-W07.
    for (const char* text : {R"({"days":{"2025-02-13":{"asks":-1}},"installWeek":"2025-W06"})",
                             R"({"days":{"2025-02-13":{"asks":1.5}}})", R"({"days":{"2025-02-13":3}})", "{not json",
                             R"([1,2])"}) {
        TempDir tmp;
        auto db = open_db(tmp);
        put_row(*db, text);
        EXPECT_EQ(stored(*db), usage::State{}) << text;
        ASSERT_TRUE(usage::add_tx(*db, 2025y / February / 14, Counter::exports, 1));
        EXPECT_EQ(stored(*db).install_week, "2025-W07") << text;
        EXPECT_EQ(stored(*db).days.size(), 1u) << text;
    }
}

TEST(Usage, ConcurrentAdditionsAreNeverLost) {
    TempDir tmp;
    auto db = open_db(tmp);
    auto u = usage::Usage::create(db, [] { return 2025y / March / 1; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) u->add(Counter::recordings, 2);
        });
    }
    for (auto& t : threads) t.join();
    // Four threads, ten additions each, two at a time, make 80. An addition has to read and write
    // the row in one transaction; otherwise two threads could start from the same count and one
    // would be lost.
    EXPECT_EQ(stored(*db).days.at("2025-03-01").at("recordings"), 80u);
}

TEST(Usage, FailureIsLoggedAndSwallowed) {
    TempDir tmp;
    auto db = open_db(tmp);
    // Without the table both calls below must fail. They still return normally, and each leaves
    // one debug line, hence the count of 2.
    ASSERT_TRUE(db->transaction([](app::store::Tx& c) { return c->execute_batch("DROP TABLE setting"); }));
    app::testing::LogCapture log;
    auto u = usage::Usage::create(db, [] { return 2025y / March / 1; });
    u->add(Counter::imports, 1);
    u->mark_active();
    EXPECT_EQ(log.count(spdlog::level::debug, "使用统计未能保存"), 2u);
}

TEST(Usage, CounterKeysAndRecordingMinutes) {
    EXPECT_EQ(usage::key(Counter::recordings), "recordings");
    EXPECT_EQ(usage::key(Counter::recordings_interrupted), "recordingsInterrupted");
    EXPECT_EQ(usage::key(Counter::model_download_failed), "modelDownloadFailed");
    // Started minutes count in full: 61 seconds give 2, exactly 60 give 1, and 0 stays 0.
    EXPECT_EQ(usage::recording_minutes(61'000), 2u);
    EXPECT_EQ(usage::recording_minutes(60'000), 1u);
    EXPECT_EQ(usage::recording_minutes(0), 0u);
}

TEST(Usage, EndpointComesOnlyFromTheEnvironment) {
    TempDir tmp;
    auto db = open_db(tmp);
    // A null value stands for no variable. An empty one, or one that is not valid UTF-8 like the
    // last case, gives no endpoint either.
    const auto endpoint_with = [&](const char* value) {
        app::testing::ScopedEnv env("KELVARY_USAGE_URL", value);
        return usage::Usage::create(db)->endpoint();
    };
    EXPECT_EQ(endpoint_with(nullptr), std::nullopt);
    EXPECT_EQ(endpoint_with(""), std::nullopt);
    EXPECT_EQ(endpoint_with("http://127.0.0.1:9/u"), "http://127.0.0.1:9/u");
    EXPECT_EQ(endpoint_with("http://127.0.0.1:9/\xff"), std::nullopt);
}

// ---- the report ------------------------------------------------------------------

namespace {

using support::testing::HttpServer;
using Clock = std::chrono::steady_clock;

// A usage service over `db` whose today and monotonic clock the test moves.
struct Reporter {
    Reporter(std::shared_ptr<Db> db, const std::optional<std::string>& endpoint,
             std::shared_ptr<const app::settings::SettingsService> settings = nullptr) {
        // The variable is set only until the constructor ends, while reports run later, so create
        // has to read the endpoint itself.
        app::testing::ScopedEnv env("KELVARY_USAGE_URL", endpoint ? endpoint->c_str() : nullptr);
        // The lambdas hold this, so a Reporter must stay where it was built: a copy would still
        // read the date and clock of the first object.
        u = usage::Usage::create(std::move(db), {.settings = std::move(settings),
                                                 .today = [this] { return today; },
                                                 .clock = [this] { return now; },
                                                 .timeout = milliseconds(5000)});
    }
    year_month_day today = 2025y / March / 6;  // a Thursday of 2025-W10
    Clock::time_point now = Clock::time_point(hours(1000));
    // Declared last, so today and now are ready before it is created and outlive it when the
    // struct is destroyed.
    std::shared_ptr<usage::Usage> u;
};

// The report body the endpoint should get, with this machine's facts.
std::string body(const std::string& day, const std::string& install_week, bool first_week, bool first_month,
                 bool value, const std::string& counts, const std::string& flags = R"("llm":false,"calendar":false,"obsidian":false)",
                 const std::string& speech = "local") {
    // Bodies are compared as text, so the order of the fields matters as much as their values. The
    // version is written out here and has to match the one the report sends.
    const auto b = [](bool v) { return v ? "true" : "false"; };
    return R"({"day":")" + day + R"(","version":"0.1.1","os":")" + usage::os_version() + R"(","arch":")" +
           usage::architecture() + R"(","installWeek":")" + install_week + R"(","speech":")" + speech +
           R"(","firstInWeek":)" + b(first_week) + R"(,"firstInMonth":)" + b(first_month) + R"(,"valueInWeek":)" +
           b(value) + "," + flags + R"(,"counts":)" + counts + "}";
}

std::vector<std::string> bodies(const HttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.body);
    return out;
}

}  // namespace

TEST(UsageReport, WithoutAnEndpointNothingIsSentAndOnlyThirtyPastDaysAreKept) {
    TempDir tmp;
    auto db = open_db(tmp);
    std::string days;
    // Makes 1 January to 4 February, 35 past days; the row below adds today, 6 March.
    for (int d = 1; d <= 35; ++d) days += (days.empty() ? "" : ",") + fmt_day(d) + R"(:{"asks":1})";
    put_row(*db, R"({"days":{)" + days + R"(,"2025-03-06":{"active":1}}})");
    Reporter r(db, std::nullopt);
    ASSERT_TRUE(r.u->report());
    const auto s = stored(*db);
    // Thirty past days plus today. The limit goes by number of days and not by age: 6 January is
    // 59 days back and stays.
    EXPECT_EQ(s.days.size(), 31u);
    EXPECT_EQ(s.days.begin()->first, "2025-01-06");  // the five oldest went
    EXPECT_TRUE(s.days.contains("2025-03-06"));
}

TEST(UsageReport, EachPastDayIsSentOnceOldestFirstWithTheWeekAndMonthFlags) {
    TempDir tmp;
    auto db = open_db(tmp);
    HttpServer server([](support::testing::Connection& c) { c.reply(204, "text/plain", ""); });
    // The days are stored out of order on purpose of the check below, and the last week and month
    // lie just before 3 March. That Monday therefore opens both 2025-W10 and March, and with its
    // minutes and asks takes the value flag as well; the days after it find all three taken.
    put_row(*db, R"({"installWeek":"2025-W08","lastWeek":"2025-W09","lastMonth":"2025-02","lastValueWeek":null,)"
                 R"("days":{"2025-03-05":{"active":1},"2025-03-03":{"active":1,"minutes":1,"asks":2},)"
                 R"("2025-03-04":{"transcribed":3},"2025-03-06":{"active":1,"asks":9},"2025-03-07":{"asks":1}}})");
    Reporter r(db, server.url("/api/usage"));
    ASSERT_TRUE(r.u->report());

    // The active mark is not among the counts sent, so 5 March, which has nothing else, goes out
    // with an empty object.
    EXPECT_EQ(bodies(server), (std::vector<std::string>{
                                  body("2025-03-03", "2025-W08", true, true, true, R"({"asks":2,"minutes":1})"),
                                  body("2025-03-04", "2025-W08", false, false, false, R"({"transcribed":3})"),
                                  body("2025-03-05", "2025-W08", false, false, false, "{}"),
                              }));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/usage");
        EXPECT_EQ(request.header("content-type"), "application/json");
    }
    const auto s = stored(*db);
    EXPECT_EQ(s.last_week, "2025-W10");
    EXPECT_EQ(s.last_month, "2025-03");
    EXPECT_EQ(s.last_value_week, "2025-W10");
    // Today and later days wait.
    EXPECT_EQ(s.days.size(), 2u);
    EXPECT_TRUE(s.days.contains("2025-03-06"));
    EXPECT_TRUE(s.days.contains("2025-03-07"));
}

TEST(UsageReport, ARefusedReportKeepsEveryDayAndIsTriedAgainAnHourLater) {
    TempDir tmp;
    auto db = open_db(tmp);
    // The handler reads this at each request, so the test can switch from refusing to accepting
    // midway.
    std::atomic<int> status{500};
    HttpServer server([&](support::testing::Connection& c) { c.reply(status.load(), "text/plain", "no"); });
    // There is no install week here. The bodies are expected to carry 2025-W09, the week of these
    // days, and not 2025-W10, the week of today.
    put_row(*db, R"({"days":{"2025-03-01":{"minutes":1},"2025-03-02":{"exports":1}}})");
    Reporter r(db, server.url("/u"));
    app::testing::LogCapture log;

    ASSERT_TRUE(r.u->report());
    EXPECT_EQ(server.requests().size(), 1u);  // the run ends at the first refusal
    EXPECT_EQ(log.count(spdlog::level::debug, "使用统计未被接收 status=500"), 1u);
    EXPECT_EQ(stored(*db).days.size(), 2u);

    status = 200;
    r.now += std::chrono::minutes(59);
    ASSERT_TRUE(r.u->report());
    EXPECT_EQ(server.requests().size(), 1u);
    // The clock now stands 61 minutes before the refusal. The negative distance must not pass for
    // an hour gone by.
    r.now -= hours(2);  // a clock that went back does not count either
    ASSERT_TRUE(r.u->report());
    EXPECT_EQ(server.requests().size(), 1u);

    // From 61 minutes before to 119 minutes after the refusal, so the hour is over.
    r.now += hours(3);
    ASSERT_TRUE(r.u->report());
    const auto sent = bodies(server);
    ASSERT_EQ(sent.size(), 3u);
    // Equal bodies also show that the refused attempt did not move the stored week and month;
    // otherwise the flags would be false the second time.
    EXPECT_EQ(sent[1], sent[0]);  // the oldest day again, first
    // 1 March was accepted just before in the same run and took the week and month flags, so this
    // day of the same week has none.
    EXPECT_EQ(sent[2], body("2025-03-02", "2025-W09", false, false, false, R"({"exports":1})"));
    EXPECT_TRUE(stored(*db).days.empty());
}

TEST(UsageReport, AnEndpointThatIsNotAUrlEndsEveryRunQuietly) {
    TempDir tmp;
    auto db = open_db(tmp);
    put_row(*db, R"({"days":{"2025-03-01":{"asks":1}}})");
    // Any non-empty text is accepted as an endpoint at creation; the failure comes with the first
    // attempt to send. The run still reports success and the day is kept.
    Reporter r(db, "not a url");
    app::testing::LogCapture log;
    ASSERT_TRUE(r.u->report());
    EXPECT_EQ(log.count(spdlog::level::debug, "使用统计未能发送"), 1u);
    EXPECT_EQ(stored(*db).days.size(), 1u);
}

TEST(UsageReport, ValueInWeekIsSentOncePerWeekAndBadDayKeysAreSkipped) {
    TempDir tmp;
    auto db = open_db(tmp);
    HttpServer server([](support::testing::Connection& c) { c.reply(200, "application/json", "{}"); });
    // The week, month and value week are already those of 4 March, so all its flags are false. Of
    // the other keys, one lacks the zero padding and one names a day February does not have.
    put_row(*db, R"({"lastValueWeek":"2025-W10","lastWeek":"2025-W10","lastMonth":"2025-03",)"
                 R"("days":{"2025-03-04":{"minutes":1},"2025-3-5":{"asks":1},"2025-02-30":{"asks":1}}})");
    Reporter r(db, server.url());
    ASSERT_TRUE(r.u->report());
    EXPECT_EQ(bodies(server),
              (std::vector<std::string>{body("2025-03-04", "2025-W10", false, false, false, R"({"minutes":1})")}));
    EXPECT_EQ(stored(*db).days.size(), 2u);  // the unreadable keys stay until they age out
}

TEST(UsageReport, InstallationFactsComeFromTheSettings) {
    app::testing::SettingsFixture f;
    auto& settings = f.load();
    // This service, the calendar switch and the vault path below turn llm, calendar and obsidian
    // to true. A Reporter without settings sends all three as false.
    ASSERT_TRUE(settings.add_service(domain::settings::ModelServiceDraft{"custom", domain::settings::LlmProtocol::openai, "http://127.0.0.1:1/v1", std::nullopt, std::nullopt}));
    ASSERT_TRUE(settings.update({.calendar = domain::settings::CalendarSettings{true, {}},
                                 .obsidian = domain::settings::ObsidianSettings{"/vault", "会议纪要", false, true}}));
    HttpServer server([](support::testing::Connection& c) { c.reply(200, "application/json", "{}"); });
    put_row(*f.db, R"({"days":{"2025-03-01":{"active":1}}})");
    Reporter r(f.db, server.url(), f.service);
    ASSERT_TRUE(r.u->report());
    // A day with nothing but the active mark still takes the week and month flags, but not the
    // value flag.
    EXPECT_EQ(bodies(server), (std::vector<std::string>{body("2025-03-01", "2025-W09", true, true, false, "{}",
                                                             R"("llm":true,"calendar":true,"obsidian":true)")}));
}
