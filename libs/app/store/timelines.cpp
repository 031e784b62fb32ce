/*
 * Keeps the stored speaker timeline in step with speaker merges made in the transcript. `merge`
 * loads the timeline with `get`, finds the timeline label behind each transcript speaker with
 * `label_of`, relabels one as the other and writes the result back with `save`. Transcript speaker
 * numbers and timeline labels are separate numberings, so the two are matched only by time.
 * Nothing is held between calls; the connection and the `Stored` value carry everything.
 */
#include "app/store/timelines.h"

#include <algorithm>
#include <map>

#include "app/log.h"
#include "speech/speakers/label.h"

namespace app::store::timelines {

namespace {
constexpr std::string_view log_target = "app::store::timelines";
}

Result<std::optional<Stored>> get(Connection& conn, std::string_view meeting) {
    auto row = APP_TRY(conn.query_row(
        "SELECT t.algorithm, t.turns FROM speaker_timeline t\n"
        "JOIN meeting m ON m.current_transcript_id = t.transcript_id WHERE m.id = ?1",
        [](const Row& r) -> Result<std::pair<std::uint32_t, std::string>> {
            return std::pair{APP_TRY(r.get<std::uint32_t>(0)), APP_TRY(r.get<std::string>(1))};
        },
        meeting));
    if (!row) return std::optional<Stored>();
    auto parsed = domain::timeline::Stored::from_json(row->second);
    // Unreadable JSON counts as having no timeline, not as an error, so a bad row cannot fail the
    // caller's transaction.
    if (!parsed) {
        log::warn(log_target, "说话人时间线无法读取，将重新生成",
                  {{"meeting_id", std::string(meeting)}, {"error", parsed.error().message}});
        return std::optional<Stored>();
    }
    return std::optional<Stored>(Stored{std::move(*parsed), row->first});
}

Result<void> save(Connection& conn, std::string_view meeting, const Stored& stored) {
    APP_TRY(conn.execute(
        "INSERT INTO speaker_timeline(transcript_id, algorithm, turns)\n"
        "SELECT current_transcript_id, ?2, ?3 FROM meeting WHERE id = ?1 AND current_transcript_id IS NOT NULL\n"
        "ON CONFLICT(transcript_id) DO UPDATE SET algorithm = excluded.algorithm, turns = excluded.turns",
        meeting, stored.algorithm, stored.timeline.to_json()));
    return {};
}

std::optional<std::uint32_t> assign(const domain::timeline::Stored& timeline, std::uint32_t start_ms,
                                    std::uint32_t end_ms) {
    std::map<std::uint32_t, std::uint64_t> overlap;
    for (const auto& t : timeline.turns) {
        const auto lo = std::max(t.start_ms, start_ms);
        const auto hi = std::min(t.end_ms, end_ms);
        // Ranges that only touch are skipped, and the test keeps the unsigned subtraction from
        // wrapping. With turns 0–1000 (label 0) and 1000–3000 (label 1), the span 800–2000 scores
        // 200 and 1000, so label 1 wins.
        if (hi > lo) overlap[t.speaker] += hi - lo;
    }
    std::optional<std::uint32_t> best;
    std::uint64_t most = 0;
    // The map runs in ascending label order and the comparison is strict, so a tie keeps the
    // smaller label.
    for (const auto& [label, ms] : overlap)
        if (ms > most) best = label, most = ms;
    return best;
}

void merge_labels(domain::timeline::Stored& timeline, std::uint32_t from, std::uint32_t into) {
    ::speech::speakers::label::merge_speakers(timeline.turns, timeline.overlaps, from, into);
}

std::optional<std::uint32_t> label_of(const domain::timeline::Stored& timeline,
                                      const std::vector<domain::meeting::Segment>& segments, std::uint32_t speaker) {
    std::map<std::uint32_t, std::uint64_t> totals;
    for (const auto& s : segments) {
        if (s.speaker != speaker) continue;
        std::optional<std::uint32_t> label;
        // The first overlap entry that covers the whole segment decides its label; turns are
        // measured only when there is none.
        for (const auto& o : timeline.overlaps) {
            if (o.start_ms <= s.start_ms && o.end_ms >= s.end_ms) {
                label = o.speaker;
                break;
            }
        }
        if (!label) label = assign(timeline, s.start_ms, s.end_ms);
        if (!label) continue;
        // A segment without length gets here only through an overlap, as `assign` finds nothing
        // for it. Counting it as 1 ms still lets it name a label.
        totals[*label] += s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 1;
    }
    std::optional<std::uint32_t> best;
    std::uint64_t most = 0;
    for (const auto& [label, ms] : totals)
        if (ms > most) best = label, most = ms;
    return best;
}

// `segments` must still carry `from`: after `from` has been rewritten there, `label_of` finds no
// label for it and the timeline stays unmerged.
Result<void> merge(Connection& conn, std::string_view meeting, const std::vector<domain::meeting::Segment>& segments,
                   std::uint32_t from, std::uint32_t into) {
    auto stored = APP_TRY(get(conn, meeting));
    if (!stored) return {};
    const auto a = label_of(stored->timeline, segments, from);
    const auto b = label_of(stored->timeline, segments, into);
    // Two speakers under the same label are already one in the timeline, and a speaker without a
    // label has nothing to relabel.
    if (!a || !b || *a == *b) return {};
    merge_labels(stored->timeline, *a, *b);
    return save(conn, meeting, *stored);
}

}  // namespace app::store::timelines
