#pragma once

// Calendar keys of the usage counters.

#include <chrono>
#include <string>

namespace domain::usage {

// "YYYY-MM-DD".
std::string day_key(std::chrono::year_month_day date);
// "YYYY-MM".
std::string month_key(std::chrono::year_month_day date);
// The ISO 8601 week of a date: week-numbering year, "-W", two-digit week
// (weeks start on Monday; week 1 holds the year's first Thursday).
std::string iso_week(std::chrono::year_month_day date);

}  // namespace domain::usage
