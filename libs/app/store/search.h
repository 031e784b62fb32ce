#pragma once

// Full-text search over titles, notes, current minutes and transcript lines.
// Terms of three or more characters go through the trigram indexes; shorter
// ones through the short-term index (store/short_index.h), each candidate
// checked as a scan would check it, folding letter case as the indexes do,
// and by a scan while that index is still being filled. Run inside one read
// so every statement sees the same state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/meeting/summary.h"

struct sqlite3;

namespace app::store::search {

// Letter case folded as the full-text indexes fold it (Unicode simple case
// folding, one character for one); bytes that are not UTF-8 become U+FFFD.
std::string fold(std::string_view text);

// Makes the scans' SQL function folded_holds(text, term) known to a
// connection, and line_marked(rowid, marks), which only this code can call
// (its marks are a bound pointer).
bool install(sqlite3* db);

// One matching row before grouping.
struct Row {
    std::string meeting_id;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::uint32_t> segment_id;
    std::optional<std::uint32_t> start_ms;
    domain::meeting::MatchField field = domain::meeting::MatchField::title;
};

inline constexpr std::int64_t max_lines_per_term = 2000;
inline constexpr std::size_t max_matches_per_meeting = 5;
inline constexpr std::size_t max_hits = 50;

// How transcript lines are looked up; every plan gives the same rows in the
// same order, only the time differs. Automatic picks the cheaper one from the
// number of matches.
enum class LinePlan { automatic, matches_first, newest_meetings_first };

// Meetings outside the trash in which every term occurs somewhere, newest
// first. An empty or blank query gives an empty list without a query.
// `stop`, when given, is asked now and then while the statements run (and
// between them); once it says true the search ends with Cancelled.
using Stop = std::function<bool()>;
Result<std::vector<domain::meeting::SearchHit>> search(Connection& conn, std::string_view query,
                                                       LinePlan plan = LinePlan::automatic, const Stop& stop = {});

// Transcript lines of meetings outside the trash containing `term` (case
// folded, as terms_of gives it), newest meeting first and by line id within
// one, at most max_lines_per_term.
Result<std::vector<Row>> line_rows(Connection& conn, std::string_view term, LinePlan plan = LinePlan::automatic);

// The term as one full-text phrase: in double quotes, each quote doubled,
// so operators in it are plain text.
std::string fts_phrase(std::string_view term);

// "%" + term with "\", "%" and "_" escaped by "\" + "%".
std::string escape_like(std::string_view term);

// The text around the first occurrence of any term, every matched run
// between U+0001 and U+0002, cuts shown by "…". Terms are case folded, as
// terms_of gives them; the text is folded by the same rule to find them.
std::string snippet(std::string_view text, const std::vector<std::string>& terms);

// The query's terms: split at white space, case folded as the full-text
// indexes fold text (Unicode simple case folding).
std::vector<std::string> terms_of(std::string_view query);

// Transcript lines of the given meetings containing any term (letter case
// folded as `fold` does; text that is not UTF-8 as `LIKE` reads it), lines with more terms first, equal counts by meeting id and
// then line id, at most `limit`. Terms of two or more characters are looked
// up in the lines' pair index; lines are read in order only for the counts
// that common terms alone can reach, and only until the limit is met. A
// term in more than `common_above` lines is common (tests lower it to reach
// that reading on small archives).
inline constexpr std::int64_t common_lines = 5000;
Result<std::vector<std::pair<std::string, std::string>>> matching_lines(Connection& conn,
                                                                        const std::vector<std::string>& terms,
                                                                        const std::vector<std::string>& meeting_ids,
                                                                        std::uint32_t limit,
                                                                        std::int64_t common_above = common_lines);
// Per meeting with doc rows: its texts joined by line feeds.
Result<std::vector<std::pair<std::string, std::string>>> doc_texts(Connection& conn,
                                                                   const std::vector<std::string>& meeting_ids);

// Which of the given meetings hold each term in their doc rows, as a doc
// text up to its first NUL (as the indexes read it), folded whole by `fold`
// (ill-formed bytes as U+FFFD), holds it. Looked up in the short-term index,
// reading only the rows it names. `documents` counts the given meetings
// with doc rows; `holders[k]` are the meetings holding terms[k], each once,
// in byte order. None when the index cannot answer: not filled yet, or a
// term it cannot speak for (empty, not folded, not well-formed UTF-8,
// holding NUL or a line feed).
struct DocHolders {
    std::size_t documents = 0;
    std::vector<std::vector<std::string>> holders;
};
Result<std::optional<DocHolders>> doc_holders(Connection& conn, const std::vector<std::string>& terms,
                                              const std::vector<std::string>& meeting_ids);

}  // namespace app::store::search
