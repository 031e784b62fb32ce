#pragma once

// Concrete dates for the relative ones a meeting speaks of: the date table
// that prompts carry, and the annotation of transcript lines. Pure functions
// of the date passed in; the clock is never read here.
//
// For now `annotate` leaves the text as it is; relative weekday, day and
// month-end phrases are dated by the relative-date reader.

#include <chrono>
#include <string>
#include <string_view>

namespace app::minutes::dates {

// "日期对照表（每周从周一开始）：" and the dates of the week of `date`, the
// next week and the week after (weeks start on Monday), then this month's
// and next month's last day; five lines without a line feed after the last.
std::string calendar_table(std::chrono::year_month_day date);

// The text with its relative weekday, day and month-end phrases dated,
// counted from the meeting's date.
std::string annotate(std::string_view text, std::chrono::year_month_day meeting_date);

}  // namespace app::minutes::dates
