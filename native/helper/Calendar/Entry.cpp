/*
 * Reads a VEVENT into an Entry and keeps count of what a file may still cost. read_entry settles
 * the start first, because the length is measured from it and expand needs both. An override gets
 * its own start as its single occurrence, any other event goes through expand. Once a Budget is
 * spent it stays so, and step and keep both refuse from then on.
 */
#include "Calendar/Entry.h"

#include <algorithm>
#include <utility>

#include "Calendar/Recurrence.h"

namespace helper::calendar {

namespace {

// A missing parameter leaves the Attendee default, so a bare ATTENDEE counts as a person who has
// not declined. The walk uses libical's cursor inside the event: starting another property walk
// over the same event in the loop would upset it.
std::vector<Attendee> attendees_of(icalcomponent* event) {
    std::vector<Attendee> out;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
        Attendee attendee;
        attendee.address = optional_text(icalproperty_get_attendee(p));
        if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
            attendee.name = optional_text(icalparameter_get_cn(cn));
        }
        if (icalparameter* cutype = icalproperty_get_first_parameter(p, ICAL_CUTYPE_PARAMETER)) {
            attendee.person = icalparameter_get_cutype(cutype) == ICAL_CUTYPE_INDIVIDUAL;
        }
        if (icalparameter* partstat = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER)) {
            attendee.declined = icalparameter_get_partstat(partstat) == ICAL_PARTSTAT_DECLINED;
        }
        out.push_back(std::move(attendee));
    }
    return out;
}

}  // namespace

// With steps at 2048 the clock is first read when the count reaches 1024, then again at 0; the
// call after that finds -1 and spends the budget.
bool Budget::step() {
    // The clock is read now and then: a step costs far less than reading it.
    if (!spent && (--steps < 0 || (steps % 1024 == 0 && std::chrono::steady_clock::now() >= until))) spent = true;
    return !spent;
}

bool Budget::keep() {
    if (!spent && --occurrences < 0) spent = true;
    return !spent;
}

std::optional<Entry> read_entry(icalcomponent* event, icalcomponent* calendar, const Period& period,
                                Budget& budget) {
    Entry entry;
    icalproperty* dtstart = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    if (dtstart == nullptr) return std::nullopt;
    entry.start = zoned(icalproperty_get_dtstart(dtstart), dtstart, calendar);
    // Without this check the dereference of the start's seconds below could hit an empty optional.
    if (!unix_seconds(entry.start)) return std::nullopt;
    entry.all_day = entry.start.is_date;

    entry.uid = optional_text(icalcomponent_get_uid(event)).value_or("");
    entry.title = optional_text(icalcomponent_get_summary(event)).value_or("");
    entry.location = optional_text(icalcomponent_get_location(event));
    entry.notes = optional_text(icalcomponent_get_description(event));
    if (icalproperty* url = icalcomponent_get_first_property(event, ICAL_URL_PROPERTY)) {
        entry.url = optional_text(icalproperty_get_url(url));
    }
    entry.cancelled = icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED;
    entry.attendees = attendees_of(event);

    const std::int64_t start_seconds = *unix_seconds(entry.start);
    if (icalproperty* dtend = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        const icaltimetype end = zoned(icalproperty_get_dtend(dtend), dtend, calendar);
        if (entry.all_day && end.is_date) {
            // Whole days between the dates.
            icaltimetype day = entry.start;
            std::int64_t days = 0;
            // From 1 March to 3 March this takes two steps, so the length is 2; an end on or
            // before the start gives 0. The cap bounds the loop when the end lies centuries away.
            while (icaltime_compare_date_only(day, end) < 0 && days < 36600) {
                icaltime_adjust(&day, 1, 0, 0, 0);
                ++days;
            }
            entry.length = days;
        } else if (const auto end_seconds = unix_seconds(end)) {
            entry.length = std::max<std::int64_t>(0, *end_seconds - start_seconds);
        }
    } else if (icalproperty* duration = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
        const std::int64_t seconds = icaldurationtype_as_int(icalproperty_get_duration(duration));
        // Whole days are rounded down: PT36H is 129600 seconds, which makes 1 day.
        entry.length = entry.all_day ? seconds / 86400 : std::max<std::int64_t>(0, seconds);
    } else {
        // No end: a date lasts the day, a time is an instant.
        entry.length = entry.all_day ? 1 : 0;
    }

    if (icalproperty* rid = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY)) {
        entry.recurrence_id = unix_seconds(zoned(icalproperty_get_recurrenceid(rid), rid, calendar));
        entry.occurrences.insert(start_seconds);
        budget.keep();
    } else {
        // Comes last, since expand reads the start, the all-day flag and the length set above.
        expand(entry, event, calendar, period, budget);
    }
    return entry;
}

}  // namespace helper::calendar
