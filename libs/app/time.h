#pragma once

#include <cstdint>
#include <optional>

namespace app::time {

// Now as Unix milliseconds (UTC), the sub-millisecond part cut off.
std::int64_t now_ms();

// A date and time on the machine's local clock.
struct LocalTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 4;            // 0 = Sunday
    int utc_offset_seconds = 0; // east of UTC
};

// The local date and time of an instant. An instant outside the calendar
// range (years -262143..262142) is taken as the Unix epoch.
LocalTime local(std::int64_t unix_ms);

// The instant (Unix ms) of a wall-clock time on the machine's local clock.
// A time that a daylight-saving change skips gives none; one that it
// repeats gives the earlier of the two. The fields must form a real date
// and time (checked by the caller).
std::optional<std::int64_t> from_local(int year, int month, int day, int hour, int minute);

}  // namespace app::time
