/*
 * Runs each transcript edit as one store transaction whose lambda returns either the fresh rows or
 * an error. Merging, renaming and sentence editing first check that the caller's version is
 * current, then write, then read the rows again, so callers get what the store now holds. Merging
 * and renaming also read the speakers before writing, because the old names are needed afterwards
 * to rewrite action items and minutes through rename_speaker_texts. Restoring takes the version to
 * switch to, so it checks the meeting's status instead.
 */
#include "app/meetings/edits.h"

#include <algorithm>
#include <optional>

#include "app/minutes/service.h"
#include "domain/minutes/visit.h"
#include "app/store/actions.h"
#include "app/store/meetings.h"
#include "app/store/minutes.h"
#include "app/store/timelines.h"
#include "app/store/transcripts.h"

namespace app::meetings {

using domain::meeting::MeetingStatus;
using domain::meeting::Segment;
using domain::meeting::Speaker;

namespace {

// Looks the speaker up by its index field, not by its position in the list. The pointer leads into
// the given vector and is good only while that vector lives unchanged.
const Speaker* find(const std::vector<Speaker>& speakers, std::uint32_t index) {
    const auto it = std::find_if(speakers.begin(), speakers.end(), [&](const Speaker& s) { return s.index == index; });
    return it == speakers.end() ? nullptr : &*it;
}

// The speaker's name as read (its label when unnamed); NotFound when the
// current transcript has no such speaker.
Result<std::string> name_of(const std::vector<Speaker>& speakers, std::uint32_t index) {
    const Speaker* speaker = find(speakers, index);
    if (!speaker) return std::unexpected(AppError::not_found(std::string(speaker_gone)));
    return speaker->name;
}

}  // namespace

AppError segment_gone() {
    return AppError::not_found("句子不存在：转写已更新");
}

// Opens no transaction of its own, so the texts change together with the speaker rows or not at
// all. It rewrites the action items first, then each minutes version, saving only the versions in
// which a text really changed.
Result<void> rename_speaker_texts(store::Connection& conn, std::string_view meeting, std::string_view old_name,
                                  std::string_view new_name) {
    // Merging relies on this exit: it calls once for each old name, and the one that already
    // equals the final name has nothing to replace.
    if (old_name == new_name) return {};
    const auto extra = APP_TRY(store::meetings::extra(conn, meeting));
    const bool actions_changed = APP_TRY(store::actions::replace_name(conn, meeting, old_name, new_name));
    bool current_changed = false;
    for (auto& version : APP_TRY(store::minutes::versions(conn, meeting))) {
        if (!domain::minutes::visit::texts(version, old_name, new_name)) continue;
        APP_TRY(store::minutes::save(conn, version));
        // Only the current version counts towards rebuilding the search text; a change confined to
        // older versions is saved but leaves that text alone.
        if (extra.current_minutes_id && *extra.current_minutes_id == version.id) current_changed = true;
    }
    // Action items are part of the minutes' search text too.
    if (actions_changed || current_changed) APP_TRY(store::minutes::set_doc(conn, meeting));
    return {};
}

Result<std::vector<Speaker>> merge_speakers_tx(store::Db& db, std::string_view meeting, std::string_view version,
                                               std::uint32_t from, std::uint32_t into) {
    return db.transaction([&](store::Tx& tx) -> Result<std::vector<Speaker>> {
        store::Connection& conn = tx;
        APP_TRY(store::transcripts::check_current(conn, meeting, version));
        const auto before = APP_TRY(store::transcripts::speakers(conn, meeting));
        // Both names must be read before the merge, since `from` has no row to read afterwards.
        // This also refuses an index that is not in the transcript before anything is written.
        const std::string from_name = APP_TRY(name_of(before, from));
        const std::string into_name = APP_TRY(name_of(before, into));

        // The timeline merge needs the sentences as they were, still carrying `from`, so it comes
        // before merge_speaker reassigns them.
        const auto transcript = APP_TRY(store::transcripts::get(conn, meeting));
        APP_TRY(store::timelines::merge(conn, meeting, transcript.segments, from, into));
        APP_TRY(store::transcripts::merge_speaker(conn, meeting, from, into));

        auto after = APP_TRY(store::transcripts::speakers(conn, meeting));
        const Speaker* merged = find(after, into);
        // The final name can come from either side. With `from` named Anna and `into` named Bo it
        // is Bo, and only the first call below replaces anything. With `into` unnamed it is Anna,
        // and only the second does, turning the old label into Anna.
        const std::string final_name = merged ? merged->name : into_name;
        APP_TRY(rename_speaker_texts(conn, meeting, from_name, final_name));
        APP_TRY(rename_speaker_texts(conn, meeting, into_name, final_name));
        return after;
    });
}

Result<std::vector<Speaker>> rename_speaker_tx(store::Db& db, std::string_view meeting, std::string_view version,
                                               std::uint32_t index, std::string_view name) {
    return db.transaction([&](store::Tx& tx) -> Result<std::vector<Speaker>> {
        store::Connection& conn = tx;
        APP_TRY(store::transcripts::check_current(conn, meeting, version));
        const auto before = APP_TRY(store::transcripts::speakers(conn, meeting));
        const std::string old_name = APP_TRY(name_of(before, index));

        // An empty name is stored as no name at all, so the speaker reads as its label again. That
        // is why the new name is taken from the rows read back below and not from the argument.
        const std::optional<std::string> stored = name.empty() ? std::nullopt : std::optional(std::string(name));
        APP_TRY(store::transcripts::set_speaker_name(conn, meeting, index, stored));
        auto after = APP_TRY(store::transcripts::speakers(conn, meeting));

        // With two speakers of one name nobody can tell whose mentions the
        // texts hold, so they stay as they are.
        const auto sharing =
            std::count_if(before.begin(), before.end(), [&](const Speaker& s) { return s.name == old_name; });
        // The count covers the old list and includes the speaker itself, so 1 means the name was
        // unique. With two speakers called Anna it is 2, and only the speaker's row changes.
        if (const Speaker* renamed = find(after, index); sharing <= 1 && renamed)
            APP_TRY(rename_speaker_texts(conn, meeting, old_name, renamed->name));
        return after;
    });
}

Result<RestoredTranscript> restore_transcript_tx(store::Db& db, std::string_view meeting, std::string_view version) {
    return db.transaction([&](store::Tx& tx) -> Result<RestoredTranscript> {
        store::Connection& conn = tx;
        const auto summary = APP_TRY(store::meetings::get(conn, meeting));
        // The status is read inside the transaction that performs the switch, so the check and the
        // writes succeed or fail together.
        if (summary.status == MeetingStatus::recording || summary.status == MeetingStatus::transcribing ||
            summary.status == MeetingStatus::summarizing)
            return std::unexpected(AppError::conflict(std::string(busy_processing)));

        RestoredTranscript out;
        out.transcript = APP_TRY(store::transcripts::restore_version(conn, meeting, version));
        out.version_id = std::string(version);
        // Works on the restored transcript, so it has to follow restore_version; the corrections
        // are listed last, to reflect the state after both steps.
        APP_TRY(minutes::service::rewrite_all(conn, meeting, out.transcript));
        out.corrections = APP_TRY(store::corrections::list(conn, meeting));
        return out;
    });
}

Result<Segment> edit_segment_tx(store::Db& db, std::string_view meeting, std::string_view version,
                                std::uint32_t segment, std::string_view text) {
    return db.transaction([&](store::Tx& tx) -> Result<Segment> {
        store::Connection& conn = tx;
        APP_TRY(store::transcripts::check_current(conn, meeting, version));
        // A correction is kept only when the store reports a changed text, so saving a sentence as
        // it was leaves no correction behind.
        if (APP_TRY(store::transcripts::set_segment_text(conn, meeting, segment, text)))
            APP_TRY(store::corrections::keep_edit(conn, meeting, segment));
        auto row = APP_TRY(store::transcripts::segment(conn, meeting, segment));
        // A sentence number that the current transcript lacks shows up here as an empty row, and
        // becomes NotFound.
        if (!row) return std::unexpected(segment_gone());
        return std::move(*row);
    });
}

}  // namespace app::meetings
