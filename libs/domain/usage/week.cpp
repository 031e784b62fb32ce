/*
 * Makes the text keys for a day, a month and an ISO week from a calendar date, all through one
 * snprintf helper. Zero padding keeps the keys of four-digit years in date order when they are
 * sorted as text.
 */
#include "domain/usage/week.h"

#include <cstdio>

namespace domain::usage {

namespace {

std::string format(const char* pattern, int a, unsigned b, unsigned c = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, pattern, a, b, c);
    return buf;
}

}  // namespace

std::string day_key(std::chrono::year_month_day date) {
    return format("%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
}

std::string month_key(std::chrono::year_month_day date) {
    return format("%04d-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()));
}

std::string iso_week(std::chrono::year_month_day date) {
    using namespace std::chrono;
    const sys_days day{date};
    // The Thursday of the date's Monday-based week decides the year.
    const weekday wd{day};
    const int from_monday = static_cast<int>(wd.iso_encoding()) - 1;
    const sys_days thursday = day - days{from_monday} + days{3};
    const year week_year = year_month_day{thursday}.year();
    const sys_days first_thursday_year_start = sys_days{week_year / January / 1};
    // The Thursday is never before 1 January of its own year, so the result starts at 1. Monday
    // 2024-12-30 has Thursday 2025-01-02: 1 / 7 = 0, plus 1, giving "2025-W01".
    const int week = static_cast<int>((thursday - first_thursday_year_start).count() / 7) + 1;
    return format("%04d-W%02u", static_cast<int>(week_year), static_cast<unsigned>(week));
}

}  // namespace domain::usage
