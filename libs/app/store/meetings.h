#pragma once

// The SQL layer over table `meeting`: summaries for lists, the extra fields,
// inserts and single-column updates. Functions run inside the caller's read
// or transaction and never open their own. Updates of a missing id succeed
// and change nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/archive/records.h"
#include "domain/meeting/enums.h"
#include "domain/meeting/summary.h"

namespace app::store::meetings {

struct MeetingExtra {
    std::string notes;
    std::vector<std::uint32_t> marks;
    std::vector<std::string> attendees;
    std::optional<std::string> calendar_event_id;
    bool title_locked = false;
    std::optional<std::string> audio;
    std::optional<std::string> current_minutes_id;

    bool operator==(const MeetingExtra&) const = default;
};

struct NewMeeting {
    std::string id;
    std::string title;
    bool title_locked = false;
    std::int64_t started_at = 0;
    std::uint32_t duration_ms = 0;
    domain::meeting::MeetingStatus status = domain::meeting::MeetingStatus::recording;
    bool imported = false;
    std::optional<std::string> folder_id;
    std::vector<std::string> attendees;
    std::optional<std::string> calendar_event_id;
};

using ListFilter = domain::archive::ListFilter;

// NotFound "会议不存在或已删除" without a row.
Result<domain::meeting::MeetingSummary> get(Connection& conn, std::string_view id);
// Newest first (equal starts: larger id first), speakers attached.
Result<std::vector<domain::meeting::MeetingSummary>> list(Connection& conn, const ListFilter& filter);
// A window of `list`: at most `limit` rows after the row `after` names, in the
// list's order. Only the window's rows are read, so its cost does not grow
// with the archive.
struct Cursor {
    std::int64_t started_at = 0;
    std::string id;
    bool operator==(const Cursor&) const = default;
};
Result<std::vector<domain::meeting::MeetingSummary>> window(Connection& conn, const ListFilter& filter,
                                                            std::uint32_t limit, const std::optional<Cursor>& after);
// The whole list in its order, without the rows' contents: the ids and start
// times the filter keeps, and the counts of the filter's folder and trash
// state before its open-action and start-time conditions.
Result<domain::archive::MeetingOutline> outline(Connection& conn, const ListFilter& filter);
// The JSON text of `outline` (compact, its keys in their order), written a
// piece at a time from a compact copy of the rows read at once: the text is
// never held whole, and the read ends before the first piece is written.
// A large archive's copy is kept in an unnamed file beside the database (in
// memory when the disk is full), so what it holds does not grow with it.
class OutlineText {
public:
    struct Rows;
    explicit OutlineText(std::unique_ptr<Rows> rows);
    OutlineText(OutlineText&&) noexcept;
    OutlineText& operator=(OutlineText&&) noexcept;
    ~OutlineText();

    // Appends the next piece of the text to `out`, about `bytes` long (longer
    // by one id at most); false, appending nothing, once the text is done or
    // when it cannot go on (`failed`).
    bool next(std::string& out, std::size_t bytes);
    // The rows of a large archive, kept in a file, could not be read back:
    // the text stops short.
    bool failed() const { return m_failed; }

private:
    std::unique_ptr<Rows> m_rows;
    std::uint8_t m_part = 0;
    std::size_t m_at = 0;
    bool m_failed = false;
};
Result<OutlineText> outline_text(Connection& conn, const ListFilter& filter);
// The same text whole.
Result<std::string> outline_json(Connection& conn, const ListFilter& filter);
// What choosing among many meetings needs of each: the meetings `list` gives
// for the filter that have a transcript and are not recording, in its order.
// Rows of those whose status, source or duration cannot be read fail it as
// they fail `list`. The rest of the summary, speakers included, is not read.
struct Listed {
    std::string id;
    std::int64_t started_at = 0;
};
Result<std::vector<Listed>> with_transcript(Connection& conn, const ListFilter& filter);
Result<MeetingExtra> extra(Connection& conn, std::string_view id);
// The first meeting in the list's order (trash left out) that has minutes,
// started before `before` and whose title without white space at either end
// is `title`; none when no meeting is such. Speakers attached.
Result<std::optional<domain::meeting::MeetingSummary>> previous_with_minutes(Connection& conn, std::string_view title,
                                                                             std::int64_t before);
// The folder of a meeting outside the trash (an empty inner value: none);
// none for a meeting that is unknown or trashed.
Result<std::optional<std::optional<std::string>>> folder_of(Connection& conn, std::string_view id);
Result<std::vector<std::string>> ids_with_status(Connection& conn, domain::meeting::MeetingStatus status);
// Every meeting's id, trashed ones too, in byte order.
Result<std::vector<std::string>> all_ids(Connection& conn);
Result<std::vector<std::string>> trashed_before(Connection& conn, std::int64_t cutoff_ms);
// Calendar event id -> the most recently started meeting outside the trash.
Result<std::map<std::string, std::string>> by_calendar_event(Connection& conn);
Result<bool> exists(Connection& conn, std::string_view id);
Result<std::uint64_t> count_live(Connection& conn);

Result<void> insert(Connection& conn, const NewMeeting& meeting);
Result<void> set_status(Connection& conn, std::string_view id, domain::meeting::MeetingStatus status,
                        const std::optional<std::string>& error);
// Whether the user's title stays when minutes bring one.
enum class TitleLock { unlocked, locked };
Result<void> set_title(Connection& conn, std::string_view id, std::string_view title, TitleLock lock);
Result<void> set_marks(Connection& conn, std::string_view id, const std::vector<std::uint32_t>& marks);
Result<void> set_notes(Connection& conn, std::string_view id, std::string_view notes);
Result<void> set_folder(Connection& conn, std::string_view id, const std::optional<std::string>& folder_id);
Result<void> set_audio(Connection& conn, std::string_view id, std::string_view file_name);
Result<void> set_duration(Connection& conn, std::string_view id, std::uint32_t duration_ms);
Result<void> set_trashed(Connection& conn, std::string_view id, std::optional<std::int64_t> at_ms);
// Everything hanging on the meeting goes with it (foreign keys, triggers).
Result<void> remove(Connection& conn, std::string_view id);

// Text forms of the typed columns.
std::string_view status_text(domain::meeting::MeetingStatus status);

}  // namespace app::store::meetings
