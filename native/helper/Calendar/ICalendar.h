#pragma once

// Reading iCalendar files with libical: owned handles, text made valid
// UTF-8, and calendar times as Unix seconds. Include only from .cpp files:
// it pulls in libical.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

namespace helper::calendar {

struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

struct IteratorFree {
    void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};
using RecurIterator = std::unique_ptr<icalrecur_iterator, IteratorFree>;

// The parsed file; null when it cannot be read or parsed.
Component parse_file(const std::filesystem::path& path);

// Text from a calendar file, made valid UTF-8: files in another encoding
// (Latin-1, GBK) must not make the whole reply unreadable.
std::optional<std::string> optional_text(const char* text);
// A property's value as text (an X- property's with its escapes undone).
std::optional<std::string> property_text(icalproperty* property);
// The first property of a component with this name (X- names included).
icalproperty* named_property(icalcomponent* component, std::string_view name);
// The VCALENDAR components of a parsed file (a file may hold several).
std::vector<icalcomponent*> calendars_of(icalcomponent* root);

// Seconds since 1970 of a calendar time: UTC as it is, a time with a known
// zone in that zone, a floating time or a date in the local zone.
std::optional<std::int64_t> unix_seconds(const icaltimetype& time);
// Gives a property's time the zone its TZID names: the calendar's own
// VTIMEZONE, else the system's zone of that name.
icaltimetype zoned(icaltimetype time, icalproperty* property, icalcomponent* calendar);
// Seconds since 1970 of a date moved by whole days.
std::int64_t add_days(const icaltimetype& date, int days);
// The calendar time of `seconds` in the zone and form of `like`.
icaltimetype calendar_time(std::int64_t seconds, const icaltimetype& like);

}  // namespace helper::calendar
