#pragma once

// Minutes versions of a meeting. Exactly one version is current (what the
// meeting page shows, search finds and questions read). A generated version
// never changes after it is published (except that rewrite_all moves its
// references onto a new transcript): the user's first edit of it becomes a
// version of its own. Versions are never deleted here.
//
// The free functions run inside the caller's transaction (store::Tx) and do
// not commit; MinutesService runs its own transactions and sends
// "meetingChanged" only after a commit. Store failures are AppError (a full
// disk is "保存失败：磁盘空间不足"); on any error the caller's transaction rolls
// back version, current pointer, action rows, search text and title together.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/events.h"
#include "app/minutes/update.h"
#include "app/store/connection.h"
#include "app/store/meetings.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace app::store {
class Db;
}

namespace app::minutes::service {

using domain::minutes::Minutes;

// Stores a generated version and makes it current: the meeting's generated
// action rows are replaced by the version's action items (rows the user kept
// stay, and an item with a kept row's text is not added again), the search
// text follows, and the meeting takes the version's title unless its title is
// locked or the version has none.
Result<void> publish(store::Connection& conn, const Minutes& minutes);

// The meeting's current version; NotFound "暂无纪要" without one (the
// meetings store's error when the meeting does not exist).
Result<Minutes> current(store::Connection& conn, std::string_view meeting_id);

// The meeting takes the version's title (locked or not as `lock` says),
// unless the title is empty or the meeting's title is locked and `lock` is
// unlocked.
Result<void> set_title(store::Connection& conn, const Minutes& minutes, store::meetings::TitleLock lock);

// Moves the references of every version and of the meeting's action rows
// onto `transcript` (visit::move_refs).
Result<void> rewrite_all(store::Connection& conn, std::string_view meeting_id,
                         const domain::meeting::Transcript& transcript);

}  // namespace app::minutes::service

namespace app::minutes {

// Edits and restores of versions through the local API. Thread-safe: every
// call is one store transaction.
class MinutesService {
public:
    MinutesService(std::shared_ptr<store::Db> db, events::Events events);

    // Stores the edit of the current version and returns the current version
    // afterwards. The first edit of a generated version becomes a new version;
    // an edited version is updated in place; an edit that changes nothing
    // writes the version back as it was. A changed title locks the meeting's
    // title. References to sentences the transcript lacks are dropped, and
    // one outside its sentence is moved to the sentence start.
    // NotFound "暂无纪要" for a meeting without minutes.
    Result<domain::minutes::Minutes> edit(std::string_view meeting_id, const MinutesUpdate& update);

    // Makes an earlier version current again (renaming the meeting only when
    // its title is not locked). NotFound "纪要版本不存在" for an id the meeting
    // does not have.
    Result<domain::minutes::Minutes> restore(std::string_view meeting_id, std::string_view minutes_id);

    // One version; NotFound "纪要版本不存在" for an id the meeting does not have.
    Result<domain::minutes::Minutes> version(std::string_view meeting_id, std::string_view minutes_id) const;

private:
    std::shared_ptr<store::Db> m_db;
    events::Events m_events;
};

}  // namespace app::minutes
