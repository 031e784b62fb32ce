#include <gtest/gtest.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/store/db.h"
#include "app/store/settings.h"
#include "app/usage/usage.h"
#include "log_capture.h"
#include "temp_dir.h"

using app::store::Connection;
using app::store::Db;
using app::testing::TempDir;
using namespace std::chrono;
namespace usage = app::usage;
using usage::Counter;

namespace {

std::shared_ptr<Db> open_db(const TempDir& tmp) {
    auto db = Db::open(tmp.path() / "kelvary.db");
    if (!db) throw std::runtime_error(db.error().debug());
    return *db;
}

// The stored row as text, or none.
std::optional<std::string> row(Db& db) {
    return db
        .read([&](Connection& c) {
            return c.query_row("SELECT value FROM setting WHERE key = 'usage'",
                               [](const app::store::Row& r) { return r.get<std::string>(0); });
        })
        .value();
}

void put_row(Db& db, const std::string& text) {
    ASSERT_TRUE(db.read([&](Connection& c) {
        return c.execute("INSERT INTO setting(key, value) VALUES ('usage', ?1) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         text);
    }));
}

usage::State stored(Db& db) { return db.read([](Connection& c) { return usage::load(c); }).value(); }

}  // namespace

TEST(Usage, FirstAdditionCreatesTheStateWithItsInstallWeek) {
    TempDir tmp;
    auto db = open_db(tmp);
    auto u = usage::Usage::create(db, [] { return 2025y / February / 14; });
    u->add(Counter::asks, 1);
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
    EXPECT_EQ(s.install_week, "2026-W01");
    EXPECT_EQ(s.days.at("2025-12-29"), (domain::usage::Counts{{"recordingMinutes", 5}}));
    EXPECT_EQ(s.days.at("2026-01-12"), (domain::usage::Counts{{"active", 1}, {"modelDownloadFailed", 1}}));
}

TEST(Usage, MarkActiveRunsOncePerDayInAProcess) {
    TempDir tmp;
    auto db = open_db(tmp);
    year_month_day today = 2021y / January / 3;
    auto u = usage::Usage::create(db, [&] { return today; });
    u->mark_active();
    EXPECT_EQ(stored(*db).install_week, "2020-W53");
    EXPECT_EQ(stored(*db).days.at("2021-01-03"), (domain::usage::Counts{{"active", 1}}));

    // The second call of the day runs no transaction: a row removed meanwhile stays gone.
    ASSERT_TRUE(db->read([](Connection& c) { return c.execute("DELETE FROM setting WHERE key = 'usage'"); }));
    u->mark_active();
    EXPECT_EQ(row(*db), std::nullopt);

    // A new process on the same day marks it again; "active" stays 1.
    put_row(*db, R"({"days":{"2021-01-03":{"active":7,"asks":2}}})");
    usage::Usage::create(db, [&] { return today; })->mark_active();
    EXPECT_EQ(stored(*db).days.at("2021-01-03"), (domain::usage::Counts{{"active", 1}, {"asks", 2}}));

    today = 2021y / January / 4;
    u->mark_active();
    EXPECT_EQ(stored(*db).days.at("2021-01-04"), (domain::usage::Counts{{"active", 1}}));
}

TEST(Usage, UnreadableStateStartsOverEmpty) {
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
    EXPECT_EQ(stored(*db).days.at("2025-03-01").at("recordings"), 80u);
}

TEST(Usage, FailureIsLoggedAndSwallowed) {
    TempDir tmp;
    auto db = open_db(tmp);
    ASSERT_TRUE(db->read([](Connection& c) { return c.execute_batch("DROP TABLE setting"); }));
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
    EXPECT_EQ(usage::recording_minutes(61'000), 2u);
    EXPECT_EQ(usage::recording_minutes(60'000), 1u);
    EXPECT_EQ(usage::recording_minutes(0), 0u);
}

TEST(Usage, EndpointComesFromTheEnvironmentWhenValid) {
    TempDir tmp;
    auto db = open_db(tmp);
    ::unsetenv("KELVARY_USAGE_URL");
    EXPECT_EQ(usage::Usage::create(db)->endpoint(), usage::default_endpoint);
    ::setenv("KELVARY_USAGE_URL", "http://127.0.0.1:9/u", 1);
    EXPECT_EQ(usage::Usage::create(db)->endpoint(), "http://127.0.0.1:9/u");
    ::setenv("KELVARY_USAGE_URL", "http://127.0.0.1:9/\xff", 1);
    EXPECT_EQ(usage::Usage::create(db)->endpoint(), usage::default_endpoint);
    ::unsetenv("KELVARY_USAGE_URL");
}
