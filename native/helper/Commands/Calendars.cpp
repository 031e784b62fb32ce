#include "Commands/Calendars.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include <libical/ical.h>

#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "Support/MeetingLink.h"
#include "Support/Output.h"

namespace helper::commands::calendars {

namespace fs = std::filesystem;

namespace {

// ---- colours ----

struct NamedColor {
    std::string_view name;
    std::uint32_t rgb;
};

// The CSS colour keywords, which iCalendar's COLOR property uses.
constexpr NamedColor css_colors[] = {
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff}, {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff}, {"beige", 0xf5f5dc}, {"bisque", 0xffe4c4}, {"black", 0x000000},
    {"blanchedalmond", 0xffebcd}, {"blue", 0x0000ff}, {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887}, {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00}, {"chocolate", 0xd2691e},
    {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed}, {"cornsilk", 0xfff8dc}, {"crimson", 0xdc143c},
    {"cyan", 0x00ffff}, {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b}, {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkgrey", 0xa9a9a9}, {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f}, {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000}, {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"darkturquoise", 0x00ced1}, {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff}, {"dimgray", 0x696969}, {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff}, {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0}, {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc}, {"ghostwhite", 0xf8f8ff}, {"gold", 0xffd700},
    {"goldenrod", 0xdaa520}, {"gray", 0x808080}, {"green", 0x008000}, {"greenyellow", 0xadff2f},
    {"grey", 0x808080}, {"honeydew", 0xf0fff0}, {"hotpink", 0xff69b4}, {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082}, {"ivory", 0xfffff0}, {"khaki", 0xf0e68c}, {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5}, {"lawngreen", 0x7cfc00}, {"lemonchiffon", 0xfffacd}, {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080}, {"lightcyan", 0xe0ffff}, {"lightgoldenrodyellow", 0xfafad2}, {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90}, {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1}, {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa}, {"lightskyblue", 0x87cefa}, {"lightslategray", 0x778899}, {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de}, {"lightyellow", 0xffffe0}, {"lime", 0x00ff00}, {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6}, {"magenta", 0xff00ff}, {"maroon", 0x800000}, {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd}, {"mediumorchid", 0xba55d3}, {"mediumpurple", 0x9370db}, {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee}, {"mediumspringgreen", 0x00fa9a}, {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585}, {"midnightblue", 0x191970}, {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5}, {"navajowhite", 0xffdead}, {"navy", 0x000080}, {"oldlace", 0xfdf5e6},
    {"olive", 0x808000}, {"olivedrab", 0x6b8e23}, {"orange", 0xffa500}, {"orangered", 0xff4500},
    {"orchid", 0xda70d6}, {"palegoldenrod", 0xeee8aa}, {"palegreen", 0x98fb98}, {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093}, {"papayawhip", 0xffefd5}, {"peachpuff", 0xffdab9}, {"peru", 0xcd853f},
    {"pink", 0xffc0cb}, {"plum", 0xdda0dd}, {"powderblue", 0xb0e0e6}, {"purple", 0x800080},
    {"rebeccapurple", 0x663399}, {"red", 0xff0000}, {"rosybrown", 0xbc8f8f}, {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513}, {"salmon", 0xfa8072}, {"sandybrown", 0xf4a460}, {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee}, {"sienna", 0xa0522d}, {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd}, {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f}, {"steelblue", 0x4682b4}, {"tan", 0xd2b48c}, {"teal", 0x008080},
    {"thistle", 0xd8bfd8}, {"tomato", 0xff6347}, {"turquoise", 0x40e0d0}, {"violet", 0xee82ee},
    {"wheat", 0xf5deb3}, {"white", 0xffffff}, {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string rgb_text(std::uint32_t rgb) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "#";
    for (int shift = 20; shift >= 0; shift -= 4) out += digits[(rgb >> shift) & 0xf];
    return out;
}

// ---- iCalendar handles ----

struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

struct IteratorFree {
    void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};
using RecurIterator = std::unique_ptr<icalrecur_iterator, IteratorFree>;

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Text from a calendar file, made valid UTF-8: files in another encoding
// (Latin-1, GBK) must not make the whole reply unreadable.
std::optional<std::string> optional_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return domain::text::to_valid(text);
}

// Undoes the TEXT escapes of a value libical hands over raw.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += (next == 'n' || next == 'N') ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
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
    const char* text = icalvalue_isa(value) == ICAL_TEXT_VALUE ? icalvalue_get_text(value)
                                                                : icalproperty_get_value_as_string(property);
    return optional_text(text);
}

// The first property of a component with this name (X- names included).
icalproperty* named_property(icalcomponent* component, std::string_view name) {
    for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
        const char* property_name = icalproperty_get_property_name(p);
        if (property_name != nullptr && lower(property_name) == lower(name)) return p;
    }
    return nullptr;
}

// The VCALENDAR components of a parsed file (a file may hold several).
std::vector<icalcomponent*> calendars_of(icalcomponent* root) {
    std::vector<icalcomponent*> out;
    if (root == nullptr) return out;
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

// ---- times ----

// Seconds since 1970 of a calendar time: UTC as it is, a time with a known
// zone in that zone, a floating time or a date in the local zone.
std::optional<std::int64_t> unix_seconds(const icaltimetype& time) {
    if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) return std::nullopt;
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
    fields.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&fields));
}

// Gives a property's time the zone its TZID names: the calendar's own
// VTIMEZONE, else the system's zone of that name.
icaltimetype zoned(icaltimetype time, icalproperty* property, icalcomponent* calendar) {
    if (time.is_date || icaltime_is_utc(time)) return time;
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    if (parameter == nullptr) return time;
    const char* tzid = icalparameter_get_tzid(parameter);
    if (tzid == nullptr) return time;
    icaltimezone* zone = calendar != nullptr ? icalcomponent_get_timezone(calendar, tzid) : nullptr;
    if (zone == nullptr) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
    if (zone == nullptr) zone = icaltimezone_get_builtin_timezone(tzid);
    if (zone != nullptr) time.zone = zone;
    return time;
}

std::int64_t add_days(const icaltimetype& date, int days) {
    icaltimetype shifted = date;
    icaltime_adjust(&shifted, days, 0, 0, 0);
    return unix_seconds(shifted).value_or(0);
}

// ---- one event component ----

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

// The period asked for, in seconds: occurrences are followed from the first
// that may still overlap `from` to the first that starts at or after `until`.
struct Period {
    std::int64_t from = 0;
    std::int64_t until = 0;
};

// The calendar time of `seconds` in the zone and form of `like` (UTC, a known
// zone, or floating and dates in the local zone, as unix_seconds reads them).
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

// Steps taken at most through one rule: from the period's start for a rule
// that can jump there, from the first occurrence for one with a COUNT (whose
// count only holds when every occurrence is counted).
constexpr int max_steps_in_period = 100000;
constexpr int max_counted_steps = 2000000;

// Expands the starts of a repeating event that may overlap the period.
void expand(Entry& entry, icalcomponent* event, icalcomponent* calendar, const Period& period) {
    const std::optional<std::int64_t> first = unix_seconds(entry.start);
    if (!first) return;
    entry.occurrences.insert(*first);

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
            icaltimetype next = icalrecur_iterator_next(iterator.get());
            if (icaltime_is_null_time(next)) break;
            next.zone = entry.start.zone;
            next.is_date = entry.start.is_date;
            const auto at = unix_seconds(next);
            if (!at) break;
            if (*at >= period.until) break;
            if (*at >= earliest) entry.occurrences.insert(*at);
        }
    }
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
        const icaltimetype time = icaltime_is_null_time(rdate.time) ? rdate.period.start : rdate.time;
        if (const auto at = unix_seconds(zoned(time, p, calendar))) entry.occurrences.insert(*at);
    }
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        if (const auto at = unix_seconds(zoned(icalproperty_get_exdate(p), p, calendar))) entry.occurrences.erase(*at);
    }
}

std::optional<Entry> read_entry(icalcomponent* event, icalcomponent* calendar, const Period& period) {
    Entry entry;
    icalproperty* dtstart = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    if (dtstart == nullptr) return std::nullopt;
    entry.start = zoned(icalproperty_get_dtstart(dtstart), dtstart, calendar);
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
        entry.length = entry.all_day ? seconds / 86400 : std::max<std::int64_t>(0, seconds);
    } else {
        // No end: a date lasts the day, a time is an instant.
        entry.length = entry.all_day ? 1 : 0;
    }

    if (icalproperty* rid = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY)) {
        entry.recurrence_id = unix_seconds(zoned(icalproperty_get_recurrenceid(rid), rid, calendar));
        entry.occurrences.insert(start_seconds);
    } else {
        expand(entry, event, calendar, period);
    }
    return entry;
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

bool is_own(const Attendee& attendee, std::span<const std::string> own) {
    if (!attendee.address) return false;
    std::string address = lower(*attendee.address);
    if (address.starts_with("mailto:")) address.erase(0, 7);
    return std::any_of(own.begin(), own.end(), [&](const std::string& mine) { return lower(mine) == address; });
}

// ---- calendar folders ----

struct Folder {
    Calendar info;
    std::vector<Component> files;  // parsed, in file-name order
};

std::vector<fs::path> sorted_entries(const fs::path& folder, bool folders) {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) continue;
        std::error_code kind_error;
        if (folders ? it->is_directory(kind_error) : (it->is_regular_file(kind_error) && name.ends_with(".ics"))) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

Folder load_folder(const fs::path& path) {
    Folder folder;
    const std::string name = domain::text::to_valid(path.filename().string());
    folder.info.id = name;
    folder.info.title = name;
    std::optional<std::string> title;
    std::optional<std::string> color;
    for (const fs::path& file : sorted_entries(path, false)) {
        const auto text = read_text_file(file);
        if (!text) continue;
        Component root(icalparser_parse_string(text->c_str()));
        if (!root) continue;
        for (icalcomponent* calendar : calendars_of(root.get())) {
            if (!title) {
                if (auto t = property_text(named_property(calendar, "X-WR-CALNAME")); t && !t->empty()) title = t;
            }
            if (!color) {
                for (std::string_view property : {"X-APPLE-CALENDAR-COLOR", "COLOR"}) {
                    auto c = property_text(named_property(calendar, property));
                    if (c && hex_color(*c)) {
                        color = hex_color(*c);
                        break;
                    }
                }
            }
        }
        folder.files.push_back(std::move(root));
    }
    if (title) folder.info.title = *title;
    folder.info.color = color.value_or(std::string(default_color));
    return folder;
}

std::vector<Folder> load_folders(const fs::path& root) {
    std::vector<Folder> out;
    for (const fs::path& path : sorted_entries(root, true)) out.push_back(load_folder(path));
    return out;
}

// The link that joins an online meeting: the event's URL wins over its
// location (as stored, not trimmed), which wins over its notes.
std::optional<std::string> join_link(const Entry& entry) {
    const std::optional<std::string> texts[] = {entry.url, entry.location, entry.notes};
    return meeting_link::find(texts);
}

Event describe(const Entry& entry, const Calendar& calendar, std::int64_t occurrence, std::int64_t start,
               std::int64_t end) {
    Event event;
    event.id = entry.uid + "@" + std::to_string(occurrence * 1000);
    event.calendar_id = calendar.id;
    event.title = entry.title;
    event.start = start * 1000;
    event.end = end * 1000;
    event.all_day = entry.all_day;
    event.color = calendar.color;
    if (entry.location) {
        std::string trimmed(domain::text::trim(*entry.location));
        if (!trimmed.empty()) event.location = std::move(trimmed);
    }
    event.join_url = join_link(entry);
    for (const Attendee& attendee : entry.attendees) {
        if (!attendee.person) continue;
        if (auto name = display_name(attendee.name, attendee.address)) event.attendees.push_back(std::move(*name));
    }
    return event;
}

}  // namespace

// ---- public ----

fs::path calendar_root() {
    if (const char* dir = std::getenv("KELVARY_CALENDAR_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        return fs::path(data) / "calendars";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / ".local" / "share" / "calendars";
}

std::vector<std::string> own_addresses() {
    const char* value = std::getenv("KELVARY_CALENDAR_EMAIL");
    if (value == nullptr || *value == '\0') value = std::getenv("EMAIL");
    std::vector<std::string> out;
    if (value == nullptr) return out;
    std::string current;
    for (const char* c = value;; ++c) {
        if (*c == '\0' || *c == ',' || std::isspace(static_cast<unsigned char>(*c))) {
            // "Name <address>" gives the address.
            if (const auto open = current.find('<'); open != std::string::npos) {
                current = current.substr(open + 1, current.find('>', open) - open - 1);
            }
            if (current.find('@') != std::string::npos) out.push_back(current);
            current.clear();
            if (*c == '\0') break;
        } else {
            current += *c;
        }
    }
    return out;
}

std::vector<Calendar> list_calendars(const fs::path& root) {
    std::vector<Calendar> out;
    for (Folder& folder : load_folders(root)) out.push_back(std::move(folder.info));
    return out;
}

std::vector<Event> list_events(const fs::path& root, std::int64_t from, std::int64_t to,
                               std::span<const std::string> own) {
    // The period in whole seconds that cover it.
    const Period period{from / 1000 - (from % 1000 < 0 ? 1 : 0), to / 1000 + (to % 1000 > 0 ? 1 : 0)};
    std::vector<Event> out;
    for (const Folder& folder : load_folders(root)) {
        for (const Component& file : folder.files) {
            for (icalcomponent* calendar : calendars_of(file.get())) {
                std::vector<Entry> entries;
                for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
                     c != nullptr; c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
                    if (auto entry = read_entry(c, calendar, period)) entries.push_back(std::move(*entry));
                }
                // An occurrence moved or changed on its own replaces the
                // rule's occurrence at its original time.
                for (const Entry& moved : entries) {
                    if (!moved.recurrence_id) continue;
                    for (Entry& master : entries) {
                        if (!master.recurrence_id && master.uid == moved.uid) {
                            master.occurrences.erase(*moved.recurrence_id);
                        }
                    }
                }
                for (const Entry& entry : entries) {
                    if (entry.cancelled) continue;
                    if (std::any_of(entry.attendees.begin(), entry.attendees.end(),
                                    [&](const Attendee& a) { return a.declined && is_own(a, own); })) {
                        continue;
                    }
                    for (const std::int64_t start : entry.occurrences) {
                        const std::int64_t end = occurrence_end(entry, start);
                        const std::int64_t start_ms = start * 1000;
                        const std::int64_t end_ms = end * 1000;
                        const bool overlaps = end_ms > start_ms ? (start_ms < to && end_ms > from)
                                                                : (start_ms >= from && start_ms < to);
                        if (!overlaps) continue;
                        const std::int64_t occurrence = entry.recurrence_id.value_or(start);
                        out.push_back(describe(entry, folder.info, occurrence, start, end));
                    }
                }
            }
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
    return out;
}

std::string calendars_json(const std::vector<Calendar>& calendars) {
    domain::json::Writer w;
    w.begin_array();
    for (const Calendar& c : calendars) {
        w.begin_object();
        w.key("account");
        w.string(c.account);
        w.key("color");
        w.string(c.color);
        w.key("id");
        w.string(c.id);
        w.key("title");
        w.string(c.title);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::string events_json(const std::vector<Event>& events) {
    domain::json::Writer w;
    w.begin_array();
    for (const Event& e : events) {
        w.begin_object();
        w.key("allDay");
        w.boolean(e.all_day);
        w.key("attendees");
        w.begin_array();
        for (const std::string& name : e.attendees) w.string(name);
        w.end_array();
        w.key("calendarId");
        w.string(e.calendar_id);
        w.key("color");
        w.string(e.color);
        w.key("end");
        w.number(e.end);
        w.key("id");
        w.string(e.id);
        if (e.join_url) {
            w.key("joinUrl");
            w.string(*e.join_url);
        }
        if (e.location) {
            w.key("location");
            w.string(*e.location);
        }
        w.key("start");
        w.number(e.start);
        w.key("title");
        w.string(e.title);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::optional<std::string> hex_color(std::string_view text) {
    const std::string value = lower(domain::text::trim(text));
    if (value.starts_with("#")) {
        const std::string_view digits = std::string_view(value).substr(1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            return std::nullopt;
        }
        if (digits.size() == 3 || digits.size() == 4) {
            std::string out = "#";
            for (int i = 0; i < 3; ++i) out.append(2, digits[static_cast<std::size_t>(i)]);
            return out;
        }
        // The alpha of "#rrggbbaa" is not written.
        if (digits.size() == 6 || digits.size() == 8) return "#" + std::string(digits.substr(0, 6));
        return std::nullopt;
    }
    for (const NamedColor& named : css_colors) {
        if (named.name == value) return rgb_text(named.rgb);
    }
    return std::nullopt;
}

std::optional<std::string> display_name(std::optional<std::string_view> name, std::optional<std::string_view> address) {
    auto first_piece = [](std::string_view text) -> std::optional<std::string> {
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t next = text.find('@', at);
            const std::string_view piece = text.substr(at, next == std::string_view::npos ? text.npos : next - at);
            if (!piece.empty()) return std::string(piece);
            if (next == std::string_view::npos) break;
            at = next + 1;
        }
        return std::nullopt;
    };
    if (name && !name->empty()) return first_piece(*name);
    if (!address) return std::nullopt;
    // Only an address whose scheme is written "mailto" gives a name.
    const std::size_t colon = address->find(':');
    if (colon == std::string_view::npos || address->substr(0, colon) != "mailto") return std::nullopt;
    return first_piece(address->substr(7));
}

Result<void> calendars(const cli::Calendars&) {
    output::send_text(calendars_json(list_calendars(calendar_root())));
    return {};
}

Result<void> events(const cli::Events& args) {
    const std::vector<std::string> own = own_addresses();
    output::send_text(events_json(list_events(calendar_root(), args.from, args.to, own)));
    return {};
}

}  // namespace helper::commands::calendars
