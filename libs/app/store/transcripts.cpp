/*
 * Moves transcript content between the live `segment` and `speaker` rows and the JSON bodies of
 * the versions not in use. A NULL body marks the version whose content is in the rows.
 * `add_version` and `restore_version` both switch versions in a fixed order: `save_body` first,
 * while the rows and the meeting's pointer still describe the outgoing version, then
 * `write_segments`, and `set_current` last. The editing functions change the rows directly, and
 * those that alter text or merge speakers also mark the current version as edited.
 */
#include "app/store/transcripts.h"

#include "domain/id/id.h"
#include "domain/meeting/transcript.h"

namespace app::store::transcripts {

namespace {

// Reads columns by position, so each query that uses it must select id, speaker, start_ms, end_ms,
// text in that order.
Result<domain::meeting::Segment> read_segment_row(const Row& r) {
    domain::meeting::Segment s;
    s.id = APP_TRY(r.get<std::uint32_t>(0));
    s.speaker = APP_TRY(r.get<std::uint32_t>(1));
    s.start_ms = APP_TRY(r.get<std::uint32_t>(2));
    s.end_ms = APP_TRY(r.get<std::uint32_t>(3));
    s.text = APP_TRY(r.get<std::string>(4));
    return s;
}

}  // namespace

domain::meeting::Speaker speaker_of(std::uint32_t idx, const std::optional<std::string>& name) {
    if (name && !name->empty()) return {idx, *name, true};
    return {idx, domain::meeting::default_speaker_name(idx), false};
}

Result<std::optional<std::string>> current_id(Connection& conn, std::string_view meeting) {
    auto row = APP_TRY(conn.query_row(
        "SELECT current_transcript_id FROM meeting WHERE id = ?1",
        [](const Row& r) { return r.get<std::optional<std::string>>(0); }, meeting));
    // There are two levels of "none": no row means the meeting does not exist, while a row with a
    // NULL column means it has no version yet and is passed on as an empty value.
    if (!row) return std::unexpected(AppError::not_found("会议不存在或已删除"));
    return std::move(*row);
}

Result<void> check_current(Connection& conn, std::string_view meeting, std::string_view version) {
    auto current = APP_TRY(current_id(conn, meeting));
    // A meeting without a version conflicts too, whatever `version` was given.
    if (!current || *current != version) return std::unexpected(AppError::conflict("转写版本已切换，请重新编辑"));
    return {};
}

Result<std::vector<domain::meeting::Speaker>> speakers(Connection& conn, std::string_view meeting) {
    return conn.query_all(
        "SELECT idx, name FROM speaker WHERE meeting_id = ?1 ORDER BY idx",
        [](const Row& r) -> Result<domain::meeting::Speaker> {
            return speaker_of(APP_TRY(r.get<std::uint32_t>(0)), APP_TRY(r.get<std::optional<std::string>>(1)));
        },
        meeting);
}

Result<domain::meeting::Transcript> get(Connection& conn, std::string_view meeting) {
    domain::meeting::Transcript t;
    t.segments = APP_TRY(conn.query_all(
        "SELECT id, speaker, start_ms, end_ms, text FROM segment WHERE meeting_id = ?1 ORDER BY id", read_segment_row,
        meeting));
    t.speakers = APP_TRY(speakers(conn, meeting));
    return t;
}

Result<std::vector<TranscriptVersion>> versions(Connection& conn, std::string_view meeting) {
    return conn.query_all(
        "SELECT t.id, t.created_at, t.model, t.edited, t.id = m.current_transcript_id FROM transcript t "
        "JOIN meeting m ON m.id = t.meeting_id WHERE t.meeting_id = ?1 ORDER BY t.created_at DESC, t.id DESC",
        [](const Row& r) -> Result<TranscriptVersion> {
            TranscriptVersion v;
            v.id = APP_TRY(r.get<std::string>(0));
            v.created_at = APP_TRY(r.get<std::int64_t>(1));
            v.model = APP_TRY(r.get<std::optional<std::string>>(2));
            v.edited = APP_TRY(r.get<bool>(3));
            // The comparison in the query is NULL when the meeting has no current version, hence
            // the optional read; that counts as not current.
            v.current = APP_TRY(r.get<std::optional<bool>>(4)).value_or(false);
            return v;
        },
        meeting);
}

Result<void> save_body(Connection& conn, std::string_view meeting) {
    const auto t = APP_TRY(get(conn, meeting));
    // Before the first transcription the subquery gives NULL, which equals no id, so nothing is
    // updated and `add_version` can call this without a check.
    APP_TRY(conn.execute(
        "UPDATE transcript SET body = ?2 WHERE id = (SELECT current_transcript_id FROM meeting WHERE id = ?1)",
        meeting, t.to_json()));
    return {};
}

Result<void> write_segments(Connection& conn, std::string_view meeting, const domain::meeting::Transcript& t) {
    APP_TRY(conn.execute("DELETE FROM segment WHERE meeting_id = ?1", meeting));
    APP_TRY(conn.execute("DELETE FROM speaker WHERE meeting_id = ?1", meeting));
    {
        auto st = APP_TRY(conn.prepare(
            "INSERT INTO segment(meeting_id, id, speaker, start_ms, end_ms, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        for (const auto& s : t.segments) APP_TRY(st.execute(meeting, s.id, s.speaker, s.start_ms, s.end_ms, s.text));
    }
    auto st = APP_TRY(conn.prepare("INSERT INTO speaker(meeting_id, idx, name) VALUES (?1, ?2, ?3)"));
    for (const auto& p : t.speakers) {
        // The made-up label of an unnamed speaker is stored as NULL. Written as text, "说话人 1"
        // would come back from `speaker_of` as a real name and show up in `recent_speaker_names`.
        const std::optional<std::string> name = p.named ? std::optional(p.name) : std::nullopt;
        APP_TRY(st.execute(meeting, p.index, name));
    }
    return {};
}

// Moves the pointer only; the caller has to have the rows and bodies in place for `version`.
Result<void> set_current(Connection& conn, std::string_view meeting, std::string_view version) {
    APP_TRY(conn.execute("UPDATE meeting SET current_transcript_id = ?2 WHERE id = ?1", meeting, version));
    return {};
}

Result<std::string> add_version(Connection& conn, std::string_view meeting,
                                const domain::meeting::Transcript& transcript, const std::optional<std::string>& model,
                                std::int64_t created_at_ms) {
    // Must come before the rows are replaced: it reads them, and it finds the outgoing version
    // through the pointer that `set_current` moves below.
    APP_TRY(save_body(conn, meeting));
    APP_TRY(write_segments(conn, meeting, transcript));
    std::string id = domain::id::new_id();
    // The insert names no body, as the new version's content has just gone into the rows.
    APP_TRY(conn.execute("INSERT INTO transcript(id, meeting_id, created_at, model) VALUES (?1, ?2, ?3, ?4)", id,
                         meeting, created_at_ms, model));
    APP_TRY(set_current(conn, meeting, id));
    return id;
}

Result<domain::meeting::Transcript> restore_version(Connection& conn, std::string_view meeting,
                                                    std::string_view version) {
    const auto body = APP_TRY(conn.query_row(
        "SELECT body FROM transcript WHERE meeting_id = ?1 AND id = ?2",
        [](const Row& r) { return r.get<std::optional<std::string>>(0); }, meeting, version));
    // An unknown id gives no row, whereas the version in use gives a row with a NULL body, which
    // is handled next.
    if (!body) return std::unexpected(AppError::not_found(std::string(version_gone)));
    // Already current: its content is in the rows.
    if (!*body) return get(conn, meeting);
    // Parsed before anything is written, so a body that does not read leaves the rows and the
    // pointer as they were.
    auto parsed = domain::meeting::Transcript::from_json(**body);
    if (!parsed) return std::unexpected(AppError::from_json(parsed.error()));
    APP_TRY(save_body(conn, meeting));
    APP_TRY(write_segments(conn, meeting, *parsed));
    // Clearing the body marks the version as living in the rows. If the old JSON stayed, restoring
    // this version again while it is current would put that JSON over edits made since.
    APP_TRY(conn.execute("UPDATE transcript SET body = NULL WHERE id = ?1", version));
    APP_TRY(set_current(conn, meeting, version));
    return std::move(*parsed);
}

Result<void> set_speaker_name(Connection& conn, std::string_view meeting, std::uint32_t index,
                              const std::optional<std::string>& name) {
    // An index the meeting does not have matches no row and still succeeds.
    APP_TRY(conn.execute("UPDATE speaker SET name = ?3 WHERE meeting_id = ?1 AND idx = ?2", meeting, index, name));
    return {};
}

Result<bool> set_segment_text(Connection& conn, std::string_view meeting, std::uint32_t segment,
                              std::string_view text) {
    // `text <> ?3` leaves an unchanged sentence out of the count, so saving the same text does not
    // mark the version edited. A segment that does not exist gives false in the same way.
    const auto changed = APP_TRY(conn.execute(
        "UPDATE segment SET text = ?3 WHERE meeting_id = ?1 AND id = ?2 AND text <> ?3", meeting, segment, text));
    if (changed == 0) return false;
    APP_TRY(conn.execute(
        "UPDATE transcript SET edited = 1 WHERE id = (SELECT current_transcript_id FROM meeting WHERE id = ?1)",
        meeting));
    return true;
}

Result<std::optional<domain::meeting::Segment>> segment(Connection& conn, std::string_view meeting,
                                                        std::uint32_t segment_id) {
    return conn.query_row("SELECT id, speaker, start_ms, end_ms, text FROM segment WHERE meeting_id = ?1 AND id = ?2",
                          read_segment_row, meeting, segment_id);
}

// The steps depend on their order: segments move to `into` first, then `into` may take over the
// name of `from`, and only then is the row holding that name deleted.
Result<void> merge_speaker(Connection& conn, std::string_view meeting, std::uint32_t from, std::uint32_t into) {
    APP_TRY(conn.execute("UPDATE segment SET speaker = ?3 WHERE meeting_id = ?1 AND speaker = ?2", meeting, from, into));
    // `into` keeps a name of its own and takes the other only when it has none: merging "李四" into
    // an unnamed speaker gives "李四", merging it into "张三" leaves "张三".
    APP_TRY(conn.execute(
        "UPDATE speaker SET name = COALESCE(name, (SELECT name FROM speaker WHERE meeting_id = ?1 AND idx = ?2)) "
        "WHERE meeting_id = ?1 AND idx = ?3",
        meeting, from, into));
    APP_TRY(conn.execute("DELETE FROM speaker WHERE meeting_id = ?1 AND idx = ?2", meeting, from));
    // Unlike `set_segment_text`, this marks the version edited even if no segment belonged to
    // `from`.
    APP_TRY(conn.execute(
        "UPDATE transcript SET edited = 1 WHERE id = (SELECT current_transcript_id FROM meeting WHERE id = ?1)",
        meeting));
    return {};
}

Result<std::vector<std::string>> recent_speaker_names(Connection& conn, std::uint32_t limit) {
    // Grouping gives one row per name, ranked by its latest meeting: a name used in meetings
    // started at 1000 and 3000 comes before one used at 2000.
    return conn.query_all(
        "SELECT s.name FROM speaker s JOIN meeting m ON m.id = s.meeting_id "
        "WHERE s.name IS NOT NULL AND m.trashed_at IS NULL "
        "GROUP BY s.name ORDER BY MAX(m.started_at) DESC LIMIT ?1",
        [](const Row& r) { return r.get<std::string>(0); }, limit);
}

}  // namespace app::store::transcripts
