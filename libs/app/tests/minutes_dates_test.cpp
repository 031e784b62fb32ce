/*
 * Pins the date helpers for meeting minutes to a given day, mainly Wednesday 12 March 2025, so
 * that no result depends on the clock. calendar_table builds a list of dates, annotate writes
 * dates behind relative phrases in a text, and range turns the time phrase of a question into a
 * span of days. The last two run through tables of input and expected output, where unchanged text
 * or nullopt marks what must be left alone.
 */
#include "app/minutes/dates.h"

#include <gtest/gtest.h>

namespace {

namespace dates = app::minutes::dates;
using namespace std::chrono;
using dates::DateRange;

// The std::chrono:: prefix is needed: inside the body plain day names this function, which hides
// the type from the using-directive.
constexpr year_month_day day(int y, unsigned m, unsigned d) { return year{y} / month{m} / std::chrono::day{d}; }
// The second day is exclusive: 3月5日 is expected as 5 March to 6 March.
constexpr DateRange between(year_month_day a, year_month_day b) { return {a, b}; }

TEST(CalendarTable, ListsThreeWeeksFromMondayAndTwoMonthEnds) {
    EXPECT_EQ(dates::calendar_table(day(2025, 3, 12)),
              "日期对照表（每周从周一开始）：\n"
              "- 本周：周一 2025-03-10，周二 2025-03-11，周三 2025-03-12，周四 2025-03-13，周五 2025-03-14，周六 "
              "2025-03-15，周日 2025-03-16\n"
              "- 下周：周一 2025-03-17，周二 2025-03-18，周三 2025-03-19，周四 2025-03-20，周五 2025-03-21，周六 "
              "2025-03-22，周日 2025-03-23\n"
              "- 下下周：周一 2025-03-24，周二 2025-03-25，周三 2025-03-26，周四 2025-03-27，周五 2025-03-28，周六 "
              "2025-03-29，周日 2025-03-30\n"
              "- 本月底 2025-03-31，下月底 2025-04-30");
    // A Monday belongs to the week it starts, so 本周 begins on the given day itself.
    EXPECT_TRUE(dates::calendar_table(day(2025, 3, 10)).find("- 本周：周一 2025-03-10，") != std::string::npos);
}

TEST(Annotate, DatesRelativePhrasesFromTheMeetingDay) {
    const auto wed = day(2025, 3, 12);
    // Some phrases must stay as they are: 月底 after a numeral or 每, a phrase already followed by a
    // date or bracket, a weekday with no week named, and 今天.
    const std::pair<const char*, const char*> cases[] = {
        {"我们下周三再碰一下", "我们下周三（3月19日）再碰一下"},
        {"月底前交", "月底（3月31日）前交"},
        {"下个月的月底", "下个月的月底（4月30日）"},
        {"上周五说过", "上周五（3月7日）说过"},
        {"下下周一", "下下周一（3月24日）"},
        {"这个星期天", "这个星期天（3月16日）"},
        {"下周日和下周天", "下周日（3月23日）和下周天（3月23日）"},
        {"本礼拜的礼拜二", "本礼拜的礼拜二（3月11日）"},
        {"明天、后天、大后天、昨天、前天", "明天（3月13日）、后天（3月14日）、大后天（3月15日）、昨天（3月11日）、前天（3月10日）"},
        {"这个月底和本月底", "这个月底（3月31日）和本月底（3月31日）"},
        {"上个月底", "上个月底（2月28日）"},
        {"下下个月底", "下下个月底（5月31日）"},
        {"三月底、十二月底、每月底、3月底", "三月底、十二月底、每月底、3月底"},
        {"下周三（3月19日）", "下周三（3月19日）"},
        {"下周三，也就是3月19号", "下周三，也就是3月19号"},
        {"明天(周四)", "明天(周四)"},
        {"周三开会", "周三开会"},
        {"今天", "今天"},
        {"没有日期", "没有日期"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(dates::annotate(in, wed), out) << in;
    // On a Sunday, this week's Monday is six days earlier.
    EXPECT_EQ(dates::annotate("本周一", day(2025, 3, 16)), "本周一（3月10日）");
    // Annotating twice changes nothing.
    const auto once = dates::annotate("下周三和月底", wed);
    EXPECT_EQ(dates::annotate(once, wed), once);
}

TEST(Range, ReadsTheTimePhraseOfAQuestion) {
    const auto today = day(2025, 3, 12);  // a Wednesday
    struct Case {
        const char* question;
        std::optional<DateRange> range;
    };
    // Counted spans reach back from today and include it: 最近三天 starts at 12 - 3 = 9 March and ends
    // before the 13th, and a month counts as 30 days. A counted span beats 上周, but 最近几天 has no
    // number and falls through to it, while the impossible 2月30日 ends the search. A month still
    // ahead means last year's, so 5月 is May 2024.
    const Case cases[] = {
        {"最近三天讨论了什么", between(day(2025, 3, 9), day(2025, 3, 13))},
        {"最近一个月", between(day(2025, 2, 10), day(2025, 3, 13))},
        {"近两周", between(day(2025, 2, 26), day(2025, 3, 13))},
        {"过去 10 天", between(day(2025, 3, 2), day(2025, 3, 13))},
        {"最近3天和上周", between(day(2025, 3, 9), day(2025, 3, 13))},
        {"最近几天", std::nullopt},
        {"最近几天上周", between(day(2025, 3, 3), day(2025, 3, 10))},
        {"3月5日的会", between(day(2025, 3, 5), day(2025, 3, 6))},
        {"2月30日上周", std::nullopt},
        {"12月25号", between(day(2024, 12, 25), day(2024, 12, 26))},
        {"今天", between(today, day(2025, 3, 13))},
        {"昨晚", between(day(2025, 3, 11), today)},
        {"前天", between(day(2025, 3, 10), day(2025, 3, 11))},
        {"上礼拜", between(day(2025, 3, 3), day(2025, 3, 10))},
        {"这个星期", between(day(2025, 3, 10), day(2025, 3, 17))},
        {"上个月和3月份", between(day(2025, 2, 1), day(2025, 3, 1))},
        {"本月", between(day(2025, 3, 1), day(2025, 4, 1))},
        {"3月份", between(day(2025, 3, 1), day(2025, 4, 1))},
        {"5月", between(day(2024, 5, 1), day(2024, 6, 1))},
        {"13月", std::nullopt},
        {"0月", std::nullopt},
        {"三个月", std::nullopt},
        {"一个月", std::nullopt},
        {"最近99999999999天", std::nullopt},
        {"项目进展", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dates::range(c.question, today), c.range) << c.question;
    // Asked on 1 March, 12月25日 is last year's.
    EXPECT_EQ(dates::range("12月25日", day(2025, 3, 1)), between(day(2024, 12, 25), day(2024, 12, 26)));
}

}  // namespace
