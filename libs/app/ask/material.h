#pragma once

// The plain text a language model reads about meetings, written with fixed
// Chinese labels that prompts and tool descriptions tell the model to rely on.
// Every transcript line the model sees carries a number in square brackets;
// the writer hands the numbers out and keeps, for each, the line it stands
// for, so that an answer's markers can become citations. It also keeps the
// meetings it showed. All lengths are characters (Unicode scalar values).
//
// A Material belongs to one lookup run and is not thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ask/terms.h"
#include "domain/ask/records.h"
#include "domain/meeting/summary.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace app::ask::retrieve {

// Everything written about one meeting (load_source in retrieve.h).
struct MeetingSource {
    domain::meeting::MeetingSummary summary;
    domain::meeting::Transcript transcript;  // the current version; empty without one
    std::string notes;
    std::optional<domain::minutes::Minutes> minutes;  // the current version
};

// Whether a heading is followed by "会议编号：<id>".
enum class Heading { plain, with_meeting_id };
// What the bracketed number of a transcript line is: the n-th line shown in
// this run (citations), or the sentence's own id (external clients).
enum class Numbering { by_source, by_sentence };

class Material {
public:
    Material(Heading heading, Numbering numbering) : m_heading(heading), m_numbering(numbering) {}

    void set_numbering(Numbering numbering) { m_numbering = numbering; }

    const std::string& text() const { return m_text; }
    // Characters of text().
    std::size_t chars() const { return m_chars; }
    // Hands the text over and starts a new, empty one.
    std::string take_text();
    // Drops what was written since the text was last taken.
    void discard_text();

    const std::vector<domain::ask::Citation>& sources() const { return m_sources; }
    const std::vector<domain::ask::SearchedMeeting>& searched() const { return m_searched; }

    // Adds the meeting to searched() unless it is there.
    void note_searched(const domain::meeting::MeetingSummary& summary);
    // The number of a transcript line: by_sentence its id; otherwise the
    // citation number given to it in this run, a new one the first time.
    std::uint32_t cite(const MeetingSource& source, const domain::meeting::Segment& segment);

    // "\n## <title> · <YYYY-MM-DD HH:MM>（周X）· 时长 <m:ss>\n", the meeting
    // number and the speakers.
    void write_header(const domain::meeting::MeetingSummary& summary);
    // "用户自己记的笔记：\n" and the first n characters of the trimmed notes.
    void write_notes(std::string_view notes, std::size_t n);
    // Heading, notes and the minutes' summary and points, the points until
    // the meeting's text passes 60 % of the allowance.
    void write_points(const MeetingSource& source, std::size_t allowance);
    // One transcript line with its number.
    void write_line(const MeetingSource& source, const domain::meeting::Segment& segment);
    // The meeting in full when its transcript fits the limit, else its points
    // and relevant lines.
    void write_source(const MeetingSource& source, const terms::TermSet& terms, std::size_t limit);
    // "在可查阅的记录中没有找到符合条件的会议。…"
    void no_match();

    void append(std::string_view text);

private:
    Heading m_heading;
    Numbering m_numbering;
    std::string m_text;
    std::size_t m_chars = 0;
    std::vector<domain::ask::Citation> m_sources;
    std::vector<domain::ask::SearchedMeeting> m_searched;
    std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> m_numbers;
};

// The positions of a transcript's lines that score above 0 for the terms,
// best first (equal scores: earlier first).
std::vector<std::size_t> ranked_lines(const domain::meeting::Transcript& transcript, const terms::TermSet& terms);

// The lines worth showing: the 12 best lines for the terms, each with two
// lines either side, in transcript order with "……" at gaps, under
// "相关的原话：\n"; written while what was written since `start` (a
// character count of the material) stays within `limit`. Without a matching
// line: nothing when the meeting has minutes, else every line.
void relevant(Material& material, const MeetingSource& source, const terms::TermSet& terms, std::size_t start,
              std::size_t limit);

// The local calendar date of an instant.
std::chrono::year_month_day local_date(std::int64_t unix_ms);

// The speaker's name of a transcript line, "未知" when the transcript has none.
std::string_view speaker_name(const domain::meeting::Transcript& transcript, std::uint32_t index);

}  // namespace app::ask::retrieve
