/*
 * Loads one meeting's stored data into a single ExportMaterial and turns parts of it into the
 * strings and orderings that the note writers print. read_material is the step that queries the
 * database; the functions after it work on its result or on plain values and share no mutable
 * state. Start times go through local_time, so file names and facts follow the same clock. layout
 * returns pointers into the minutes it was given, so those must outlive the Layout. unique_path
 * depends on what is on disk when it is called.
 */
#include "app/export/material.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/prompt_text.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/minutes.h"
#include "app/store/transcripts.h"
#include "app/time.h"
#include "domain/text/utf8.h"

namespace app::exports {

namespace {

using domain::minutes::Block;
using domain::minutes::BlockContent;

// The local clock's fields as strftime takes them.
std::tm local_time(std::int64_t unix_ms) {
    // std::tm counts years from 1900 and months from 0, so 4 March 2025 is stored as tm_year 125
    // and tm_mon 2. Code that reads the struct directly, as facts does, has to add both offsets
    // back.
    const time::LocalTime local = time::local(unix_ms);
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    tm.tm_wday = local.weekday;
    return tm;
}

std::string two(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "YYYY-MM-DD" with a day that exists; month and day may lack the zero.
std::optional<std::pair<int, int>> month_day(std::string_view text) {
    int y = 0, m = 0, d = 0, used = 0;
    const std::string s(text);
    // %n records how many characters were consumed and is not counted in the return value, hence
    // 3. Comparing it with the length rejects trailing text: "2025-03-14 noon" stops at 10 of 15,
    // so format_due falls back to the wording as given.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 || static_cast<std::size_t>(used) != s.size())
        return std::nullopt;
    // %d accepts a plus sign and skips leading blanks, so both are refused here. The month range
    // must be checked before the table below is indexed with m - 1.
    if (s.find_first_of("+ ") != std::string::npos || m < 1 || m > 12 || d < 1) return std::nullopt;
    // February holds 29 so that the leap rule is a separate test: 2024-02-29 passes, 2025-02-29
    // does not.
    static constexpr std::array<int, 12> days{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > days[static_cast<std::size_t>(m - 1)] || (m == 2 && d == 29 && !leap)) return std::nullopt;
    return std::pair{m, d};
}

}  // namespace

Result<ExportMaterial> read_material(store::Db& db, std::string_view meeting_id, bool include_transcript) {
    return db.read([&](store::Connection& conn) -> Result<ExportMaterial> {
        ExportMaterial material;
        material.meeting = APP_TRY(store::meetings::get(conn, meeting_id));
        material.minutes = APP_TRY(store::minutes::current(conn, meeting_id));
        const auto extra = APP_TRY(store::meetings::extra(conn, meeting_id));
        // Notes made of white space alone become empty here, which lets notes::body drop its notes
        // section with a plain empty() test.
        material.notes = std::string(domain::text::trim(extra.notes));
        // Loaded whatever include_transcript says; the writers check the flag when they render.
        material.transcript = APP_TRY(store::transcripts::get(conn, meeting_id));
        material.include_transcript = include_transcript;
        return material;
    });
}

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name, std::string_view ext) {
    const auto candidate = [&](std::string_view suffix) {
        return folder / (std::string(name) + std::string(suffix) + "." + std::string(ext));
    };
    auto path = candidate("");
    // The plain name counts as the first, so with "a.md" and "a 2.md" present the result is "a
    // 3.md".
    for (int n = 2;; ++n) {
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link whose target is gone still counts as
        // a taken name.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
        path = candidate(" " + std::to_string(n));
    }
}

std::string local_text(std::int64_t unix_ms, const char* format) {
    const std::tm tm = local_time(unix_ms);
    char buf[64];
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified. Building
    // the string from n gives an empty result then.
    const auto n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string file_base(const ExportMaterial& material) {
    const std::string raw = local_text(material.meeting.started_at, "%Y-%m-%d") + " " + material.meeting.title;
    static constexpr std::u32string_view unsafe = U"/\\:*?\"<>|#^[]";
    std::string cleaned;
    for (char32_t c : domain::text::decode_all(raw)) {
        // A replaced character leaves a blank instead of vanishing, so "A/B" becomes "A B" and not
        // "AB". collapsed then merges the blanks this produces.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || unsafe.find(c) != std::u32string_view::npos) c = U' ';
        domain::text::append_utf8(cleaned, c);
    }
    std::string text = collapsed(cleaned);
    const auto first = text.find_first_not_of('.');
    if (first == std::string::npos) text.clear();
    else text = text.substr(first, text.find_last_not_of('.') - first + 1);
    text = std::string(domain::text::first_chars(text, 80));
    // Eighty characters can still be 240 bytes or more. The cut steps back over UTF-8 continuation
    // bytes: with 11 bytes of date and blank followed by 4-byte characters, byte 230 lies inside
    // the one that starts at 227, so 227 bytes remain.
    if (text.size() > 230) {
        std::size_t cut = 230;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    // Either cut may have ended just after a blank.
    text = std::string(domain::text::trim(text));
    return text.empty() ? "会议" : text;
}

std::string clock_text(std::uint64_t ms) {
    const std::uint64_t h = ms / 3'600'000;
    // Integer division drops the remainder, so 59,999 ms shows as 00:59. Hours are not wrapped at
    // 24.
    const int m = static_cast<int>(ms / 60'000 % 60);
    const int s = static_cast<int>(ms / 1'000 % 60);
    if (ms >= 3'600'000) return std::to_string(h) + ":" + two(m) + ":" + two(s);
    return two(m) + ":" + two(s);
}

std::vector<std::string> facts(const ExportMaterial& material) {
    // Indexed by tm_wday, where 0 is Sunday; the order must stay as it is.
    static constexpr std::array<std::string_view, 7> weekdays{"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
    const std::tm tm = local_time(material.meeting.started_at);
    std::vector<std::string> out;
    out.push_back(std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday) + "（" +
                  std::string(weekdays[static_cast<std::size_t>(tm.tm_wday % 7)]) + "）" + two(tm.tm_hour) + ":" +
                  two(tm.tm_min));
    out.push_back("时长 " + clock_text(material.meeting.duration_ms));
    if (!material.meeting.speakers.empty()) {
        std::string names;
        for (const auto& speaker : material.meeting.speakers) {
            if (!names.empty()) names += "、";
            names += speaker.name;
        }
        out.push_back(std::move(names));
    }
    return out;
}

std::string facts_line(const ExportMaterial& material) {
    std::string out;
    for (const auto& item : facts(material)) {
        if (!out.empty()) out += "\u3000";
        out += item;
    }
    return out;
}

std::vector<Paragraph> paragraphs(const ExportMaterial& material) {
    const auto& transcript = material.transcript;
    const auto name_of = [&](std::uint32_t index) -> std::string {
        return std::string(prompt_text::speaker_name(transcript.speakers, index));
    };
    std::vector<Paragraph> out;
    const domain::meeting::Segment* previous = nullptr;
    for (const auto& segment : transcript.segments) {
        const std::string text(domain::text::trim(segment.text));
        // The times are unsigned, so overlapping segments are given a gap of 0 instead of wrapping
        // round to a huge one.
        const std::uint32_t gap =
            previous && segment.start_ms > previous->end_ms ? segment.start_ms - previous->end_ms : 0;
        // The length is tested before joining, so a paragraph of 159 characters still takes the
        // whole next segment and the one after that starts anew. out.back() is reached only once
        // previous is set, when out holds at least one paragraph.
        const bool fresh = !previous || segment.speaker != previous->speaker ||
                           domain::text::char_count(out.back().text) > 159 || gap > 2999;
        if (fresh) {
            out.push_back({name_of(segment.speaker), text, segment.start_ms});
        } else {
            std::string& body = out.back().text;
            // Puts a blank between Latin words that segments split, as in "ok" and "next", while
            // text after a Chinese character is joined directly.
            const bool spaced = !body.empty() && static_cast<unsigned char>(body.back()) < 0x80 && !text.empty() &&
                                is_ascii_alnum(text.front());
            if (spaced) body += ' ';
            body += text;
        }
        previous = &segment;
    }
    return out;
}

Layout layout(const domain::minutes::Minutes& minutes) {
    const auto rank = [](const Block& block) {
        if (std::holds_alternative<BlockContent::Conclusions>(block.content.value)) return 0;
        if (std::holds_alternative<BlockContent::Mindmap>(block.content.value)) return 1;
        return 2;
    };
    Layout out;
    for (const auto& block : minutes.blocks) out.blocks.push_back(&block);
    // The sort must be stable: blocks of equal rank keep their stored order.
    std::stable_sort(out.blocks.begin(), out.blocks.end(),
                     [&](const Block* a, const Block* b) { return rank(*a) < rank(*b); });
    // After sorting, a conclusions block anywhere in the minutes is at the front, so looking at
    // the first block is enough.
    const bool conclusions_lead = !out.blocks.empty() && rank(*out.blocks.front()) == 0;
    if (!minutes.tldr.empty() && !conclusions_lead) out.summary = minutes.tldr;
    return out;
}

std::optional<std::string> format_due(const std::optional<std::string>& owner, const std::optional<std::string>& due) {
    std::vector<std::string> parts;
    if (owner) parts.push_back(*owner);
    if (due) {
        // A real date is shown without its year: "2025-3-14" gives "3 月 14 日前". Other wording is
        // kept, so "下周五" gives "下周五前".
        if (const auto md = month_day(*due))
            parts.push_back(std::to_string(md->first) + " 月 " + std::to_string(md->second) + " 日前");
        else
            parts.push_back(*due + "前");
    }
    if (parts.empty()) return std::nullopt;
    std::string out = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) out += "，" + parts[i];
    return out;
}

std::string collapsed(std::string_view text) {
    std::string out;
    for (const auto piece : domain::text::split_white_space(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

namespace figures {

std::string format_number(double x) {
    char buf[400];
    // The largest double has 309 digits before the point, so 400 bytes are enough. The sign is
    // left off here so that grouping counts digits alone, and it is put back at the end.
    std::snprintf(buf, sizeof buf, "%.2f", std::fabs(x));
    std::string text = buf;
    while (!text.empty() && text.back() == '0' && text.find('.') != std::string::npos) text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: for 1234567
        // that is before the 2 and before the 5.
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    if (dot != std::string::npos) grouped += text.substr(dot);
    // A tiny negative value rounds to zero and is written without a sign.
    if (x < 0 && grouped != "0") grouped.insert(grouped.begin(), '-');
    return grouped;
}

std::string value_label(const std::optional<std::string>& unit, double x) {
    std::string number = format_number(x);
    if (!unit) return number;
    static constexpr std::array<std::string_view, 6> signs{"%", "x", "X", "°", "×", "‰"};
    const bool sign = std::find(signs.begin(), signs.end(), *unit) != signs.end();
    return number + (sign ? "" : " ") + *unit;
}

}  // namespace figures

}  // namespace app::exports
