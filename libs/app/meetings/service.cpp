/*
 * Carries out the operations on stored meetings: taking files in, reading, editing, moving,
 * trashing and deleting them, and asking for transcripts and minutes. Reads run as callbacks on a
 * connection lent by the core's database. Changes check their input first, then write, and are
 * announced through the core's events only once the write succeeded, because APP_TRY leaves the
 * method at the first error. Long work is not done here but handed to the job queue as a Task. The
 * queue and the live recording are optional and tested before use. Trashing and deleting refuse a
 * meeting still being recorded, then cancel its jobs, and only then touch its data.
 */
#include "app/meetings/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "app/core/core.h"
#include "app/core/recording_files.h"
#include "app/jobs/jobs.h"
#include "app/llm/service.h"
#include "app/log.h"
#include "app/meetings/active_recording.h"
#include "app/meetings/recovery.h"
#include "app/store/db.h"
#include "app/store/folders.h"
#include "app/store/search.h"
#include "support/cancel.h"
#include "app/store/transcripts.h"
#include "app/time.h"
#include "app/usage/usage.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"
#include "support/process/fd.h"
#include "support/process/process.h"
#include "support/places.h"

namespace app::meetings {

namespace fs = std::filesystem;
using domain::jobs::Task;
using domain::meeting::MeetingStatus;
using events::ServerEvent;

namespace {

constexpr std::string_view log_target = "meetings";

using support::process::Fd;
using support::process::last_error;

// Copies everything `from` holds into `to`, 8 KiB at a time.
std::error_code copy_fd(int from, int to) {
    char buffer[8192];
    for (;;) {
        // Starts at the descriptor's current offset and may return less than the buffer holds, so
        // only `n` bytes are passed on. A 20000-byte file read in full buffers gives 8192, 8192,
        // 3616 and then 0, which ends the copy.
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that arrived before any byte was read is no failure; the same read is tried
            // again.
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        auto written = support::process::write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)));
        if (!written) return written.error();
    }
}

}  // namespace

// The meeting is taken by value so that its folder can be replaced here without touching the
// caller's copy. The folder is looked up on the connection that does the insert, inside the
// caller's transaction, and the lookup's result is what gets stored: when it gives none, the
// meeting is inserted without a folder.
Result<void> insert_meeting_tx(store::Connection& conn, store::meetings::NewMeeting meeting) {
    if (meeting.folder_id) meeting.folder_id = APP_TRY(store::folders::exists(conn, meeting.folder_id));
    return store::meetings::insert(conn, meeting);
}

// `jobs` and `recording` may be null, while `core` is dereferenced without a test and must be set.
// The clock is kept as a member, and importing, trashing and purging all take their time from it.
MeetingsService::MeetingsService(std::shared_ptr<const core::Core> core, std::shared_ptr<jobs::Jobs> jobs,
                                 std::shared_ptr<ActiveRecording> recording)
    : m_core(std::move(core)), m_jobs(std::move(jobs)), m_recording(std::move(recording)), m_now(&time::now_ms) {}

void MeetingsService::meeting_changed(std::string_view id) const {
    m_core->events().meeting_changed(id);
}

void MeetingsService::meeting_removed(std::string_view id) const {
    m_core->events().send(ServerEvent{ServerEvent::MeetingRemoved{std::string(id)}});
}

void MeetingsService::folders_changed() const {
    m_core->events().send(ServerEvent{ServerEvent::FoldersChanged{}});
}

// Reads the meeting's current status, so an error from the lookup ends the caller's operation just
// as a running recording does, the latter as a conflict.
Result<void> MeetingsService::check_not_recording(std::string_view id) const {
    const auto meeting = APP_TRY(m_core->db()->read([&](store::Connection& c) { return store::meetings::get(c, id); }));
    if (meeting.status == MeetingStatus::recording)
        return std::unexpected(AppError::conflict(std::string(is_recording_text)));
    return {};
}

// Without a queue the request fails as unavailable, so the caller learns that nothing will run.
// Cancelling, by contrast, simply has nothing to do then.
Result<void> MeetingsService::queue(Task task) const {
    if (!m_jobs) return std::unexpected(AppError::unavailable(std::string(no_queue)));
    return m_jobs->add(std::move(task));
}

void MeetingsService::cancel_jobs(std::string_view id) const {
    if (m_jobs) m_jobs->cancel_for_meeting(id);
}

// The file is moved into its own folder before the row is written. A kill in between leaves a
// folder with a source but no meeting, which recover_folders registers at a later start; the other
// order could leave a meeting without its file. For "2024-05-06 14:30.m4a" the stem gives both the
// start, 14:30 local time, and an unlocked title, and the file is stored as "source.m4a".
Result<std::string> MeetingsService::import(const ImportFile& file) {
    APP_TRY(ImportFile::validate(file.name, file.mime));
    const std::string id = domain::id::new_id();
    const NameParts parts = split_name(file.name);
    const fs::path folder = m_core->data_dir().recording(id);

    const std::int64_t now = m_now();
    const std::int64_t started_at = started_at_from_name(parts.stem, now);
    const ImportTitle title = import_title(file.title, parts.stem, started_at);

    // Run as a lambda so that a failure of the folder, the move or the insert ends up in one
    // result and is undone in one place below.
    auto stored = [&]() -> Result<void> {
        std::error_code ec = support::places::create_private_folders(folder);
        if (ec) return std::unexpected(error::FileContext::doing(ec, "保存导入的文件"));
        // A rename does not copy between file systems, so the incoming file must lie on the same
        // one as the recordings. A file without an extension, accepted by its declared type, is
        // stored as "source." with the dot.
        fs::rename(file.path, folder / ("source." + parts.extension.value_or("")), ec);
        if (ec) return std::unexpected(error::FileContext::doing(ec, "保存导入的文件"));
        store::meetings::NewMeeting m;
        m.id = id;
        m.title = title.title;
        m.title_locked = title.locked;
        m.started_at = started_at;
        // Set before the job exists. If the process ends before the job has produced a transcript,
        // settle_processing finds this status at the next start and marks the meeting failed.
        m.status = MeetingStatus::transcribing;
        m.imported = true;
        m.folder_id = file.folder_id;
        return m_core->db()->transaction([&](store::Tx& tx) { return insert_meeting_tx(tx, m); });
    }();
    if (!stored) {
        // Takes away the folder together with a file already moved into it, so a failed import
        // does not come back later as an orphan.
        APP_TRY(m_core->data_dir().remove_recording(id));
        return std::unexpected(std::move(stored.error()));
    }

    // The meeting and its file stay when the job cannot be queued.
    APP_TRY(queue(Task{Task::Import{id}}));
    // Reached only when the job was queued; an import whose queueing failed is not counted.
    m_core->usage()->add(usage::Counter::imports, 1);
    return id;
}

// Copies the open file into the "incoming" folder first and imports the copy, because import moves
// its file away and the user's own must stay where it is.
Result<std::string> MeetingsService::import_selected(int fd, std::string_view name,
                                                     std::optional<std::string> folder_id) {
    // Wrapped before anything can fail, so the early returns below leave the descriptor to the
    // wrapper as well.
    const Fd source{fd};
    // Import checks the name again, but a refusal here saves copying a possibly large file. No
    // type is declared on this path, so a name without an extension is refused.
    APP_TRY(ImportFile::validate(name, std::nullopt));
    const fs::path incoming = APP_TRY(m_core->data_dir().incoming());
    std::string pattern = (incoming / "import-XXXXXX").string();
    // Replaces the X's in `pattern` with the name it created, which is why the path is taken from
    // `pattern` only afterwards.
    Fd tmp(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!tmp) return std::unexpected(error::FileContext::doing(last_error(), "准备导入录音"));
    const fs::path tmp_path = pattern;

    auto result = [&]() -> Result<std::string> {
        if (const auto ec = copy_fd(source.get(), tmp.get())) return std::unexpected(error::FileContext::doing(ec, "复制录音"));
        // Closed explicitly before the move, since a write error may be reported only at the close
        // and would otherwise be lost.
        if (const auto ec = tmp.close()) return std::unexpected(error::FileContext::doing(ec, "复制录音"));
        return import(ImportFile{tmp_path, std::string(name), std::nullopt, std::nullopt, std::move(folder_id)});
    }();
    std::error_code ignored;
    // After a successful move nothing lies at this path any more and the call does nothing; after
    // a failed copy or a refused import it clears the temporary file. Its own error must not
    // replace the result.
    fs::remove(tmp_path, ignored);
    return result;
}

Result<std::vector<domain::meeting::MeetingSummary>> MeetingsService::list(
    const store::meetings::ListFilter& filter) const {
    return m_core->db()->read([&](store::Connection& conn) { return store::meetings::list(conn, filter); });
}

Result<std::vector<domain::meeting::MeetingSummary>> MeetingsService::window(
    const store::meetings::ListFilter& filter, std::uint32_t limit,
    const std::optional<store::meetings::Cursor>& after) const {
    return m_core->db()->read([&](store::Connection& conn) { return store::meetings::window(conn, filter, limit, after); });
}

Result<std::optional<domain::meeting::MeetingSummary>> MeetingsService::previous_with_minutes(
    std::string_view title, std::int64_t before) const {
    // A view into the caller's `title`; it stays valid because the read finishes before this
    // method returns.
    const std::string_view trimmed = domain::text::trim(title);
    return m_core->db()->read(
        [&](store::Connection& conn) { return store::meetings::previous_with_minutes(conn, trimmed, before); });
}

Result<std::string> MeetingsService::outline_json(const store::meetings::ListFilter& filter) const {
    return m_core->db()->read([&](store::Connection& conn) { return store::meetings::outline_json(conn, filter); });
}

Result<store::meetings::OutlineText> MeetingsService::outline_text(const store::meetings::ListFilter& filter) const {
    return m_core->db()->read([&](store::Connection& conn) { return store::meetings::outline_text(conn, filter); });
}

Result<domain::archive::MeetingOutline> MeetingsService::outline(const store::meetings::ListFilter& filter) const {
    return m_core->db()->read([&](store::Connection& conn) { return store::meetings::outline(conn, filter); });
}

Result<std::vector<domain::meeting::SearchHit>> MeetingsService::search(std::string_view query) const {
    return m_core->db()->read([&](store::Connection& conn) { return store::search::search(conn, query); });
}

Result<std::vector<domain::meeting::SearchHit>> MeetingsService::search(std::string_view query,
                                                                        const support::CancelToken& cancel) const {
    // A search already cancelled does not reach the database. Later cancellation is noticed
    // through the callback, which holds `cancel` by reference and is therefore good only during
    // this call.
    if (cancel.cancelled()) return std::unexpected(AppError::cancelled());
    return m_core->db()->read([&](store::Connection& conn) {
        return store::search::search(conn, query, store::search::LinePlan::automatic,
                                     [&cancel] { return cancel.cancelled(); });
    });
}

Result<std::map<std::string, std::string>> MeetingsService::by_calendar_event() const {
    return m_core->db()->read([](store::Connection& conn) { return store::meetings::by_calendar_event(conn); });
}

Result<store::TranscriptView> MeetingsService::transcript(std::string_view id) const {
    return store::read_corrections(*m_core->db(), id);
}

Result<AttendedTranscript> MeetingsService::attended_transcript(std::string_view id) const {
    // Attendees and transcript are fetched in one callback on the same connection, and an error in
    // either gives no partial result.
    return m_core->db()->read([&](store::Connection& conn) -> Result<AttendedTranscript> {
        auto extra = APP_TRY(store::meetings::extra(conn, id));
        return AttendedTranscript{std::move(extra.attendees), APP_TRY(store::transcripts::get(conn, id))};
    });
}

Result<store::MeetingDetail> MeetingsService::detail(std::string_view id) const {
    // Joins what the database holds with what the core's drafts have for this id.
    return store::read_meeting_detail(*m_core->db(), id, m_core->drafts().get(id));
}

// Fields missing from the patch are left alone. Title, notes and folder are written in one
// transaction, so an unknown folder also undoes a new title given in the same patch.
Result<store::MeetingDetail> MeetingsService::update(std::string_view id, const UpdateMeeting& patch) {
    std::optional<std::string> title;
    if (patch.title) {
        // Trimmed before it is cut, so leading spaces do not use up the 120 characters. A title of
        // nothing but spaces becomes empty and is refused before the transaction opens.
        title = std::string(domain::text::first_chars(domain::text::trim(*patch.title), max_title_chars));
        if (title->empty()) return std::unexpected(AppError::invalid("标题不能为空"));
    }
    APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        store::Connection& conn = tx;
        // The meeting itself is not needed; the lookup lets an error for the id end the update
        // before anything is written.
        APP_TRY(store::meetings::get(conn, id));
        // A title set by hand is locked, as is one given explicitly at import.
        if (title) APP_TRY(store::meetings::set_title(conn, id, *title, store::meetings::TitleLock::locked));
        if (patch.notes) APP_TRY(store::meetings::set_notes(conn, id, *patch.notes));
        if (patch.folder_id) {
            // Three cases: no folder in the patch keeps the present one, an empty id takes the
            // meeting out of its folder, and another id must belong to a folder that can be read.
            if (patch.folder_id->empty()) {
                APP_TRY(store::meetings::set_folder(conn, id, std::nullopt));
            } else {
                APP_TRY(store::folders::get(conn, *patch.folder_id));
                APP_TRY(store::meetings::set_folder(conn, id, patch.folder_id));
            }
        }
        return {};
    }));
    // A recording under way keeps a title of its own, so it is told too, but only after the new
    // one is committed.
    if (title && m_recording) m_recording->rename(id, *title);
    meeting_changed(id);
    if (patch.folder_id) folders_changed();
    return detail(id);
}

// Moves all the meetings or, on an error, none, and returns those that really moved with the
// folder they came from. With ids a, b, a and b already in the target, only a is moved and listed,
// once. No `folder_id` means out of any folder.
Result<std::vector<MovedMeeting>> MeetingsService::move(const std::vector<std::string>& ids,
                                                         const std::optional<std::string>& folder_id) {
    std::vector<MovedMeeting> moved;
    APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        store::Connection& conn = tx;
        if (folder_id) APP_TRY(store::folders::get(conn, *folder_id));
        // Holds views into `ids`, which outlives the set.
        std::unordered_set<std::string_view> seen;
        for (const std::string& id : ids) {
            if (!seen.insert(id).second) continue;
            auto before = APP_TRY(store::meetings::folder_of(conn, id));
            // Two levels of optional: the outer one is empty when the lookup has no folder answer
            // for the id, which is then skipped; the inner one is empty for a meeting in no
            // folder.
            if (!before || *before == folder_id) continue;
            APP_TRY(store::meetings::set_folder(conn, id, folder_id));
            moved.push_back({id, std::move(*before)});
        }
        return {};
    }));
    for (const MovedMeeting& m : moved) meeting_changed(m.id);
    if (!moved.empty()) folders_changed();
    return moved;
}

// Only marks the row with the time, and purge_trash later measures the meeting's age from that
// mark. Clients are told it was removed although row and files remain; restore announces it as
// changed again.
Result<void> MeetingsService::trash(std::string_view id) {
    APP_TRY(check_not_recording(id));
    cancel_jobs(id);
    const std::int64_t now = m_now();
    APP_TRY(m_core->db()->transaction(
        [&](store::Tx& tx) { return store::meetings::set_trashed(tx, id, now); }));
    meeting_removed(id);
    folders_changed();
    return {};
}

Result<void> MeetingsService::restore(std::string_view id) {
    APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        APP_TRY(store::meetings::get(tx, id));
        return store::meetings::set_trashed(tx, id, std::nullopt);
    }));
    meeting_changed(id);
    folders_changed();
    return {};
}

// The folder goes before the row. recover_folders relies on this order: it reads the ids after
// listing the folders, so a row that is gone means the folder had gone already and is not taken
// for an orphan.
Result<void> MeetingsService::remove(std::string_view id) {
    APP_TRY(check_not_recording(id));
    cancel_jobs(id);
    // A folder that cannot be moved aside keeps the meeting, so the user
    // can try again.
    APP_TRY(m_core->data_dir().remove_recording(id));
    APP_TRY(m_core->db()->transaction([&](store::Tx& tx) { return store::meetings::remove(tx, id); }));
    meeting_removed(id);
    folders_changed();
    return {};
}

Result<void> MeetingsService::purge_trash() {
    // With a clock of 1000 and a keeping time of 300 the cutoff is 700: what counts is the time of
    // trashing, not the meeting's own date.
    const std::int64_t cutoff = m_now() - trash_keep_ms;
    const auto ids = APP_TRY(
        m_core->db()->read([&](store::Connection& c) { return store::meetings::trashed_before(c, cutoff); }));
    for (const auto& id : ids) {
        // One meeting that cannot be deleted is logged and stays for a later purge, while the
        // others still go. Only a failure to list the trash is returned.
        if (auto done = remove(id); !done)
            log::warn(log_target, "回收站中一场会议未能清除", {{"error", done.error().debug()}});
    }
    return {};
}

// Does during a run what recover_recordings does at the start, so it has to leave out the meeting
// that is being recorded right now.
Result<void> MeetingsService::settle_interrupted() {
    const auto ids = APP_TRY(m_core->db()->read(
        [&](store::Connection& c) { return store::meetings::ids_with_status(c, MeetingStatus::recording); }));
    for (const auto& id : ids) {
        if (m_recording && m_recording->is_recording_meeting(id)) continue;
        const auto meeting =
            APP_TRY(m_core->db()->read([&](store::Connection& c) { return store::meetings::get(c, id); }));
        // The ids were listed earlier, and settling one takes time; a recording that ended
        // properly since then must keep its new status.
        if (meeting.status != MeetingStatus::recording) continue;
        APP_TRY(settle_recording(*m_core, id));
        meeting_changed(id);
    }
    return {};
}

// Tries the compressed audio first, preferring the name stored with the meeting, then the raw
// tracks with the microphone ahead of the system sound, and last the imported source.
Result<fs::path> MeetingsService::audio_path(std::string_view id) const {
    const auto extra = APP_TRY(m_core->db()->read([&](store::Connection& c) { return store::meetings::extra(c, id); }));
    const fs::path folder = m_core->data_dir().recording(id);
    std::optional<std::string_view> preferred;
    if (extra.audio) preferred = *extra.audio;
    if (auto audio = core::find_audio(folder, preferred)) return *audio;
    for (const char* track : {"mic.wav", "system.wav"}) {
        std::error_code ec;
        if (fs::is_regular_file(folder / track, ec)) return folder / track;
    }
    // An import plays from the file given until its packed copy is checked.
    if (auto source = core::find_source(folder)) return *source;
    return std::unexpected(AppError::not_found("会议没有录音"));
}

Result<void> MeetingsService::write_minutes(std::string_view id, const WriteMinutes& request) {
    const auto meeting = APP_TRY(m_core->db()->read([&](store::Connection& c) { return store::meetings::get(c, id); }));
    if (!meeting.has_transcript) return std::unexpected(AppError::conflict("无法生成纪要：尚未转写"));
    // Checks the choice and remembers it for the scene; the job resolves
    // its own client when it runs.
    APP_TRY(m_core->llm()->resolve(llm::Scene::minutes, request.model));
    std::optional<std::string> instruction;
    // An instruction of nothing but spaces counts as none, so the job does not receive an empty
    // one.
    if (request.instruction) {
        const auto trimmed = domain::text::trim(*request.instruction);
        if (!trimmed.empty()) instruction = std::string(trimmed);
    }
    return queue(Task{Task::Summarize{std::string(id), std::move(instruction), request.model}});
}

// Needs no earlier transcript, only that the recording has ended; the new status and result are
// left to the job.
Result<void> MeetingsService::transcribe_again(std::string_view id) {
    APP_TRY(check_not_recording(id));
    return queue(Task{Task::Transcribe{std::string(id)}});
}

// The caller's `version` goes down to the transaction together with the edit. The segment returned
// is the stored one, which may differ from the text sent, at least by its trimmed spaces.
Result<domain::meeting::Segment> MeetingsService::edit_segment(std::string_view id, std::uint32_t segment,
                                                               std::string_view version, std::string_view text) {
    const auto trimmed = domain::text::trim(text);
    if (trimmed.empty()) return std::unexpected(AppError::invalid("内容不能为空"));
    auto stored = APP_TRY(edit_segment_tx(*m_core->db(), id, version, segment, trimmed));
    meeting_changed(id);
    return stored;
}

Result<std::vector<domain::meeting::Speaker>> MeetingsService::merge_speakers(std::string_view id,
                                                                              std::string_view version,
                                                                              std::uint32_t from, std::uint32_t into) {
    // Refused before the database is touched, since merging a speaker into itself has no meaning.
    if (from == into) return std::unexpected(AppError::invalid("不能合并到同一说话人"));
    auto speakers = APP_TRY(merge_speakers_tx(*m_core->db(), id, version, from, into));
    meeting_changed(id);
    return speakers;
}

Result<std::vector<domain::meeting::Speaker>> MeetingsService::rename_speaker(std::string_view id,
                                                                              std::string_view version,
                                                                              std::uint32_t index,
                                                                              std::string_view name) {
    // Trimmed, then cut to the limit. Unlike a meeting title, a name left empty is not refused
    // here but passed on.
    const auto clean = domain::text::first_chars(domain::text::trim(name), max_speaker_name_chars);
    auto speakers = APP_TRY(rename_speaker_tx(*m_core->db(), id, version, index, clean));
    meeting_changed(id);
    return speakers;
}

Result<RestoredTranscript> MeetingsService::restore_transcript(std::string_view id, std::string_view version) {
    auto restored = APP_TRY(restore_transcript_tx(*m_core->db(), id, version));
    meeting_changed(id);
    return restored;
}

Result<store::TranscriptView> MeetingsService::revert_corrections(std::string_view id, std::string_view version,
                                                                  std::optional<std::uint32_t> segment,
                                                                  const std::optional<std::string>& corrected) {
    APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        // Checked in the same transaction as the revert, so corrections are not reverted on the
        // strength of a version that was replaced in between.
        APP_TRY(store::transcripts::check_current(tx, id, version));
        return store::corrections::revert(tx, id, segment, corrected);
    }));
    meeting_changed(id);
    // Read again after the commit, so the caller gets the transcript as it now stands.
    return store::read_corrections(*m_core->db(), id);
}

}  // namespace app::meetings
