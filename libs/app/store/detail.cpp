/*
 * Builds two composite meeting records out of the store's per-table reads, each within a single
 * read callback. The parts are fetched one after another, and the first that fails ends the
 * callback with its error, so a caller gets a complete record or none.
 */
#include "app/store/detail.h"

#include "app/store/meetings.h"

namespace app::store {

Result<MeetingDetail> read_meeting_detail(Db& db, std::string_view meeting,
                                          std::optional<domain::minutes::Minutes> draft) {
    return db.read([&](Connection& conn) -> Result<MeetingDetail> {
        // Fails with NotFound when the meeting has no row, so the later queries run only for a
        // meeting that exists.
        auto extra = APP_TRY(meetings::extra(conn, meeting));
        MeetingDetail d;
        d.meeting = APP_TRY(meetings::get(conn, meeting));
        d.notes = std::move(extra.notes);
        d.marks = std::move(extra.marks);
        d.attendees = std::move(extra.attendees);
        d.calendar_event_id = std::move(extra.calendar_event_id);
        d.minutes = APP_TRY(minutes::current(conn, meeting));
        d.minutes_versions = APP_TRY(minutes::list(conn, meeting));
        d.transcript_versions = APP_TRY(transcripts::versions(conn, meeting));
        // Moved out of the captured parameter, so only the callback's first run can fill it.
        d.draft = std::move(draft);
        return d;
    });
}

Result<TranscriptView> read_corrections(Db& db, std::string_view meeting) {
    return db.read([&](Connection& conn) -> Result<TranscriptView> {
        TranscriptView v;
        v.version_id = APP_TRY(transcripts::current_id(conn, meeting));
        auto transcript = APP_TRY(transcripts::get(conn, meeting));
        v.segments = std::move(transcript.segments);
        v.speakers = std::move(transcript.speakers);
        v.corrections = APP_TRY(corrections::list(conn, meeting));
        return v;
    });
}

}  // namespace app::store
