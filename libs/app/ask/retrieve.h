#pragma once

// Finding the material for a question in the user's own archive: which
// meetings are in a scope, how candidate meetings rank for a set of terms,
// loading everything written about one meeting, and the material of a
// question when the model cannot look things up itself (retrieval mode).
// Store work takes the database lock per read; nothing is kept between calls.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ask/material.h"
#include "app/ask/terms.h"
#include "app/error.h"
#include "domain/ask/message.h"
#include "domain/ask/records.h"
#include "domain/meeting/summary.h"

namespace app::store::meetings {
struct Listed;
}

namespace app::store {
class Db;
}

namespace app::ask::retrieve {

// Whether a ranking that finds nothing falls back to the first meetings.
enum class Fallback { none, first_meetings };

inline constexpr std::size_t max_ranked = 12;
inline constexpr std::size_t fallback_meetings = 6;
inline constexpr std::uint32_t max_ranked_lines = 400;
inline constexpr std::size_t shared_budget = 40000;

// The meeting list (newest first) limited to the scope, without meetings
// still recording.
Result<std::vector<domain::meeting::MeetingSummary>> meetings_in_scope(store::Db& db,
                                                                       const domain::ask::AskScope& scope);

// The meetings of the scope a question can be answered from (with a
// transcript, not recording), newest first, as ids and starts only: what
// choosing among them needs, without reading every meeting's summary.
Result<std::vector<store::meetings::Listed>> listed_in_scope(store::Db& db, const domain::ask::AskScope& scope);

// Summary, current transcript, notes and current minutes in one read; the
// store's NotFound for an unknown meeting.
Result<MeetingSource> load_source(store::Db& db, std::string_view meeting_id);

// At most 12 meeting ids, best first: 1.5 × the weights of the terms in a
// meeting's title, notes and minutes, plus the weights of the terms in its
// matching transcript lines, plus 2 when an earlier answer cited it; only
// scores of at least a quarter of the best. No terms: the first 12
// candidates. Nothing scored: the first 6 with `Fallback::first_meetings`,
// else none.
Result<std::vector<std::string>> rank(store::Db& db, const std::vector<domain::meeting::MeetingSummary>& candidates,
                                      const terms::TermSet& terms, const std::vector<domain::ask::Message>& history,
                                      Fallback fallback);

// The same over candidate ids in the list's order.
Result<std::vector<std::string>> rank(store::Db& db, const std::vector<std::string>& candidate_ids,
                                      const terms::TermSet& terms, const std::vector<domain::ask::Message>& history,
                                      Fallback fallback);

// The terms of the question together with the last earlier question.
terms::TermSet question_terms(std::string_view question, const std::vector<domain::ask::Message>& history);

// What query expansion added: extra keywords and a date range.
struct Expansion {
    std::vector<std::string> keywords;
    std::optional<std::chrono::year_month_day> first;  // with `end`: first ≤ day < end
    std::optional<std::chrono::year_month_day> end;
};

struct Retrieved {
    std::string text;
    std::vector<domain::ask::Citation> sources;  // [n] is sources[n - 1]
    std::vector<domain::ask::SearchedMeeting> searched;
};

// The material of a question within `budget` characters: one meeting whole
// (or its points and relevant lines when it does not fit), or the ranked
// meetings of a folder or of all meetings sharing at most 40000 characters.
// Lines are numbered by citation number.
Result<Retrieved> retrieve(store::Db& db, const domain::ask::AskScope& scope, std::string_view question,
                           const std::vector<domain::ask::Message>& history, std::size_t budget,
                           const Expansion& expansion);

}  // namespace app::ask::retrieve
