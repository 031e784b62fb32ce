/*
 * Pins how Chinese and Arabic numerals are read, from single numbers up to comparing a figure with
 * a sentence. parse_chinese and parse_number turn a whole string into one value or nullopt, and
 * abbreviated recognises shortened forms such as 三万五, whose value annotate writes into a text.
 * values lists the readings that a sentence allows, and matches looks for a figure among such a
 * list.
 */
#include "app/minutes/numbers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace numbers = app::minutes::numbers;
using V = std::vector<double>;

// Count and order must agree, not just the set of values. A wrong size leaves the function before
// the loop could read past the shorter list. The tolerance is relative for values above 1.
void expect_values(std::string_view text, const V& expected) {
    const auto got = numbers::values(text);
    ASSERT_EQ(got.size(), expected.size()) << text;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-9 * std::max(1.0, expected[i])) << text << " #" << i;
}

TEST(ParseChinese, ReadsNumeralsAndTheSpokenShortening) {
    // A last digit counts tenths of the unit before it: 三万五 is 30000 + 5 × 1000. 零 switches that
    // off (105), a bare unit counts as one, digits without units are read by position, and 一二三万
    // keeps only the digit next to the unit.
    const std::pair<const char*, double> cases[] = {
        {"三万五", 35000},       {"两千三", 2300},       {"一百五", 150},        {"一百零五", 105},
        {"一千零五十", 1050},    {"三十五", 35},         {"十", 10},             {"百", 100},
        {"万", 10000},           {"三千万", 30000000},   {"一亿三千万", 130000000}, {"一万亿", 1000000000000},
        {"三百五十万", 3500000}, {"二〇二五", 2025},     {"三五", 35},           {"一二三", 123},
        {"五", 5},               {"两", 2},              {"三万零五", 30005},    {"一二三万", 30000},
        {"", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(numbers::parse_chinese(text), value) << text;
    EXPECT_EQ(numbers::parse_chinese("三个"), std::nullopt);
}

TEST(ParseNumber, ReadsDigitsChineseAndDecimalPoints) {
    // Commas are dropped wherever they stand, either side of 点 may be empty, and an exponent is
    // accepted.
    const std::pair<const char*, double> cases[] = {
        {"三点五", 3.5}, {"十二点零五", 12.05}, {"1,234.5", 1234.5}, {"1,2,3", 123},
        {"三点", 3},     {"点五", 0.5},         {"1e3", 1000},       {"两千三", 2300},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(numbers::parse_number(text), value) << text;
    for (const char* bad : {"1.2.3", "三点a", "abc", "12a"}) EXPECT_EQ(numbers::parse_number(bad), std::nullopt) << bad;
}

TEST(Abbreviated, OnlyADigitUnitDigitEnding) {
    // The pair holds the spoken reading and the value without the last digit: 30000 + 5000, and
    // 30000.
    EXPECT_EQ(numbers::abbreviated("三万五"), (std::pair{35000.0, 30000.0}));
    EXPECT_EQ(numbers::abbreviated("一百二"), (std::pair{120.0, 100.0}));
    for (const char* no : {"三万零五", "三百五十万", "一百二十", "一五一十", "万五", "五五", "三万五千"})
        EXPECT_EQ(numbers::abbreviated(no), std::nullopt) << no;
}

TEST(Annotate, WritesTheValueAfterShortenedNumbersOnly) {
    // What follows decides: 块, 元, 左右, punctuation or a space allow the note, while 个, 人, 年, 点, 千,
    // a letter, a digit or an opening bracket prevent it. The bracket rule keeps a value from
    // being written twice.
    const std::pair<const char*, const char*> cases[] = {
        {"今年收入三万五左右", "今年收入三万五（35000）左右"},
        {"两千三块", "两千三（2300）块"},
        {"一百二。", "一百二（120）。"},
        {"大概三万五", "大概三万五（35000）"},
        {"三万五，还有", "三万五（35000），还有"},
        {"三万五 元", "三万五（35000） 元"},
        {"三万五元", "三万五（35000）元"},
        {"三万五个人", "三万五个人"},
        {"三万五人", "三万五人"},
        {"三万五年", "三万五年"},
        {"三万五k", "三万五k"},
        {"三万五3", "三万五3"},
        {"三万五千", "三万五千"},
        {"三万五（35000）", "三万五（35000）"},
        {"三万五(35000)", "三万五(35000)"},
        {"三万五点", "三万五点"},
        {"三万零五", "三万零五"},
        {"三百五十万和一百二十", "三百五十万和一百二十"},
        {"一五一十", "一五一十"},
        {"一点五万五", "一点五万五（55000）"},  // the run after 点 is read alone
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(numbers::annotate(in), out) << in;
}

TEST(Values, ReadsEveryFormASentenceMayUse) {
    expect_values("没有数字", {});
    expect_values("半", {0.5, 50});
    expect_values("三万五", {35000, 30000});
    expect_values("三万零五", {30005});
    expect_values("3万5", {3, 30000, 35000});
    expect_values("两个亿", {2, 200000000});
    expect_values("1.5k", {1.5, 1500});
    expect_values("一个半", {1, 1.5});
    expect_values("2万半", {2, 20000, 2.5, 25000});
    expect_values("两万半", {20000, 20000.5});
    expect_values("三成", {30, 0.3});
    expect_values("三成五", {35, 0.35});
    expect_values("三成半", {35, 0.35});
    expect_values("三分之一", {1.0 / 3, 100.0 / 3});
    expect_values("三块五", {3.5, 3, 5});
    expect_values("5元8", {5.8, 5, 8});
    // A duration comes first in seconds, minutes and hours (1.5 h is 5400 s or 90 min), followed
    // by the plain readings of its parts.
    expect_values("一个半小时", {5400, 90, 1.5, 1, 1.5});
    expect_values("两小时十分", {7800, 130, 7800.0 / 3600, 2, 10});
    expect_values("三分半", {210, 3.5, 210.0 / 3600, 3, 0.5, 50});
    expect_values("1,234.5", {1234.5});
}

TEST(Matches, ComparesWithToleranceAndUnit) {
    // The unit scales the figure: 3.5 × 10000 = 35000 is among the values. Without a unit, as in
    // the third check, 3.5 is compared as it stands and fails.
    EXPECT_TRUE(numbers::matches(std::string("万元"), numbers::values("收入三万五"), 3.5));
    EXPECT_TRUE(numbers::matches(std::string("万元"), numbers::values("收入35000"), 3.5));
    EXPECT_FALSE(numbers::matches(std::nullopt, numbers::values("收入35000"), 3.5));
    // The sign of the figure is ignored.
    EXPECT_TRUE(numbers::matches(std::nullopt, {12}, -12));
    EXPECT_TRUE(numbers::matches(std::nullopt, {1000000}, 1000000.5));
    // An empty list matches nothing, not even 0.
    EXPECT_FALSE(numbers::matches(std::nullopt, {}, 0));
}

}  // namespace
