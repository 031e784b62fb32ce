/*
 * Rewrites sentences of a meeting's current transcript and keeps a record of each rewrite, so that
 * it can be undone later. The functions that deal with records or flags first look up the current
 * version's id: correction and segment_edit rows hang on that id, while the sentence text is found
 * by meeting and segment. A row in segment_edit shuts a sentence out of later fixes, and a row in
 * correction is what a revert works from. Text and record are written by separate statements, so
 * the caller's transaction is what keeps them in step.
 */
#include "app/store/corrections.h"

#include <algorithm>

#include "app/store/transcripts.h"

namespace app::store::corrections {

Result<bool> done(Connection& conn, std::string_view meeting) {
    const auto version = APP_TRY(transcripts::current_id(conn, meeting));
    if (!version) return true;
    const auto flag = APP_TRY(conn.query_row(
        "SELECT corrected FROM transcript WHERE id = ?1", [](const Row& r) { return r.get<std::int64_t>(0); },
        *version));
    // A version id without a transcript row gives no flag and counts as done, like a meeting
    // without a version.
    return flag.value_or(1) != 0;
}

Result<std::size_t> apply(Connection& conn, std::string_view meeting, const std::vector<Verified>& fixes) {
    const auto version = APP_TRY(transcripts::current_id(conn, meeting));
    if (!version) return std::size_t{0};
    const auto edited = APP_TRY(conn.query_all(
        "SELECT segment_id FROM segment_edit WHERE transcript_id = ?1",
        [](const Row& r) { return r.get<std::uint32_t>(0); }, *version));
    std::size_t written = 0;
    for (const auto& fix : fixes) {
        if (std::find(edited.begin(), edited.end(), fix.segment_id) != edited.end()) continue;
        // Read afresh for each fix, so a second fix to the same sentence builds on the first: with
        // a to x and b to y, "a b" becomes "x b", then "x y".
        auto text = APP_TRY(segment_text(conn, meeting, fix.segment_id));
        if (!text) continue;
        const auto at = text->find(fix.from);
        // An empty search text would be found at position 0 and turn the replacement into an
        // insertion.
        if (fix.from.empty() || at == std::string::npos) continue;
        // The record goes in before the text changes: an ignored insert reports 0 rows, and the
        // sentence is then left alone, so no rewrite lacks a record.
        const auto recorded = APP_TRY(conn.execute(
            "INSERT OR IGNORE INTO correction(transcript_id, segment_id, original, corrected, reason)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5)",
            *version, fix.segment_id, fix.from, fix.to, fix.reason));
        if (recorded == 0) continue;
        text->replace(at, fix.from.size(), fix.to);
        APP_TRY(conn.execute("UPDATE segment SET text = ?3 WHERE meeting_id = ?1 AND id = ?2", meeting,
                             fix.segment_id, *text));
        ++written;
    }
    // Reached only when no statement above failed; done() reads this flag.
    APP_TRY(conn.execute("UPDATE transcript SET corrected = 1 WHERE id = ?1", *version));
    return written;
}

Result<std::vector<Correction>> list(Connection& conn, std::string_view meeting) {
    const auto version = APP_TRY(transcripts::current_id(conn, meeting));
    if (!version) return std::vector<Correction>{};
    // Fixes that share a sentence come in no fixed order among themselves.
    return conn.query_all(
        "SELECT segment_id, original, corrected, reason FROM correction\n"
        "         WHERE transcript_id = ?1 ORDER BY segment_id",
        [](const Row& r) -> Result<Correction> {
            return Correction{APP_TRY(r.get<std::uint32_t>(0)), APP_TRY(r.get<std::string>(1)),
                              APP_TRY(r.get<std::string>(2)), APP_TRY(r.get<std::string>(3))};
        },
        *version);
}

Result<std::optional<std::string>> segment_text(Connection& conn, std::string_view meeting, std::uint32_t segment) {
    return conn.query_row(
        "SELECT text FROM segment WHERE meeting_id = ?1 AND id = ?2",
        [](const Row& r) { return r.get<std::string>(0); }, meeting, segment);
}

Result<void> keep_edit(Connection& conn, std::string_view meeting, std::uint32_t segment) {
    const auto version = APP_TRY(transcripts::current_id(conn, meeting));
    if (!version) return {};
    // Editing the same sentence again is harmless, as the duplicate row is ignored.
    APP_TRY(conn.execute("INSERT OR IGNORE INTO segment_edit(transcript_id, segment_id) VALUES (?1, ?2)", *version,
                         segment));
    // Without its records, revert() can't put old wording over the user's text.
    APP_TRY(conn.execute("DELETE FROM correction WHERE transcript_id = ?1 AND segment_id = ?2", *version, segment));
    return {};
}

Result<void> revert(Connection& conn, std::string_view meeting, std::optional<std::uint32_t> segment,
                    const std::optional<std::string>& corrected) {
    const auto version = APP_TRY(transcripts::current_id(conn, meeting));
    if (!version) return {};
    // The list is complete before the loop starts, so the deletes below don't disturb a running
    // query.
    for (const auto& c : APP_TRY(list(conn, meeting))) {
        // A filter that is not given matches everything: segment 4 without a corrected text undoes
        // every fix of sentence 4.
        if (segment && c.segment_id != *segment) continue;
        if (corrected && c.corrected != *corrected) continue;
        if (auto text = APP_TRY(segment_text(conn, meeting, c.segment_id))) {
            // The fix is undone where it was made: its first occurrence.
            if (const auto at = text->find(c.corrected); at != std::string::npos) {
                text->replace(at, c.corrected.size(), c.original);
                APP_TRY(conn.execute("UPDATE segment SET text = ?3 WHERE meeting_id = ?1 AND id = ?2", meeting,
                                     c.segment_id, *text));
            }
        }
        // Matching the corrected text too keeps the records of other fixes in the same sentence.
        APP_TRY(conn.execute("DELETE FROM correction WHERE transcript_id = ?1 AND segment_id = ?2 AND corrected = ?3",
                             *version, c.segment_id, c.corrected));
    }
    return {};
}

}  // namespace app::store::corrections
