/*
 * Turns the usage counters into JSON and back, makes the day, month and week keys from calendar
 * dates, and writes the report as text. State is written by hand in to_value but read through the
 * Record field list in the header, so the key names in both must agree. Report uses its Record
 * list for writing.
 */
#include "domain/usage/usage.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace domain::usage {

namespace {

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Patterns with only two conversions leave `c` unused, which printf allows.
std::string format(const char* pattern, int a, unsigned b, unsigned c = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, pattern, a, b, c);
    return buf;
}

}  // namespace

json::Value State::to_value() const {
    json::Value days_value = json::Value::object();
    for (const auto& [day, counts] : days) {
        json::Value c = json::Value::object();
        for (const auto& [name, n] : counts) c[name] = n;
        days_value[day] = std::move(c);
    }
    return json::Value{{"installWeek", text_or_null(install_week)},
                       {"lastWeek", text_or_null(last_week)},
                       {"lastMonth", text_or_null(last_month)},
                       {"lastValueWeek", text_or_null(last_value_week)},
                       {"days", std::move(days_value)}};
}

json::Result<State> State::from_value(const json::Value& value) { return json::read_value<State>(value); }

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
    // The year can differ from the date's own: Friday 2021-01-01 has from_monday 4, so its
    // Thursday is 2020-12-31 and the week belongs to 2020.
    const year week_year = year_month_day{thursday}.year();
    const sys_days year_start = sys_days{week_year / January / 1};
    // Whole weeks since 1 January, counted from 1. For 2020-12-31 that is 365 / 7 = 52, plus 1,
    // giving "2020-W53".
    const int week = static_cast<int>((thursday - year_start).count() / 7) + 1;
    return format("%04d-W%02u", static_cast<int>(week_year), static_cast<unsigned>(week));
}

std::string Report::to_json() const { return json::write_text(*this); }

}  // namespace domain::usage
