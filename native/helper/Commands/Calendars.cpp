#include "Commands/Calendars.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <cstdlib>
#include <utility>

#include "Calendar/Entry.h"
#include "Calendar/ICalendar.h"
#include "Calendar/Recurrence.h"
#include "Support/MeetingLink.h"
#include "Support/Output.h"
#include "domain/text/utf8.h"

namespace helper::commands::calendars {

namespace fs = std::filesystem;
using namespace helper::calendar;

namespace {

bool is_own(const Attendee& attendee, std::span<const std::string> own) {
    if (!attendee.address) return false;
    std::string address = domain::text::to_lower_ascii(*attendee.address);
    if (address.starts_with("mailto:")) address.erase(0, 7);
    return std::any_of(own.begin(), own.end(), [&](const std::string& mine) {
        return domain::text::equals_ignoring_ascii_case(mine, address);
    });
}

// ---- calendar folders ----

struct Folder {
    fs::path path;
    std::vector<fs::path> files;  // in file-name order
};

// What one file says about the calendar it is in.
struct Names {
    std::optional<std::string> title;
    std::optional<std::string> color;

    // Fills what is still missing; the first file in name order wins.
    void add(const Names& more) {
        if (!title) title = more.title;
        if (!color) color = more.color;
    }
    bool complete() const { return title && color; }
};

// What one file, and the whole answer, may expand. Real calendars stay far
// below: a busy week is some hundred occurrences, and a rule with no count
// jumps to the period asked for.
constexpr std::int64_t file_steps = 500'000;
constexpr std::int64_t file_occurrences = 5'000;
constexpr auto file_time = std::chrono::seconds(1);
// Every file is first tried with this much; the files that need more get
// their whole bounds afterwards, from the time left, so that cheap (real)
// calendars are never kept out by costly ones before them.
constexpr std::int64_t first_steps = 20'000;
constexpr auto first_time = std::chrono::milliseconds(100);
constexpr std::int64_t answer_occurrences = 20'000;
// Well inside the desktop program's 20 s for the whole command.
constexpr auto answer_time = std::chrono::seconds(8);
// Skipped files named one by one; the rest are counted.
constexpr std::size_t named_skips = 20;

std::vector<fs::path> sorted_entries(const fs::path& folder, bool folders) {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) continue;
        std::error_code kind_error;
        if (folders ? it->is_directory(kind_error)
                    : (it->is_regular_file(kind_error) && name.ends_with(".ics"))) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

Names names_of(icalcomponent* root) {
    Names names;
    for (icalcomponent* calendar : calendars_of(root)) {
        if (!names.title) {
            if (auto t = property_text(named_property(calendar, "X-WR-CALNAME")); t && !t->empty()) names.title = t;
        }
        if (!names.color) {
            for (std::string_view property : {"X-APPLE-CALENDAR-COLOR", "COLOR"}) {
                auto c = property_text(named_property(calendar, property));
                if (c && hex_color(*c)) {
                    names.color = hex_color(*c);
                    break;
                }
            }
        }
    }
    return names;
}

Calendar calendar_of(const Folder& folder, const Names& names) {
    Calendar info;
    info.id = domain::text::to_valid(folder.path.filename().string());
    info.title = names.title.value_or(info.id);
    info.color = names.color.value_or(std::string(default_color));
    return info;
}

std::vector<Folder> find_folders(const fs::path& root) {
    std::vector<Folder> out;
    for (const fs::path& path : sorted_entries(root, true)) out.push_back({path, sorted_entries(path, false)});
    return out;
}

// A file parsed within the bounds libical is given, or why it was not.
std::expected<Component, FileFault> open_file(const fs::path& path) {
    auto text = read_checked(path);
    if (!text) return std::unexpected(text.error());
    Component root = parse_text(*text);
    if (!root) return std::unexpected(FileFault::unreadable);
    return root;
}

// A file the parser was not given is named for why; one it could not read
// is left out quietly, as before.
std::optional<SkipReason> skip_reason(FileFault fault) {
    switch (fault) {
        case FileFault::too_large: return SkipReason::too_large;
        case FileFault::malformed: return SkipReason::malformed;
        case FileFault::unreadable: break;
    }
    return std::nullopt;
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
        if (auto name = display_name(attendee.name, attendee.address))
            event.attendees.push_back(std::move(*name));
    }
    return event;
}

}  // namespace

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

std::vector<Calendar> list_calendars(const fs::path& root, std::vector<Skip>* skipped) {
    const auto until = std::chrono::steady_clock::now() + answer_time;
    std::vector<Calendar> out;
    for (const Folder& folder : find_folders(root)) {
        Names names;
        // Past the time, the calendar keeps its folder's name rather than
        // the whole list failing.
        for (const fs::path& file : folder.files) {
            if (names.complete() || std::chrono::steady_clock::now() >= until) break;
            auto parsed = open_file(file);
            if (!parsed) {
                if (auto reason = skip_reason(parsed.error()); reason && skipped) skipped->push_back({file, *reason});
                continue;
            }
            names.add(names_of(parsed->get()));
        }
        out.push_back(calendar_of(folder, names));
    }
    return out;
}

namespace {

// The occurrences of one file that overlap the period; none when the file
// goes past its budget.
std::optional<std::vector<Event>> file_events(const Calendar& info, icalcomponent* root, const Period& period,
                                              std::int64_t from, std::int64_t to, std::span<const std::string> own,
                                              Budget& budget) {
    std::vector<Event> listed;
    for (icalcomponent* calendar : calendars_of(root)) {
        std::vector<Entry> entries;
        for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
             c != nullptr && !budget.spent; c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
            if (auto entry = read_entry(c, calendar, period, budget)) entries.push_back(std::move(*entry));
        }
        if (budget.spent) return std::nullopt;
        // An occurrence moved or changed on its own replaces the rule's
        // occurrence at its original time.
        for (const Entry& moved : entries) {
            if (!moved.recurrence_id) continue;
            for (Entry& master : entries) {
                if (!master.recurrence_id && master.uid == moved.uid) master.occurrences.erase(*moved.recurrence_id);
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
                listed.push_back(describe(entry, info, occurrence, start, end));
            }
        }
    }
    return listed;
}

}  // namespace

std::vector<Event> list_events(const fs::path& root, std::int64_t from, std::int64_t to,
                               std::span<const std::string> own, std::vector<Skip>* skipped) {
    // The period in whole seconds that cover it.
    const Period period{from / 1000 - (from % 1000 < 0 ? 1 : 0), to / 1000 + (to % 1000 > 0 ? 1 : 0)};
    const auto now = std::chrono::steady_clock::now;
    const auto answer_until = now() + answer_time;
    std::int64_t occurrences_left = answer_occurrences;

    struct Tried {
        std::size_t folder;
        const fs::path* path;
        std::uintmax_t size;
        Names names;
        std::optional<std::vector<Event>> events;  // none while (or when) over its budget
        std::optional<FileFault> fault;            // not given to the parser, or not parsed
        Component kept;                            // parsed in the first pass, for the second
    };
    const std::vector<Folder> folders = find_folders(root);
    std::vector<Calendar> infos;
    std::vector<Tried> tried;  // in folder and file-name order
    for (std::size_t f = 0; f < folders.size(); ++f) {
        infos.push_back(calendar_of(folders[f], {}));
        for (const fs::path& file : folders[f].files) {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(file, error);
            tried.push_back({f, &file, error ? 0 : size, {}, std::nullopt, std::nullopt});
        }
    }
    // Smaller files first: parsing costs with the size, so a large file
    // cannot use up the time of the files that cost little, in either pass.
    std::vector<std::size_t> order(tried.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tried[a].size < tried[b].size; });

    // A file left out whole: part of a calendar would look like the whole.
    // The parse is not charged to the expansion's budget. A file that needs
    // the second pass keeps its parsed tree for it while the kept files stay
    // within one file's bound in all (a large file is not parsed twice);
    // the others are parsed again, so few parsed files are held at a time.
    std::uintmax_t kept_bytes = 0;
    const auto attempt = [&](Tried& t, std::int64_t steps, std::chrono::steady_clock::duration time) {
        if (now() >= answer_until || occurrences_left <= 0) return;
        Component root = std::move(t.kept);
        if (!root) {
            auto parsed = open_file(*t.path);
            if (!parsed) {
                t.fault = parsed.error();
                return;
            }
            root = std::move(*parsed);
            t.names = names_of(root.get());
        }
        Budget budget{.steps = steps,
                      .occurrences = std::min(file_occurrences, occurrences_left),
                      .until = std::min(now() + time, answer_until)};
        t.events = file_events(infos[t.folder], root.get(), period, from, to, own, budget);
        if (t.events) {
            occurrences_left -= static_cast<std::int64_t>(t.events->size());
        } else if (kept_bytes + t.size <= max_file_bytes) {
            kept_bytes += t.size;
            t.kept = std::move(root);
        }
    };
    for (const std::size_t i : order) attempt(tried[i], first_steps, first_time);
    for (const std::size_t i : order) {
        if (!tried[i].events && !tried[i].fault) attempt(tried[i], file_steps, file_time);
        tried[i].kept.reset();
    }

    // Each calendar's title and colour from its files in name order, as the
    // calendars command finds them.
    std::vector<Names> names(folders.size());
    for (const Tried& t : tried) names[t.folder].add(t.names);
    for (std::size_t f = 0; f < folders.size(); ++f) infos[f] = calendar_of(folders[f], names[f]);

    std::vector<Event> out;
    for (Tried& t : tried) {
        if (t.fault) {
            if (auto reason = skip_reason(*t.fault); reason && skipped) skipped->push_back({*t.path, *reason});
            continue;
        }
        if (!t.events) {
            if (skipped) skipped->push_back({*t.path, SkipReason::too_many});
            continue;
        }
        for (Event& event : *t.events) event.color = infos[t.folder].color;
        std::move(t.events->begin(), t.events->end(), std::back_inserter(out));
    }
    std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
    return out;
}

std::vector<Event> list_events(const fs::path& root, std::int64_t from, std::int64_t to,
                               std::span<const std::string> own, std::vector<fs::path>* skipped) {
    std::vector<Skip> skips;
    std::vector<Event> out = list_events(root, from, to, own, &skips);
    if (skipped) {
        for (Skip& skip : skips) skipped->push_back(std::move(skip.path));
    }
    return out;
}

std::optional<std::string> display_name(std::optional<std::string_view> name,
                                        std::optional<std::string_view> address) {
    auto first_piece = [](std::string_view text) -> std::optional<std::string> {
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t next = text.find('@', at);
            const std::string_view piece =
                text.substr(at, next == std::string_view::npos ? text.npos : next - at);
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

std::string_view skip_text(SkipReason reason) {
    switch (reason) {
        case SkipReason::too_large: return "日历文件过大";
        case SkipReason::malformed: return "日历文件结构异常";
        case SkipReason::too_many: break;
    }
    return "日程过多，无法展开";
}

std::vector<std::string> skip_lines(std::span<const Skip> skipped) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < skipped.size() && i < named_skips; ++i) {
        out.push_back("已跳过日历文件（" + std::string(skip_text(skipped[i].reason)) +
                      "）：" + domain::text::to_valid(skipped[i].path.string()));
    }
    if (skipped.size() > named_skips) {
        out.push_back("另有 " + std::to_string(skipped.size() - named_skips) + " 个日历文件已跳过");
    }
    return out;
}

std::vector<std::string> skip_notices(std::span<const fs::path> skipped) {
    std::vector<Skip> skips;
    for (const fs::path& path : skipped) skips.push_back({path, SkipReason::too_many});
    return skip_lines(skips);
}

namespace {

// The desktop program logs these lines; with nothing skipped there are none.
void write_skips(std::span<const Skip> skipped) {
    for (const std::string& notice : skip_lines(skipped)) output::write_all(2, notice + "\n");
}

}  // namespace

Result<void> calendars(const cli::Calendars&) {
    std::vector<Skip> skipped;
    output::send_text(calendars_json(list_calendars(calendar_root(), &skipped)));
    write_skips(skipped);
    return {};
}

Result<void> events(const cli::Events& args) {
    const std::vector<std::string> own = own_addresses();
    std::vector<Skip> skipped;
    output::send_text(events_json(list_events(calendar_root(), args.from, args.to, own, &skipped)));
    write_skips(skipped);
    return {};
}

}  // namespace helper::commands::calendars
