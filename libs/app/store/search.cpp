#include "app/store/search.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "domain/json/enum.h"
#include "app/store/pairs.h"
#include "app/store/short_index.h"
#include "domain/meeting/transcript.h"
#include "domain/text/utf8.h"

namespace app::store::search {

namespace {

using domain::meeting::MatchField;
using domain::meeting::SearchHit;
using domain::meeting::SearchMatch;

constexpr char doc_like[] =
    "SELECT d.meeting_id, d.field, d.text FROM doc d JOIN meeting m ON m.id = d.meeting_id\n"
    "WHERE m.trashed_at IS NULL AND folded_holds(d.text, ?1)";
// A short term's docs from the short index: every doc that may hold it,
// each checked as the scan checks it.
constexpr char doc_short[] =
    "SELECT d.meeting_id, d.field, d.text FROM doc d JOIN meeting m ON m.id = d.meeting_id\n"
    "WHERE m.trashed_at IS NULL AND d.rowid IN (SELECT rowid FROM doc_short_fts WHERE doc_short_fts MATCH ?2)\n"
    "AND folded_holds(d.text, ?1)";
constexpr char doc_fts[] =
    "SELECT d.meeting_id, d.field, d.text FROM doc d JOIN meeting m ON m.id = d.meeting_id\n"
    "WHERE m.trashed_at IS NULL AND d.rowid IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1)";
// Transcript lines, newest meeting first, at most ?2 of them. Two plans give
// the same rows in the same order. Matches first: every match is joined to its
// meeting and only the sort keys are sorted, the text read for the kept rows;
// its cost grows with the number of matches. Newest meetings first: walks the
// meetings by start and their lines by id through the indexes and stops at
// the limit; its cost grows with the lines read before the limit is reached.
#define LINE_COLUMNS "SELECT s.meeting_id, s.id, s.start_ms, s.speaker, p.name, s.text\n"
// Newest first also gives each line's meeting start and rowid (columns 6 and
// 7), so a one-term search stops reading where its hits end.
#define LINE_COLUMNS_START "SELECT s.meeting_id, s.id, s.start_ms, s.speaker, p.name, s.text, m.started_at, m.rowid\n"
#define LINE_SPEAKER "LEFT JOIN speaker p ON p.meeting_id = s.meeting_id AND p.idx = s.speaker\n"
#define LINE_FTS "s.rowid IN (SELECT rowid FROM segment_fts WHERE segment_fts MATCH ?1)"
#define LINE_LIKE "folded_holds(s.text, ?1)"
#define LINE_SHORT "s.rowid IN (SELECT rowid FROM segment_short_fts WHERE segment_short_fts MATCH ?3) AND " LINE_LIKE
#define MATCHES_FIRST(filter)                                                                   \
    LINE_COLUMNS                                                                                \
    "FROM (SELECT s.rowid AS r, m.started_at AS t, s.id AS i\n"                                 \
    "      FROM segment s JOIN meeting m ON m.id = s.meeting_id\n"                              \
    "      WHERE m.trashed_at IS NULL AND " filter "\n"                                         \
    "      ORDER BY m.started_at DESC, s.id LIMIT ?2) k\n"                                      \
    "CROSS JOIN segment s ON s.rowid = k.r\n" LINE_SPEAKER "ORDER BY k.t DESC, k.i"
#define NEWEST_FIRST(filter)                                                                    \
    LINE_COLUMNS_START "FROM meeting m CROSS JOIN segment s ON s.meeting_id = m.id\n" LINE_SPEAKER \
    "WHERE m.trashed_at IS NULL AND " filter "\nORDER BY m.started_at DESC, s.id LIMIT ?2"
constexpr char line_fts_matches_first[] = MATCHES_FIRST(LINE_FTS);
constexpr char line_fts_newest_first[] = NEWEST_FIRST(LINE_FTS);
constexpr char line_like_matches_first[] = MATCHES_FIRST(LINE_LIKE);
constexpr char line_like_newest_first[] = NEWEST_FIRST(LINE_LIKE);
constexpr char line_short_matches_first[] = MATCHES_FIRST(LINE_SHORT);
#undef LINE_COLUMNS
#undef LINE_COLUMNS_START
#undef LINE_SPEAKER
#undef LINE_FTS
#undef LINE_LIKE
#undef LINE_SHORT
#undef MATCHES_FIRST
#undef NEWEST_FIRST

// Matches of a long term, counted up to ?2.
constexpr char fts_count[] =
    "SELECT count(*) FROM (SELECT 1 FROM segment_fts WHERE segment_fts MATCH ?1 LIMIT ?2)";
// Lines that may hold a short term, counted up to ?2.
constexpr char short_count[] =
    "SELECT count(*) FROM (SELECT 1 FROM segment_short_fts WHERE segment_short_fts MATCH ?1 LIMIT ?2)";
// The largest rowid stands in for the number of lines: one index probe.
constexpr char line_estimate[] = "SELECT ifnull(max(rowid), 0) FROM segment";

// Matches first costs about a join per match; newest first about one index
// step per line read, and it reads about limit * lines / matches lines when
// matches are spread evenly. Newest first wins once matches^2 exceeds
// limit * lines * (step / join), a ratio near 1/30 measured on large archives.
constexpr std::int64_t step_per_join = 30;

bool newest_first_is_cheaper(std::int64_t matches, std::int64_t lines, std::int64_t limit,
                             std::int64_t ratio = step_per_join) {
    if (matches <= limit) return false;  // newest first would read every line
    const double m = static_cast<double>(matches);
    return m * m * static_cast<double>(ratio) > static_cast<double>(limit) * static_cast<double>(lines);
}

// Letter case as the full-text indexes fold it (Unicode's simple case
// folding, one character for one), for the query and the text alike: a term
// the index finds is highlighted where it was found, and a position in the
// folded text is one in the text.
char32_t fold_case(char32_t c) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// The text as LIKE reads it: up to its first NUL.
std::string_view up_to_nul(std::string_view text) {
    if (const void* nul = std::memchr(text.data(), 0, text.size()))
        text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
    return text;
}

// Well-formed UTF-8 without overlong forms, surrogates or values past
// U+10FFFF, where folding and byte search decide alike.
bool is_strict_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const unsigned char c = *p;
        std::size_t n = 0;                      // continuation bytes
        unsigned char low = 0x80, high = 0xbf;  // range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n || p[1] < low || p[1] > high) return false;
        for (std::size_t k = 2; k <= n; ++k)
            if ((p[k] & 0xc0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

// Every character whose fold is the fold of `c`, `c` among them.
std::vector<char32_t> cased_forms(char32_t c) {
    const char32_t folded = fold_case(c);
    std::vector<char32_t> out{c};
    USet* set = uset_openEmpty();
    uset_add(set, static_cast<UChar32>(c));
    uset_closeOver(set, USET_CASE_INSENSITIVE);
    const std::int32_t items = uset_getItemCount(set);
    for (std::int32_t i = 0; i < items; ++i) {
        UChar32 first = 0, last = 0;
        UErrorCode status = U_ZERO_ERROR;
        if (uset_getItem(set, i, &first, &last, nullptr, 0, &status) != 0) continue;  // a string, not one character
        for (UChar32 x = first; x <= last; ++x)
            if (fold_case(static_cast<char32_t>(x)) == folded) out.push_back(static_cast<char32_t>(x));
    }
    uset_close(set);
    return out;
}

// How much of the fold a scan needs to find a term as the fold would: none
// when no character of the term has another cased form (the bytes decide),
// ASCII when only ASCII letters have one, else the whole fold of the text.
enum class Folding { none, ascii, full };

Folding folding_for(std::string_view folded_term) {
    Folding need = Folding::none;
    for (const char32_t c : domain::text::decode_all(folded_term))
        for (const char32_t form : cased_forms(c)) {
            if (form == c) continue;
            if (form >= 0x80 || c >= 0x80) return Folding::full;
            need = Folding::ascii;
        }
    return need;
}

// Well-formed text as a scan compares it.
std::string_view prepared(std::string_view text, Folding folding, std::string& buffer) {
    switch (folding) {
        case Folding::none: return text;
        case Folding::ascii: buffer = domain::text::to_lower_ascii(text); return buffer;
        case Folding::full: buffer = fold(text); return buffer;
    }
    return text;
}

// A term as the scans look for it: folded for well-formed text, and as a
// LIKE pattern for text that is not, which SQLite's own LIKE reads.
struct Needle {
    std::string folded;
    std::string pattern;
    Folding folding;
    explicit Needle(std::string_view term)
        : folded(fold(term)), pattern(escape_like(term)), folding(folding_for(folded)) {}

    bool in(std::string_view text) const {
        text = up_to_nul(text);
        if (!is_strict_utf8(text)) return sqlite3_strlike(pattern.c_str(), std::string(text).c_str(), '\\') == 0;
        std::string buffer;
        return folded.empty() || prepared(text, folding, buffer).find(folded) != std::string_view::npos;
    }
};

// folded_holds(text, term): whether the text holds the term, letter case
// folded as the full-text indexes fold it; NULL holds nothing.
void folded_holds(sqlite3_context* context, int, sqlite3_value** args) {
    const auto* text = sqlite3_value_text(args[0]);
    const auto* term = sqlite3_value_text(args[1]);
    if (!text || !term) {
        sqlite3_result_int(context, 0);
        return;
    }
    auto* needle = static_cast<Needle*>(sqlite3_get_auxdata(context, 1));
    if (!needle) {
        try {
            needle = new Needle(std::string_view(reinterpret_cast<const char*>(term),
                                                 static_cast<std::size_t>(sqlite3_value_bytes(args[1]))));
        } catch (const std::bad_alloc&) {
            sqlite3_result_error_nomem(context);
            return;
        }
        sqlite3_set_auxdata(context, 1, needle, [](void* p) { delete static_cast<Needle*>(p); });
        needle = static_cast<Needle*>(sqlite3_get_auxdata(context, 1));
        if (!needle) {
            sqlite3_result_error_nomem(context);
            return;
        }
    }
    const std::string_view got(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
    sqlite3_result_int(context, needle->in(got) ? 1 : 0);
}

// line_marked(rowid, marks): whether the line's mark has a bit of an open
// term. The marks come as a bound pointer, which SQL text cannot make.
struct LineMarks {
    const std::uint8_t* bits;
    std::int64_t size;
    std::uint8_t open;
};
constexpr char line_marks_type[] = "kelvary-line-marks";

void line_marked(sqlite3_context* context, int, sqlite3_value** args) {
    const auto* marks = static_cast<const LineMarks*>(sqlite3_value_pointer(args[1], line_marks_type));
    const auto rowid = sqlite3_value_int64(args[0]);
    sqlite3_result_int(context, marks && rowid >= 0 && rowid < marks->size &&
                                        (marks->bits[static_cast<std::size_t>(rowid)] & marks->open) != 0);
}

// Terms shorter than a trigram cannot use the full-text indexes.
bool is_short(std::string_view term) { return domain::text::char_count(term) <= 2; }


int place_of(MatchField f) {
    switch (f) {
        case MatchField::title: return 0;
        case MatchField::minutes: return 1;
        case MatchField::notes: return 2;
        case MatchField::transcript: return 3;
    }
    return 3;
}

Result<MatchField> field_of(std::string_view text) { return enum_of<MatchField>(text, "doc field"); }

std::string in_list(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// SQLite refuses a statement with more parameters than its build allows
// (32766 by default); a large archive can have more meetings than that.
constexpr std::size_t ids_per_statement = 4000;

// The ids in byte order (SQLite's for text), each once, cut into slices short
// enough for one statement.
std::vector<std::vector<std::string>> id_slices(const std::vector<std::string>& ids) {
    std::vector<std::string> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<std::vector<std::string>> out;
    for (std::size_t from = 0; from < sorted.size(); from += ids_per_statement) {
        const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(from);
        out.emplace_back(first, first + static_cast<std::ptrdiff_t>(std::min(ids_per_statement, sorted.size() - from)));
    }
    return out;
}

// Whether a text holds a term the way folded_holds decides it.
class LineMatcher {
public:
    explicit LineMatcher(const std::vector<std::string>& terms) {
        m_needles.reserve(terms.size());
        for (const auto& t : terms) {
            m_needles.emplace_back(t);
            m_folding = std::max(m_folding, m_needles.back().folding);
        }
        // Built once: the shift table is most of a search on a short line.
        for (const auto& n : m_needles) m_searchers.emplace_back(n.folded.begin(), n.folded.end());
    }
    // The searchers point into m_needles.
    LineMatcher(const LineMatcher&) = delete;
    LineMatcher& operator=(const LineMatcher&) = delete;

    // How many of the terms (counting repeats) the text holds.
    std::size_t count(std::string_view text) const {
        text = up_to_nul(text);
        std::size_t n = 0;
        if (!is_strict_utf8(text)) {
            for (const auto& needle : m_needles) n += needle.in(text) ? 1 : 0;
            return n;
        }
        std::string buffer;
        const std::string_view folded = prepared(text, m_folding, buffer);
        for (std::size_t i = 0; i < m_needles.size(); ++i)
            n += m_needles[i].folded.empty() || std::search(folded.begin(), folded.end(), m_searchers[i]) != folded.end()
                     ? 1
                     : 0;
        return n;
    }

private:
    std::vector<Needle> m_needles;
    std::vector<std::boyer_moore_horspool_searcher<std::string::const_iterator>> m_searchers;
    Folding m_folding = Folding::none;  // the most any term needs
};

}  // namespace

std::string fts_phrase(std::string_view term) {
    std::string out = "\"";
    for (char c : term) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string escape_like(std::string_view term) {
    std::string out = "%";
    for (char c : term) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

std::string fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, len] = domain::text::decode(text, i);
        domain::text::append_utf8(out, fold_case(c));
        i += len;
    }
    return out;
}

bool install(sqlite3* db) {
    return sqlite3_create_function_v2(db, "folded_holds", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, folded_holds, nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_create_function_v2(db, "line_marked", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, line_marked,
                                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<std::string> terms_of(std::string_view query) {
    std::vector<std::string> out;
    for (auto piece : domain::text::split_white_space(query)) out.push_back(fold(piece));
    return out;
}

std::string snippet(std::string_view text, const std::vector<std::string>& terms) {
    const std::vector<char32_t> chars = domain::text::decode_all(text);
    std::vector<char32_t> lower = chars;
    for (auto& c : lower) c = fold_case(c);
    const std::size_t n = chars.size();
    std::vector<bool> marked(n, false);
    std::optional<std::size_t> first;
    std::size_t longest = 0;
    for (const auto& term : terms) {
        const std::vector<char32_t> t = domain::text::decode_all(term);
        longest = std::max(longest, t.size());
        if (t.empty() || t.size() > n) continue;
        for (std::size_t i = 0; i + t.size() <= n; ++i) {
            if (!std::equal(t.begin(), t.end(), lower.begin() + static_cast<std::ptrdiff_t>(i))) continue;
            for (std::size_t k = 0; k < t.size(); ++k) marked[i + k] = true;
            if (!first || i < *first) first = i;
        }
    }
    const std::size_t o = first.value_or(0);
    const std::size_t start = first && o > 28 ? o - 24 : 0;
    std::size_t end = std::min(o + longest + 48, n);
    if (end > 0 && end < n && marked[end] && marked[end - 1])
        while (end < n && marked[end]) ++end;
    std::string out;
    if (start > 0) out += "…";
    bool open = false;
    for (std::size_t i = start; i < end; ++i) {
        if (marked[i] && !open) out += '\x01', open = true;
        if (!marked[i] && open) out += '\x02', open = false;
        domain::text::append_utf8(out, chars[i]);
    }
    if (open) out += '\x02';
    if (end < n) out += "…";
    return out;
}

namespace {

#define LINE_SPEAKER_JOIN "LEFT JOIN speaker p ON p.meeting_id = s.meeting_id AND p.idx = s.speaker\n"
// A short term's lines when its candidates are many: the candidates' rowids
// from the index into a set, then the lines' index walked newest meeting
// first (rowids only, no text), each candidate on the way read and checked
// as the scan checks it, until `max_lines_per_term` hold the term. Costs a
// step of the walk per line passed, far less than reading and folding it.
constexpr char walk_lines[] =
    "SELECT s.rowid, m.started_at, m.rowid FROM meeting m CROSS JOIN segment s ON s.meeting_id = m.id\n"
    "WHERE m.trashed_at IS NULL ORDER BY m.started_at DESC, s.id";
constexpr char candidate_rowids[] = "SELECT rowid FROM segment_short_fts WHERE segment_short_fts MATCH ?1";
constexpr char line_text[] = "SELECT text FROM segment WHERE rowid = ?1";
// A bit a line up to here (32 MiB); past it the one statement.
constexpr std::int64_t max_marked_rowid = std::int64_t{1} << 28;
constexpr char line_by_rowid[] = "SELECT s.meeting_id, s.id, s.start_ms, s.speaker, p.name, s.text FROM segment s\n"
                                 LINE_SPEAKER_JOIN "WHERE s.rowid = ?1";

#undef LINE_SPEAKER_JOIN

// Walking costs about a step per line passed (about lines / matches for
// each line it needs), joining a candidate (reading, checking, joining its
// meeting, sorting) about `walk_per_join` such steps; past `walk_cap`
// candidates reading them all costs more than a scan that stops early.
constexpr std::int64_t walk_per_join = 25;
constexpr std::int64_t walk_cap = 200'000;

// The short index's query for a term, when the index may answer for it.
Result<std::optional<std::string>> short_query(Connection& conn, std::string_view term, std::string_view index) {
    auto q = short_index::query_for(term);
    if (!q || !APP_TRY(short_index::ready(conn, index))) return std::optional<std::string>();
    return q;
}

Result<Row> read_line(const store::Row& r) {
    Row row;
    row.meeting_id = APP_TRY(r.get<std::string>(0));
    row.segment_id = APP_TRY(r.get<std::uint32_t>(1));
    row.start_ms = APP_TRY(r.get<std::uint32_t>(2));
    const auto idx = APP_TRY(r.get<std::uint32_t>(3));
    auto name = APP_TRY(r.get<std::optional<std::string>>(4));
    row.speaker = name && !name->empty() ? std::move(*name) : domain::meeting::default_speaker_name(idx);
    row.text = APP_TRY(r.get<std::string>(5));
    row.field = MatchField::transcript;
    return row;
}

// Where the lines of a one-term search stop mattering. Its hits are the
// newest `max_hits` meetings holding the term; the walk goes by start, newest
// first, so once that many meetings have kept lines, a kept line of a meeting
// that started before the last of them, and every line after it, belongs to a
// meeting the hits leave out. Lines of a meeting starting at the same time are
// still kept: ties are broken later, by id. Off, it never cuts.
class HitsCut {
public:
    explicit HitsCut(bool on) : m_on(on) {}

    // About how many kept lines the walk needs: one past the hits' meetings
    // when the cut is on (more where a meeting holds many), else the limit.
    std::int64_t lines_needed() const { return m_on ? static_cast<std::int64_t>(max_hits) + 1 : max_lines_per_term; }

    // Whether the kept line of `meeting` (by rowid), started at `start`, lies past the cut.
    bool past(std::int64_t start, std::int64_t meeting) {
        if (!m_on) return false;
        if (m_meetings.size() >= max_hits && start < m_last_start) return true;
        if (m_meetings.insert(meeting).second) m_last_start = start;
        return false;
    }

private:
    bool m_on;
    std::unordered_set<std::int64_t> m_meetings;
    std::int64_t m_last_start = 0;
};

// The kept lines read whole, in the order kept.
Result<std::vector<Row>> read_kept(Connection& conn, const std::vector<std::int64_t>& kept) {
    std::vector<Row> rows;
    auto line = APP_TRY(conn.prepare(line_by_rowid));
    for (const auto rowid : kept) {
        APP_TRY(line.bind(rowid));
        if (APP_TRY(line.step())) rows.push_back(APP_TRY(read_line(line.row())));
    }
    return rows;
}

// The walk of walk_lines, keeping each line `keep` takes until
// `max_lines_per_term` are kept or `cut` says the rest cannot matter; then
// those lines read whole, in that order. None once it has passed `steps`
// lines: the candidates lie further down than their number promised.
template <class Keep>
Result<std::optional<std::vector<Row>>> walk_newest_first(Connection& conn, HitsCut& cut, std::int64_t steps,
                                                          Keep&& keep) {
    std::vector<std::int64_t> kept;
    auto walk = APP_TRY(conn.prepare(walk_lines));
    while (static_cast<std::int64_t>(kept.size()) < max_lines_per_term && APP_TRY(walk.step())) {
        if (--steps < 0) return std::optional<std::vector<Row>>();
        const auto r = walk.row();
        const auto rowid = APP_TRY(r.get<std::int64_t>(0));
        if (!APP_TRY(keep(rowid))) continue;
        if (cut.past(APP_TRY(r.get<std::int64_t>(1)), APP_TRY(r.get<std::int64_t>(2)))) break;
        kept.push_back(rowid);
    }
    return std::optional<std::vector<Row>>(APP_TRY(read_kept(conn, kept)));
}

Result<std::optional<std::vector<Row>>> walked_lines(Connection& conn, std::string_view term,
                                                    const std::string& indexed, HitsCut& cut, std::int64_t steps) {
    std::unordered_set<std::int64_t> candidates;
    auto found = APP_TRY(conn.prepare(candidate_rowids));
    APP_TRY(found.for_each(
        [&](const store::Row& r) -> Result<void> {
            candidates.insert(APP_TRY(r.get<std::int64_t>(0)));
            return {};
        },
        indexed));
    const Needle needle(term);
    auto text = APP_TRY(conn.prepare(line_text));
    return walk_newest_first(conn, cut, steps, [&](std::int64_t rowid) -> Result<bool> {
        if (!candidates.contains(rowid)) return false;
        APP_TRY(text.bind(rowid));
        return APP_TRY(text.step()) && needle.in(APP_TRY(text.row().get<std::string>(0)));
    });
}

// A long term's lines newest meeting first: the walk read a batch at a time,
// and the trigram index asked only for the matches among the rowids a batch
// spans (FTS5 seeks to a rowid range in its lists), marked a bit a line, so
// a common term reads the matches of the meetings walked, not every one. The
// rowids asked for so far are one range, grown by what a batch adds to it:
// however scattered the batches, no match is read twice. Gives the rows and
// order of joining every match to the walk in one statement, which first
// builds a table of them all. None when the rowids are too sparse for the
// bits.
constexpr char fts_rowids_between[] =
    "SELECT rowid FROM segment_fts WHERE segment_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3";
// Lines walked before the first look-up; later batches follow the share of
// lines kept so far, at most doubling.
constexpr std::size_t first_batch = 4096;

Result<std::optional<std::vector<Row>>> marked_lines(Connection& conn, const std::string& phrase, HitsCut& cut) {
    const auto last = APP_TRY(conn.query_row(line_estimate, [](const store::Row& r) { return r.get<std::int64_t>(0); }))
                          .value_or(0);
    if (last < 0 || last > max_marked_rowid) return std::optional<std::vector<Row>>();
    std::vector<bool> matched(static_cast<std::size_t>(last) + 1);
    auto found = APP_TRY(conn.prepare(fts_rowids_between));
    const auto mark = [&](std::int64_t from, std::int64_t to) -> Result<void> {
        return found.for_each(
            [&](const store::Row& r) -> Result<void> {
                const auto rowid = APP_TRY(r.get<std::int64_t>(0));
                if (rowid >= from && rowid <= to) matched[static_cast<std::size_t>(rowid)] = true;
                return {};
            },
            phrase, from, to);
    };
    // Matches are marked for every rowid in [low, high]; none yet.
    std::int64_t low = 0, high = -1;
    const auto cover = [&](std::int64_t from, std::int64_t to) -> Result<void> {
        if (high < low) {
            APP_TRY(mark(from, to));
            low = from, high = to;
            return {};
        }
        if (from < low) {
            APP_TRY(mark(from, low - 1));
            low = from;
        }
        if (to > high) {
            APP_TRY(mark(high + 1, to));
            high = to;
        }
        return {};
    };

    // A walked line: its rowid, its meeting's start and its meeting's rowid.
    struct Walked {
        std::int64_t rowid, start, meeting;
    };
    std::vector<std::int64_t> kept;
    std::vector<Walked> batch;
    std::size_t walked = 0, size = first_batch;
    auto walk = APP_TRY(conn.prepare(walk_lines));
    bool more = true, cut_off = false;
    while (more && !cut_off && static_cast<std::int64_t>(kept.size()) < max_lines_per_term) {
        batch.clear();
        while (batch.size() < size && (more = APP_TRY(walk.step()))) {
            const auto r = walk.row();
            batch.push_back({APP_TRY(r.get<std::int64_t>(0)), APP_TRY(r.get<std::int64_t>(1)),
                             APP_TRY(r.get<std::int64_t>(2))});
        }
        if (batch.empty()) break;
        const auto [least, most] = std::minmax_element(
            batch.begin(), batch.end(), [](const Walked& a, const Walked& b) { return a.rowid < b.rowid; });
        // Read in the same transaction as `last`: no line lies outside it.
        if (least->rowid < 0 || most->rowid > last) return std::optional<std::vector<Row>>();
        APP_TRY(cover(least->rowid, most->rowid));
        for (const auto& line : batch) {
            if (static_cast<std::int64_t>(kept.size()) == max_lines_per_term) break;
            if (!matched[static_cast<std::size_t>(line.rowid)]) continue;
            if ((cut_off = cut.past(line.start, line.meeting))) break;
            kept.push_back(line.rowid);
        }
        walked += batch.size();
        // As many lines again as the share kept so far says are still needed,
        // with a quarter to spare.
        const auto wanted = static_cast<std::size_t>(max_lines_per_term) - kept.size();
        const std::size_t twice = size * 2;
        size = kept.empty() ? twice : std::clamp(wanted * walked / kept.size() * 5 / 4, first_batch, twice);
    }
    return read_kept(conn, kept);
}

}  // namespace

namespace {

// Past this many matches of a long term newest first wins.
std::int64_t long_enough(std::int64_t lines) {
    return std::max<std::int64_t>(
        max_lines_per_term,
        static_cast<std::int64_t>(std::sqrt(static_cast<double>(max_lines_per_term) * static_cast<double>(lines) /
                                            step_per_join)) + 1);
}

// line_rows, stopped early where `cut` says. `counted`: the term's matches
// in the index, when already counted as far as this counts them (short terms
// up to walk_cap + 1, long ones up to long_enough + 1).
Result<std::vector<Row>> lines_of(Connection& conn, std::string_view term, LinePlan plan, HitsCut& cut,
                                  std::optional<std::int64_t> counted = std::nullopt) {
    const bool like = is_short(term);
    const std::string param = like ? std::string(term) : fts_phrase(term);
    // Short terms: the index's candidates when it can give them, else a scan.
    const auto indexed = like ? APP_TRY(short_query(conn, term, short_index::lines_index)) : std::nullopt;
    const auto count = [](const store::Row& r) { return r.get<std::int64_t>(0); };
    if (plan == LinePlan::automatic) {
        if (like && !indexed) {
            // A scan either way; newest first can stop at the limit.
            plan = LinePlan::newest_meetings_first;
        } else if (like) {
            const auto lines = APP_TRY(conn.query_row(line_estimate, count)).value_or(0);
            const auto matches =
                counted ? *counted : APP_TRY(conn.query_row(short_count, count, *indexed, walk_cap + 1)).value_or(0);
            if (!newest_first_is_cheaper(matches, lines, cut.lines_needed(), walk_per_join))
                plan = LinePlan::matches_first;
            else if (matches > walk_cap)
                plan = LinePlan::newest_meetings_first;  // so common that a scan stops at once
            // Walked no further than joining every candidate would cost:
            // bunched in older meetings, they are joined after all.
            else if (auto walked = APP_TRY(walked_lines(conn, term, *indexed, cut, matches * walk_per_join)))
                return std::move(*walked);
            else
                plan = LinePlan::matches_first;
        } else {
            // Counted only as far as the choice needs: past `enough` matches newest first wins.
            const auto lines = APP_TRY(conn.query_row(line_estimate, count)).value_or(0);
            const auto enough = long_enough(lines);
            const auto matches =
                counted ? *counted : APP_TRY(conn.query_row(fts_count, count, param, enough + 1)).value_or(0);
            plan = newest_first_is_cheaper(matches, lines, max_lines_per_term) ? LinePlan::newest_meetings_first
                                                                                : LinePlan::matches_first;
        }
    }
    const bool newest = plan == LinePlan::newest_meetings_first;
    if (newest && !like)
        if (auto marked = APP_TRY(marked_lines(conn, param, cut))) return std::move(*marked);
    const bool from_index = like && indexed && !newest;
    const char* sql = from_index ? line_short_matches_first
                      : like     ? (newest ? line_like_newest_first : line_like_matches_first)
                                 : (newest ? line_fts_newest_first : line_fts_matches_first);
    std::vector<Row> rows;
    auto st = APP_TRY(conn.prepare(sql));
    const auto read = [&](const store::Row& r) -> Result<void> {
        rows.push_back(APP_TRY(read_line(r)));
        return {};
    };
    if (from_index) {
        APP_TRY(st.for_each(read, param, max_lines_per_term, *indexed));
    } else if (newest) {
        // Rows come newest meeting first: read only up to the cut.
        APP_TRY(st.bind(param, max_lines_per_term));
        while (APP_TRY(st.step())) {
            const auto r = st.row();
            if (cut.past(APP_TRY(r.get<std::int64_t>(6)), APP_TRY(r.get<std::int64_t>(7)))) break;
            rows.push_back(APP_TRY(read_line(r)));
        }
    } else {
        APP_TRY(st.for_each(read, param, max_lines_per_term));
    }
    return rows;
}

}  // namespace

Result<std::vector<Row>> line_rows(Connection& conn, std::string_view term, LinePlan plan) {
    HitsCut whole(false);
    return lines_of(conn, term, plan, whole);
}

namespace {

// While it lives, the connection's statements ask `stop` every few thousand
// steps of SQLite's machine and are interrupted once it says true.
class StopCheck {
public:
    StopCheck(Connection& conn, const Stop& stop) : m_db(conn.handle()), m_stop(stop) {
        if (m_stop) sqlite3_progress_handler(m_db, 4096, &StopCheck::asked, const_cast<Stop*>(&m_stop));
    }
    ~StopCheck() {
        if (m_stop) sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    }
    StopCheck(const StopCheck&) = delete;
    StopCheck& operator=(const StopCheck&) = delete;

    bool stopped() const { return m_stop && m_stop(); }

private:
    static int asked(void* stop) { return (*static_cast<Stop*>(stop))() ? 1 : 0; }

    sqlite3* m_db;
    const Stop& m_stop;
};

Result<std::vector<SearchHit>> search_terms(Connection& conn, const std::vector<std::string>& terms, LinePlan plan,
                                            const StopCheck& check);

}  // namespace

Result<std::vector<SearchHit>> search(Connection& conn, std::string_view query, LinePlan plan, const Stop& stop) {
    const auto terms = terms_of(query);
    if (terms.empty()) return std::vector<SearchHit>();
    const StopCheck check(conn, stop);
    if (check.stopped()) return std::unexpected(AppError::cancelled());
    auto hits = search_terms(conn, terms, plan, check);
    // An interrupted statement fails as SQLite reports it; the cause is the stop.
    if (!hits && check.stopped()) return std::unexpected(AppError::cancelled());
    return hits;
}

namespace {

// What the hits are made of: the matching rows of every term, and the
// meetings in which every term matched.
struct Gathered {
    std::vector<Row> rows;
    std::set<std::string> found;
};

// A term's doc rows, added to `rows`, their meetings to `mine`.
Result<void> add_doc_rows(Connection& conn, const std::string& term, std::vector<Row>& rows,
                          std::set<std::string>& mine) {
    const bool like = is_short(term);
    const std::string param = like ? term : fts_phrase(term);
    const auto indexed = like ? APP_TRY(short_query(conn, term, short_index::docs_index)) : std::nullopt;
    auto docs = APP_TRY(conn.prepare(indexed ? doc_short : like ? doc_like : doc_fts));
    const auto read = [&](const store::Row& r) -> Result<void> {
        Row row;
        row.meeting_id = APP_TRY(r.get<std::string>(0));
        row.field = APP_TRY(field_of(APP_TRY(r.get<std::string>(1))));
        row.text = APP_TRY(r.get<std::string>(2));
        mine.insert(row.meeting_id);
        rows.push_back(std::move(row));
        return {};
    };
    if (indexed) return docs.for_each(read, param, *indexed);
    return docs.for_each(read, param);
}

std::set<std::string> in_every(std::vector<std::set<std::string>>& mine) {
    std::set<std::string> found = std::move(mine.front());
    for (std::size_t k = 1; k < mine.size(); ++k) {
        std::set<std::string> both;
        std::set_intersection(found.begin(), found.end(), mine[k].begin(), mine[k].end(),
                              std::inserter(both, both.end()));
        found = std::move(both);
    }
    return found;
}

// Each term on its own: its docs and its newest lines.
Result<Gathered> each_term(Connection& conn, const std::vector<std::string>& terms, LinePlan plan,
                           const StopCheck& check) {
    Gathered out;
    std::vector<std::set<std::string>> mine(terms.size());
    for (std::size_t ti = 0; ti < terms.size(); ++ti) {
        if (check.stopped()) return std::unexpected(AppError::cancelled());
        APP_TRY(add_doc_rows(conn, terms[ti], out.rows, mine[ti]));
        // One term alone decides which meetings are hits: its lines matter up to the cut.
        HitsCut cut(terms.size() == 1);
        for (auto& row : APP_TRY(lines_of(conn, terms[ti], plan, cut))) {
            mine[ti].insert(row.meeting_id);
            out.rows.push_back(std::move(row));
        }
    }
    out.found = in_every(mine);
    return out;
}

// Several terms, those with more matches than the line limit but not so many
// that the limit is reached at once (or, for long terms, that reading them
// newest first in stretches wins) looked up together, in one walk of the
// meetings newest first (by start; equal starts by rowid, newest first, and
// their lines merged by line id, as walk_lines orders them): each such
// term's lines on the way, checked as a scan checks them, until every such
// term has its newest `max_lines_per_term` lines, or the hits are settled
// (`max_hits` meetings started after the walk's place hold every term; a
// later start ranks after them), or the walk has passed every meeting where
// the other terms all matched. A line the walk did not reach belongs to a
// meeting that cannot be a hit, or lies past its term's limit. The walk reads
// only the rowids of a meeting's lines and their marks (a bit per walked
// term: its candidates); the other terms' lines are looked up as alone.
// None when the short index cannot answer yet.
constexpr char meetings_newest_first[] =
    "SELECT id, started_at FROM meeting WHERE trashed_at IS NULL ORDER BY started_at DESC, rowid DESC";
// A meeting's lines that line_marked says an open term may be on.
constexpr char marked_meeting_lines[] =
    "SELECT rowid, id FROM segment WHERE meeting_id = ?1 AND line_marked(rowid, ?2) ORDER BY id";
constexpr char fts_rowids[] = "SELECT rowid FROM segment_fts WHERE segment_fts MATCH ?1";
// At most this many terms walked at once, a bit of a line's mark each.
constexpr std::size_t max_walked = 8;
// Joining a term's candidate (as lines_of does for terms with few) costs about
// as much as passing this many lines in this walk (no sorting, no text read):
// measured about 6 us against 130 ns on a large archive.
constexpr std::int64_t together_per_join = 45;

// A line of a walked term in the walk: its id, rowid and meeting (in its group).
struct WalkedLine {
    std::int64_t id, rowid;
    std::size_t meeting;
};

Result<std::optional<Gathered>> walked_together(Connection& conn, const std::vector<std::string>& terms,
                                                const StopCheck& check) {
    const auto count = [](const store::Row& r) { return r.get<std::int64_t>(0); };
    const auto last = APP_TRY(conn.query_row(line_estimate, count)).value_or(0);
    if (last < 0 || last > max_marked_rowid / 8) return std::optional<Gathered>();  // a byte a line
    // Which terms are walked, decided before reading anything: those whose
    // limit the walk reaches sooner than joining their candidates would take;
    // or, of several with more matches than the limit, all, when the farthest
    // of their limits is reached about as soon as joining all of them takes.
    std::vector<std::optional<std::string>> indexed(terms.size());
    std::vector<bool> walk(terms.size(), false);
    std::vector<std::int64_t> counted(terms.size());
    std::int64_t joins = 0, farthest = 0, middling = 0;
    for (std::size_t k = 0; k < terms.size(); ++k) {
        const bool like = is_short(terms[k]);
        if (like) {
            indexed[k] = APP_TRY(short_query(conn, terms[k], short_index::lines_index));
            if (!indexed[k]) return std::optional<Gathered>();
        }
        // Counted as lines_of counts them: a long term past long_enough is
        // read newest first alone, in stretches, as cheaply.
        const auto most = like ? walk_cap : long_enough(last);
        counted[k] = APP_TRY(conn.query_row(like ? short_count : fts_count, count,
                                            like ? *indexed[k] : fts_phrase(terms[k]), most + 1))
                         .value_or(0);
        if (counted[k] <= max_lines_per_term || counted[k] > most) continue;
        walk[k] = newest_first_is_cheaper(counted[k], last, max_lines_per_term, together_per_join);
        joins += counted[k];
        ++middling;
        farthest = std::max(farthest, max_lines_per_term * last / counted[k]);
    }
    // The walk also ends once the hits are settled, which joining cannot:
    // counted at half its cost.
    if (middling > 1 && farthest < 2 * joins * together_per_join)
        for (std::size_t k = 0; k < terms.size(); ++k)
            walk[k] = counted[k] > max_lines_per_term && counted[k] <= walk_cap;
    for (std::size_t k = 0, n = 0; k < terms.size(); ++k)
        if (walk[k] && ++n > max_walked) walk[k] = false;

    struct Walked {
        std::size_t term;
        std::uint8_t bit = 0;  // its bit of a line's mark
        std::optional<Needle> needle;  // short terms: each candidate checked
        std::vector<std::pair<std::int64_t, std::string>> kept;  // rowid and meeting
        std::vector<WalkedLine> group;  // its lines in the group walked now
    };
    std::vector<Walked> walked;
    std::vector<std::uint8_t> marks;
    Gathered out;
    std::vector<std::set<std::string>> mine(terms.size());
    std::optional<std::set<std::string>> possible;  // where every term looked up alone matched
    // The terms with fewest matches first: once the terms looked up alone
    // share no meeting, there are no hits, whatever the others match.
    std::vector<std::size_t> by_matches(terms.size());
    std::iota(by_matches.begin(), by_matches.end(), std::size_t{0});
    std::stable_sort(by_matches.begin(), by_matches.end(),
                     [&](std::size_t a, std::size_t b) { return counted[a] < counted[b]; });
    for (const std::size_t k : by_matches) {
        if (check.stopped()) return std::unexpected(AppError::cancelled());
        if (possible && possible->empty()) return std::optional<Gathered>(Gathered());
        APP_TRY(add_doc_rows(conn, terms[k], out.rows, mine[k]));
        if (!walk[k]) {
            HitsCut whole(false);
            for (auto& row : APP_TRY(lines_of(conn, terms[k], LinePlan::automatic, whole, counted[k]))) {
                mine[k].insert(row.meeting_id);
                out.rows.push_back(std::move(row));
            }
            if (!possible) {
                possible = mine[k];
            } else {
                std::set<std::string> both;
                std::set_intersection(possible->begin(), possible->end(), mine[k].begin(), mine[k].end(),
                                      std::inserter(both, both.end()));
                possible = std::move(both);
            }
            continue;
        }
        Walked w;
        w.term = k;
        w.bit = static_cast<std::uint8_t>(1u << walked.size());
        if (indexed[k]) w.needle.emplace(terms[k]);
        if (marks.empty()) marks.resize(static_cast<std::size_t>(last) + 1);
        auto candidates = APP_TRY(conn.prepare(indexed[k] ? candidate_rowids : fts_rowids));
        APP_TRY(candidates.for_each(
            [&](const store::Row& r) -> Result<void> {
                const auto rowid = APP_TRY(r.get<std::int64_t>(0));
                if (rowid >= 0 && rowid <= last) marks[static_cast<std::size_t>(rowid)] |= w.bit;
                return {};
            },
            indexed[k] ? *indexed[k] : fts_phrase(terms[k])));
        walked.push_back(std::move(w));
    }

    LineMarks live{marks.data(), static_cast<std::int64_t>(marks.size()), 0};
    for (const auto& w : walked) live.open |= w.bit;
    auto lines = APP_TRY(conn.prepare(marked_meeting_lines));
    auto meetings = APP_TRY(conn.prepare(meetings_newest_first));
    auto text = APP_TRY(conn.prepare(line_text));
    std::vector<std::string> group;
    std::size_t hits = 0, unwalked = possible ? possible->size() : 0;
    bool more = APP_TRY(meetings.step());
    while (more && live.open != 0 && hits < max_hits && (!possible || unwalked > 0)) {
        if (check.stopped()) return std::unexpected(AppError::cancelled());
        // The meetings of one start, and each open term's lines in them in the walk's order.
        const auto start = APP_TRY(meetings.row().get<std::int64_t>(1));
        group.clear();
        while (more && APP_TRY(meetings.row().get<std::int64_t>(1)) == start) {
            group.push_back(APP_TRY(meetings.row().get<std::string>(0)));
            more = APP_TRY(meetings.step());
        }
        for (auto& w : walked) w.group.clear();
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (possible && possible->contains(group[i])) --unwalked;
            APP_TRY(lines.bind(group[i], Pointer{&live, line_marks_type}));
            while (APP_TRY(lines.step())) {
                const auto r = lines.row();
                const auto rowid = APP_TRY(r.get<std::int64_t>(0));
                // Read in the same transaction as `last`: no line lies past it.
                if (rowid < 0 || rowid > last) return std::optional<Gathered>();
                const auto mark = marks[static_cast<std::size_t>(rowid)] & live.open;
                for (auto& w : walked)
                    if (mark & w.bit) w.group.push_back({APP_TRY(r.get<std::int64_t>(1)), rowid, i});
            }
        }
        APP_TRY(lines.reset());
        for (auto& w : walked) {
            if (group.size() > 1)
                std::stable_sort(w.group.begin(), w.group.end(),
                                 [](const WalkedLine& a, const WalkedLine& b) { return a.id < b.id; });
            for (const auto& line : w.group) {
                if (static_cast<std::int64_t>(w.kept.size()) == max_lines_per_term) break;
                if (w.needle) {
                    APP_TRY(text.bind(line.rowid));
                    if (!APP_TRY(text.step()) || !w.needle->in(APP_TRY(text.row().get<std::string>(0)))) continue;
                }
                w.kept.emplace_back(line.rowid, group[line.meeting]);
                mine[w.term].insert(group[line.meeting]);
                if (static_cast<std::int64_t>(w.kept.size()) == max_lines_per_term)
                    live.open = static_cast<std::uint8_t>(live.open & ~w.bit);
            }
        }
        for (const auto& id : group)
            if (std::all_of(mine.begin(), mine.end(), [&](const auto& m) { return m.contains(id); })) ++hits;
    }
    out.found = in_every(mine);
    // Only the hits' lines are shown.
    std::vector<std::int64_t> shown;
    for (const auto& w : walked)
        for (const auto& [rowid, meeting] : w.kept)
            if (out.found.contains(meeting)) shown.push_back(rowid);
    for (auto& row : APP_TRY(read_kept(conn, shown))) out.rows.push_back(std::move(row));
    return std::optional<Gathered>(std::move(out));
}

Result<std::vector<SearchHit>> search_terms(Connection& conn, const std::vector<std::string>& terms, LinePlan plan,
                                            const StopCheck& check) {
    // A term given twice matches where it matches once.
    std::vector<std::string> distinct;
    for (const auto& t : terms)
        if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
    std::optional<Gathered> gathered;
    if (distinct.size() > 1 && plan == LinePlan::automatic) gathered = APP_TRY(walked_together(conn, distinct, check));
    if (!gathered) gathered = APP_TRY(each_term(conn, distinct, plan, check));
    auto& rows = gathered->rows;
    const auto& found = gathered->found;

    std::map<std::string, std::map<std::pair<int, std::uint32_t>, Row>> grouped;
    for (auto& row : rows) {
        if (!found.contains(row.meeting_id)) continue;
        const std::pair key{place_of(row.field), row.segment_id.value_or(0)};
        grouped[row.meeting_id].insert_or_assign(key, std::move(row));
    }

    // The hits in order first (newest first, equal starts by id), then the
    // snippets of the meetings kept.
    struct Ranked {
        SearchHit hit;
        const std::map<std::pair<int, std::uint32_t>, Row>* group;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(grouped.size());
    auto meeting = APP_TRY(conn.prepare("SELECT title, started_at FROM meeting WHERE id = ?1"));
    for (const auto& [id, group] : grouped) {
        SearchHit hit;
        hit.meeting_id = id;
        APP_TRY(meeting.bind(id));
        if (!APP_TRY(meeting.step()))
            return std::unexpected(AppError::from_sqlite({0, "meeting vanished during search: " + id}));
        hit.meeting_title = APP_TRY(meeting.row().get<std::string>(0));
        hit.started_at = APP_TRY(meeting.row().get<std::int64_t>(1));
        ranked.push_back({std::move(hit), &group});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.hit.started_at > b.hit.started_at; });
    if (ranked.size() > max_hits) ranked.resize(max_hits);
    std::vector<SearchHit> hits;
    hits.reserve(ranked.size());
    for (auto& [hit, group] : ranked) {
        for (const auto& [key, row] : *group) {
            if (hit.matches.size() == max_matches_per_meeting) break;
            hit.matches.push_back({row.field, row.segment_id, row.start_ms, row.speaker, snippet(row.text, terms)});
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace

namespace {

using MatchedLines = std::vector<std::pair<std::string, std::string>>;

// Transcript lines of the meetings holding at least one and at most `most`
// terms, `most` first, then fewer, equal counts by meeting id and line id; at
// most `limit`. Reads the lines in that order and stops once `limit` of
// them hold `most`.
Result<MatchedLines> scan_lines(Connection& conn, const LineMatcher& matcher, const std::vector<std::string>& meeting_ids,
                         std::size_t most, std::size_t limit) {
    // by_count[c]: lines holding c terms in reading order, at most `limit`
    // each; more of one count could never be handed out.
    std::vector<MatchedLines> by_count(most + 1);
    // MatchedLines by meeting id, then line id: the order the meeting index gives,
    // which is also the order among lines holding as many terms. The ids go
    // in that order a slice at a time.
    for (const auto& slice : id_slices(meeting_ids)) {
        auto st = APP_TRY(conn.prepare("SELECT s.meeting_id, s.text FROM segment s WHERE s.meeting_id IN (" +
                                       in_list(slice.size()) + ") ORDER BY s.meeting_id, s.id"));
        APP_TRY(st.bind_list(slice));
        while (APP_TRY(st.step())) {
            auto text = APP_TRY(st.row().get<std::string>(1));
            const std::size_t count = matcher.count(text);
            if (count == 0 || count > most || by_count[count].size() == limit) continue;
            by_count[count].emplace_back(APP_TRY(st.row().get<std::string>(0)), std::move(text));
            // No later line can come before these.
            if (by_count[most].size() == limit) break;
        }
        if (by_count[most].size() == limit) break;
    }
    MatchedLines out;
    for (std::size_t c = most; c > 0 && out.size() < limit; --c)
        for (auto& line : by_count[c]) {
            if (out.size() == limit) break;
            out.push_back(std::move(line));
        }
    return out;
}

// The pair index's query for a term: every pair of its characters, each in
// any form whose letters fold to the same (the index folds only ASCII). None for a term the
// index cannot answer for (under two characters, not well-formed UTF-8, or
// holding NUL).
std::optional<std::string> pairs_query(std::string_view term) {
    if (term.find('\0') != std::string_view::npos || !domain::text::is_valid(term) ||
        domain::text::char_count(term) < 2)
        return std::nullopt;
    std::set<std::string> tokens;
    for (auto& t : pairs::tokens(term)) tokens.insert(std::move(t));
    std::string out;
    for (const auto& t : tokens) {
        std::set<std::string> forms{""};
        for (const char32_t c : domain::text::decode_all(t)) {
            std::set<std::string> longer;
            for (const char32_t f : cased_forms(c))
                for (const auto& head : forms) {
                    std::string next = head;
                    domain::text::append_utf8(next, f);
                    longer.insert(std::move(next));
                }
            forms = std::move(longer);
        }
        // As the index keeps them: ASCII letters lower-cased.
        std::set<std::string> kept;
        for (const auto& f : forms) kept.insert(domain::text::to_lower_ascii(f));
        std::string any;
        for (const auto& f : kept) any += (any.empty() ? "" : " OR ") + fts_phrase(f);
        out += (out.empty() ? "(" : " AND (") + any + ")";
    }
    return out;
}

}  // namespace

Result<MatchedLines> matching_lines(Connection& conn, const std::vector<std::string>& terms,
                                    const std::vector<std::string>& meeting_ids, std::uint32_t limit,
                                    std::int64_t common_above) {
    if (terms.empty() || meeting_ids.empty() || limit == 0) return MatchedLines();
    const LineMatcher matcher(terms);
    std::vector<std::string> queries;
    for (const auto& t : terms) {
        auto q = pairs_query(t);
        if (!q) return scan_lines(conn, matcher, meeting_ids, terms.size(), limit);
        queries.push_back(std::move(*q));
    }
    // A line holding more terms than there are common ones holds a rare
    // one, so the rare terms' lines, and those the index cannot speak for,
    // are all such lines can be.
    std::vector<std::int64_t> known;
    std::size_t common = 0;
    auto lookup = APP_TRY(conn.prepare("SELECT rowid FROM segment_pairs WHERE segment_pairs MATCH ?1 LIMIT ?2"));
    const auto read_rowids = [&](const std::string& query, std::int64_t most) -> Result<std::vector<std::int64_t>> {
        return lookup.all([](const store::Row& r) { return r.get<std::int64_t>(0); }, query, most);
    };
    for (const auto& q : queries) {
        // A common term's lines are many: reading them in order finds enough
        // sooner than looking each one up.
        auto rowids = APP_TRY(read_rowids(q, common_above + 1));
        if (static_cast<std::int64_t>(rowids.size()) > common_above) {
            ++common;
        } else {
            known.insert(known.end(), rowids.begin(), rowids.end());
        }
    }
    for (auto r : APP_TRY(read_rowids(fts_phrase(pairs::odd_token), -1))) known.push_back(r);
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());

    const std::unordered_set<std::string_view> scope(meeting_ids.begin(), meeting_ids.end());
    struct Found {
        std::size_t count;
        std::string meeting;
        std::int64_t id;
        std::string text;
    };
    std::vector<Found> found;
    auto line = APP_TRY(conn.prepare("SELECT meeting_id, id, text FROM segment WHERE rowid = ?1"));
    for (const auto rowid : known) {
        APP_TRY(line.bind(rowid));
        if (!APP_TRY(line.step())) continue;
        auto meeting = APP_TRY(line.row().get<std::string>(0));
        if (!scope.contains(meeting)) continue;
        auto text = APP_TRY(line.row().get<std::string>(2));
        const std::size_t count = matcher.count(text);
        if (count > common)
            found.push_back({count, std::move(meeting), APP_TRY(line.row().get<std::int64_t>(1)), std::move(text)});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(b.count, a.meeting, a.id) < std::tie(a.count, b.meeting, b.id);
    });
    MatchedLines out;
    for (auto& f : found) {
        if (out.size() == limit) break;
        out.emplace_back(std::move(f.meeting), std::move(f.text));
    }
    if (common == 0 || out.size() == limit) return out;
    // The rest hold at most as many terms as there are common ones: read in
    // order until enough of them hold that many.
    for (auto& rest : APP_TRY(scan_lines(conn, matcher, meeting_ids, common, limit - out.size())))
        out.push_back(std::move(rest));
    return out;
}

namespace {

// The doc rows of meetings, read in one pass over the table and kept for the
// wanted ones, texts in the order of their fields as the lookup by meeting
// joins them, meetings in id order.
Result<std::vector<std::pair<std::string, std::string>>> doc_texts_by_scan(Connection& conn,
                                                                           const std::vector<std::string>& meeting_ids) {
    const std::unordered_set<std::string_view> wanted(meeting_ids.begin(), meeting_ids.end());
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> fields;
    auto st = APP_TRY(conn.prepare("SELECT meeting_id, field, text FROM doc"));
    while (APP_TRY(st.step())) {
        auto id = APP_TRY(st.row().get<std::string>(0));
        if (!wanted.contains(id)) continue;
        fields[std::move(id)].emplace_back(APP_TRY(st.row().get<std::string>(1)), APP_TRY(st.row().get<std::string>(2)));
    }
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(fields.size());
    for (auto& [id, texts] : fields) {
        std::sort(texts.begin(), texts.end());
        std::string joined = std::move(texts.front().second);
        for (std::size_t i = 1; i < texts.size(); ++i) (joined += '\n') += texts[i].second;
        out.emplace_back(id, std::move(joined));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> doc_texts(Connection& conn,
                                                                   const std::vector<std::string>& meeting_ids) {
    using Out = std::vector<std::pair<std::string, std::string>>;
    // A lookup per meeting costs about ten rows read in passing: for many
    // meetings, one pass over every row is cheaper. The largest rowid
    // stands in for the number of rows.
    const auto rows = APP_TRY(conn.query_row("SELECT ifnull(max(rowid), 0) FROM doc",
                                             [](const store::Row& r) { return r.get<std::int64_t>(0); }))
                          .value_or(0);
    if (static_cast<std::int64_t>(meeting_ids.size()) * 10 >= rows) return doc_texts_by_scan(conn, meeting_ids);
    Out out;
    for (const auto& slice : id_slices(meeting_ids)) {
        auto st = APP_TRY(conn.prepare("SELECT meeting_id, GROUP_CONCAT(text, CHAR(10)) FROM doc WHERE meeting_id IN (" +
                                       in_list(slice.size()) + ") GROUP BY meeting_id"));
        APP_TRY(st.bind_list(slice));
        while (APP_TRY(st.step()))
            out.emplace_back(APP_TRY(st.row().get<std::string>(0)), APP_TRY(st.row().get<std::string>(1)));
    }
    return out;
}

}  // namespace app::store::search

namespace app::store::search {

namespace {

// Whether the doc text, up to its first NUL and folded whole, holds the
// folded term. Well-formed text is folded only as much as the term needs.
bool doc_holds(std::string_view text, std::string_view folded_term, Folding folding) {
    text = up_to_nul(text);
    if (!is_strict_utf8(text)) return fold(text).find(folded_term) != std::string::npos;
    std::string buffer;
    return prepared(text, folding, buffer).find(folded_term) != std::string_view::npos;
}

// A term as the short index looks for it in doc rows: the query for every
// row holding all of its tokens (its one character, or each pair of
// neighbouring ones), and whether holding them is holding the term (one
// token). None for a term the index cannot speak for.
struct DocLookup {
    std::string query;
    bool exact = false;
    Folding folding = Folding::none;
};

std::optional<DocLookup> doc_lookup(std::string_view term) {
    if (term.empty() || term.find('\0') != std::string_view::npos || term.find('\n') != std::string_view::npos ||
        !domain::text::is_valid(term) || fold(term) != term)
        return std::nullopt;
    const std::size_t chars = domain::text::char_count(term);
    std::set<std::string> wanted;
    for (auto& t : short_index::tokens(term))
        if (chars == 1 || domain::text::char_count(t) == 2) wanted.insert(std::move(t));
    if (wanted.empty()) return std::nullopt;
    DocLookup out;
    for (const auto& t : wanted) out.query += (out.query.empty() ? "" : " AND ") + fts_phrase(t);
    out.exact = wanted.size() == 1 && chars <= 2;
    out.folding = folding_for(term);
    return out;
}

// How many of the meetings have doc rows: one probe each for a few, else
// one pass over the meetings' ids, as every meeting has its title and notes
// rows from the moment it is written (the insert trigger) until it is
// deleted with them.
Result<std::size_t> meetings_with_docs(Connection& conn, const std::unordered_set<std::string_view>& scope) {
    const auto rows = APP_TRY(conn.query_row("SELECT ifnull(max(rowid), 0) FROM doc",
                                             [](const store::Row& r) { return r.get<std::int64_t>(0); }))
                          .value_or(0);
    std::size_t n = 0;
    if (static_cast<std::int64_t>(scope.size()) * 10 < rows) {
        auto probe = APP_TRY(conn.prepare("SELECT 1 FROM doc WHERE meeting_id = ?1 LIMIT 1"));
        for (const auto id : scope) {
            APP_TRY(probe.bind(id));
            if (APP_TRY(probe.step())) ++n;
        }
        return n;
    }
    auto st = APP_TRY(conn.prepare("SELECT id FROM meeting"));
    while (APP_TRY(st.step()))
        if (scope.contains(APP_TRY(st.row().get<std::string>(0)))) ++n;
    return n;
}

}  // namespace

Result<std::optional<DocHolders>> doc_holders(Connection& conn, const std::vector<std::string>& terms,
                                              const std::vector<std::string>& meeting_ids) {
    std::vector<DocLookup> lookups;
    for (const auto& t : terms) {
        auto l = doc_lookup(t);
        if (!l) return std::optional<DocHolders>();
        lookups.push_back(std::move(*l));
    }
    if (!APP_TRY(short_index::ready(conn, short_index::docs_index))) return std::optional<DocHolders>();

    const std::unordered_set<std::string_view> scope(meeting_ids.begin(), meeting_ids.end());
    DocHolders out;
    out.documents = APP_TRY(meetings_with_docs(conn, scope));
    out.holders.resize(terms.size());
    if (scope.empty()) return out;

    // Rows whose text is not well-formed UTF-8 are one token the index
    // cannot look into: each is read and checked for every term.
    struct Odd {
        std::string meeting;
        std::string text;
    };
    std::unordered_map<std::int64_t, Odd> odd;
    auto odd_rows = APP_TRY(conn.prepare(
        "SELECT d.rowid, d.meeting_id, d.text FROM doc d\n"
        "WHERE d.rowid IN (SELECT rowid FROM doc_short_fts WHERE doc_short_fts MATCH ?1)"));
    APP_TRY(odd_rows.for_each(
        [&](const store::Row& r) -> Result<void> {
            auto meeting = APP_TRY(r.get<std::string>(1));
            if (!scope.contains(meeting)) return {};
            odd.emplace(APP_TRY(r.get<std::int64_t>(0)), Odd{std::move(meeting), APP_TRY(r.get<std::string>(2))});
            return {};
        },
        fts_phrase(short_index::odd_token)));

    auto exact = APP_TRY(conn.prepare(
        "SELECT d.rowid, d.meeting_id FROM doc d\n"
        "WHERE d.rowid IN (SELECT rowid FROM doc_short_fts WHERE doc_short_fts MATCH ?1)"));
    auto checked = APP_TRY(conn.prepare(
        "SELECT d.rowid, d.meeting_id, d.text FROM doc d\n"
        "WHERE d.rowid IN (SELECT rowid FROM doc_short_fts WHERE doc_short_fts MATCH ?1)"));
    for (std::size_t k = 0; k < terms.size(); ++k) {
        const DocLookup& lookup = lookups[k];
        std::set<std::string> holding;
        auto& st = lookup.exact ? exact : checked;
        APP_TRY(st.for_each(
            [&](const store::Row& r) -> Result<void> {
                if (odd.contains(APP_TRY(r.get<std::int64_t>(0)))) return {};
                auto meeting = APP_TRY(r.get<std::string>(1));
                if (!scope.contains(meeting)) return {};
                if (lookup.exact || doc_holds(APP_TRY(r.get<std::string>(2)), terms[k], lookup.folding))
                    holding.insert(std::move(meeting));
                return {};
            },
            lookup.query));
        for (const auto& [rowid, row] : odd)
            if (doc_holds(row.text, terms[k], lookup.folding)) holding.insert(row.meeting);
        out.holders[k].assign(holding.begin(), holding.end());
    }
    return out;
}

}  // namespace app::store::search
