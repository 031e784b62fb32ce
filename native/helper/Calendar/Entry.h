#pragma once

// One event of a calendar file (a VEVENT) as the events command needs it:
// its texts, attendees, start and length, and the starts of its occurrences
// that may overlap the period asked for.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Calendar/ICalendar.h"

namespace helper::calendar {

struct Attendee {
    std::optional<std::string> name;
    std::optional<std::string> address;
    bool person = true;
    bool declined = false;
};

struct Entry {
    std::string uid;
    std::string title;
    std::optional<std::string> location;  // as stored
    std::optional<std::string> notes;
    std::optional<std::string> url;
    bool cancelled = false;
    std::vector<Attendee> attendees;
    icaltimetype start{};  // with its zone
    bool all_day = false;
    // Length: whole days for an all-day event, else seconds.
    std::int64_t length = 0;
    std::optional<std::int64_t> recurrence_id;  // seconds, on an override
    std::set<std::int64_t> occurrences;         // starts, seconds
};

// The period asked for, in seconds: occurrences are followed from the first
// that may still overlap `from` to the first that starts at or after `until`.
struct Period {
    std::int64_t from = 0;
    std::int64_t until = 0;
};

// What one calendar file may cost: a crafted file (rules that repeat every
// second, many rules to an event) must not take the answer, nor the other
// calendars, down with it. A file that goes past any bound is left out.
struct Budget {
    std::int64_t steps = 0;        // rule steps left
    std::int64_t occurrences = 0;  // occurrences kept for the period, left
    std::chrono::steady_clock::time_point until;
    bool spent = false;

    // Takes one step; false (and spent) once the steps or the time run out.
    bool step();
    // Takes one kept occurrence; false (and spent) once none is left.
    bool keep();
};

// The event component read with its occurrences; none without a usable
// start.
std::optional<Entry> read_entry(icalcomponent* event, icalcomponent* calendar, const Period& period,
                                Budget& budget);

}  // namespace helper::calendar
