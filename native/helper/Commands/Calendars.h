#pragma once

// `calendars` and `events`: the user's calendars and the events of a period,
// read from vdir folders (one folder per calendar, one iCalendar file per
// event, as vdirsyncer and khal keep them). Repeating events are expanded
// into their occurrences; cancelled events and events the user declined are
// left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Calendar/Colors.h"
#include "Calendar/Replies.h"
#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands::calendars {

using calendar::Calendar;
using calendar::calendars_json;
using calendar::default_color;
using calendar::Event;
using calendar::events_json;
using calendar::hex_color;

// The folder that holds the calendar folders: KELVARY_CALENDAR_DIR, else
// $XDG_DATA_HOME/calendars, else ~/.local/share/calendars.
std::filesystem::path calendar_root();

// The user's own calendar addresses, which tell whose answer an attendee
// entry is: KELVARY_CALENDAR_EMAIL, else EMAIL; several may be given,
// separated by commas or spaces.
std::vector<std::string> own_addresses();

// Why a calendar file was left out.
enum class SkipReason {
    too_many,   // it expands past its bounds, or the answer's left it no room
    too_large,  // over the size libical is given
    malformed,  // components nested deeper than any real calendar
};

struct Skip {
    std::filesystem::path path;
    SkipReason reason;

    bool operator==(const Skip&) const = default;
};

// Calendars in folder-name order. A root that does not exist has none. A
// calendar's title and colour come from the first of its files (in name
// order) that gives them; files too large or too deeply nested are not
// parsed and are added to `skipped`.
std::vector<Calendar> list_calendars(const std::filesystem::path& root, std::vector<Skip>* skipped = nullptr);

// Occurrences that overlap [from, to) (Unix ms), sorted by start; events
// with the same start keep the order of their folders and files. A file
// that would expand past its bounds (steps, occurrences, time) is left out
// and added to `skipped`; so are those the answer's own bounds leave no room
// for, and those too large or too deeply nested to be parsed. Every file is
// tried cheaply first, smaller files before larger ones, so costly files
// cannot crowd out the ones that cost little.
std::vector<Event> list_events(const std::filesystem::path& root, std::int64_t from, std::int64_t to,
                               std::span<const std::string> own_addresses, std::vector<Skip>* skipped);
// The same, naming only the skipped files.
std::vector<Event> list_events(const std::filesystem::path& root, std::int64_t from, std::int64_t to,
                               std::span<const std::string> own_addresses,
                               std::vector<std::filesystem::path>* skipped = nullptr);

// The lines that name the skipped files with their reasons: the first ones
// by path, the rest counted.
std::vector<std::string> skip_lines(std::span<const Skip> skipped);
// The same for files that all expanded past their bounds.
std::vector<std::string> skip_notices(std::span<const std::filesystem::path> skipped);

// An attendee's display name from its common name and its address.
std::optional<std::string> display_name(std::optional<std::string_view> name, std::optional<std::string_view> address);

Result<void> calendars(const cli::Calendars& args);
Result<void> events(const cli::Events& args);

}  // namespace helper::commands::calendars
