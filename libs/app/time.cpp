#include "app/time.h"

#include <chrono>
#include <ctime>

namespace app::time {

namespace {

// Beyond these the calendar of the date library the stored values came from
// stops; such instants are shown as the epoch.
constexpr std::int64_t min_seconds = -8334601228800LL;  // -262143-01-01T00:00:00Z
constexpr std::int64_t max_seconds = 8210266876799LL;   // +262142-12-31T23:59:59Z

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

LocalTime local(std::int64_t unix_ms) {
    std::int64_t seconds = floor_div(unix_ms, 1000);
    // The remainder taken directly: seconds * 1000 overflows for the lowest values.
    const std::int64_t rest = unix_ms % 1000;
    int millis = static_cast<int>(rest < 0 ? rest + 1000 : rest);
    if (seconds < min_seconds || seconds > max_seconds) {
        seconds = 0;
        millis = 0;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) {
        const std::time_t zero = 0;
        localtime_r(&zero, &tm);
        millis = 0;
    }
    LocalTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.millisecond = millis;
    out.weekday = tm.tm_wday;
    out.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
    return out;
}

std::optional<std::int64_t> from_local(int year, int month, int day, int hour, int minute) {
    // mktime normalises a skipped time into a real one and picks either side
    // of a repeated one; try both daylight-saving assumptions and keep the
    // results that read back as the asked wall-clock time.
    std::optional<std::int64_t> best;
    for (const int dst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = dst;
        const std::time_t t = std::mktime(&tm);
        std::tm back{};
        if (!localtime_r(&t, &back)) continue;
        if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
            back.tm_min != minute)
            continue;
        const std::int64_t ms = static_cast<std::int64_t>(t) * 1000;
        if (!best || ms < *best) best = ms;
    }
    return best;
}

}  // namespace app::time
