#pragma once

// Puts meetings, transcripts, minutes and action items into a database, for
// tests of the services and of the routes over them. Each helper runs one
// transaction that must succeed.

#include <cstdint>
#include <optional>
#include <string>

#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/minutes.h"
#include "app/store/transcripts.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"
#include "store_fixture.h"

namespace app::testing::seed {

template <class F>
auto write(store::Db& db, F&& f) {
    return ok(db.transaction([&](store::Tx& tx) { return f(tx.conn()); }));
}

inline void meeting(store::Db& db, const store::meetings::NewMeeting& m) {
    write(db, [&](store::Connection& c) { return store::meetings::insert(c, m); });
}

// A transcript version made current, with its rows.
inline void transcript(store::Db& db, const std::string& meeting, const std::string& version,
                       const domain::meeting::Transcript& transcript, std::int64_t created_at = 1) {
    write(db, [&](store::Connection& c) -> Result<void> {
        APP_TRY(c.execute("INSERT INTO transcript(id, meeting_id, created_at, model) VALUES (?1, ?2, ?3, 'm')", version,
                          meeting, created_at));
        APP_TRY(store::transcripts::write_segments(c, meeting, transcript));
        return store::transcripts::set_current(c, meeting, version);
    });
}

// A minutes version; made current when `current`.
inline void minutes(store::Db& db, const domain::minutes::Minutes& minutes, bool current) {
    write(db, [&](store::Connection& c) -> Result<void> {
        APP_TRY(store::minutes::save(c, minutes));
        if (current)
            APP_TRY(c.execute("UPDATE meeting SET current_minutes_id = ?2 WHERE id = ?1", minutes.meeting_id,
                              minutes.id));
        return store::minutes::set_doc(c, minutes.meeting_id);
    });
}

inline void action(store::Db& db, const std::string& meeting, const std::string& id, const std::string& text,
                   std::optional<std::string> owner, std::int64_t position = 0) {
    write(db, [&](store::Connection& c) {
        return c.execute("INSERT INTO action(id, meeting_id, position, text, owner) VALUES (?1, ?2, ?3, ?4, ?5)", id,
                         meeting, position, text, owner);
    });
}

}  // namespace app::testing::seed
