#include "Calendar/Recurrence.h"

#include <ctime>

namespace helper::calendar {

namespace {

// Steps taken at most through one rule: from the period's start for a rule
// that can jump there, from the first occurrence for one with a COUNT (whose
// count only holds when every occurrence is counted).
constexpr int max_steps_in_period = 100000;
constexpr int max_counted_steps = 2000000;

}  // namespace

void expand(Entry& entry, icalcomponent* event, icalcomponent* calendar, const Period& period, Budget& budget) {
    const std::optional<std::int64_t> first = unix_seconds(entry.start);
    if (!first) return;
    entry.occurrences.insert(*first);
    if (!budget.keep()) return;

    // An occurrence that starts this early may still last into the period
    // (a day more for zone and daylight-saving shifts).
    const std::int64_t length = entry.all_day ? entry.length * 86400 : entry.length;
    const std::int64_t earliest = period.from - length - 86400;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
        const icalrecurrencetype rule = icalproperty_get_rrule(p);
        RecurIterator iterator(icalrecur_iterator_new(rule, entry.start));
        if (!iterator) continue;
        int max_steps = max_counted_steps;
        if (rule.count == 0 && earliest > *first &&
            icalrecur_iterator_set_start(iterator.get(), calendar_time(earliest, entry.start)) != 0) {
            max_steps = max_steps_in_period;
        }
        for (int step = 0; step < max_steps; ++step) {
            if (!budget.step()) return;
            icaltimetype next = icalrecur_iterator_next(iterator.get());
            if (icaltime_is_null_time(next)) break;
            next.zone = entry.start.zone;
            next.is_date = entry.start.is_date;
            const auto at = unix_seconds(next);
            if (!at) break;
            if (*at >= period.until) break;
            if (*at >= earliest && entry.occurrences.insert(*at).second && !budget.keep()) return;
        }
    }
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        if (!budget.step()) return;
        const icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
        const icaltimetype time = icaltime_is_null_time(rdate.time) ? rdate.period.start : rdate.time;
        if (const auto at = unix_seconds(zoned(time, p, calendar)); at && entry.occurrences.insert(*at).second &&
                                                                      !budget.keep())
            return;
    }
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        if (const auto at = unix_seconds(zoned(icalproperty_get_exdate(p), p, calendar)))
            entry.occurrences.erase(*at);
    }
}

std::int64_t occurrence_end(const Entry& entry, std::int64_t start) {
    if (!entry.all_day) return start + entry.length;
    // Whole days from the occurrence's own date, so that a change of
    // daylight saving time in between keeps the end at midnight.
    std::time_t at = static_cast<std::time_t>(start);
    std::tm local{};
    localtime_r(&at, &local);
    icaltimetype day = icaltime_null_date();
    day.year = local.tm_year + 1900;
    day.month = local.tm_mon + 1;
    day.day = local.tm_mday;
    return add_days(day, static_cast<int>(entry.length));
}

}  // namespace helper::calendar
