/*
 * Checks the millisecond clock and the split of an instant into local calendar fields. The tests
 * for local set the zone of the whole process first and do not put it back.
 */
#include "app/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

// A POSIX zone string: needs no time-zone database on the machine.
void use_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

}  // namespace

TEST(Time, NowIsWholeUnixMilliseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const auto now = app::time::now_ms();
    EXPECT_GE(now, before);
    // The minute of slack tolerates a slow machine, yet a value in microseconds would still fail.
    EXPECT_LT(now, before + 60'000);
}

TEST(Time, LocalFollowsTheZone) {
    // POSIX offsets count westward, so minus 8 means eight hours ahead of UTC.
    use_zone("CST-8");
    struct Case {
        std::int64_t ms;
        int year, month, day, hour, minute, second, millis;
    };
    // The -1 case needs rounding down: it is second -1 plus 999 ms, hence 07:59:59.999, not
    // 08:00:00 with a negative remainder.
    const Case cases[] = {
        {0, 1970, 1, 1, 8, 0, 0, 0},
        {1741136820123, 2025, 3, 5, 9, 7, 0, 123},   // 2025-03-05 01:07:00.123Z
        {-1, 1970, 1, 1, 7, 59, 59, 999},
    };
    for (const auto& c : cases) {
        const auto t = app::time::local(c.ms);
        EXPECT_EQ(t.year, c.year) << c.ms;
        EXPECT_EQ(t.month, c.month) << c.ms;
        EXPECT_EQ(t.day, c.day) << c.ms;
        EXPECT_EQ(t.hour, c.hour) << c.ms;
        EXPECT_EQ(t.minute, c.minute) << c.ms;
        EXPECT_EQ(t.second, c.second) << c.ms;
        EXPECT_EQ(t.millisecond, c.millis) << c.ms;
        EXPECT_EQ(t.utc_offset_seconds, 8 * 3600);
    }
}

TEST(Time, InstantsOutsideTheCalendarAreTheEpoch) {
    use_zone("CST-8");
    // The last value fits the integer easily but lies some 285,000 years ahead. The fallback is
    // instant 0 in local time, hence hour 8.
    for (const std::int64_t ms : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                  std::int64_t{9'000'000'000'000'000}}) {
        const auto t = app::time::local(ms);
        EXPECT_EQ(t.year, 1970) << ms;
        EXPECT_EQ(t.month, 1) << ms;
        EXPECT_EQ(t.day, 1) << ms;
        EXPECT_EQ(t.hour, 8) << ms;
        EXPECT_EQ(t.minute, 0) << ms;
    }
}
