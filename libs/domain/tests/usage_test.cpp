#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/usage/state.h"
#include "domain/usage/week.h"

namespace usage = domain::usage;
using namespace std::chrono;

TEST(UsageWeeks, IsoWeeksNearNewYear) {
    struct Case {
        year_month_day date;
        std::string week;
    };
    const Case cases[] = {
        {2025y / December / 29, "2026-W01"}, {2021y / January / 3, "2020-W53"}, {2025y / February / 14, "2025-W07"},
        {2024y / December / 30, "2025-W01"}, {2027y / January / 1, "2026-W53"}, {2021y / January / 4, "2021-W01"},
        {2020y / December / 31, "2020-W53"}, {2026y / June / 15, "2026-W25"}, {2023y / January / 1, "2022-W52"},
    };
    for (const Case& c : cases) EXPECT_EQ(usage::iso_week(c.date), c.week) << usage::day_key(c.date);
    EXPECT_EQ(usage::day_key(2025y / February / 4), "2025-02-04");
    EXPECT_EQ(usage::month_key(2025y / February / 4), "2025-02");
}

TEST(UsageState, WrittenWithEveryKeyAndReadStrictly) {
    usage::State s;
    s.install_week = "2025-W07";
    s.days["2025-02-14"] = {{"asks", 1}, {"active", 1}};
    const auto v = s.to_value();
    EXPECT_EQ(domain::json::write_value(v),
              R"({"days":{"2025-02-14":{"active":1,"asks":1}},"installWeek":"2025-W07","lastMonth":null,)"
              R"("lastValueWeek":null,"lastWeek":null})");
    auto back = usage::State::from_value(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    struct Case {
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {R"({"days":{}})", true},
        {R"({"days":{},"installWeek":null,"future":1})", true},
        {R"({"days":{"d":{"n":18446744073709551615}}})", true},
        {R"({})", false},
        {R"({"days":{"d":{"n":-1}}})", false},
        {R"({"days":{"d":{"n":1.5}}})", false},
        {R"({"days":{"d":3}})", false},
        {R"({"days":{},"lastWeek":5})", false},
        {R"("x")", false},
    };
    for (const Case& c : cases) {
        auto parsed = domain::json::parse_value(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(usage::State::from_value(*parsed).has_value(), c.readable) << c.text;
    }
}
