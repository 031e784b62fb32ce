#include "app/minutes/dates.h"

#include <fmt/format.h>

#include <array>

namespace app::minutes::dates {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> weekday_names{"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

std::string date_text(year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

sys_days monday_of(year_month_day d) {
    const sys_days day{d};
    const unsigned since_monday = (weekday(day).c_encoding() + 6) % 7;
    return day - days(since_monday);
}

year_month_day month_end(year_month y_m) {
    return year_month_day{y_m / last};
}

}  // namespace

std::string calendar_table(year_month_day date) {
    std::string out = "日期对照表（每周从周一开始）：";
    const sys_days monday = monday_of(date);
    const std::array<std::pair<std::string_view, int>, 3> weeks{{{"本周", 0}, {"下周", 7}, {"下下周", 14}}};
    for (const auto& [label, offset] : weeks) {
        std::string entries;
        for (int i = 0; i < 7; ++i) {
            if (i) entries += "，";
            entries += fmt::format("{} {}", weekday_names[i], date_text(year_month_day{monday + days(offset + i)}));
        }
        out += fmt::format("\n- {}：{}", label, entries);
    }
    const year_month this_month = date.year() / date.month();
    out += fmt::format("\n- 本月底 {}，下月底 {}", date_text(month_end(this_month)),
                       date_text(month_end(this_month + months(1))));
    return out;
}

std::string annotate(std::string_view text, year_month_day) {
    return std::string(text);
}

}  // namespace app::minutes::dates
