/*
 * Counts relative Chinese date phrases out to calendar days, with monday_of and month_end as the
 * shared base. Week phrases become a Monday plus a day offset, and month phrases go through
 * year_month, so year ends carry over by themselves. annotate runs two regex passes, the second
 * over the output of the first, and inserts dates into the text. range instead tries its patterns
 * in a fixed order and returns the first that fits as a half-open span. calendar_table prints the
 * same arithmetic as a list.
 */
#include "app/minutes/dates.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "app/minutes/numbers.h"
#include "domain/text/utf8.h"
#include "support/regex.h"

namespace app::minutes::dates {

namespace {

using namespace std::chrono;

// Indexed by days since Monday, the same count that monday_of starts from, so the order must stay
// Monday first.
constexpr std::array<std::string_view, 7> weekday_names{"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

std::string date_text(year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

// c_encoding numbers Sunday 0 and Monday 1; adding 6 modulo 7 turns that into days since Monday.
// Monday gives 7 % 7 = 0 and Sunday 6 % 7 = 6, so a Sunday belongs to the week that began six days
// earlier.
sys_days monday_of(year_month_day d) {
    const sys_days day{d};
    const unsigned since_monday = (weekday(day).c_encoding() + 6) % 7;
    return day - days(since_monday);
}

year_month_day month_end(year_month y_m) {
    return year_month_day{y_m / last};
}

// An opening bracket, or an explicit day right after the phrase (，也就是3月19号):
// the phrase is dated already.
constexpr std::string_view dated =
    "([（(]|[，,、 ]*(?:也?就?是)?(?:[\\d一二三四五六七八九十]+\\s*月)?\\s*[\\d一二三四五六七八九十]+\\s*[号日])?";

// The phrase followed by its month and day in full-width brackets.
std::string with_date(std::string_view phrase, year_month_day d) {
    return fmt::format("{}（{}月{}日）", phrase, static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// An unsigned number of ASCII digits.
std::optional<unsigned> number_of(std::string_view s) {
    // Empty input and values too large for unsigned come back as an error from from_chars, and the
    // end check rejects trailing characters, so a partly read number is never returned.
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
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

std::string annotate(std::string_view text, year_month_day meeting_date) {
    // Group 1 is the week word, group 2 the weekday and group 3, from `dated`, a date or bracket
    // that already follows. The second optional 周 lets forms such as 下周的周三 match as one phrase.
    static const support::Regex weekday_phrase(
        std::string("(上|下下|下|本|这)个?(?:周|星期|礼拜)的?(?:周|星期|礼拜)?([一二三四五六日天])") + std::string(dated));
    static const support::Regex day_phrase(
        std::string("(?:(大后天|后天|明天|昨天|前天)|(每|上|下下|下|这|本|[\\d一二三四五六七八九十]+)?\\s*个?(?:月的?)?月底)") +
        std::string(dated));
    const sys_days day{meeting_date};
    // For a meeting on Wednesday 2024-03-13 the Monday is 03-11, so 下周三 is 7 + 2 days later and
    // becomes 下周三（3月20日）.
    const auto first = weekday_phrase.replace_all(text, [&](const support::RegexMatch& m) {
        // Returning the match unchanged keeps a date the speaker gave, and also means that text
        // annotated once is not dated a second time.
        if (m.has(3)) return std::string(m.text());
        const auto which = m.group(1);
        const int offset = which == "上" ? -7 : which == "下" ? 7 : which == "下下" ? 14 : 0;
        // The position in the character list is the weekday offset. 日 is at 6 and 天 at 7, and both
        // mean Sunday, hence the cap at 6.
        const auto index = std::min<std::size_t>(std::u32string_view(U"一二三四五六日天").find(
                                                     domain::text::decode(m.group(2), 0).first),
                                                 6);
        return with_date(m.text(), year_month_day{monday_of(meeting_date) + days(offset + static_cast<int>(index))});
    });
    return day_phrase.replace_all(first, [&](const support::RegexMatch& m) {
        if (m.has(3)) return std::string(m.text());
        if (m.has(1)) {
            const auto word = m.group(1);
            const int shift = word == "明天" ? 1 : word == "后天" ? 2 : word == "大后天" ? 3 : word == "昨天" ? -1 : -2;
            return with_date(m.text(), year_month_day{day + days(shift)});
        }
        const auto which = m.group(2);
        // Working on the month rather than the day avoids invalid dates: from 31 January, 下月底
        // moves to February first and takes its last day afterwards.
        const year_month month = meeting_date.year() / meeting_date.month();
        if (!m.has(2) || which == "这" || which == "本") return with_date(m.text(), month_end(month));
        if (which == "上") return with_date(m.text(), month_end(month - months(1)));
        if (which == "下") return with_date(m.text(), month_end(month + months(1)));
        if (which == "下下") return with_date(m.text(), month_end(month + months(2)));
        return std::string(m.text());  // 每月底, 三月底: no single date
    });
}

std::optional<DateRange> range(std::string_view question, year_month_day today) {
    static const support::Regex recent(
        "(?:最近|过去|近)\\s*(\\d+|[一二三两四五六七八九十]+)\\s*(天|周|个?星期|个?月)");
    static const support::Regex month_day("(\\d{1,2})\\s*月\\s*(\\d{1,2})\\s*[日号]");
    static const support::Regex month_only("(?:^|[^\\d个])(\\d{1,2})\\s*月份?");
    const sys_days day{today};
    const auto span = [](sys_days from, sys_days to) { return DateRange{year_month_day{from}, year_month_day{to}}; };

    // Counted spans come first. Without a readable number the count is 1, and a month counts as a
    // flat 30 days. The day itself is included: 最近三天 on 13 March runs from 10 March up to, not
    // including, 14 March.
    if (const auto m = recent.find(question)) {
        const auto read = numbers::values(m->group(1));
        const double n = read.empty() ? 1 : std::trunc(read.front());
        const auto unit = m->group(2);
        const int per = unit == "天" ? 1 : (unit == "周" || unit.ends_with("星期")) ? 7 : 30;
        // Beyond any calendar: no range rather than a wrapped date.
        if (!(n * per < 1e6)) return std::nullopt;
        return span(day - days(static_cast<long>(n) * per), day + days(1));
    }
    // Has to run before month_only, which would otherwise take the 3月 of 3月5日 for the whole month.
    // The pattern allows two digits at most, so both numbers fit the chrono types and ok() can
    // judge them.
    if (const auto m = month_day.find(question)) {
        const auto month = number_of(m->group(1));
        const auto mday = number_of(m->group(2));
        if (!month || !mday) return std::nullopt;
        year_month_day date = today.year() / std::chrono::month(*month) / std::chrono::day(*mday);
        if (!date.ok()) return std::nullopt;
        // A date still ahead is read as last year's. The second ok() matters for 29 February:
        // asked in January 2024, it moves to 2023, where that day does not exist, and gives no
        // range.
        if (sys_days{date} > day) {
            date = (today.year() - years(1)) / std::chrono::month(*month) / std::chrono::day(*mday);
            if (!date.ok()) return std::nullopt;
        }
        return span(sys_days{date}, sys_days{date} + days(1));
    }
    const auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view w) { return question.find(w) != std::string_view::npos; });
    };
    const sys_days monday = monday_of(today);
    const year_month this_month = today.year() / today.month();
    const auto first_of = [](year_month ym) { return sys_days{ym / 1}; };
    // The first matching word list wins, so a question naming both 今天 and 上周 gets today only.
    if (has({"今天", "今早", "今晚"})) return span(day, day + days(1));
    if (has({"昨天", "昨晚"})) return span(day - days(1), day);
    if (has({"前天"})) return span(day - days(2), day - days(1));
    if (has({"上周", "上星期", "上个星期", "上礼拜"})) return span(monday - days(7), monday);
    if (has({"这周", "本周", "这星期", "这个星期"})) return span(monday, monday + days(7));
    if (has({"上个月", "上月"})) return span(first_of(this_month - months(1)), first_of(this_month));
    if (has({"这个月", "本月"})) return span(first_of(this_month), first_of(this_month + months(1)));
    // A month later than the current one means last year's: 12月 asked in March 2024 gives
    // 2023-12-01 up to 2024-01-01. The current month is returned whole, days to come included.
    if (const auto m = month_only.find(question)) {
        const auto month = number_of(m->group(1));
        if (!month || *month == 0 || *month > 12) return std::nullopt;
        year_month start = today.year() / std::chrono::month(*month);
        if (first_of(start) > day) start -= years(1);
        return span(first_of(start), first_of(start + months(1)));
    }
    return std::nullopt;
}

}  // namespace app::minutes::dates
