/*
 * Tests the usage counters, the daily report and the date keys. A State is written to a JSON value
 * and read back, then a table of values checks what its reader refuses. Report is only compared
 * with its exact JSON text. The key functions are checked with fixed dates, mostly around New
 * Year, where the ISO week's year can differ from the calendar year.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/usage/usage.h"
#include "test_util.h"

using domain::testing::error_of;
using domain::usage::Report;
using domain::usage::State;
using Value = nlohmann::json;

TEST(UsageCounters, StoredWithSortedKeysAndReadBack) {
    State s;
    s.install_week = "2026-W01";
    s.last_value_week = "2026-W03";
    // The ask count is the largest 64-bit unsigned value, which would be lost if counts passed
    // through a signed integer or a double.
    s.days["2026-01-20"] = {{"record", 2}, {"ask", 18446744073709551615u}};
    // A day without counts must survive the round trip as an empty object.
    s.days["2026-01-19"] = {};
    const Value v = s.to_value();
    // Days and counter names come out sorted although they were added in another order, and weeks
    // or months that are not set are written as null, not left out.
    EXPECT_EQ(domain::json::write_value(v),
              R"({"days":{"2026-01-19":{},"2026-01-20":{"ask":18446744073709551615,"record":2}},)"
              R"("installWeek":"2026-W01","lastMonth":null,"lastValueWeek":"2026-W03","lastWeek":null})");
    auto back = State::from_value(v);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
}

TEST(UsageCounters, ReadingRules) {
    // Only days is required. A count of -1 is an integer outside the range and gives "invalid
    // value", whereas 1.5 is the wrong kind of number and gives "invalid type".
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value{{"days", Value::object()}}, ""},
        {Value{{"days", Value::object()}, {"installWeek", nullptr}}, ""},
        {Value{{"installWeek", "w"}}, "missing field `days`"},
        {Value{{"days", Value::object()}, {"lastWeek", 3}}, "invalid type: integer `3`, expected a string"},
        {Value{{"days", {{"d", {{"c", -1}}}}}}, "invalid value: integer `-1`, expected u64"},
        {Value{{"days", {{"d", {{"c", 1.5}}}}}}, "invalid type: floating point `1.5`, expected u64"},
        {Value{{"days", {{"d", 1}}}}, "invalid type: integer `1`, expected a map"},
        {Value("x"), "invalid type: string \"x\", expected struct State"},
        {Value(nullptr), "invalid type: null, expected struct State"},
        {Value{{"days", Value::object()}, {"extra", {1, 2}}}, ""},
    };
    for (const auto& [value, error] : cases) EXPECT_EQ(error_of(State::from_value(value)), error) << value.dump();
    auto null_week = State::from_value(Value{{"days", Value::object()}, {"installWeek", nullptr}});
    auto no_week = State::from_value(Value{{"days", Value::object()}});
    // Both reads must have succeeded before either result is dereferenced below.
    ASSERT_TRUE(null_week && no_week);
    EXPECT_EQ(*null_week, *no_week);
}

TEST(UsageReport, WritesEveryMemberInOrder) {
    // The values are given by position, so moving a member of Report would shift them. The counts
    // are listed with record first to show that they are written sorted.
    Report r{"2026-01-20", "0.1.0", "linux", "x86_64", "2026-W01", "local", true, false, true, false, false, true,
             {{"record", 3}, {"ask", 1}}};
    EXPECT_EQ(r.to_json(),
              R"({"day":"2026-01-20","version":"0.1.0","os":"linux","arch":"x86_64","installWeek":"2026-W01",)"
              R"("speech":"local","firstInWeek":true,"firstInMonth":false,"valueInWeek":true,"llm":false,)"
              R"("calendar":false,"obsidian":true,"counts":{"ask":1,"record":3}})");
}

// An ISO week runs from Monday to Sunday and belongs to the year that holds its Thursday. Monday
// 2025-12-29 has its Thursday on 2026-01-01, hence 2026-W01; Sunday 2021-01-03 has it on
// 2020-12-31, hence 2020-W53.
TEST(UsageKeys, IsoWeeksNearNewYear) {
    using namespace std::chrono;
    struct Case {
        year_month_day date;
        std::string week;
    };
    const Case cases[] = {
        {2025y / December / 29, "2026-W01"}, {2021y / January / 3, "2020-W53"}, {2025y / February / 14, "2025-W07"},
        {2024y / December / 30, "2025-W01"}, {2027y / January / 1, "2026-W53"}, {2021y / January / 4, "2021-W01"},
        {2020y / December / 31, "2020-W53"}, {2026y / June / 15, "2026-W25"}, {2023y / January / 1, "2022-W52"},
        {2024y / December / 29, "2024-W52"}, {2009y / December / 31, "2009-W53"}, {2010y / January / 3, "2009-W53"},
    };
    for (const Case& c : cases) EXPECT_EQ(domain::usage::iso_week(c.date), c.week) << domain::usage::day_key(c.date);
    // Months and days are padded to two digits, which makes the keys sort as text in date order.
    EXPECT_EQ(domain::usage::day_key(2025y / February / 4), "2025-02-04");
    EXPECT_EQ(domain::usage::month_key(2025y / February / 4), "2025-02");
}
