#include "app/store/corrections.h"

#include "app/store/transcripts.h"

namespace app::store::corrections {

Result<std::vector<Correction>> list(Connection& conn, std::string_view meeting) {
    const auto version = APP_TRY(transcripts::current_id(conn, meeting));
    if (!version) return std::vector<Correction>{};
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
    APP_TRY(conn.execute("INSERT OR IGNORE INTO segment_edit(transcript_id, segment_id) VALUES (?1, ?2)", *version,
                         segment));
    APP_TRY(conn.execute("DELETE FROM correction WHERE transcript_id = ?1 AND segment_id = ?2", *version, segment));
    return {};
}

Result<void> revert(Connection& conn, std::string_view meeting, std::optional<std::uint32_t> segment,
                    const std::optional<std::string>& corrected) {
    const auto version = APP_TRY(transcripts::current_id(conn, meeting));
    if (!version) return {};
    for (const auto& c : APP_TRY(list(conn, meeting))) {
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
        APP_TRY(conn.execute("DELETE FROM correction WHERE transcript_id = ?1 AND segment_id = ?2 AND corrected = ?3",
                             *version, c.segment_id, c.corrected));
    }
    return {};
}

}  // namespace app::store::corrections
