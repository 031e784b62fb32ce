/*
 * Decides from a file's name and declared MIME type whether it can be imported as audio or video,
 * and derives the meeting's start time and title from the name. Validation and name splitting
 * share split_raw, so both see the same stem and extension. Start time and title each fall back
 * step by step to a usable value, so only validation can refuse a file.
 */
#include "app/meetings/import.h"

#include <charconv>
#include <chrono>

#include "app/meetings/title.h"
#include "app/time.h"
#include "domain/text/utf8.h"
#include "support/regex.h"

namespace app::meetings {

namespace {

enum class Declared { unknown, media, other };

// A missing, empty or generic binary type says nothing either way and leaves the decision to the
// extension.
Declared classify(std::optional<std::string_view> mime) {
    if (!mime || mime->empty() || *mime == "application/octet-stream") return Declared::unknown;
    if (mime->starts_with("audio/") || mime->starts_with("video/")) return Declared::media;
    return Declared::other;
}

bool is_media_extension(std::string_view ext) {
    // Two separators in a row in the list yield an empty entry, which an empty extension would
    // otherwise match.
    if (ext.empty()) return false;
    const std::string lower = domain::text::to_lower_ascii(ext);
    std::size_t start = 0;
    while (start < media_extensions.size()) {
        std::size_t end = media_extensions.find_first_of(" \n", start);
        if (end == std::string_view::npos) end = media_extensions.size();
        // Compares whole entries, so a mere prefix of a listed extension does not pass.
        if (media_extensions.substr(start, end - start) == lower) return true;
        start = end + 1;
    }
    return false;
}

// The final component; a trailing "/" does not start an empty one.
std::string_view final_component(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    // "a/b/" has become "a/b" by now and gives "b"; a name of slashes alone is down to "/" and
    // stays so.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1)
        name.remove_prefix(slash + 1);
    return name;
}

// Both views point into the caller's name and may hold invalid UTF-8; callers check or repair them
// before use.
struct RawParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};

RawParts split_raw(std::string_view name) {
    const std::string_view file = final_component(name);
    if (file == "." || file == "..") return {file, std::nullopt};
    const auto dot = file.rfind('.');
    // The last dot splits: "talk.final.mp3" gives "talk.final" and "mp3". A leading dot starts no
    // extension, so ".mp3" is all stem.
    if (dot == std::string_view::npos || dot == 0) return {file, std::nullopt};
    return {file.substr(0, dot), file.substr(dot + 1)};
}

// The date and time in an imported file's name: year, month, day and an
// optional hour and minute.
const support::Regex& date_pattern() {
    // "20240305_1430" yields 2024, 03, 05, 14, 30. Hour and minute match together or not at all,
    // so "2024-03-05 14" carries a date only.
    static const support::Regex pattern(
        R"re((20\d{2})[-_.年]?(\d{1,2})[-_.月]?(\d{1,2})日?(?:[ _T-]*(\d{2})[-_.:：时点]?(\d{2}))?)re");
    return pattern;
}

std::optional<std::string> group(const support::RegexMatch& m, std::size_t i) {
    if (!m.has(i)) return std::nullopt;
    return std::string(m.group(i));
}

// The whole string must be digits that fit; otherwise there is no value.
std::optional<unsigned> decimal(const std::optional<std::string>& s) {
    if (!s || s->empty()) return std::nullopt;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
    return v;
}

}  // namespace

Result<void> ImportFile::validate(std::string_view name, std::optional<std::string_view> mime) {
    const auto raw = split_raw(name);
    const Declared declared = classify(mime);
    const bool has_extension = raw.extension && domain::text::is_valid(*raw.extension);
    // A readable extension must be listed, and a declared non-media type still overrules it.
    // Without one, only an audio or video type will do: "talk" passes as "audio/mpeg" but not as
    // "application/octet-stream".
    const bool ok = has_extension ? is_media_extension(*raw.extension) && declared != Declared::other
                                  : declared == Declared::media;
    if (!ok) return std::unexpected(AppError::invalid(std::string(not_media)));
    return {};
}

NameParts split_name(std::string_view name) {
    const auto raw = split_raw(name);
    NameParts parts{domain::text::to_valid(raw.stem), std::nullopt};
    if (raw.extension && domain::text::is_valid(*raw.extension))
        parts.extension = domain::text::to_lower_ascii(*raw.extension);
    return parts;
}

// The result is never later than now_ms, which is also the answer whenever the name holds no
// usable date.
std::int64_t started_at_from_name(std::string_view stem, std::int64_t now_ms) {
    const std::string text = domain::text::to_valid(stem);
    const auto m = date_pattern().find(text);
    if (!m) return now_ms;
    const auto year = decimal(group(*m, 1));
    const auto month = decimal(group(*m, 2));
    const auto day = decimal(group(*m, 3));
    if (!year || !month || !day) return now_ms;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                           std::chrono::month(*month), std::chrono::day(*day)};
    // Also turns away days the month lacks, such as 20240230.
    if (*month > 12 || *day > 31 || !date.ok()) return now_ms;
    unsigned hour = decimal(group(*m, 4)).value_or(9);
    unsigned minute = decimal(group(*m, 5)).value_or(0);
    // One bad part discards both: 25:30 becomes 9:00, not 9:30.
    if (hour >= 24 || minute >= 60) {
        hour = 9;
        minute = 0;
    }
    const auto at = time::from_local(static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day),
                                     static_cast<int>(hour), static_cast<int>(minute));
    // A name with today's date and no time means 9:00, which is still ahead when importing at
    // 8:00; now_ms is used then.
    if (!at || *at > now_ms) return now_ms;
    return *at;
}

// The flag is true only for a title the caller gave. A blank one counts as not given, then the
// stem is tried, then the default title.
ImportTitle import_title(const std::optional<std::string>& given, std::string_view stem, std::int64_t started_at) {
    if (given) {
        const auto title = domain::text::first_chars(domain::text::trim(*given), max_title_chars);
        if (!title.empty()) return {std::string(title), true};
    }
    const auto from_stem = domain::text::first_chars(domain::text::trim(stem), max_title_chars);
    if (!from_stem.empty()) return {std::string(from_stem), false};
    return {default_title(started_at), false};
}

}  // namespace app::meetings
