/*
 * Turns a question and a scope into the text a model answers from. A single-meeting scope goes
 * straight to loading and writing that meeting; any other scope is listed, narrowed by date,
 * ranked by weighted terms, then loaded and written one meeting at a time. One Material runs
 * through the whole lookup: it hands out the citation numbers and counts the characters already
 * spent, which is how later meetings learn what room is left. Ranking works on ids in list order,
 * and that order settles ties and fallbacks. Store errors pass to the caller through APP_TRY and
 * end the lookup.
 */
#include "app/ask/retrieve.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "app/minutes/dates.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/minutes.h"
#include "app/store/search.h"
#include "app/store/transcripts.h"
#include "app/time.h"
#include "domain/meeting/enums.h"
#include "domain/text/utf8.h"

namespace app::ask::retrieve {

namespace {

using domain::ask::AskScope;
using domain::meeting::MeetingSummary;

// Bounds the notes printed beside a full transcript; the fit test in write_meeting counts
// transcript lines alone, so the notes need a limit of their own.
constexpr std::size_t notes_cut = 4000;

// Keeps the order of the candidates, which rank_ids relies on for equal scores and for its
// fallback.
std::vector<std::string> ids_of(const std::vector<MeetingSummary>& candidates) {
    std::vector<std::string> out;
    out.reserve(candidates.size());
    for (const auto& m : candidates) out.push_back(m.id);
    return out;
}

// A set, so a meeting cited in several earlier answers is still rewarded once in the ranking.
std::set<std::string> cited_meetings(const std::vector<domain::ask::Message>& history) {
    std::set<std::string> out;
    for (const auto& message : history)
        for (const auto& citation : message.citations) out.insert(citation.meeting_id);
    return out;
}

// One meeting of a single-meeting scope.
Result<void> write_meeting(store::Db& db, Material& material, std::string_view meeting_id,
                           const terms::TermSet& terms, std::size_t budget) {
    const MeetingSource source = APP_TRY(load_source(db, meeting_id));
    std::size_t needed = 0;
    // Estimates the written size as each line's text plus a flat 14 characters: 100 lines of 20
    // characters count as 3400. An empty transcript needs 0 and so takes the full path below.
    for (const auto& s : source.transcript.segments) needed += domain::text::char_count(s.text) + 14;
    if (needed > budget) {
        // Taken before the points are written, so that relevant() counts them against the same
        // budget instead of starting afresh.
        const std::size_t start = material.chars();
        material.write_points(source, budget);
        relevant(material, source, terms, start, budget);
        return {};
    }
    material.write_header(source.summary);
    material.write_notes(source.notes, notes_cut);
    if (source.minutes) material.append(fmt::format("已有的纪要概括：{}\n", source.minutes->tldr));
    material.append("转写：\n");
    for (const auto& s : source.transcript.segments) material.write_line(source, s);
    return {};
}

// The expansion's range counts only when both ends are present; with one end missing it is ignored
// and the question's own wording is read relative to today's local date.
std::optional<minutes::dates::DateRange> date_range(std::string_view question, const Expansion& expansion) {
    if (expansion.first && expansion.end) return minutes::dates::DateRange{*expansion.first, *expansion.end};
    return minutes::dates::range(question, local_date(time::now_ms()));
}

}  // namespace

Result<std::vector<MeetingSummary>> meetings_in_scope(store::Db& db, const AskScope& scope) {
    store::meetings::ListFilter filter;
    if (const auto* folder = std::get_if<AskScope::Folder>(&scope.value)) filter.folder_id = folder->folder_id;
    auto list = APP_TRY(db.read([&](store::Connection& conn) { return store::meetings::list(conn, filter); }));
    const auto* one = std::get_if<AskScope::Meeting>(&scope.value);
    // The store filter knows folders only, so a single-meeting scope is narrowed here. An id that
    // is not in the list gives an empty result, not an error.
    std::erase_if(list, [&](const MeetingSummary& m) {
        return m.status == domain::meeting::MeetingStatus::recording || (one && m.id != one->meeting_id);
    });
    return list;
}

Result<std::vector<store::meetings::Listed>> listed_in_scope(store::Db& db, const AskScope& scope) {
    store::meetings::ListFilter filter;
    if (const auto* folder = std::get_if<AskScope::Folder>(&scope.value)) filter.folder_id = folder->folder_id;
    auto listed = APP_TRY(db.read([&](store::Connection& conn) { return store::meetings::with_transcript(conn, filter); }));
    if (const auto* one = std::get_if<AskScope::Meeting>(&scope.value))
        std::erase_if(listed, [&](const store::meetings::Listed& m) { return m.id != one->meeting_id; });
    return listed;
}

Result<MeetingSource> load_source(store::Db& db, std::string_view meeting_id) {
    // If any of the four reads fails, the error replaces the whole source, so a caller never gets
    // a partly filled one.
    return db.read([&](store::Connection& conn) -> Result<MeetingSource> {
        MeetingSource source;
        source.summary = APP_TRY(store::meetings::get(conn, meeting_id));
        source.transcript = APP_TRY(store::transcripts::get(conn, meeting_id));
        source.notes = APP_TRY(store::meetings::extra(conn, meeting_id)).notes;
        source.minutes = APP_TRY(store::minutes::current(conn, meeting_id));
        return source;
    });
}

namespace {

// The min keeps the end iterator within the vector; a shorter list comes back whole.
std::vector<std::string> first(const std::vector<std::string>& ids, std::size_t n) {
    return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(n, ids.size()))};
}

// What the doc rows of the candidates give the ranking: each term's weight
// and, per meeting whose docs hold a term, the sum of the weights of the
// terms they hold (added in term order, as terms::score adds them).
struct DocScores {
    std::map<std::string, double> weights;
    std::unordered_map<std::string, double> score;
};

// From the short-term index: the meetings holding each term and how many
// candidates have doc rows, without reading the other candidates' texts.
DocScores indexed_scores(const terms::TermSet& terms, const store::search::DocHolders& found) {
    DocScores out;
    std::size_t k = 0;
    // Holders are matched to terms by position: holders[k] belongs to the k-th term of the list
    // rank_ids passed to the store. The second pass walks the map in key order, so TermSet must
    // iterate in that same ascending order, or weights would be credited to the wrong meetings.
    // With weights 2.0 and 1.0, a meeting holding both terms scores 3.0.
    for (const std::string& term : terms) out.weights.emplace(term, terms::weight(found.documents, found.holders[k++].size()));
    k = 0;
    for (const auto& [term, weight] : out.weights)
        for (const auto& id : found.holders[k++]) out.score[id] += weight;
    return out;
}

// From every candidate's doc text, lower-cased: while the index is being
// filled, or for terms it cannot look up.
DocScores scanned_scores(const terms::TermSet& terms, std::vector<std::pair<std::string, std::string>> docs) {
    std::vector<std::string> documents;
    documents.reserve(docs.size());
    // documents[i] must stay parallel to docs[i]; the scoring loop below pairs them by index.
    for (auto& [id, text] : docs) documents.push_back(terms::lower(text));
    DocScores out;
    out.weights = terms::weights(terms, documents);
    // Meetings that score 0 are left out, so rank_ids treats a missing entry as no match.
    for (std::size_t i = 0; i < docs.size(); ++i)
        if (const double score = terms::score(out.weights, documents[i]); score > 0) out.score.emplace(docs[i].first, score);
    return out;
}

// The ranking over candidate ids in the list's order.
Result<std::vector<std::string>> rank_ids(store::Db& db, const std::vector<std::string>& ids,
                                          const terms::TermSet& terms, const std::vector<domain::ask::Message>& history,
                                          Fallback fallback) {
    if (terms.empty()) return first(ids, max_ranked);

    const std::vector<std::string> term_list(terms.begin(), terms.end());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Both lookups share one read. The weights come from the doc rows and are used again to score
    // the transcript lines.
    auto [docs, lines] = APP_TRY(db.read([&](store::Connection& conn) -> Result<std::pair<DocScores, Pairs>> {
        auto found = APP_TRY(store::search::doc_holders(conn, term_list, ids));
        DocScores docs = found ? indexed_scores(terms, *found)
                               : scanned_scores(terms, APP_TRY(store::search::doc_texts(conn, ids)));
        auto lines = APP_TRY(store::search::matching_lines(conn, term_list, ids, max_ranked_lines));
        return std::pair{std::move(docs), std::move(lines)};
    }));

    std::unordered_map<std::string, std::string> joined_lines;
    // A meeting's matching lines are scored as one text, so a term repeated across lines adds its
    // weight once.
    for (const auto& [id, text] : lines) joined_lines[id] += terms::lower(text);

    const auto wanted = cited_meetings(history);
    std::vector<std::pair<double, std::size_t>> scored;
    // Scores add up from independent parts: a doc score of 2.0, a line score of 1.0 and an earlier
    // citation give 3.0 + 1.0 + 2 = 6.0. A cited meeting without any matching term still enters
    // with 2, but only if it is among the candidates.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        double score = 0;
        if (auto it = docs.score.find(id); it != docs.score.end()) score += 1.5 * it->second;
        if (auto it = joined_lines.find(id); it != joined_lines.end()) score += terms::score(docs.weights, it->second);
        if (wanted.contains(id)) score += 2;
        if (score > 0) scored.emplace_back(score, i);
    }
    if (scored.empty()) {
        if (fallback == Fallback::first_meetings) return first(ids, fallback_meetings);
        return std::vector<std::string>{};
    }
    // Entries were added in list order, and a stable sort keeps that order for equal scores.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Needs the non-empty check above. With a best score of 6.0 the cut is 1.5: a score of 1.5
    // stays, and the first one below it ends the loop, since the rest are no higher.
    const double cut = scored.front().first / 4;
    std::vector<std::string> out;
    for (const auto& [score, i] : scored) {
        if (score < cut || out.size() == max_ranked) break;
        out.push_back(ids[i]);
    }
    return out;
}

}  // namespace

Result<std::vector<std::string>> rank(store::Db& db, const std::vector<MeetingSummary>& candidates,
                                      const terms::TermSet& terms, const std::vector<domain::ask::Message>& history,
                                      Fallback fallback) {
    return rank_ids(db, ids_of(candidates), terms, history, fallback);
}

Result<std::vector<std::string>> rank(store::Db& db, const std::vector<std::string>& candidate_ids,
                                      const terms::TermSet& terms, const std::vector<domain::ask::Message>& history,
                                      Fallback fallback) {
    return rank_ids(db, candidate_ids, terms, history, fallback);
}

// Walks back to the latest user message, skipping answers, so a short follow-up still carries the
// topic of the question before it. The newline keeps the two texts from running together.
terms::TermSet question_terms(std::string_view question, const std::vector<domain::ask::Message>& history) {
    std::string text;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->role == domain::ask::Role::user) {
            text = it->text;
            break;
        }
    }
    text += "\n";
    text += question;
    return terms::extract(text);
}

Result<Retrieved> retrieve(store::Db& db, const AskScope& scope, std::string_view question,
                           const std::vector<domain::ask::Message>& history, std::size_t budget,
                           const Expansion& expansion) {
    terms::TermSet terms = question_terms(question, history);
    std::string keywords;
    // Joined with spaces and put through the same extraction as the question, so both sources
    // yield terms of the same form.
    for (const auto& k : expansion.keywords) keywords += (keywords.empty() ? "" : " ") + k;
    terms.merge(terms::extract(keywords));

    Material material(Heading::plain, Numbering::by_source);
    std::string lead;
    if (const auto* one = std::get_if<AskScope::Meeting>(&scope.value)) {
        APP_TRY(write_meeting(db, material, one->meeting_id, terms, budget));
        lead = "下面是这场会议的内容。\n";
    } else {
        // Only ids and starts: the summaries of thousands of meetings cost
        // more to read than everything else here.
        const auto listed = APP_TRY(listed_in_scope(db, scope));
        const auto range = date_range(question, expansion);
        std::vector<std::string> candidates, dated;
        candidates.reserve(listed.size());
        for (const auto& m : listed) {
            candidates.push_back(m.id);
            if (range) {
                const auto day = local_date(m.started_at);
                // Half-open on local dates: first = 4 March and after = 11 March take the 4th
                // through the 10th.
                if (range->first <= day && day < range->after) dated.push_back(m.id);
            }
        }
        // The date range is a preference, not a hard filter: when no meeting falls inside it, all
        // candidates stay. The empty case below therefore means that the scope itself has none.
        if (!dated.empty()) candidates = std::move(dated);
        if (candidates.empty()) return Retrieved{"没有符合范围的会议。\n", {}, {}};
        // With candidates present, the fallback guarantees at least one id, so the loop and the
        // lead have a meeting to speak of.
        const auto ranked = APP_TRY(rank_ids(db, candidates, terms, history, Fallback::first_meetings));
        const std::size_t shared = std::min(budget, shared_budget);
        for (std::size_t k = 0; k < ranked.size(); ++k) {
            const std::size_t start = material.chars();
            // Loaded inside the loop, so one transcript is held at a time; an error here ends the
            // whole lookup.
            const MeetingSource source = APP_TRY(load_source(db, ranked[k]));
            material.note_searched(source.summary);
            // Splits what is left among the meetings still to come, so unused room moves on to
            // later ones. With 40000 shared by 4 meetings the first may use 10000; if it takes
            // 4000, the second gets 36000 / 3 = 12000. The comparison stops the unsigned
            // subtraction from wrapping once the text has passed the shared limit, and the divisor
            // is at least 1 because k stays below the size.
            const std::size_t allowance = (shared > start ? shared - start : 0) / (ranked.size() - k);
            material.write_points(source, allowance);
            relevant(material, source, terms, start, allowance);
        }
        lead = fmt::format("下面是找到的 {} 场会议里和问题有关的内容，越靠前越相关。\n", ranked.size());
    }
    // The lead is kept apart from the material until here, so chars() and the allowances do not
    // include it.
    return Retrieved{lead + material.text(), material.sources(), material.searched()};
}

}  // namespace app::ask::retrieve
