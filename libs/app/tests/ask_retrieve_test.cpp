// The material of a question in retrieval mode against the code that
// gathered it before the lines' pair index, kept here as the reference: on
// random archives and questions, the same text byte for byte, the same
// citations and the same searched meetings. Then the ranking against the
// one that read and lower-cased every candidate's doc text, over a table of
// questions, scopes and histories.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "app/ask/material.h"
#include "app/ask/retrieve.h"
#include "app/ask/terms.h"
#include "app/minutes/dates.h"
#include "app/store/folders.h"
#include "app/store/search.h"
#include "app/time.h"
#include "domain/text/utf8.h"
#include "seed.h"
#include "store_fixture.h"

namespace app::testing {
namespace {

using domain::ask::AskScope;
using domain::meeting::MeetingSummary;
using FormerLines = std::vector<std::pair<std::string, std::string>>;

// ---- the reference: the ranking and the retrieval as they were ----

// The lines the ranking read: of the given meetings, those holding any term
// as LIKE decides it, more terms first, then by meeting id and line id.
Result<FormerLines> former_matching_lines(store::Connection& conn, const std::vector<std::string>& terms,
                                          const std::vector<std::string>& ids, std::uint32_t limit) {
    // Without terms the sum built below would be an empty expression and the SQL malformed, so
    // this case leaves before the statement is prepared.
    if (terms.empty() || ids.empty() || limit == 0) return FormerLines();
    std::string count;
    // In SQLite a LIKE yields 0 or 1, so the sum is the number of different terms a line holds,
    // not how often they occur. Two terms give "(text LIKE ?) + (text LIKE ?)", and a line with
    // the first term three times still counts 1.
    for (std::size_t i = 0; i < terms.size(); ++i) count += (i ? " + " : "") + std::string("(text LIKE ? ESCAPE '\\')");
    // The scope is applied here rather than in the SQL, so rows of other meetings are stepped over
    // without using up the limit.
    std::set<std::string> wanted(ids.begin(), ids.end());
    auto st = APP_TRY(conn.prepare("SELECT meeting_id, text, " + count +
                                   " AS c FROM segment WHERE c > 0 ORDER BY c DESC, meeting_id, id"));
    // One parameter per placeholder, in the same order. Escaping keeps a % or _ inside a term from
    // acting as a wildcard, which is what the ESCAPE clause above is for.
    std::vector<std::string> params;
    for (const auto& t : terms) params.push_back(store::search::escape_like(t));
    APP_TRY(st.bind_list(params));
    FormerLines out;
    // The size is checked before the step, so no further row is fetched once the limit is reached.
    while (out.size() < limit && APP_TRY(st.step())) {
        auto id = APP_TRY(st.row().get<std::string>(0));
        if (wanted.contains(id)) out.emplace_back(std::move(id), APP_TRY(st.row().get<std::string>(1)));
    }
    return out;
}

// Keeps the order of the candidates, which the ranking later uses to break ties, and gives fewer
// than n ids when there are fewer candidates.
std::vector<std::string> former_first_ids(const std::vector<MeetingSummary>& candidates, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < candidates.size() && i < n; ++i) out.push_back(candidates[i].id);
    return out;
}

// A set, so a meeting cited in several messages counts once and gets its bonus in the ranking
// once.
std::set<std::string> former_cited(const std::vector<domain::ask::Message>& history) {
    std::set<std::string> out;
    for (const auto& message : history)
        for (const auto& citation : message.citations) out.insert(citation.meeting_id);
    return out;
}

// The ranking as it read and lower-cased every candidate's doc text, with
// the lines `read_lines(conn, terms, ids, limit)` gives.
using FormerLinesReader = Result<FormerLines> (*)(store::Connection&, const std::vector<std::string>&,
                                                  const std::vector<std::string>&, std::uint32_t);
// Scores each id by its doc text, its matching lines and earlier citations, then keeps the best.
// The line reader is a parameter so that the same scoring serves both references: one with the
// LIKE scan, one with the store's own line search.
Result<std::vector<std::string>> former_ranking(store::Db& db, const std::vector<std::string>& ids,
                                                const ask::terms::TermSet& terms,
                                                const std::vector<domain::ask::Message>& history,
                                                ask::retrieve::Fallback fallback, FormerLinesReader read_lines) {
    namespace retrieve = ask::retrieve;
    // Clamping to ids.size() keeps the end iterator within the vector when fewer ids than asked
    // for are given.
    const auto first = [&](std::size_t n) {
        return std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(n, ids.size())));
    };
    // A question without terms cannot be scored, so the leading ids are returned whatever the
    // fallback says, and history plays no part.
    if (terms.empty()) return first(retrieve::max_ranked);
    const std::vector<std::string> term_list(terms.begin(), terms.end());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    auto [docs, lines] = APP_TRY(db.read([&](store::Connection& conn) -> Result<std::pair<Pairs, Pairs>> {
        auto docs = APP_TRY(store::search::doc_texts(conn, ids));
        auto lines = APP_TRY(read_lines(conn, term_list, ids, retrieve::max_ranked_lines));
        return std::pair{std::move(docs), std::move(lines)};
    }));
    // Two views of the same lowered texts: search_text finds a meeting's text by id for scoring,
    // while documents is the whole collection from which the term weights are computed.
    std::map<std::string, std::string> search_text;
    std::vector<std::string> documents;
    for (auto& [id, text] : docs) {
        std::string lowered = ask::terms::lower(text);
        // The copy has to be taken before lowered is moved into the map on the next statement.
        documents.push_back(lowered);
        search_text.emplace(std::move(id), std::move(lowered));
    }
    std::map<std::string, std::string> joined_lines;
    // A meeting's lines run together into one text, in the order the reader gave them, so they are
    // scored once per meeting and not line by line.
    for (const auto& [id, text] : lines) joined_lines[id] += ask::terms::lower(text);
    // Weights depend on the texts of all meetings in scope, including those that hold none of the
    // terms. Passing a subset here would change the scores.
    const auto weights = ask::terms::weights(terms, documents);
    const auto wanted = former_cited(history);
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        // Doc text counts one and a half times, lines once, and a citation in the history adds a
        // flat 2. With a doc score of 2, a line score of 1 and a citation the total is 3 + 1 + 2 =
        // 6. A citation alone is therefore enough to be ranked.
        double score = 0;
        if (auto it = search_text.find(id); it != search_text.end()) score += 1.5 * ask::terms::score(weights, it->second);
        if (auto it = joined_lines.find(id); it != joined_lines.end()) score += ask::terms::score(weights, it->second);
        if (wanted.contains(id)) score += 2;
        // The position is stored instead of the id. Entries are added in the order of ids, which
        // the stable sort below relies on.
        if (score > 0) scored.emplace_back(score, i);
    }
    if (scored.empty()) return fallback == retrieve::Fallback::first_meetings ? first(retrieve::fallback_meetings)
                                                                              : std::vector<std::string>{};
    // Stable, so meetings with equal scores keep the order in which the caller listed them. An
    // unstable sort could make the comparison with the current code fail on ties.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // A meeting must reach a quarter of the best score. With a best of 6 the cut is 1.5: a score
    // of 1.5 stays, 1.4 is dropped.
    const double cut = scored.front().first / 4;
    std::vector<std::string> out;
    for (const auto& [score, i] : scored) {
        // Scores descend, so the first one under the cut ends the list and nothing after it could
        // qualify.
        if (score < cut || out.size() == retrieve::max_ranked) break;
        out.push_back(ids[i]);
    }
    return out;
}

// A plain function of the FormerLinesReader signature, so that the current line search can be
// passed where the reference takes a reader.
Result<FormerLines> store_lines(store::Connection& conn, const std::vector<std::string>& terms,
                                const std::vector<std::string>& ids, std::uint32_t limit) {
    return store::search::matching_lines(conn, terms, ids, limit);
}

// Shares the current line search with the code under test, so a difference from it points at how
// the doc texts are found, not at the lines.
Result<std::vector<std::string>> former_scanned_rank(store::Db& db, const std::vector<std::string>& ids,
                                                     const ask::terms::TermSet& terms,
                                                     const std::vector<domain::ask::Message>& history,
                                                     ask::retrieve::Fallback fallback) {
    return former_ranking(db, ids, terms, history, fallback, store_lines);
}

// The fully former ranking: lines by LIKE scan, no history, and the first meetings as fallback
// when nothing scores.
Result<std::vector<std::string>> former_rank(store::Db& db, const std::vector<MeetingSummary>& candidates,
                                             const ask::terms::TermSet& terms) {
    return former_ranking(db, former_first_ids(candidates, candidates.size()), terms, {},
                          ask::retrieve::Fallback::first_meetings, former_matching_lines);
}

// All meetings or a folder, without history or expansion.
Result<ask::retrieve::Retrieved> former_retrieve(store::Db& db, const AskScope& scope, std::string_view question,
                                                 std::size_t budget) {
    namespace retrieve = ask::retrieve;
    const ask::terms::TermSet terms = retrieve::question_terms(question, {});
    retrieve::Material material(retrieve::Heading::plain, retrieve::Numbering::by_source);
    auto candidates = APP_TRY(retrieve::meetings_in_scope(db, scope));
    // Whether a meeting has a transcript, asked of its lines themselves.
    for (auto& m : candidates)
        m.has_transcript = APP_TRY(db.read([&](store::Connection& c) {
                               // The inner result is empty when no row exists, so has_value()
                               // answers the question without counting the lines.
                               return c.query_row("SELECT 1 FROM segment WHERE meeting_id = ?1 LIMIT 1",
                                                  [](const store::Row& r) { return r.get<std::int64_t>(0); }, m.id);
                           })).has_value();
    // Has to follow the loop above, since it drops candidates by the flag just recomputed and not
    // by the one the listing gave.
    std::erase_if(candidates, [](const MeetingSummary& m) { return !m.has_transcript; });
    if (const auto range = minutes::dates::range(question, retrieve::local_date(time::now_ms()))) {
        std::vector<MeetingSummary> dated;
        for (const auto& m : candidates) {
            // The range is half open: a meeting on the day of first is in, one on the day of after
            // is out. Days are local dates, which is why the test fixes the time zone.
            const auto day = retrieve::local_date(m.started_at);
            if (range->first <= day && day < range->after) dated.push_back(m);
        }
        // A time that matches no meeting is ignored: the candidates stay as they were instead of
        // becoming empty.
        if (!dated.empty()) candidates = std::move(dated);
    }
    // Reached when no meeting in scope has lines. The dates cannot cause it, as an empty dated
    // list is not taken over.
    if (candidates.empty()) return retrieve::Retrieved{"没有符合范围的会议。\n", {}, {}};
    const auto ranked = APP_TRY(former_rank(db, candidates, terms));
    const std::size_t shared = std::min(budget, retrieve::shared_budget);
    for (std::size_t k = 0; k < ranked.size(); ++k) {
        const std::size_t start = material.chars();
        const retrieve::MeetingSource source = APP_TRY(retrieve::load_source(db, ranked[k]));
        material.note_searched(source.summary);
        // What is left of the shared budget is split evenly over the meetings still to come, so
        // unused room passes on. With 9000 for three meetings the first may use 3000; if it writes
        // 1000, the second gets 8000 / 2 = 4000. The check on start prevents an unsigned wrap once
        // the budget is spent, and the divisor is at least 1 inside the loop.
        const std::size_t allowance = (shared > start ? shared - start : 0) / (ranked.size() - k);
        // The points go first. The lines then get the start measured before the points, along with
        // the same allowance, so both parts are accounted from one origin.
        material.write_points(source, allowance);
        ask::retrieve::relevant(material, source, terms, start, allowance);
    }
    // Put in front after the loop, so the lead is not part of the characters counted against the
    // budget.
    const std::string lead = fmt::format("下面是找到的 {} 场会议里和问题有关的内容，越靠前越相关。\n", ranked.size());
    return retrieve::Retrieved{lead + material.text(), material.sources(), material.searched()};
}

// ---- random archives ----

// One character far more common than the rest, so that some terms are in
// more lines than the index looks up one by one; ASCII letters in both
// cases; now and then a line that is not well-formed UTF-8 or holds a NUL.
const std::vector<std::string> former_letters{"项", "目", "预", "算", "审", "批", "客", "户", "人", "手",
                                              "季", "度", "复", "盘", "Q", "q", "3", "A", "a", "，"};

// All draws come from one generator, so the content depends on the seed and on the order of calls.
// Adding or moving a draw changes everything generated after it.
struct RetrievalArchive {
    std::mt19937 rng;

    // The length counts draws, not characters: about 30 in 100 draws add the two-character "项目",
    // so a text of 4 draws has between 4 and 8 characters.
    std::string text(std::size_t min, std::size_t max) {
        std::uniform_int_distribution<std::size_t> length(min, max), letter(0, former_letters.size() - 1);
        std::uniform_int_distribution<int> percent(0, 99);
        std::string out;
        for (std::size_t n = length(rng); n > 0; --n) out += percent(rng) < 30 ? "项目" : former_letters[letter(rng)];
        return out;
    }

    void fill(store::Db& db, int meetings, int lines) {
        std::uniform_int_distribution<int> percent(0, 99), count(0, lines);
        std::string previous;
        for (int m = 0; m < meetings; ++m) {
            // The random prefix makes the order of ids differ from the order of creation, which
            // matters because lines are ordered by meeting id. The counter at the end keeps ids
            // unique even if two prefixes are equal.
            const std::string id = fmt::format("{:08x}-0000-7000-8000-{:012}", rng(), m);
            store::meetings::NewMeeting meeting;
            meeting.id = id;
            meeting.title = text(2, 6);
            // Over the last twelve days or so, for questions that name a time.
            meeting.started_at = time::now_ms() - std::int64_t{percent(rng)} * 3 * 3'600'000;
            meeting.status = domain::meeting::MeetingStatus::ready;
            seed::meeting(db, meeting);
            domain::meeting::Transcript t;
            t.speakers = {{0, "张三", true}, {1, "李四", true}};
            // May be 0, which leaves a meeting without a transcript for the retrieval to leave
            // out.
            const int n = count(rng);
            for (int i = 0; i < n; ++i) {
                std::string line = text(2, 14);
                const int odd = percent(rng);
                // These two bytes are an overlong form that UTF-8 forbids. Like the NUL case below
                // it hits about one line in a hundred.
                if (odd == 0) line += std::string("\xC0\xAF", 2);
                // The explicit length 7 is two characters of three bytes plus the NUL. Without it
                // the string would end before the NUL and the case would be lost.
                if (odd == 1) line = std::string("预算\0", 7) + line;
                const auto at = static_cast<std::uint32_t>(i * 5000);
                t.segments.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i % 2), at, at + 4000, line});
            }
            if (!t.segments.empty()) seed::transcript(db, id, "t-" + id, t);
            // Now and then a later version without lines, or lines that move
            // to another meeting.
            if (percent(rng) < 8) seed::transcript(db, id, "u-" + id, {});
            if (!previous.empty() && percent(rng) < 4)
                ok(db.transaction([&](store::Tx& tx) {
                    // Seeded line ids count up from 0 and stay far below 100000, so the shifted
                    // ids cannot meet those of the receiving meeting and sort after them.
                    return tx->execute("UPDATE segment SET meeting_id = ?1, id = id + 100000 WHERE meeting_id = ?2",
                                       previous, id);
                }));
            previous = id;
        }
    }

    // About one question in three starts with a phrase for the last three days, to bring in the
    // date filter. The words use the same letters as the archive, so many of them find something.
    std::string question() {
        std::uniform_int_distribution<int> words(1, 4), dated(0, 2);
        std::string out = dated(rng) == 0 ? "最近三天" : "";
        for (int n = words(rng); n > 0; --n) out += text(2, 4) + (n > 1 ? "的" : "？");
        return out;
    }
};

TEST(AskRetrieveFormer, TheMaterialIsByteForByteWhatTheFormerCodeWrote) {
    // Both sides turn timestamps into local dates. A fixed zone without clock changes makes the
    // days the same on any machine, and tzset makes the C library take up the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    // A small archive, and one where "项目" is in more lines than a term's
    // lines are looked up one by one.
    for (const auto& [seed, meetings, lines] : {std::tuple{3u, 30, 20}, std::tuple{4u, 150, 90}}) {
        // A new directory and database for each archive. The database is declared second and so is
        // destroyed before the directory.
        TempDir dir;
        const auto db = open_db(dir);
        RetrievalArchive archive{std::mt19937(seed)};
        archive.fill(*db, meetings, lines);
        if (meetings > 100) {
            const auto common = ok(db->read([](store::Connection& c) {
                return c.query_row("SELECT count(*) FROM segment WHERE text LIKE '%项目%'",
                                   [](const store::Row& r) { return r.get<std::int64_t>(0); });
            }));
            // Guards the purpose of the large archive: with fewer lines holding "项目" the
            // comparison could pass without touching the handling of common terms.
            EXPECT_GT(common.value_or(0), store::search::common_lines);
        }
        for (int q = 0; q < 12; ++q) {
            const std::string question = archive.question();
            SCOPED_TRACE(fmt::format("seed {}, question {}", seed, question));
            // The wide budget leaves room for the material, while the tight one forces the split
            // between meetings to cut, where a difference in counting would show.
            for (const std::size_t budget : {std::size_t{60000}, std::size_t{3000}}) {
                const auto want = ok(former_retrieve(*db, {AskScope::All{}}, question, budget));
                const auto got = ok(ask::retrieve::retrieve(*db, {AskScope::All{}}, question, {}, budget, {}));
                ASSERT_EQ(got.text, want.text);
                EXPECT_EQ(got.sources, want.sources);
                EXPECT_EQ(got.searched, want.searched);
            }
        }
    }
}

// Zero-padded to a fixed width, so ids sort as strings in the order of their numbers and the tests
// can name a meeting by its index.
std::string rank_id(int i) { return fmt::format("00000000-0000-7000-8000-{:012}", i); }

// Titles, notes, minutes and lines of every kind of term: CJK pairs, ASCII
// in mixed case, full-width letters, Cyrillic and Greek, kana and hangul
// runs, letters whose fold is ASCII (the Kelvin sign, the long s); notes
// that are not well-formed UTF-8; meetings in a folder and over six weeks.
struct RankArchive {
    static constexpr int meetings = 40;
    static constexpr std::int64_t day_ms = 86'400'000;
    // Taken once, so that the start times written by fill and the fortnight computed in the test
    // refer to the same instant.
    std::int64_t now = time::now_ms();

    void fill(store::Db& db) {
        const std::vector<std::string> titles{"预算评审会", "Roadmap 同步", "ROADMAP review", "ＡＩ 方案",
                                              "Жук и ΩΜΕΓΑ", "カタカナ会議", "회의록 정리", "\u212Api 复盘",
                                              "\u017Ftatus 周报", "项目预算", "客户拜访", "周会"};
        const std::vector<std::string> lines{"先看预算。", "roadmap 要改", "ａｉ 的进展", "жук готов",
                                             "カタカナの件", "KPI 要复盘", "status 正常", "客户说预算紧",
                                             "无关的话", "ΩΜΕΓΑ 上线"};
        seed::write(db, [](store::Connection& c) { return store::folders::insert(c, "f1", "项目", "folder", "blue"); });
        for (int i = 0; i < meetings; ++i) {
            store::meetings::NewMeeting m;
            m.id = rank_id(i);
            // Titles repeat every 12 meetings, so meeting 13 has the title of meeting 1. Expected
            // values in the tests below rest on this.
            m.title = titles[static_cast<std::size_t>(i) % titles.size()];
            // One day apart, with meeting 0 the newest.
            m.started_at = now - i * day_ms;
            m.status = domain::meeting::MeetingStatus::ready;
            if (i % 3 == 0) m.folder_id = "f1";
            seed::meeting(db, m);
            domain::meeting::Transcript t;
            t.speakers = {{0, "张三", true}};
            // One, two or three lines by turns. Meeting 5 has three, starting at index 35 % 10 =
            // 5: "KPI 要复盘" and the two after it.
            for (int k = 0; k < 1 + i % 3; ++k) {
                const auto at = static_cast<std::uint32_t>(k * 5000);
                t.segments.push_back({static_cast<std::uint32_t>(k), 0, at, at + 4000,
                                      lines[static_cast<std::size_t>(i * 7 + k) % lines.size()]});
            }
            seed::transcript(db, m.id, "t-" + m.id, t);
        }
        seed::write(db, [&](store::Connection& c) -> Result<void> {
            APP_TRY(c.execute("UPDATE meeting SET notes = '讨论 Roadmap 和 ＡＩ 预算' WHERE id = ?1", rank_id(5)));
            // The cast from BLOB to TEXT keeps the bytes as they are, so ill-formed bytes get into
            // a text column with searchable words behind them.
            APP_TRY(c.execute("UPDATE meeting SET notes = CAST(x'c0af' || CAST('预算 ROADMAP ωμεγα' AS BLOB) AS TEXT) "
                              "WHERE id = ?1",
                              rank_id(7)));
            APP_TRY(c.execute("UPDATE meeting SET notes = CAST(x'ff' AS TEXT) WHERE id = ?1", rank_id(8)));
            // Meeting 13 holds the word Roadmap in both its title and its minutes, so a search
            // must name it once although two of its rows match.
            for (const int i : {2, 13, 21})
                APP_TRY(c.execute("INSERT INTO doc(meeting_id, field, text) VALUES (?1, 'minutes', ?2)", rank_id(i),
                                  "结论：预算通过，Roadmap 下周定，ＫＰＩ 复盘"));
            return {};
        });
    }
};

TEST(AskRank, ChoosesTheMeetingsAndTheirOrderAsReadingEveryDocTextDid) {
    setenv("TZ", "UTC0", 1);
    tzset();
    TempDir dir;
    const auto db = open_db(dir);
    RankArchive archive;
    archive.fill(*db);

    using ask::retrieve::Fallback;
    // Keeps the order of the listing, because ties and the fallback follow the order of the ids
    // passed in.
    const auto listed = [&](const AskScope& scope) {
        std::vector<std::string> ids;
        for (const auto& m : ok(ask::retrieve::listed_in_scope(*db, scope))) ids.push_back(m.id);
        return ids;
    };
    const std::vector<std::string> all = listed({AskScope::All{}});
    // An assertion that ends the test, since all[0], all[7] and all[12] are read below without a
    // further check.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(RankArchive::meetings));
    std::vector<std::string> fortnight;
    for (const auto& m : ok(ask::retrieve::listed_in_scope(*db, {AskScope::All{}})))
        if (m.started_at > archive.now - 14 * RankArchive::day_ms) fortnight.push_back(m.id);
    const std::vector<std::pair<const char*, std::vector<std::string>>> scopes{
        {"all", all},
        {"folder", listed({AskScope::Folder{"f1"}})},
        {"a fortnight", fortnight},
        {"three, and one that is no meeting", {all[7], "no-such-meeting", all[0], all[12]}},
    };
    // One cited meeting, 3, is in the folder and the other, 11, is not, so the folder scope also
    // shows that a citation does not bring in a meeting from outside.
    domain::ask::Message earlier;
    earlier.role = domain::ask::Role::assistant;
    earlier.citations.push_back({rank_id(11), "周会", 0, 0, "张三", "无关的话"});
    earlier.citations.push_back({rank_id(3), "ＡＩ 方案", 0, 0, "张三", "ａｉ 的进展"});
    const std::vector<std::vector<domain::ask::Message>> histories{{}, {earlier}};

    // "火箭发射" appears nowhere in the archive, so without history it leads to the fallback.
    std::vector<ask::terms::TermSet> questions;
    for (const char* q : {"预算评审怎么样", "Roadmap 进度", "ROADMAP", "ＡＩ 方案", "ａｉ", "ЖУК и ωμεγα",
                          "カタカナ", "회의록", "KPI 复盘", "STATUS", "\u212Api", "火箭发射", "？", "客户拜访的预算",
                          "roadmap 预算 ａｉ ωμεγα 复盘"})
        questions.push_back(ask::retrieve::question_terms(q, {}));
    // Terms the index cannot look up: not folded, one character, a line feed.
    questions.push_back({"Roadmap"});
    questions.push_back({"预"});
    questions.push_back({"预算", "a\nb"});

    // Counts the chosen meetings over all comparisons. Two rankings that both return nothing would
    // agree, and this total exposes that.
    std::size_t chosen = 0;
    // Runs 4 scopes, 18 term sets, 2 histories and 2 fallbacks, 288 comparisons per state. A
    // failed ASSERT leaves just this lambda, and the test body goes on after the call.
    const auto compare = [&](const char* state) {
        for (const auto& [scope, ids] : scopes)
            for (const auto& terms : questions)
                for (const auto& history : histories)
                    for (const auto fallback : {Fallback::none, Fallback::first_meetings}) {
                        std::string named;
                        for (const auto& t : terms) named += t + "|";
                        SCOPED_TRACE(fmt::format("{}, scope {}, terms {}, history {}, fallback {}", state, scope, named,
                                                 history.size(), fallback == Fallback::none ? "none" : "first"));
                        const auto want = ok(former_scanned_rank(*db, ids, terms, history, fallback));
                        ASSERT_EQ(ok(ask::retrieve::rank(*db, ids, terms, history, fallback)), want);
                        chosen += want.size();
                    }
    };
    compare("indexed");
    EXPECT_GT(chosen, 0u);

    // While the short-term index is being filled, the texts are read as before.
    ok(db->transaction([](store::Tx& tx) {
        // This row marks the index as unfinished. The check after it confirms that doc_holders
        // then gives no answer, so the second comparison really takes the path that reads the
        // texts.
        return tx->execute("INSERT INTO index_fill(name, next, top) VALUES ('doc_short_fts', 1, 0)");
    }));
    EXPECT_FALSE(ok(db->read([&](store::Connection& c) { return store::search::doc_holders(c, {"预算"}, all); })));
    compare("index filling");
}

// The index names the rows holding a term, the odd ones (not UTF-8) are
// checked as the text is read, and meetings out of scope are left out.
TEST(AskRank, DocHoldersComeFromTheIndexAsTheFoldedTextsHoldThem) {
    TempDir dir;
    const auto db = open_db(dir);
    RankArchive archive;
    archive.fill(*db);
    // Leaves out meetings that do hold the terms, such as 21 with its minutes and 4 with "ΩΜΕΓΑ"
    // in its title, so naming one of them would fail the test.
    const std::vector<std::string> scope{rank_id(1), rank_id(2), rank_id(5), rank_id(7), rank_id(8), rank_id(13),
                                         "no-such-meeting"};
    const auto found = ok(db->read([&](store::Connection& c) {
        return store::search::doc_holders(c, {"roadmap", "ωμεγα", "ｋｐｉ", "kpi"}, scope);
    }));
    ASSERT_TRUE(found);
    // Seven ids were passed and one is no meeting. Meeting 8 counts although its notes are
    // ill-formed.
    EXPECT_EQ(found->documents, 6u);
    ASSERT_EQ(found->holders.size(), 4u);
    // Titles 1 and 13 ("Roadmap 同步"), minutes 2 and 13, notes 5 and the
    // ill-formed notes of 7; the Kelvin sign of 7's title folds to "k".
    EXPECT_EQ(found->holders[0], (std::vector<std::string>{rank_id(1), rank_id(2), rank_id(5), rank_id(7), rank_id(13)}));
    EXPECT_EQ(found->holders[1], (std::vector<std::string>{rank_id(7)}));
    // Full-width letters fold to full-width lower case, not to ASCII, so the minutes match "ｋｐｉ"
    // and are absent from the result for "kpi" below.
    EXPECT_EQ(found->holders[2], (std::vector<std::string>{rank_id(2), rank_id(13)}));
    // Meeting 5 has "KPI" in a transcript line and is still missing here: holders come from
    // titles, notes and minutes, not from lines.
    EXPECT_EQ(found->holders[3], std::vector<std::string>{rank_id(7)});
}

// Choosing among meetings reads the doc text only of those holding a term:
// a meeting whose notes cannot be read as text, beside the one asked about,
// leaves the ranking and the material as they are.
TEST(AskRank, AMeetingWhoseDocTextCannotBeReadDoesNotStopTheRanking) {
    TempDir dir;
    const std::string budget = rank_id(1), hiring = rank_id(2);
    {
        const auto db = open_db(dir);
        for (const auto& [id, title, line] : {std::tuple{budget, "预算会", "预算定为十万元。"},
                                              std::tuple{hiring, "招聘会", "招聘两名工程师。"}}) {
            store::meetings::NewMeeting m;
            m.id = id;
            m.title = title;
            // The meeting asked about is a day older than the other, so recency does not favour
            // it.
            m.started_at = time::now_ms() - (id == budget ? 86'400'000 : 0);
            m.status = domain::meeting::MeetingStatus::ready;
            seed::meeting(*db, m);
            domain::meeting::Transcript t;
            t.speakers = {{0, "张三", true}};
            t.segments.push_back({0, 0, 0, 4000, line});
            seed::transcript(*db, id, "t-" + id, t);
        }
    }
    // A doc table that takes any value, as a damaged or foreign file may.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "kelvary.db").c_str(), &raw), SQLITE_OK);
    // A STRICT table refuses a BLOB in a TEXT column, so the word is cut from the stored table
    // definition. SQLite allows writing to sqlite_schema just while writable_schema is on.
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA writable_schema = ON;"
                           "UPDATE sqlite_schema SET sql = replace(sql, ') STRICT', ')') WHERE name = 'doc';"
                           "PRAGMA writable_schema = OFF;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    // Opened after the edit, so this connection reads the changed definition. The block above had
    // already closed the first one.
    const auto db = open_db(dir);
    ok(db->transaction([&](store::Tx& tx) {
        return tx->execute("UPDATE doc SET text = CAST('x' AS BLOB) WHERE meeting_id = ?1 AND field = 'notes'", hiring);
    }));

    // The unreadable meeting comes first and the fallback is none, so the expected result can come
    // from scoring alone and not from the order of the ids.
    const std::vector<std::string> ids{hiring, budget};
    const auto terms = ask::retrieve::question_terms("预算多少", {});
    EXPECT_EQ(ok(ask::retrieve::rank(*db, ids, terms, {}, ask::retrieve::Fallback::none)),
              std::vector<std::string>{budget});
    const auto got = ok(ask::retrieve::retrieve(*db, {AskScope::All{}}, "预算多少", {}, 60000, {}));
    ASSERT_FALSE(got.sources.empty());
    EXPECT_EQ(got.sources.front().meeting_id, budget);
    // Just one meeting was searched, so the other was left out by the ranking and not merely
    // placed behind.
    ASSERT_EQ(got.searched.size(), 1u);
}

}  // namespace
}  // namespace app::testing
