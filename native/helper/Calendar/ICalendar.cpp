/*
 * Takes a calendar file from disk to libical components, then turns their values into plain text
 * and seconds. read_checked bounds size and nesting before parse_text builds a tree, and
 * calendars_of picks the calendars out of it. For times, zoned must run before unix_seconds, which
 * otherwise reads a time with a TZID as local. The component and property pointers handed out here
 * are borrowed from the parsed tree and last only as long as its Component.
 */
#include "Calendar/ICalendar.h"

#include <algorithm>
#include <ctime>
#include <fstream>

#include "domain/text/utf8.h"

namespace helper::calendar {

namespace {

// Undoes the TEXT escapes of a value libical hands over raw.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash before n or N becomes a line break, and before any other character it just
        // drops out, so "a\, b" gives "a, b". A lone backslash at the very end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += (next == 'n' || next == 'N') ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// A VEVENT inside a VCALENDAR gives 2. If a second VCALENDAR follows at top level, the wrapper
// adds one and the result is 3.
std::size_t nesting_depth(std::string_view text, std::size_t stop_above) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    // Several top-level components are gathered under one more, which holds
    // the earlier ones as well as the later.
    bool had_top = false;
    std::size_t wrapper = 0;
    // The property name of the logical line being read: what comes before
    // its first ':' or ';', gathered across folds. Longer names are neither
    // BEGIN nor END, so only a few characters are kept. A line without a
    // value is neither, for libical as here.
    std::string name;
    bool in_name = false;
    // Runs only when the next unfolded line starts or the text ends, because until then a fold may
    // still add to the name. If in_name is still true, no ':' or ';' was met.
    const auto end_line = [&] {
        const std::string_view trimmed = domain::text::trim(name);
        if (in_name) {
            // no value
        } else if (domain::text::equals_ignoring_ascii_case(trimmed, "begin")) {
            if (depth == 0) {
                if (had_top) wrapper = 1;
                had_top = true;
            }
            deepest = std::max(deepest, ++depth);
        } else if (domain::text::equals_ignoring_ascii_case(trimmed, "end") && depth > 0) {
            --depth;
        }
        name.clear();
        in_name = true;
    };
    // Both name and in_name outlive the call, so "BEG" folded before "IN:VEVENT" still gathers as
    // BEGIN.
    const auto add = [&](std::string_view part) {
        for (const char c : part) {
            if (!in_name) return;
            if (c == ':' || c == ';') {
                in_name = false;
            } else if (name.size() < 16) {
                name += c;
            }
        }
    };
    bool first = true;
    // Neither deepest nor wrapper ever shrinks, so once their sum passes the bound the verdict is
    // settled and the rest need not be scanned.
    for (std::size_t at = 0; at < text.size() && deepest + wrapper <= stop_above;) {
        std::size_t next = text.find('\n', at);
        if (next == std::string_view::npos) next = text.size();
        std::string_view line = text.substr(at, next - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        at = next + 1;
        // A line that starts with a space or a tab continues the one before.
        if (!first && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            add(line.substr(1));
            continue;
        }
        if (!first) end_line();
        first = false;
        in_name = true;
        add(line);
    }
    // The last line has no successor to close it, so it is closed here.
    if (!first && deepest + wrapper <= stop_above) end_line();
    return deepest + wrapper;
}

std::expected<std::string, FileFault> read_checked(const std::filesystem::path& path) {
    std::error_code error;
    // An early way out before anything is read. A failure to get the size is not a fault yet;
    // opening the file decides that.
    if (const auto size = std::filesystem::file_size(path, error); !error && size > max_file_bytes) {
        return std::unexpected(FileFault::too_large);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(FileFault::unreadable);
    // Read at most one byte past the bound: a file that grows meanwhile, or
    // lies about its size, is judged by what is read.
    std::string text;
    constexpr std::size_t block = 1 << 16;
    while (in && text.size() <= max_file_bytes) {
        const std::size_t had = text.size();
        text.resize(had + block);
        in.read(text.data() + had, static_cast<std::streamsize>(block));
        // The last block is usually short: the string is cut back to the bytes that arrived, and
        // the failed stream state ends the loop.
        text.resize(had + static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file also sets the fail state, so only bad() tells a real read error
    // from a normal end.
    if (in.bad()) return std::unexpected(FileFault::unreadable);
    if (text.size() > max_file_bytes) return std::unexpected(FileFault::too_large);
    if (nesting_depth(text, max_nesting) > max_nesting) return std::unexpected(FileFault::malformed);
    return text;
}

// The parser takes a C string and so stops at the first zero byte, whereas nesting_depth looks at
// the whole text.
Component parse_text(const std::string& text) { return Component(icalparser_parse_string(text.c_str())); }

std::optional<std::string> optional_text(const char* text) {
    // Only null means absent; an empty string is still passed on as a value.
    if (text == nullptr) return std::nullopt;
    return domain::text::to_valid(text);
}

std::optional<std::string> property_text(icalproperty* property) {
    if (property == nullptr) return std::nullopt;
    icalvalue* value = icalproperty_get_value(property);
    if (value == nullptr) return std::nullopt;
    if (icalvalue_isa(value) == ICAL_X_VALUE) {
        const char* raw = icalvalue_get_x(value);
        if (raw == nullptr) return std::nullopt;
        return domain::text::to_valid(unescape(raw));
    }
    // Values of other types, such as a URI or a date, are taken in the textual form libical writes
    // for them.
    const char* text = icalvalue_isa(value) == ICAL_TEXT_VALUE ? icalvalue_get_text(value)
                                                               : icalproperty_get_value_as_string(property);
    return optional_text(text);
}

// Restarts the component's property cursor, so it must not be called on a component whose
// properties are being walked.
icalproperty* named_property(icalcomponent* component, std::string_view name) {
    for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
        const char* property_name = icalproperty_get_property_name(p);
        if (property_name == nullptr) continue;
        if (domain::text::equals_ignoring_ascii_case(property_name, name)) return p;
    }
    return nullptr;
}

std::vector<icalcomponent*> calendars_of(icalcomponent* root) {
    std::vector<icalcomponent*> out;
    if (root == nullptr) return out;
    // With a single calendar the root is that calendar; with several, libical puts them under a
    // root of its own.
    if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
        out.push_back(root);
        return out;
    }
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c != nullptr;
         c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT)) {
        out.push_back(c);
    }
    return out;
}

std::optional<std::int64_t> unix_seconds(const icaltimetype& time) {
    if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) return std::nullopt;
    // Dates skip both zone branches and become local midnight below, whatever zone they carry.
    if (!time.is_date && icaltime_is_utc(time)) return static_cast<std::int64_t>(icaltime_as_timet(time));
    if (!time.is_date && time.zone != nullptr) {
        return static_cast<std::int64_t>(icaltime_as_timet_with_zone(time, time.zone));
    }
    std::tm fields{};
    fields.tm_year = time.year - 1900;
    fields.tm_mon = time.month - 1;
    fields.tm_mday = time.day;
    fields.tm_hour = time.is_date ? 0 : time.hour;
    fields.tm_min = time.is_date ? 0 : time.minute;
    fields.tm_sec = time.is_date ? 0 : time.second;
    // Lets mktime work out whether daylight saving applies on that day; a fixed 0 would put summer
    // times an hour off.
    fields.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&fields));
}

icaltimetype zoned(icaltimetype time, icalproperty* property, icalcomponent* calendar) {
    if (time.is_date || icaltime_is_utc(time)) return time;
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    if (parameter == nullptr) return time;
    const char* tzid = icalparameter_get_tzid(parameter);
    if (tzid == nullptr) return time;
    // The calendar's own definition wins over a built-in zone of the same name. The time keeps a
    // pointer to the zone, so the calendar must outlive it.
    icaltimezone* zone = calendar != nullptr ? icalcomponent_get_timezone(calendar, tzid) : nullptr;
    if (zone == nullptr) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
    if (zone == nullptr) zone = icaltimezone_get_builtin_timezone(tzid);
    // Sets the zone without converting the clock fields: 09:00 stays 09:00. If no zone was found,
    // the time stays floating.
    if (zone != nullptr) time.zone = zone;
    return time;
}

std::int64_t add_days(const icaltimetype& date, int days) {
    icaltimetype shifted = date;
    // Adjusting carries over month ends, so 31 January plus 1 is 1 February. Working on calendar
    // fields keeps a date at local midnight across a daylight-saving change, which adding 86400
    // seconds would not.
    icaltime_adjust(&shifted, days, 0, 0, 0);
    return unix_seconds(shifted).value_or(0);
}

// The reverse of unix_seconds: zoned and UTC times go back through their zone, floating times and
// dates through local time, matching mktime there.
icaltimetype calendar_time(std::int64_t seconds, const icaltimetype& like) {
    const auto at = static_cast<time_t>(seconds);
    if (!like.is_date && (icaltime_is_utc(like) || like.zone != nullptr)) {
        return icaltime_from_timet_with_zone(at, 0, const_cast<icaltimezone*>(like.zone));
    }
    std::tm local{};
    localtime_r(&at, &local);
    icaltimetype time = like;
    time.year = local.tm_year + 1900;
    time.month = local.tm_mon + 1;
    time.day = local.tm_mday;
    if (!like.is_date) {
        time.hour = local.tm_hour;
        time.minute = local.tm_min;
        time.second = local.tm_sec;
    }
    return time;
}

}  // namespace helper::calendar
