// The search's line plans against the statements it ran before them, kept
// here as the reference: on random archives and random queries every plan
// must give the same rows in the same order, and the same hits.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "app/store/search.h"
#include "domain/text/utf8.h"
#include "store_fixture.h"

namespace search = app::store::search;
using app::Result;
using app::store::Connection;
using app::testing::ok;
using domain::meeting::MatchField;
using domain::meeting::SearchHit;

namespace {

// ---- the reference: the statements and grouping as they were ----

constexpr char reference_doc_like[] =
    "SELECT d.meeting_id, d.field, d.text FROM doc d JOIN meeting m ON m.id = d.meeting_id\n"
    "WHERE m.trashed_at IS NULL AND d.text LIKE ?1 ESCAPE '\\'";
constexpr char reference_doc_fts[] =
    "SELECT d.meeting_id, d.field, d.text FROM doc d JOIN meeting m ON m.id = d.meeting_id\n"
    "WHERE m.trashed_at IS NULL AND d.rowid IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1)";
#define REFERENCE_LINE_SELECT                                                         \
    "SELECT s.meeting_id, s.id, s.start_ms, s.speaker, p.name, s.text\n"              \
    "FROM segment s JOIN meeting m ON m.id = s.meeting_id\n"                          \
    "LEFT JOIN speaker p ON p.meeting_id = s.meeting_id AND p.idx = s.speaker\n"      \
    "WHERE m.trashed_at IS NULL AND "
constexpr char reference_line_like[] =
    REFERENCE_LINE_SELECT "s.text LIKE ?1 ESCAPE '\\' ORDER BY m.started_at DESC, s.id LIMIT ?2";
constexpr char reference_line_fts[] = REFERENCE_LINE_SELECT
    "s.rowid IN (SELECT rowid FROM segment_fts WHERE segment_fts MATCH ?1) ORDER BY m.started_at DESC, s.id LIMIT ?2";
#undef REFERENCE_LINE_SELECT

bool reference_short(const std::string& term) { return domain::text::char_count(term) <= 2; }

std::string reference_phrase(std::string_view term) {
    std::string out = "\"";
    for (char c : term) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

Result<std::vector<search::Row>> reference_lines(Connection& conn, const std::string& term) {
    const bool like = reference_short(term);
    std::vector<search::Row> rows;
    auto st = APP_TRY(conn.prepare(like ? reference_line_like : reference_line_fts));
    APP_TRY(st.for_each(
        [&](const app::store::Row& r) -> Result<void> {
            search::Row row;
            row.meeting_id = APP_TRY(r.get<std::string>(0));
            row.segment_id = APP_TRY(r.get<std::uint32_t>(1));
            row.start_ms = APP_TRY(r.get<std::uint32_t>(2));
            const auto idx = APP_TRY(r.get<std::uint32_t>(3));
            auto name = APP_TRY(r.get<std::optional<std::string>>(4));
            row.speaker =
                name && !name->empty() ? std::move(*name) : "说话人 " + std::to_string(std::uint64_t{idx} + 1);
            row.text = APP_TRY(r.get<std::string>(5));
            row.field = MatchField::transcript;
            rows.push_back(std::move(row));
            return {};
        },
        like ? search::escape_like(term) : reference_phrase(term), search::max_lines_per_term));
    return rows;
}

int reference_place(MatchField f) {
    switch (f) {
        case MatchField::title: return 0;
        case MatchField::minutes: return 1;
        case MatchField::notes: return 2;
        case MatchField::transcript: return 3;
    }
    return 3;
}

Result<std::vector<SearchHit>> reference_search(Connection& conn, std::string_view query) {
    const auto terms = search::terms_of(query);
    if (terms.empty()) return std::vector<SearchHit>();
    std::vector<search::Row> rows;
    std::set<std::string> found;
    for (std::size_t ti = 0; ti < terms.size(); ++ti) {
        const auto& term = terms[ti];
        const bool like = reference_short(term);
        std::set<std::string> mine;
        auto docs = APP_TRY(conn.prepare(like ? reference_doc_like : reference_doc_fts));
        APP_TRY(docs.for_each(
            [&](const app::store::Row& r) -> Result<void> {
                search::Row row;
                row.meeting_id = APP_TRY(r.get<std::string>(0));
                row.field = APP_TRY(app::store::enum_of<MatchField>(APP_TRY(r.get<std::string>(1)), "doc field"));
                row.text = APP_TRY(r.get<std::string>(2));
                mine.insert(row.meeting_id);
                rows.push_back(std::move(row));
                return {};
            },
            like ? search::escape_like(term) : reference_phrase(term)));
        for (auto& row : APP_TRY(reference_lines(conn, term))) {
            mine.insert(row.meeting_id);
            rows.push_back(std::move(row));
        }
        if (ti == 0) {
            found = std::move(mine);
        } else {
            std::set<std::string> both;
            std::set_intersection(found.begin(), found.end(), mine.begin(), mine.end(),
                                  std::inserter(both, both.end()));
            found = std::move(both);
        }
    }
    std::map<std::string, std::map<std::pair<int, std::uint32_t>, search::Row>> grouped;
    for (auto& row : rows) {
        if (!found.contains(row.meeting_id)) continue;
        grouped[row.meeting_id].insert_or_assign(std::pair{reference_place(row.field), row.segment_id.value_or(0)},
                                                 std::move(row));
    }
    std::vector<SearchHit> hits;
    auto meeting = APP_TRY(conn.prepare("SELECT title, started_at FROM meeting WHERE id = ?1"));
    for (const auto& [id, group] : grouped) {
        SearchHit hit;
        hit.meeting_id = id;
        APP_TRY(meeting.bind(id));
        if (!APP_TRY(meeting.step())) return std::unexpected(app::AppError::internal("search", "meeting vanished"));
        hit.meeting_title = APP_TRY(meeting.row().get<std::string>(0));
        hit.started_at = APP_TRY(meeting.row().get<std::int64_t>(1));
        for (const auto& [key, row] : group) {
            if (hit.matches.size() == search::max_matches_per_meeting) break;
            hit.matches.push_back(
                {row.field, row.segment_id, row.start_ms, row.speaker, search::snippet(row.text, terms)});
        }
        hits.push_back(std::move(hit));
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.started_at > b.started_at; });
    if (hits.size() > search::max_hits) hits.resize(search::max_hits);
    return hits;
}

// ---- random archives ----

// Few letters, so short and long terms both occur often and rarely; a quote,
// a percent sign and an underscore test the escaping.
const std::vector<std::string> letters{"项", "目", "预", "算", "审", "批", "客", "户",
                                       "A", "b", "%", "_", "\"", " ", "会", "议"};

struct Archive {
    std::mt19937 rng;
    std::vector<std::string> texts;  // every line and title, to draw terms from

    std::string text(std::size_t min, std::size_t max, std::size_t alphabet) {
        std::uniform_int_distribution<std::size_t> length(min, max), letter(0, alphabet - 1);
        std::string out;
        for (std::size_t n = length(rng); n > 0; --n) out += letters[letter(rng)];
        return out;
    }

    // `meetings` meetings of up to `lines` lines; a few trashed, some with
    // named speakers, titles, notes and minutes.
    void fill(Connection& conn, int meetings, int lines) {
        std::vector<std::int64_t> starts;
        for (int m = 0; m < meetings; ++m) starts.push_back(1'000'000 + m * 1000);
        std::shuffle(starts.begin(), starts.end(), rng);
        std::uniform_int_distribution<int> percent(0, 99), count(0, lines);
        for (int m = 0; m < meetings; ++m) {
            const std::string id = "m" + std::to_string(m);
            const std::string title = text(2, 8, letters.size());
            texts.push_back(title);
            ok(conn.execute("INSERT INTO meeting(id, title, started_at, status, source, notes, trashed_at) "
                            "VALUES (?1, ?2, ?3, 'ready', 'recorded', ?4, ?5)",
                            id, title, starts[static_cast<std::size_t>(m)],
                            percent(rng) < 30 ? text(0, 12, letters.size()) : std::string(),
                            percent(rng) < 10 ? std::optional<std::int64_t>(5) : std::nullopt));
            if (percent(rng) < 40)
                ok(conn.execute("INSERT INTO doc(meeting_id, field, text) VALUES (?1, 'minutes', ?2)", id,
                                text(4, 30, letters.size())));
            for (int s = 0; s < 3; ++s) {
                if (percent(rng) < 50)
                    ok(conn.execute("INSERT INTO speaker(meeting_id, idx, name) VALUES (?1, ?2, ?3)", id, s,
                                    percent(rng) < 20 ? std::string() : "人" + std::to_string(s)));
            }
            // Lines go in out of id order, as a rewrite would leave them.
            const int n = count(rng);
            std::vector<int> ids(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = i;
            std::shuffle(ids.begin(), ids.end(), rng);
            for (int i : ids) {
                // Most lines from eight letters, so some terms match thousands.
                const std::string line = text(3, 16, percent(rng) < 80 ? 8 : letters.size());
                texts.push_back(line);
                ok(conn.execute("INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                id, i, i % 4, i * 1000, i * 1000 + 500, line));
            }
        }
    }

    // A piece of a stored text (so it occurs), or a made-up one (may not).
    std::string term() {
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<std::size_t> length(1, 5);
        if (percent(rng) < 20) return text(1, 5, letters.size());
        const auto chars = domain::text::decode_all(texts[std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(rng)]);
        const std::size_t n = std::min(length(rng), chars.size());
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, chars.size() - n)(rng);
        std::string out;
        for (std::size_t i = at; i < at + n; ++i) domain::text::append_utf8(out, chars[i]);
        return out;
    }

    std::string query() {
        std::string out;
        for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n) out += term() + " ";
        return out;
    }
};

std::string show(const std::vector<search::Row>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.meeting_id + "/" + std::to_string(r.segment_id.value_or(0)) + " ";
    return out;
}

bool same(const search::Row& a, const search::Row& b) {
    return a.meeting_id == b.meeting_id && a.text == b.text && a.speaker == b.speaker &&
           a.segment_id == b.segment_id && a.start_ms == b.start_ms && a.field == b.field;
}

template <class F>
auto read(app::store::Db& db, F&& f) {
    return ok(db.read([&](Connection& c) { return f(c); }));
}

TEST(SearchPlans, EveryPlanGivesTheRowsAndHitsOfTheFormerStatements) {
    constexpr search::LinePlan plans[] = {search::LinePlan::automatic, search::LinePlan::matches_first,
                                          search::LinePlan::newest_meetings_first};
    // A small archive, and one large enough that common terms pass the limit.
    for (const auto& [seed, meetings, lines] : {std::tuple{1u, 20, 12}, std::tuple{2u, 200, 60}}) {
        Archive archive{std::mt19937(seed), {}};
        app::testing::TempDir dir;
        const auto db = app::testing::open_db(dir);
        ok(db->transaction([&](app::store::Tx& tx) -> Result<void> {
            archive.fill(tx, meetings, lines);
            return {};
        }));
        bool passed_limit = false;
        for (int q = 0; q < 40; ++q) {
            const std::string query = archive.query();
            SCOPED_TRACE("seed " + std::to_string(seed) + ", query [" + query + "]");
            const auto expected = read(*db, [&](Connection& c) { return reference_search(c, query); });
            for (const auto& term : search::terms_of(query)) {
                const auto rows = read(*db, [&](Connection& c) { return reference_lines(c, term); });
                passed_limit = passed_limit || rows.size() == static_cast<std::size_t>(search::max_lines_per_term);
                for (const auto plan : plans) {
                    SCOPED_TRACE("term [" + term + "], plan " + std::to_string(static_cast<int>(plan)));
                    const auto got = read(*db, [&](Connection& c) { return search::line_rows(c, term, plan); });
                    ASSERT_TRUE(std::equal(got.begin(), got.end(), rows.begin(), rows.end(), same))
                        << "got      " << show(got) << "\nexpected " << show(rows);
                }
            }
            for (const auto plan : plans) {
                SCOPED_TRACE("plan " + std::to_string(static_cast<int>(plan)));
                EXPECT_EQ(read(*db, [&](Connection& c) { return search::search(c, query, plan); }), expected);
            }
        }
        if (meetings > 100) {
            EXPECT_TRUE(passed_limit) << "no query reached the line limit";
        }
    }
}

// Newest first reads a long term's matches a stretch of lines at a time,
// however the lines' order on disk relates to the meetings' starts: written
// in start order (the newest lines last), in reverse, or shuffled, with
// trashed meetings and the holes deleted lines leave. Terms on about one
// line in four (past the limit only after thousands of lines), one in two
// and one in a few hundred.
TEST(SearchPlans, NewestFirstInStretchesGivesTheRowsOfTheFormerStatements) {
    constexpr search::LinePlan plans[] = {search::LinePlan::automatic, search::LinePlan::matches_first,
                                          search::LinePlan::newest_meetings_first};
    enum class Order { by_start, reversed, shuffled };
    for (const Order order : {Order::by_start, Order::reversed, Order::shuffled}) {
        SCOPED_TRACE("order " + std::to_string(static_cast<int>(order)));
        constexpr int meetings = 100, lines = 150;
        std::mt19937 rng(static_cast<unsigned>(order) + 7);
        std::vector<std::int64_t> starts;
        for (int m = 0; m < meetings; ++m) starts.push_back(1'000'000 + m * 1000);
        if (order == Order::reversed) std::reverse(starts.begin(), starts.end());
        if (order == Order::shuffled) std::shuffle(starts.begin(), starts.end(), rng);
        app::testing::TempDir dir;
        const auto db = app::testing::open_db(dir);
        ok(db->transaction([&](app::store::Tx& tx) -> Result<void> {
            Connection& conn = tx;
            std::uniform_int_distribution<int> per_mille(0, 999);
            auto line = APP_TRY(conn.prepare("INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) "
                                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            for (int m = 0; m < meetings; ++m) {
                const std::string id = "m" + std::to_string(m);
                APP_TRY(conn.execute("INSERT INTO meeting(id, title, started_at, status, source, trashed_at) "
                                     "VALUES (?1, ?2, ?3, 'ready', 'recorded', ?4)",
                                     id, "周会", starts[static_cast<std::size_t>(m)],
                                     m % 17 == 3 ? std::optional<std::int64_t>(5) : std::nullopt));
                for (int i = 0; i < lines; ++i) {
                    std::string text = "我们讨论一下";
                    const int roll = per_mille(rng);
                    if (roll < 250) text += "项目进度";
                    if (roll % 2 == 0) text += "客户反馈";
                    if (roll < 4) text += "季度复盘";
                    APP_TRY(line.execute(id, i, i % 3, i * 1000, i * 1000 + 500, text));
                }
            }
            // Holes in the rowids, within meetings and across a whole one.
            APP_TRY(conn.execute("DELETE FROM segment WHERE rowid % 7 = 2 OR meeting_id = 'm40'"));
            return {};
        }));
        for (const std::string term : {"项目进度", "客户反馈", "季度复盘"}) {
            SCOPED_TRACE("term [" + term + "]");
            const auto rows = read(*db, [&](Connection& c) { return reference_lines(c, term); });
            if (term != "季度复盘") {
                ASSERT_EQ(rows.size(), static_cast<std::size_t>(search::max_lines_per_term));
            }
            for (const auto plan : plans) {
                SCOPED_TRACE("plan " + std::to_string(static_cast<int>(plan)));
                const auto got = read(*db, [&](Connection& c) { return search::line_rows(c, term, plan); });
                ASSERT_TRUE(std::equal(got.begin(), got.end(), rows.begin(), rows.end(), same))
                    << "got      " << show(got) << "\nexpected " << show(rows);
            }
        }
        const std::string query = "项目进度 客户反馈";
        const auto expected = read(*db, [&](Connection& c) { return reference_search(c, query); });
        for (const auto plan : plans)
            EXPECT_EQ(read(*db, [&](Connection& c) { return search::search(c, query, plan); }), expected);
    }
}

}  // namespace

// A one-term query needs the lines of the newest fifty meetings holding the
// term and no others: its hits are those of the former statements when the
// fiftieth meeting's start is shared with others before and after it, when
// documents bring in meetings without lines, and with trashed meetings among
// them; for long, short and rare terms and every plan.
TEST(SearchPlans, OneTermHitsPastTheFiftiethMeetingAreThoseOfTheFormerStatements) {
    constexpr search::LinePlan plans[] = {search::LinePlan::automatic, search::LinePlan::matches_first,
                                          search::LinePlan::newest_meetings_first};
    constexpr int meetings = 140, lines = 40;
    std::mt19937 rng(11);
    app::testing::TempDir dir;
    const auto db = app::testing::open_db(dir);
    ok(db->transaction([&](app::store::Tx& tx) -> Result<void> {
        Connection& conn = tx;
        std::uniform_int_distribution<int> percent(0, 99);
        auto line = APP_TRY(conn.prepare("INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        std::vector<int> order(meetings);
        for (int m = 0; m < meetings; ++m) order[static_cast<std::size_t>(m)] = m;
        std::shuffle(order.begin(), order.end(), rng);
        for (const int m : order) {
            // Seven meetings a start, so every cut falls among equal starts.
            const std::string id = "m" + std::to_string((m * 37) % meetings);
            APP_TRY(conn.execute("INSERT INTO meeting(id, title, started_at, status, source, trashed_at) "
                                 "VALUES (?1, ?2, ?3, 'ready', 'recorded', ?4)",
                                 id, m % 11 == 0 ? "项目进度周会" : "周会", 1'000'000 + (m / 7) * 1000,
                                 m % 13 == 4 ? std::optional<std::int64_t>(5) : std::nullopt));
            if (m % 9 == 0)
                APP_TRY(conn.execute("INSERT INTO doc(meeting_id, field, text) VALUES (?1, 'minutes', ?2)", id,
                                     "纪要：季度复盘与项目进度"));
            // Some meetings have no line with the term at all.
            const int share = m % 5 == 1 ? 0 : 30;
            for (int i = 0; i < lines; ++i) {
                std::string text = "我们讨论一下";
                const int roll = percent(rng);
                if (roll < share) text += "项目进度";
                if (roll % 3 == 0) text += "季度";
                if (roll < 2) text += "复盘会";
                APP_TRY(line.execute(id, i, i % 3, i * 1000, i * 1000 + 500, text));
            }
        }
        return {};
    }));
    for (const std::string query : {"项目进度", "季度", "复盘会", "周会", "进度 "}) {
        SCOPED_TRACE("query [" + query + "]");
        const auto expected = read(*db, [&](Connection& c) { return reference_search(c, query); });
        ASSERT_FALSE(expected.empty());
        for (const auto plan : plans) {
            SCOPED_TRACE("plan " + std::to_string(static_cast<int>(plan)));
            EXPECT_EQ(read(*db, [&](Connection& c) { return search::search(c, query, plan); }), expected);
        }
    }
}

namespace {

// A meeting called 周会 and its lines, ids and speakers in their order.
Result<void> write_meeting(Connection& conn, const std::string& id, std::int64_t start, bool trashed,
                           const std::vector<std::string>& texts) {
    APP_TRY(conn.execute("INSERT INTO meeting(id, title, started_at, status, source, trashed_at) "
                         "VALUES (?1, '周会', ?2, 'ready', 'recorded', ?3)",
                         id, start, trashed ? std::optional<std::int64_t>(5) : std::nullopt));
    auto line = APP_TRY(conn.prepare("INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto n = static_cast<int>(i);
        APP_TRY(line.execute(id, n, n % 3, n * 1000, n * 1000 + 500, texts[i]));
    }
    return {};
}

// Every plan a line search can be asked for.
constexpr search::LinePlan every_plan[] = {search::LinePlan::automatic, search::LinePlan::matches_first,
                                           search::LinePlan::newest_meetings_first};

// Meetings by their place in start order, 0 the oldest, in the shuffled
// order they are written in.
std::vector<int> shuffled_places(int meetings, std::mt19937& rng) {
    std::vector<int> order(static_cast<std::size_t>(meetings));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

}  // namespace

// Short terms on a few lines in a hundred, where walking the lines newest
// first and joining every candidate cost about the same: spread evenly, and
// bunched into the oldest meetings, where the walk would pass most lines
// before reaching them; with a query of one term (cut at its fifty newest
// meetings) and of two. Starts are shared by three meetings, some trashed,
// and the meetings written out of start order.
TEST(SearchPlans, MiddlingShortTermsGiveTheRowsAndHitsOfTheFormerStatements) {
    constexpr int meetings = 300, lines = 100;
    std::mt19937 rng(23);
    const auto order = shuffled_places(meetings, rng);
    std::uniform_int_distribution<int> percent(0, 99);
    app::testing::TempDir dir;
    const auto db = app::testing::open_db(dir);
    ok(db->transaction([&](app::store::Tx& tx) -> Result<void> {
        for (const int m : order) {
            std::vector<std::string> texts;
            for (int i = 0; i < lines; ++i) {
                std::string text = "我们讨论一下";
                const int roll = percent(rng);
                if (roll < 3) text += " Q9";                       // spread, one line in about 33
                if (m < 25 && roll < 30) text += " ψχ";            // bunched in the oldest meetings
                if (roll >= 50 && roll < 60) text += " x5";        // spread, past the line limit
                if (m < 60 && roll >= 60) text += " λφ";           // bunched, past the line limit
                texts.push_back(std::move(text));
            }
            APP_TRY(write_meeting(tx, "m" + std::to_string(m), 1'000'000 + (m / 3) * 1000, m % 19 == 7, texts));
        }
        return {};
    }));
    for (const std::string term : {"q9", "ψχ", "x5", "λφ"}) {
        SCOPED_TRACE("term [" + term + "]");
        const auto rows = read(*db, [&](Connection& c) { return reference_lines(c, term); });
        ASSERT_FALSE(rows.empty());
        for (const auto plan : every_plan) {
            SCOPED_TRACE("plan " + std::to_string(static_cast<int>(plan)));
            const auto got = read(*db, [&](Connection& c) { return search::line_rows(c, term, plan); });
            ASSERT_TRUE(std::equal(got.begin(), got.end(), rows.begin(), rows.end(), same))
                << "got      " << show(got) << "\nexpected " << show(rows);
        }
    }
    for (const std::string query : {"q9", "ψχ", "x5", "λφ", "q9 ψχ", "q9 λφ", "x5 q9"}) {
        SCOPED_TRACE("query [" + query + "]");
        const auto expected = read(*db, [&](Connection& c) { return reference_search(c, query); });
        ASSERT_FALSE(expected.empty());
        for (const auto plan : every_plan) {
            SCOPED_TRACE("plan " + std::to_string(static_cast<int>(plan)));
            EXPECT_EQ(read(*db, [&](Connection& c) { return search::search(c, query, plan); }), expected);
        }
    }
}

// Queries of several terms whose lines pass the line limit, looked up in one
// walk: spread and bunched terms, a long one, one under the limit, one on no
// line, one only in minutes, one only in the newest meetings, a term given
// twice and in another case. Three
// meetings share each start, so the fiftieth hit and every term's limit fall
// among equal starts; some meetings are trashed, some have no lines, and the
// meetings are written out of start order.
TEST(SearchPlans, SeveralTermsPastTheLineLimitGiveTheHitsOfTheFormerStatements) {
    constexpr int meetings = 300, lines = 100;
    std::mt19937 rng(31);
    const auto order = shuffled_places(meetings, rng);
    std::uniform_int_distribution<int> percent(0, 99);
    app::testing::TempDir dir;
    const auto db = app::testing::open_db(dir);
    ok(db->transaction([&](app::store::Tx& tx) -> Result<void> {
        for (const int m : order) {
            const std::string id = "m" + std::to_string(m);
            std::vector<std::string> texts;
            const int count = m % 23 == 5 ? 0 : lines;
            for (int i = 0; i < count; ++i) {
                std::string text = "我们讨论一下";
                const int roll = percent(rng);
                if (roll < 12) text += " X5";                      // spread, past the limit
                if (m < 70 && roll >= 50) text += " λφ";           // bunched in the oldest meetings
                if (roll >= 20 && roll < 23) text += " q9";        // spread, under the limit
                if (roll >= 30 && roll < 41) text += "项目进度";    // a long term, past the limit
                if (m >= 290 && roll >= 80) text += "新品";         // only in the newest meetings
                texts.push_back(std::move(text));
            }
            APP_TRY(write_meeting(tx, id, 1'000'000 + (m / 3) * 1000, m % 19 == 7, texts));
            if (m % 4 == 0)
                APP_TRY(tx.conn().execute("INSERT INTO doc(meeting_id, field, text) VALUES (?1, 'minutes', ?2)", id,
                                          m % 8 == 0 ? "纪要：x5 与项目进度" : "纪要"));
        }
        return {};
    }));
    for (const std::string term : {"x5", "λφ", "项目进度"}) {
        const auto rows = read(*db, [&](Connection& c) { return reference_lines(c, term); });
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(search::max_lines_per_term)) << term;
    }
    for (const std::string query :
         {"x5 λφ", "λφ x5", "x5 项目进度", "x5 q9", "λφ q9", "λφ zq", "x5 x5", "X5 x5 ΛΦ", "x5 λφ q9", "项目进度 λφ",
          "纪要 x5", "纪要 λφ 项目进度", "x5 λφ 项目进度 q9", "我们 λφ", "新品 x5", "x5 新品 λφ",
          "我们 讨论 一下 我们讨 们讨论 论一下 讨论一 x5 λφ"}) {
        SCOPED_TRACE("query [" + query + "]");
        const auto expected = read(*db, [&](Connection& c) { return reference_search(c, query); });
        for (const auto plan : every_plan) {
            SCOPED_TRACE("plan " + std::to_string(static_cast<int>(plan)));
            EXPECT_EQ(read(*db, [&](Connection& c) { return search::search(c, query, plan); }), expected);
        }
    }
}
