// The material of a question in retrieval mode against the code that
// gathered it before the lines' pair index, kept here as the reference: on
// random archives and questions, the same text byte for byte, the same
// citations and the same searched meetings.

#include <gtest/gtest.h>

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
    if (terms.empty() || ids.empty() || limit == 0) return FormerLines();
    std::string count;
    for (std::size_t i = 0; i < terms.size(); ++i) count += (i ? " + " : "") + std::string("(text LIKE ? ESCAPE '\\')");
    std::set<std::string> wanted(ids.begin(), ids.end());
    auto st = APP_TRY(conn.prepare("SELECT meeting_id, text, " + count +
                                   " AS c FROM segment WHERE c > 0 ORDER BY c DESC, meeting_id, id"));
    std::vector<std::string> params;
    for (const auto& t : terms) params.push_back(store::search::escape_like(t));
    APP_TRY(st.bind_list(params));
    FormerLines out;
    while (out.size() < limit && APP_TRY(st.step())) {
        auto id = APP_TRY(st.row().get<std::string>(0));
        if (wanted.contains(id)) out.emplace_back(std::move(id), APP_TRY(st.row().get<std::string>(1)));
    }
    return out;
}

std::vector<std::string> former_first_ids(const std::vector<MeetingSummary>& candidates, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < candidates.size() && i < n; ++i) out.push_back(candidates[i].id);
    return out;
}

Result<std::vector<std::string>> former_rank(store::Db& db, const std::vector<MeetingSummary>& candidates,
                                             const ask::terms::TermSet& terms) {
    namespace retrieve = ask::retrieve;
    if (terms.empty()) return former_first_ids(candidates, retrieve::max_ranked);
    const std::vector<std::string> ids = former_first_ids(candidates, candidates.size());
    const std::vector<std::string> term_list(terms.begin(), terms.end());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    auto [docs, lines] = APP_TRY(db.read([&](store::Connection& conn) -> Result<std::pair<Pairs, Pairs>> {
        auto docs = APP_TRY(store::search::doc_texts(conn, ids));
        auto lines = APP_TRY(former_matching_lines(conn, term_list, ids, retrieve::max_ranked_lines));
        return std::pair{std::move(docs), std::move(lines)};
    }));
    std::map<std::string, std::string> search_text;
    std::vector<std::string> documents;
    for (auto& [id, text] : docs) {
        std::string lowered = ask::terms::lower(text);
        documents.push_back(lowered);
        search_text.emplace(std::move(id), std::move(lowered));
    }
    std::map<std::string, std::string> joined_lines;
    for (const auto& [id, text] : lines) joined_lines[id] += ask::terms::lower(text);
    const auto weights = ask::terms::weights(terms, documents);
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& id = candidates[i].id;
        double score = 0;
        if (auto it = search_text.find(id); it != search_text.end()) score += 1.5 * ask::terms::score(weights, it->second);
        if (auto it = joined_lines.find(id); it != joined_lines.end()) score += ask::terms::score(weights, it->second);
        if (score > 0) scored.emplace_back(score, i);
    }
    if (scored.empty()) return former_first_ids(candidates, retrieve::fallback_meetings);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const double cut = scored.front().first / 4;
    std::vector<std::string> out;
    for (const auto& [score, i] : scored) {
        if (score < cut || out.size() == retrieve::max_ranked) break;
        out.push_back(candidates[i].id);
    }
    return out;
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
                               return c.query_row("SELECT 1 FROM segment WHERE meeting_id = ?1 LIMIT 1",
                                                  [](const store::Row& r) { return r.get<std::int64_t>(0); }, m.id);
                           })).has_value();
    std::erase_if(candidates, [](const MeetingSummary& m) { return !m.has_transcript; });
    if (const auto range = minutes::dates::range(question, retrieve::local_date(time::now_ms()))) {
        std::vector<MeetingSummary> dated;
        for (const auto& m : candidates) {
            const auto day = retrieve::local_date(m.started_at);
            if (range->first <= day && day < range->after) dated.push_back(m);
        }
        if (!dated.empty()) candidates = std::move(dated);
    }
    if (candidates.empty()) return retrieve::Retrieved{"没有符合范围的会议。\n", {}, {}};
    const auto ranked = APP_TRY(former_rank(db, candidates, terms));
    const std::size_t shared = std::min(budget, retrieve::shared_budget);
    for (std::size_t k = 0; k < ranked.size(); ++k) {
        const std::size_t start = material.chars();
        const retrieve::MeetingSource source = APP_TRY(retrieve::load_source(db, ranked[k]));
        material.note_searched(source.summary);
        const std::size_t allowance = (shared > start ? shared - start : 0) / (ranked.size() - k);
        material.write_points(source, allowance);
        ask::retrieve::relevant(material, source, terms, start, allowance);
    }
    const std::string lead = fmt::format("下面是找到的 {} 场会议里和问题有关的内容，越靠前越相关。\n", ranked.size());
    return retrieve::Retrieved{lead + material.text(), material.sources(), material.searched()};
}

// ---- random archives ----

// One character far more common than the rest, so that some terms are in
// more lines than the index looks up one by one; ASCII letters in both
// cases; now and then a line that is not well-formed UTF-8 or holds a NUL.
const std::vector<std::string> former_letters{"项", "目", "预", "算", "审", "批", "客", "户", "人", "手",
                                              "季", "度", "复", "盘", "Q", "q", "3", "A", "a", "，"};

struct RetrievalArchive {
    std::mt19937 rng;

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
            const int n = count(rng);
            for (int i = 0; i < n; ++i) {
                std::string line = text(2, 14);
                const int odd = percent(rng);
                if (odd == 0) line += std::string("\xC0\xAF", 2);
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
                    return tx->execute("UPDATE segment SET meeting_id = ?1, id = id + 100000 WHERE meeting_id = ?2",
                                       previous, id);
                }));
            previous = id;
        }
    }

    std::string question() {
        std::uniform_int_distribution<int> words(1, 4), dated(0, 2);
        std::string out = dated(rng) == 0 ? "最近三天" : "";
        for (int n = words(rng); n > 0; --n) out += text(2, 4) + (n > 1 ? "的" : "？");
        return out;
    }
};

TEST(AskRetrieveFormer, TheMaterialIsByteForByteWhatTheFormerCodeWrote) {
    setenv("TZ", "UTC0", 1);
    tzset();
    // A small archive, and one where "项目" is in more lines than a term's
    // lines are looked up one by one.
    for (const auto& [seed, meetings, lines] : {std::tuple{3u, 30, 20}, std::tuple{4u, 150, 90}}) {
        TempDir dir;
        const auto db = open_db(dir);
        RetrievalArchive archive{std::mt19937(seed)};
        archive.fill(*db, meetings, lines);
        if (meetings > 100) {
            const auto common = ok(db->read([](store::Connection& c) {
                return c.query_row("SELECT count(*) FROM segment WHERE text LIKE '%项目%'",
                                   [](const store::Row& r) { return r.get<std::int64_t>(0); });
            }));
            EXPECT_GT(common.value_or(0), store::search::common_lines);
        }
        for (int q = 0; q < 12; ++q) {
            const std::string question = archive.question();
            SCOPED_TRACE(fmt::format("seed {}, question {}", seed, question));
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

}  // namespace
}  // namespace app::testing
