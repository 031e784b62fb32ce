#pragma once

// Everything the user does to a whole meeting: import a file as a new
// meeting, trash, restore, delete, purge the trash, edit title, notes and
// folder, edit the transcript, queue a new transcription or new minutes,
// find the audio to play, and settle meetings left "recording".
//
// Every operation blocks (database mutex, file system): call it on the
// blocking pool, never on the event loop. Each checks the request before it
// changes anything, runs its store work in one transaction and announces
// the change on the event hub after the commit. The service keeps no state
// of its own and may be used from several threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/meetings/edits.h"
#include "app/meetings/import.h"
#include "app/store/detail.h"
#include "app/store/meetings.h"
#include "domain/jobs/task.h"
#include "domain/meeting/transcript.h"
#include "domain/settings/model_choice.h"

namespace support {
class CancelToken;
}

namespace app::core {
class Core;
}
namespace app::jobs {
class Jobs;
}
namespace app::meetings {

class ActiveRecording;

inline constexpr std::string_view meeting_gone = "会议不存在或已删除";
inline constexpr std::string_view is_recording_text = "会议正在录音";
inline constexpr std::string_view no_queue = "任务队列未启动";
// 30 days.
inline constexpr std::int64_t trash_keep_ms = 2'592'000'000;
inline constexpr std::size_t max_speaker_name_chars = 40;

// The update body: each part optional; an empty folder id unfiles.
struct UpdateMeeting {
    std::optional<std::string> title;
    std::optional<std::string> folder_id;
    std::optional<std::string> notes;

    bool operator==(const UpdateMeeting&) const = default;
};

// A meeting a move took out of its folder (none: it was in none), so that
// the move can be undone.
struct MovedMeeting {
    std::string id;
    std::optional<std::string> folder_id;

    bool operator==(const MovedMeeting&) const = default;
};

// A request for new minutes: the user's instruction for this generation and
// the model to use (remembered for the minutes scene).
struct WriteMinutes {
    std::optional<std::string> instruction;
    std::optional<domain::settings::ModelChoice> model;

    bool operator==(const WriteMinutes&) const = default;
};

// Creates the meeting in the caller's transaction; a folder id that names
// no folder is dropped. Also used when a recording starts.
Result<void> insert_meeting_tx(store::Connection& conn, store::meetings::NewMeeting meeting);

// What suggesting speaker names reads: the meeting's attendees and its
// current transcript.
struct AttendedTranscript {
    std::vector<std::string> attendees;
    domain::meeting::Transcript transcript;
};

class MeetingsService {
public:
    // `jobs` and `recording` may be null while those services do not run:
    // then nothing records, no meeting has a job, and queuing fails with
    // Unavailable "任务队列未启动".
    MeetingsService(std::shared_ptr<const core::Core> core, std::shared_ptr<jobs::Jobs> jobs,
                    std::shared_ptr<ActiveRecording> recording);
    // The clock that dates trashing and the purge (Unix ms); for tests.
    void set_clock(std::function<std::int64_t()> now_ms) { m_now = std::move(now_ms); }

    // Moves the file into the new meeting's folder as "source.<ext>",
    // creates the meeting ("transcribing", imported), queues its import job
    // and counts it. Returns the meeting id.
    Result<std::string> import(const ImportFile& file);
    // Copies an open file the user picked into "incoming" and imports it.
    // Closes `fd` in every case.
    Result<std::string> import_selected(int fd, std::string_view name, std::optional<std::string> folder_id);

    // The archive as filtered, and the hits of a search text.
    Result<std::vector<domain::meeting::MeetingSummary>> list(const store::meetings::ListFilter& filter) const;
    // A window of the list and the list's outline (store::meetings).
    Result<std::vector<domain::meeting::MeetingSummary>> window(
        const store::meetings::ListFilter& filter, std::uint32_t limit,
        const std::optional<store::meetings::Cursor>& after) const;
    // The latest meeting with minutes of this title (trimmed) that started
    // before `before`: what an event's "last minutes" link opens.
    Result<std::optional<domain::meeting::MeetingSummary>> previous_with_minutes(std::string_view title,
                                                                                 std::int64_t before) const;
    // The outline's JSON text, as the local API sends it: whole, or read at
    // once and written a piece at a time after the read has ended.
    Result<std::string> outline_json(const store::meetings::ListFilter& filter) const;
    Result<store::meetings::OutlineText> outline_text(const store::meetings::ListFilter& filter) const;
    Result<domain::archive::MeetingOutline> outline(const store::meetings::ListFilter& filter) const;
    Result<std::vector<domain::meeting::SearchHit>> search(std::string_view query) const;
    // The same, ending with Cancelled soon after `cancel` fires (the asker
    // has gone): a search it no longer waits for takes no more of the store.
    Result<std::vector<domain::meeting::SearchHit>> search(std::string_view query,
                                                           const support::CancelToken& cancel) const;
    // Calendar event id -> the meeting recorded for it.
    Result<std::map<std::string, std::string>> by_calendar_event() const;
    // The current transcript with its corrections.
    Result<store::TranscriptView> transcript(std::string_view id) const;
    Result<AttendedTranscript> attended_transcript(std::string_view id) const;

    // The meeting with its extra fields, minutes, versions and live draft.
    Result<store::MeetingDetail> detail(std::string_view id) const;
    Result<store::MeetingDetail> update(std::string_view id, const UpdateMeeting& patch);
    // Many meetings into one folder (none unfiles) in one write, however many:
    // the unknown, the trashed and those already there are left as they are
    // and out of the answer. An unknown folder fails it before any move.
    Result<std::vector<MovedMeeting>> move(const std::vector<std::string>& ids,
                                           const std::optional<std::string>& folder_id);
    Result<void> trash(std::string_view id);
    Result<void> restore(std::string_view id);
    // Deletes for good: jobs cancelled, recording folder removed, row deleted.
    Result<void> remove(std::string_view id);
    // Deletes the meetings trashed more than 30 days ago; one that fails is
    // logged and skipped.
    Result<void> purge_trash();
    // Settles meetings left "recording" that no running recording owns.
    Result<void> settle_interrupted();

    Result<std::filesystem::path> audio_path(std::string_view id) const;
    Result<void> write_minutes(std::string_view id, const WriteMinutes& request);
    Result<void> transcribe_again(std::string_view id);

    Result<domain::meeting::Segment> edit_segment(std::string_view id, std::uint32_t segment, std::string_view version,
                                                  std::string_view text);
    Result<std::vector<domain::meeting::Speaker>> merge_speakers(std::string_view id, std::string_view version,
                                                                 std::uint32_t from, std::uint32_t into);
    Result<std::vector<domain::meeting::Speaker>> rename_speaker(std::string_view id, std::string_view version,
                                                                 std::uint32_t index, std::string_view name);
    Result<RestoredTranscript> restore_transcript(std::string_view id, std::string_view version);
    Result<store::TranscriptView> revert_corrections(std::string_view id, std::string_view version,
                                                     std::optional<std::uint32_t> segment,
                                                     const std::optional<std::string>& corrected);

private:
    Result<void> check_not_recording(std::string_view id) const;
    Result<void> queue(domain::jobs::Task task) const;
    void cancel_jobs(std::string_view id) const;
    void meeting_changed(std::string_view id) const;
    void meeting_removed(std::string_view id) const;
    void folders_changed() const;

    std::shared_ptr<const core::Core> m_core;
    std::shared_ptr<jobs::Jobs> m_jobs;
    std::shared_ptr<ActiveRecording> m_recording;
    std::function<std::int64_t()> m_now;
};

}  // namespace app::meetings
