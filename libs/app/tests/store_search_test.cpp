/*
 * Checks full search over meeting titles, notes, minutes and transcript lines, and the two lookups
 * that fetch text for answering questions. The database tests share one pattern: add meetings,
 * attach lines or minutes to them by meeting id, then query and compare hits, match order and
 * highlighted snippets. In snippets the bytes \x01 and \x02 bracket a highlighted match. The
 * faster line lookup is held to a plain LIKE statement written here as the reference, so a change
 * to ranking or tie order in either one shows up as a difference.
 */
#include "app/store/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/ask/terms.h"
#include "app/store/transcripts.h"
#include "store_fixture.h"

namespace search = app::store::search;
using app::store::Connection;
using domain::meeting::MatchField;
using domain::meeting::SearchHit;

namespace {

class Search : public app::testing::StoreTest {
protected:
    // Hands back the bare hit list, so a test that expects an error has to call db().read itself
    // to see the Result.
    std::vector<SearchHit> find(const std::string& q) {
        return read([&](Connection& c) { return search::search(c, q); });
    }
    // Numbers the lines from 0 in the order given and starts them one second apart, each lasting
    // 500 ms: the third text gets id 2 and runs from 2000 to 2500. One speaker index covers the
    // whole call.
    void lines(const std::string& meeting, const std::vector<std::string>& texts, std::uint32_t speaker = 0) {
        domain::meeting::Transcript t;
        std::uint32_t id = 0;
        for (const auto& s : texts) {
            t.segments.push_back({id, speaker, id * 1000, id * 1000 + 500, s});
            ++id;
        }
        write([&](Connection& c) { return app::store::transcripts::write_segments(c, meeting, t); });
    }
    // The text is pasted into an SQL literal, so callers pass texts without a single quote.
    void minutes_text(const std::string& meeting, const std::string& text) {
        sql("INSERT INTO doc(meeting_id, field, text) VALUES ('" + meeting + "', 'minutes', '" + text + "')");
    }
};

// Plain TEST, because these helpers work on strings alone and need no database.
TEST(SearchText, EscapeLikeAndSnippets) {
    // The outer percent signs are the wildcards that allow a match anywhere in the text; the inner
    // one is escaped, so it stands for itself.
    EXPECT_EQ(search::escape_like("50%"), "%50\\%%");
    EXPECT_EQ(search::escape_like("a_b\\c"), "%a\\_b\\\\c%");
    // A 200-character line, a 4-character match at 100.
    std::string line(100, 'x');
    line += "abcd";
    line += std::string(96, 'y');
    const std::string s = search::snippet(line, {"abcd"});
    // Of the 100 characters before the match 24 stay, and of the 96 after it 48 stay, with an
    // ellipsis on both cut sides. The literal is split after \x01 because a hex escape takes in
    // all hex digits that follow, and "abcd" is made of them.
    EXPECT_EQ(s, "…" + std::string(24, 'x') + "\x01" "abcd\x02" + std::string(48, 'y') + "…");
    // A match near the start: no leading cut.
    const std::string near = std::string(10, 'x') + "项目" + std::string(100, 'z');
    // Only 10 characters precede the match, fewer than the 24 kept, so the snippet starts at the
    // beginning of the line. The counts are in characters, not bytes.
    EXPECT_EQ(search::snippet(near, {"项目"}), std::string(10, 'x') + "\x01项目\x02" + std::string(48, 'z') + "…");
    // Upper case matches a lower-case term and keeps its case.
    EXPECT_EQ(search::snippet("Meet the API today", {"api"}), "Meet the \x01" "API\x02 today");
    // The end moves to the end of a highlighted run it falls in.
    const std::string run = "ab" + std::string(60, 'q');
    // The matches of "ab" and "q" touch, so they merge into one highlighted run of 62 characters.
    // A cut 48 characters after "ab" would fall at 50, inside that run, so the snippet extends to
    // 62, the end of the text, and needs no ellipsis.
    EXPECT_EQ(search::snippet(run, {"ab", "q"}), "\x01" + run + "\x02");
    // Runs of blanks and tabs separate terms and yield no empty ones, and the terms come out
    // folded to lower case.
    EXPECT_EQ(search::terms_of("  ÄB  项目\t预算 "), (std::vector<std::string>{"äb", "项目", "预算"}));
}

TEST_F(Search, BlankQueryGivesNothing) {
    add_meeting("m1", 1, "项目");
    EXPECT_TRUE(find("  ").empty());
    EXPECT_TRUE(find("").empty());
}

TEST_F(Search, AllTermsMustOccurSomewhereInTheMeeting) {
    add_meeting("m1", 100, "项目周会");
    add_meeting("m2", 200, "项目复盘");
    add_meeting("m3", 300, "闲聊");
    lines("m1", {"今年的预算不够", "别的话题"});
    lines("m3", {"预算充足"});
    // The terms may sit in different places: m1 has one in its title and the other in a line. m2
    // lacks the second term and m3 the first, so neither is a hit.
    auto hits = find("项目 预算");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].meeting_id, "m1");
    EXPECT_EQ(hits[0].meeting_title, "项目周会");
    ASSERT_EQ(hits[0].matches.size(), 2u);
    EXPECT_EQ(hits[0].matches[0].field, MatchField::title);
    EXPECT_EQ(hits[0].matches[0].snippet, "\x01项目\x02周会");
    EXPECT_EQ(hits[0].matches[1].field, MatchField::transcript);
    EXPECT_EQ(hits[0].matches[1].segment_id, 0u);
    EXPECT_EQ(hits[0].matches[1].start_ms, 0u);
    // Without a stored name the label counts from 1, so speaker index 0 shows as number 1.
    EXPECT_EQ(hits[0].matches[1].speaker, "说话人 1");
    EXPECT_EQ(hits[0].matches[1].snippet, "今年的\x01预算\x02不够");
    // Two-character terms find words inside longer ones; long terms use the index.
    EXPECT_EQ(find("预算").size(), 2u);
    EXPECT_EQ(find("预算充足").size(), 1u);
    EXPECT_EQ(find("项目复盘 ").at(0).meeting_id, "m2");
}

// The query is folded by the rule the full-text index folds the text by, so
// what it finds is also highlighted.
TEST_F(Search, LetterCaseBeyondAsciiFindsAndHighlightsAlike) {
    add_meeting("m1", 1, "İstanbul 出差");
    add_meeting("m2", 2, "ΟΔΟΣ 规划");
    add_meeting("m3", 3, "Straße 方案");
    const struct {
        const char* query;
        const char* meeting;
        const char* snippet;
    } cases[] = {
        {"İstanbul", "m1", "\x01İstanbul\x02 出差"},
        {"İSTANBUL", "m1", "\x01İstanbul\x02 出差"},
        {"ΟΔΟΣ", "m2", "\x01ΟΔΟΣ\x02 规划"},
        {"οδος", "m2", "\x01ΟΔΟΣ\x02 规划"},
        {"STRASSE", "", ""},  // one character for one: ß is not "ss"
        {"STRAẞE", "m3", "\x01Straße\x02 方案"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto hits = find(c.query);
        // An empty meeting id in the table marks a query that must find nothing.
        if (*c.meeting == '\0') {
            EXPECT_TRUE(hits.empty());
            continue;
        }
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].meeting_id, c.meeting);
        ASSERT_EQ(hits[0].matches.size(), 1u);
        EXPECT_EQ(hits[0].matches[0].snippet, c.snippet);
    }
}

TEST_F(Search, WildcardsAndQuotesAreLiteral) {
    add_meeting("m1", 1, "增长 50% 以上");
    add_meeting("m2", 2, "增长 500 以上");
    add_meeting("m3", 3, "he said \"ok\" then");
    add_meeting("m4", 4, "a_b");
    add_meeting("m5", 5, "axb");
    // Unescaped, the percent sign would also let "500" in m2 match.
    auto pct = find("50%");
    ASSERT_EQ(pct.size(), 1u);
    EXPECT_EQ(pct[0].meeting_id, "m1");
    // As a wildcard the underscore would also take "axb" in m5 and the "ai" of "said" in m3.
    EXPECT_EQ(find("a_").size(), 1u);
    auto quoted = find("\"ok\"");
    ASSERT_EQ(quoted.size(), 1u);
    EXPECT_EQ(quoted[0].meeting_id, "m3");
    // Splits into three literal terms, of which m3 contains just the first. Read as query syntax,
    // the OR would let m3 through.
    EXPECT_TRUE(find("ok\" OR \"x").empty());
}

TEST_F(Search, AtMostFiveMatchesInPlaceOrder) {
    add_meeting("m1", 1, "预算会");
    minutes_text("m1", "预算结论");
    lines("m1", {"a", "预算一", "预算二", "b", "预算三", "预算四", "预算五", "预算六", "预算七"}, 2);
    auto hits = find("预算");
    ASSERT_EQ(hits.size(), 1u);
    const auto& m = hits[0].matches;
    // Nine places match: the title, the minutes and seven lines. The cap keeps the first five, so
    // three lines remain, and ids 0 and 3 are passed over because they lack the term.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].field, MatchField::title);
    EXPECT_EQ(m[1].field, MatchField::minutes);
    EXPECT_EQ(m[2].segment_id, 1u);
    EXPECT_EQ(m[3].segment_id, 2u);
    EXPECT_EQ(m[4].segment_id, 4u);
    EXPECT_EQ(m[4].speaker, "说话人 3");
}

TEST_F(Search, FiftyNewestMeetingsAndNoTrash) {
    for (int i = 0; i < 60; ++i) add_meeting("m" + std::to_string(100 + i), 1000 + i, "季度预算");
    // Newest of all, so it would lead the list if trashed meetings were not left out.
    add_meeting("z", 99999, "季度预算");
    sql("UPDATE meeting SET trashed_at = 1 WHERE id = 'z'");
    auto hits = find("季度预算");
    ASSERT_EQ(hits.size(), 50u);
    EXPECT_EQ(hits.front().meeting_id, "m159");
    // Meetings m100 to m159 match; the fifty newest run from m159 down to m110.
    EXPECT_EQ(hits.back().meeting_id, "m110");
    for (const auto& h : hits) EXPECT_NE(h.meeting_id, "z");
    // A two-character term is too short for the trigram index, so this checks the cap on the other
    // way of searching.
    EXPECT_EQ(find("季度").size(), 50u);
}

TEST_F(Search, NamedSpeakersAndNotesAndUnknownDocFields) {
    add_meeting("m1", 1, "周会");
    lines("m1", {"带电脑来"});
    // Speaker index 0 is the one lines() uses by default, so the stored name replaces the numbered
    // label.
    sql("INSERT INTO speaker(meeting_id, idx, name) VALUES ('m1', 0, '张三'); UPDATE meeting SET notes = '记得带电脑'");
    auto hits = find("电脑");
    ASSERT_EQ(hits.at(0).matches.size(), 2u);
    EXPECT_EQ(hits[0].matches[0].field, MatchField::notes);
    EXPECT_EQ(hits[0].matches[1].speaker, "张三");
    sql("INSERT INTO doc(meeting_id, field, text) VALUES ('m1', 'other', '电脑')");
    // A matching document with an unknown field fails the whole search instead of being skipped.
    auto bad = db().read([](Connection& c) { return search::search(c, "电脑"); });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(app::error::Kind::Internal));
}

TEST_F(Search, LettersOutsideAsciiMatchInEitherCaseAtEveryTermLength) {
    // Search folds terms of one and two characters as the trigram index folds
    // longer ones, and the question ranking (its pair index and its scan)
    // folds as search does.
    struct Case {
        std::string text;
        std::string query;
        bool found;
    };
    const std::vector<Case> cases{
        {"项目ＡＩ助手", "ａ", true},      {"项目ＡＩ助手", "ａｉ", true},   {"项目ＡＩ助手", "ａｉ助", true},
        {"项目ａｉ助手", "ＡＩ", true},    {"ÄRGER MIT ÖL", "ä", true},     {"ÄRGER MIT ÖL", "är", true},
        {"ÄRGER MIT ÖL", "ärg", true},     {"ärger mit öl", "ÄR", true},    {"ОБСУЖДАЕМ БЮДЖЕТ", "д", true},
        {"ОБСУЖДАЕМ БЮДЖЕТ", "да", true},  {"ОБСУЖДАЕМ БЮДЖЕТ", "бюд", true}, {"ОБСУЖДАЕМ БЮДЖЕТ", "бюджет", true},
        {"обсуждаем бюджет", "ДА", true},  {"ΑΙΘΗΡ", "α", true},            {"ΑΙΘΗΡ", "αι", true},
        {"ΑΙΘΗΡ", "αιθ", true},            {"ΣΟΦΟΣ", "ς", true},            {"ΣΟΦΟΣ", "ός", false},
        {"İSTANBUL", "İ", true},           {"İSTANBUL", "İs", true},        {"İSTANBUL", "İst", true},
        {"İSTANBUL", "i", false},          {"İSTANBUL", "is", false},       {"İSTANBUL", "ist", false},
        {"ISTANBUL", "ı", false},          {"ISTANBUL", "ıs", false},       {"ISTANBUL", "ıst", false},
        {"会议讨论 AI 方案", "ai", true},   {"会议讨论 AI 方案", "ai方", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string line = "l" + std::to_string(i), doc = "d" + std::to_string(i);
        add_meeting(line, static_cast<std::int64_t>(i));
        // The opening line matches none of the queries, so a found case yields exactly one line
        // further down.
        lines(line, {"开场", cases[i].text});
        add_meeting(doc, static_cast<std::int64_t>(i));
        minutes_text(doc, cases[i].text);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text + " / " + c.query);
        const std::string line = "l" + std::to_string(i), doc = "d" + std::to_string(i);
        const auto hits = find(c.query);
        // Looks for one id instead of counting hits, because several cases share a text: "ä" finds
        // all the meetings whose text has that letter.
        const auto has = [&](const std::string& id) {
            return std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.meeting_id == id; });
        };
        EXPECT_EQ(has(line), c.found) << "transcript line";
        EXPECT_EQ(has(doc), c.found) << "minutes";
        const std::string term = app::ask::terms::lower(c.query);
        // With 0 a term that occurs at all counts as common, while the default threshold leaves
        // these rare terms uncommon. Both ways of reading must agree.
        for (const std::int64_t common_above : {std::int64_t{0}, search::common_lines}) {
            const auto got = read([&](Connection& conn) {
                return search::matching_lines(conn, {term}, {line}, 10, common_above);
            });
            EXPECT_EQ(got.size(), c.found ? 1u : 0u) << "ask, common above " << common_above;
        }
    }
}

// The lines as one LIKE statement picked them: the meaning the faster reading
// has to keep, row for row.
std::vector<std::pair<std::string, std::string>> lines_by_like(Connection& c, const std::vector<std::string>& terms,
                                                               const std::vector<std::string>& ids,
                                                               std::uint32_t limit) {
    std::string any, count, in;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        any += (i ? " OR " : "") + std::string("s.text LIKE ? ESCAPE '\\'");
        // LIKE yields 0 or 1 in SQLite, so the sum is the number of terms a line contains.
        count += (i ? " + " : "") + std::string("(s.text LIKE ? ESCAPE '\\')");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) in += i ? ",?" : "?";
    auto st = c.prepare("SELECT s.meeting_id, s.text FROM segment s\nWHERE s.meeting_id IN (" + in + ") AND (" + any +
                        ") ORDER BY " + count + " DESC LIMIT ?");
    EXPECT_TRUE(st);
    std::vector<std::string> params(ids);
    // Placeholders bind by position: the ids, the terms for the filter, the same terms for the
    // ranking, then the limit. Three ids and two terms make 3 + 2 + 2 + 1 = 8 values.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& t : terms) params.push_back(search::escape_like(t));
    EXPECT_TRUE(st->bind_list(params, static_cast<std::int64_t>(limit)));
    std::vector<std::pair<std::string, std::string>> out;
    while (st->step().value_or(false))
        out.emplace_back(st->row().get<std::string>(0).value(), st->row().get<std::string>(1).value());
    return out;
}

TEST_F(Search, MatchingLinesPickTheLinesALikeStatementWould) {
    // Meetings and lines go in shuffled, so neither ids nor line ids follow
    // the order of insertion; texts mix ties, ASCII case, LIKE's special
    // characters, bad UTF-8 and NUL bytes.
    std::mt19937 rng(43);
    std::vector<std::string> ids;
    // 37 and 41 share no factor, so the 40 numbers differ: 1 gives m37, 2 gives m33, 3 gives Z29.
    // The capital Z sorts before m in byte order.
    for (int m = 0; m < 40; ++m) ids.push_back((m % 3 ? "m" : "Z") + std::to_string((m * 37) % 41));
    std::shuffle(ids.begin(), ids.end(), rng);
    // Lengths are given for the byte strings because one holds a NUL, at which a plain C string
    // would end. The last piece is a pair that also arises where two others meet, as in "预算"
    // followed by "人手".
    const std::vector<std::string> pieces{"预算", "人手", "项目", "进度", "Q3", "q3", "a_b", "axb", "50%", "x\\y", "。",
                                          std::string("\xE9\xA2", 2), std::string("\xC0\xAF", 2),
                                          std::string("\x80", 1), std::string("\0预算", 7), "算人"};
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), length(0, 5);
    for (std::size_t m = 0; m < ids.size(); ++m) {
        add_meeting(ids[m], static_cast<std::int64_t>(m));
        std::vector<int> order(12);
        for (int i = 0; i < 12; ++i) order[static_cast<std::size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // Inserts rows directly because lines() would number them in insertion order. The return
        // type is spelled out since APP_TRY can return an error early.
        write([&](Connection& c) -> app::Result<void> {
            auto st = APP_TRY(c.prepare("INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) "
                                        "VALUES (?1, ?2, 0, 0, 0, ?3)"));
            for (const int id : order) {
                std::string text;
                for (std::size_t k = length(rng); k > 0; --k) text += pieces[piece(rng)];
                APP_TRY(st.execute(ids[m], id, text));
            }
            return {};
        });
    }
    std::vector<std::string> some(ids.begin(), ids.begin() + 9);
    some.push_back("unknown");
    // Already among the first nine: a repeated id must not return its lines twice, and the unknown
    // id must add none.
    some.push_back(ids[3]);
    const std::vector<std::vector<std::string>> term_sets{
        {"预算", "人手"}, {"人手", "进度", "预算", "项目"}, {"q3", "预算"}, {"a_b", "50%", "x\\y"},
        {"预算", "预算"}, {"预算人手"},                     {"算人"},       {""}};
    for (const auto& terms : term_sets)
        for (const auto* scope : {&ids, &some})
            for (const std::uint32_t limit : {0u, 1u, 7u, 60u, 400u}) {
                SCOPED_TRACE(terms.front() + " " + std::to_string(scope->size()) + " " + std::to_string(limit));
                const auto want = read([&](Connection& c) {
                    // lines_by_like returns a bare vector, while read takes a callable that
                    // returns a Result.
                    return app::Result<std::vector<std::pair<std::string, std::string>>>(
                        lines_by_like(c, terms, *scope, limit));
                });
                // Every term common, a few, none.
                for (const std::int64_t common_above : {std::int64_t{0}, std::int64_t{1}, std::int64_t{6},
                                                        search::common_lines}) {
                    const auto got = read([&](Connection& c) {
                        return search::matching_lines(c, terms, *scope, limit, common_above);
                    });
                    EXPECT_EQ(got, want) << "common above " << common_above;
                }
                if (limit == 60 && scope == &ids) {
                    // Two empty lists would also compare equal, so this makes sure that each term
                    // set really matches lines.
                    EXPECT_FALSE(want.empty());
                }
            }
    // More ids than SQLite takes parameters in one statement.
    std::vector<std::string> many(ids);
    for (int i = 0; i < 40000; ++i) many.push_back("none" + std::to_string(i));
    // Puts the real ids behind the 40000 that match nothing, so a lookup that stopped after a
    // first batch would miss them.
    std::reverse(many.begin(), many.end());
    const std::vector<std::string> terms{"预算", "人手"};
    // The reference uses the real ids alone: the extra ones have no lines, so the answer must be
    // the same.
    const auto want = read([&](Connection& c) {
        return app::Result<std::vector<std::pair<std::string, std::string>>>(lines_by_like(c, terms, ids, 400));
    });
    EXPECT_EQ(read([&](Connection& c) { return search::matching_lines(c, terms, many, 400); }), want);
    sql("INSERT INTO doc(meeting_id, field, text) VALUES ('" + ids[5] + "', 'minutes', '预算')");
    auto docs = read([&](Connection& c) { return search::doc_texts(c, many); });
    EXPECT_EQ(docs.size(), ids.size());  // every title
    auto it = std::find_if(docs.begin(), docs.end(), [&](const auto& d) { return d.first == ids[5]; });
    ASSERT_NE(it, docs.end());
    EXPECT_NE(it->second.find("预算"), std::string::npos);
}

TEST_F(Search, LinesAndDocTextsForRetrieval) {
    add_meeting("m1", 1, "周会");
    add_meeting("m2", 2, "月会");
    lines("m1", {"预算和人手", "只有预算", "无关"});
    lines("m2", {"人手不够"});
    auto got = read([](Connection& c) { return search::matching_lines(c, {"预算", "人手"}, {"m1"}, 10); });
    ASSERT_EQ(got.size(), 2u);
    // The line with both terms ranks above the line with one, and the unrelated line is left out.
    EXPECT_EQ(got[0].second, "预算和人手");
    EXPECT_TRUE(read([](Connection& c) { return search::matching_lines(c, {}, {"m1"}, 10); }).empty());
    // Three lines match across the two meetings; the limit applies to the total, not per meeting.
    EXPECT_EQ(read([](Connection& c) { return search::matching_lines(c, {"预算", "人手"}, {"m1", "m2"}, 1); }).size(),
              1u);
    auto docs = read([](Connection& c) { return search::doc_texts(c, {"m2", "x"}); });
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].first, "m2");
    // No document row was written for m2, so the title alone is enough to give it a text, while
    // the unknown id gets no entry.
    EXPECT_NE(docs[0].second.find("月会"), std::string::npos);
}

}  // namespace
