#pragma once

// Concrete dates for the relative ones a meeting speaks of: the date table
// that prompts carry, the annotation of transcript lines, and the days a
// question's time phrase means. Pure functions of the date passed in; the
// clock is never read here. Weeks start on Monday.

#include <chrono>
#include <optional>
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

// The days from `first` up to, not including, `after`.
struct DateRange {
    std::chrono::year_month_day first;
    std::chrono::year_month_day after;

    bool operator==(const DateRange&) const = default;
};

// The days the time phrase of a question refers to (最近三天, 3月5日, 上周,
// 本月, 3月份 ...), counted from `today`; none without one.
std::optional<DateRange> range(std::string_view question, std::chrono::year_month_day today);

}  // namespace app::minutes::dates
