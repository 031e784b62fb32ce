/*
 * Writes meetings as text for a model and remembers which transcript line each number stands for.
 * write_source puts the header, notes and minutes first, then the whole transcript if it fits the
 * rest of the budget, or else the lines around the best matches. Text is added through append,
 * whose running count the budgets depend on: each takes the count at its start and measures the
 * difference. Numbers and sources outlive the text, so numbering carries on after the text is
 * taken or discarded.
 */
#include "app/ask/material.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "app/export/material.h"
#include "app/minutes/dates.h"
#include "app/minutes/numbers.h"
#include "app/prompt_text.h"
#include "domain/minutes/visit.h"
#include "app/time.h"
#include "domain/text/utf8.h"

namespace app::ask::retrieve {

namespace {

using domain::meeting::Segment;
using domain::text::char_count;

constexpr std::array<std::string_view, 7> weekday_names{"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
// With 2 neighbours on each side, 12 matches select at most 60 lines, and fewer where they
// overlap.
constexpr std::size_t best_lines = 12;
constexpr std::size_t context_lines = 2;

const Segment* find_segment(const MeetingSource& source, std::uint32_t id) {
    for (const Segment& s : source.transcript.segments)
        if (s.id == id) return &s;
    return nullptr;
}

}  // namespace

std::chrono::year_month_day local_date(std::int64_t unix_ms) {
    const time::LocalTime t = time::local(unix_ms);
    return std::chrono::year_month_day{std::chrono::year(t.year), std::chrono::month(static_cast<unsigned>(t.month)),
                                       std::chrono::day(static_cast<unsigned>(t.day))};
}

std::string_view speaker_name(const domain::meeting::Transcript& transcript, std::uint32_t index) {
    return prompt_text::speaker_name(transcript.speakers, index);
}

// Only the text and its count restart. The explicit clear is needed because a moved-from string
// has an unspecified value.
std::string Material::take_text() {
    std::string out = std::move(m_text);
    m_text.clear();
    m_chars = 0;
    return out;
}

void Material::discard_text() {
    m_text.clear();
    m_chars = 0;
}

// Adding to m_text without this would leave m_chars behind, and the length limits would let too
// much through.
void Material::append(std::string_view text) {
    m_text += text;
    m_chars += char_count(text);
}

// A meeting is listed once, at the place where it was first seen.
void Material::note_searched(const domain::meeting::MeetingSummary& summary) {
    const bool seen = std::any_of(m_searched.begin(), m_searched.end(),
                                  [&](const domain::ask::SearchedMeeting& m) { return m.meeting_id == summary.id; });
    if (!seen) m_searched.push_back({summary.id, summary.title});
}

// By sentence, the segment's own id is the number and no source is recorded. Otherwise a line gets
// a number at first use and keeps it, so a line quoted under a minutes point and again in the
// transcript has the same number in both places.
std::uint32_t Material::cite(const MeetingSource& source, const Segment& segment) {
    if (m_numbering == Numbering::by_sentence) return segment.id;
    auto key = std::pair{source.summary.id, segment.id};
    if (auto it = m_numbers.find(key); it != m_numbers.end()) return it->second;
    m_sources.push_back(domain::ask::Citation{source.summary.id, source.summary.title, segment.id, segment.start_ms,
                                              std::string(speaker_name(source.transcript, segment.speaker)),
                                              segment.text});
    // The size after the push makes number n the entry m_sources[n - 1]. Output looks markers up
    // by the same position, so this list must not be reordered.
    const auto number = static_cast<std::uint32_t>(m_sources.size());
    m_numbers.emplace(std::move(key), number);
    return number;
}

void Material::write_header(const domain::meeting::MeetingSummary& summary) {
    const time::LocalTime t = time::local(summary.started_at);
    append(fmt::format("\n## {} · {:04}-{:02}-{:02} {:02}:{:02}（{}）· 时长 {}\n", summary.title, t.year, t.month, t.day,
                       t.hour, t.minute, weekday_names[static_cast<std::size_t>(t.weekday % 7)],
                       exports::clock_text(summary.duration_ms)));
    if (m_heading == Heading::with_meeting_id) append(fmt::format("会议编号：{}\n", summary.id));
    if (!summary.speakers.empty()) {
        std::string names;
        for (const auto& speaker : summary.speakers) {
            if (!names.empty()) names += "、";
            names += speaker.name;
        }
        append(fmt::format("说话人：{}\n", names));
    }
}

void Material::write_notes(std::string_view notes, std::size_t n) {
    const std::string_view trimmed = domain::text::trim(notes);
    if (trimmed.empty()) return;
    append("用户自己记的笔记：\n");
    append(domain::text::first_chars(trimmed, n));
    append("\n");
}

// Writes the header, at most an eighth of the allowance in notes, and the minutes points. Without
// minutes it ends after the notes.
void Material::write_points(const MeetingSource& source, std::size_t allowance) {
    const std::size_t s0 = m_chars;
    write_header(source.summary);
    write_notes(source.notes, allowance / 8);
    if (!source.minutes) return;
    append(fmt::format("概括：{}\n", source.minutes->tldr));
    for (const auto& block : source.minutes->blocks) {
        for (const auto& piece : domain::minutes::visit::labelled_text(block)) {
            // Points stop once this meeting has used more than 60% of its allowance, leaving the
            // rest for its transcript: with 5000, no point starts after 3000 characters. The test
            // runs before each piece, so the last one may go past the mark.
            if ((m_chars - s0) * 10 > allowance * 6) return;
            // A point without a segment, or whose segment is not in the transcript, is still
            // written, but as a plain item that cannot be cited.
            const Segment* segment = piece.segment_id ? find_segment(source, *piece.segment_id) : nullptr;
            if (segment)
                append(fmt::format("[{}] {}\n", cite(source, *segment), piece.text));
            else
                append(fmt::format("- {}\n", piece.text));
        }
    }
}

void Material::write_line(const MeetingSource& source, const Segment& segment) {
    const std::uint32_t k = cite(source, segment);
    const std::string_view speaker = speaker_name(source.transcript, segment.speaker);
    if (m_numbering == Numbering::by_sentence) {
        append(fmt::format("[{}] {} {}：{}\n", k, exports::clock_text(segment.start_ms), speaker, segment.text));
        return;
    }
    // Dates are annotated from the day the meeting started, not from today. The additions are only
    // in the text for the model; the citation keeps the segment's own words.
    const std::string text = minutes::numbers::annotate(
        minutes::dates::annotate(domain::text::trim(segment.text), local_date(source.summary.started_at)));
    append(fmt::format("[{}] {}：{}\n", k, speaker, text));
}

void Material::write_source(const MeetingSource& source, const terms::TermSet& terms, std::size_t limit) {
    const std::size_t s0 = m_chars;
    write_points(source, limit);
    const std::size_t used = m_chars - s0;
    // The sizes are unsigned, so a plain subtraction would wrap to a huge budget once the points
    // exceed the limit.
    const std::size_t remaining = limit > used ? limit - used : 0;
    std::size_t needed = 0;
    for (const Segment& s : source.transcript.segments) needed += char_count(s.text) + 14;
    // The estimate is each line's text plus 14 characters. For 100 lines of 20 characters that is
    // 3400, so with 3000 remaining only relevant lines are written. Passing s0 makes the points
    // count against the same limit there.
    if (!source.transcript.segments.empty() && remaining < needed) {
        relevant(*this, source, terms, s0, limit);
        return;
    }
    append("转写：\n");
    for (const Segment& s : source.transcript.segments) write_line(source, s);
}

void Material::no_match() { append("在可查阅的记录中没有找到符合条件的会议。可以换一种说法或放宽日期再找。\n"); }

// Returns positions in the transcript, not segment ids, and leaves out lines that score 0. The
// stable sort keeps equal scores in spoken order: scores 0, 2, 5, 2 give 2, 1, 3.
std::vector<std::size_t> ranked_lines(const domain::meeting::Transcript& transcript, const terms::TermSet& terms) {
    std::vector<std::string> lines;
    lines.reserve(transcript.segments.size());
    for (const Segment& s : transcript.segments) lines.push_back(terms::lower(s.text));
    const auto weights = terms::weights(terms, lines);
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (const double score = terms::score(weights, lines[i]); score > 0) scored.emplace_back(score, i);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> out;
    out.reserve(scored.size());
    for (const auto& [score, i] : scored) out.push_back(i);
    return out;
}

void relevant(Material& material, const MeetingSource& source, const terms::TermSet& terms, std::size_t start,
              std::size_t limit) {
    const auto& segments = source.transcript.segments;
    // The set merges overlapping neighbourhoods and puts the lines back into spoken order.
    std::set<std::size_t> chosen;
    const auto best = ranked_lines(source.transcript, terms);
    for (std::size_t k = 0; k < best.size() && k < best_lines; ++k) {
        const std::size_t i = best[k];
        const std::size_t from = i >= context_lines ? i - context_lines : 0;
        const std::size_t to = std::min(i + context_lines, segments.size() - 1);
        for (std::size_t j = from; j <= to; ++j) chosen.insert(j);
    }
    // Nothing matched. Minutes already written are enough by themselves; without them, the
    // transcript is given from its start as far as the limit allows.
    if (chosen.empty()) {
        if (source.minutes) return;
        for (std::size_t j = 0; j < segments.size(); ++j) chosen.insert(j);
    }
    material.append("相关的原话：\n");
    std::optional<std::size_t> previous;
    for (std::size_t j : chosen) {
        // Measured from where the meeting's text began, and before each line, so the last line may
        // run over. As lines are in spoken order, the limit cuts the latest ones, not the weakest
        // matches.
        if (material.chars() - start > limit) return;
        // Marks a gap between chosen lines: for 3, 4 and 8 it goes between 4 and 8. The first line
        // has no predecessor and gets no mark.
        if (previous && j > *previous + 1) material.append("……\n");
        material.write_line(source, segments[j]);
        previous = j;
    }
}

}  // namespace app::ask::retrieve
