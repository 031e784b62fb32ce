#pragma once

// Reading iCalendar files with libical: owned handles, text made valid
// UTF-8, and calendar times as Unix seconds. Include only from .cpp files:
// it pulls in libical.

#include <cstdint>
#include <expected>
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

// Bounds on what libical is given. A real calendar of many years exported
// as one file stays well below both; libical's time and memory grow with
// the size, and it frees a parsed tree recursively, so a deep enough nesting
// runs the stack out.
inline constexpr std::uintmax_t max_file_bytes = 50ULL * 1024 * 1024;
inline constexpr std::size_t max_nesting = 64;

enum class FileFault {
    unreadable,  // cannot be opened or read
    too_large,   // over max_file_bytes
    malformed,   // components nested deeper than max_nesting
};

// The deepest nesting of components in calendar text, counted at least as
// deep as libical's parser builds it (folded lines joined, names in any
// case, every END closing the innermost component); the count stops once
// it passes `stop_above`.
std::size_t nesting_depth(std::string_view text, std::size_t stop_above);
// A file's text, checked against the bounds above before any parse.
std::expected<std::string, FileFault> read_checked(const std::filesystem::path& path);
// The parsed text; null when libical makes nothing of it.
Component parse_text(const std::string& text);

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
