#include "app/meetings/title.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

TEST(MeetingsDefaultTitle, MonthAndDayWithoutLeadingZeros) {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    struct Case {
        std::int64_t ms;
        std::string title;
    };
    const Case cases[] = {
        {1741136820000, "3月5日 09:07 会议"},   // 2025-03-05 09:07 +08:00
        {1734850800000, "12月22日 15:00 会议"},  // 2024-12-22 15:00 +08:00
        {0, "1月1日 08:00 会议"},
        {std::numeric_limits<std::int64_t>::max(), "1月1日 08:00 会议"},  // outside the calendar: the epoch
    };
    for (const auto& c : cases) EXPECT_EQ(app::meetings::default_title(c.ms), c.title) << c.ms;
}
