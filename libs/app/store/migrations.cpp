/*
 * Builds the SQLite schema in numbered steps and brings an open database up to the newest one. A
 * database's version is the number of steps it has had, so a step's place in the list is its
 * identity. The migrating function takes the steps from the active list, which is the built-in one
 * unless a scoped object has put another in its place; the version count follows the same choice.
 * Later steps build on tables that the first creates, and they also index or count rows already
 * stored, so the order of the list matters.
 */
#include "app/store/migrations.h"

#include <array>
#include <string>

#include "app/store/connection.h"

namespace app::store {

namespace {

// The whole schema of version 1. The text runs as one batch inside the
// migration's transaction; foreign keys are on for the connection, so the
// ON DELETE actions hold.
constexpr const char* version_1 = R"sql(
CREATE TABLE folder (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT NOT NULL,
    color TEXT NOT NULL,
    position INTEGER NOT NULL
) STRICT;

CREATE TABLE meeting (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    title_locked INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    error TEXT,
    source TEXT NOT NULL,
    origin TEXT UNIQUE,
    folder_id TEXT REFERENCES folder(id) ON DELETE SET NULL,
    notes TEXT NOT NULL DEFAULT '',
    marks TEXT NOT NULL DEFAULT '[]',
    attendees TEXT NOT NULL DEFAULT '[]',
    calendar_event_id TEXT,
    audio TEXT,
    current_minutes_id TEXT,
    current_transcript_id TEXT,
    trashed_at INTEGER
) STRICT;
CREATE INDEX meeting_started ON meeting(started_at DESC);
CREATE INDEX meeting_calendar ON meeting(calendar_event_id) WHERE calendar_event_id IS NOT NULL;

CREATE TABLE speaker (
    meeting_id TEXT NOT NULL REFERENCES meeting(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    name TEXT,
    PRIMARY KEY (meeting_id, idx)
) STRICT, WITHOUT ROWID;

CREATE TABLE segment (
    rowid INTEGER PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meeting(id) ON DELETE CASCADE,
    id INTEGER NOT NULL,
    speaker INTEGER NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    text TEXT NOT NULL,
    UNIQUE (meeting_id, id)
) STRICT;

CREATE TABLE minutes (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meeting(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    model TEXT NOT NULL,
    title TEXT NOT NULL,
    tldr TEXT NOT NULL,
    keywords TEXT NOT NULL,
    blocks TEXT NOT NULL,
    edited INTEGER NOT NULL,
    effort TEXT
) STRICT;
CREATE INDEX minutes_meeting ON minutes(meeting_id, created_at DESC);

CREATE TABLE action (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meeting(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    text TEXT NOT NULL,
    owner TEXT,
    due TEXT,
    done INTEGER NOT NULL DEFAULT 0,
    refs TEXT NOT NULL DEFAULT '[]',
    kept INTEGER NOT NULL DEFAULT 0,
    rev INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX action_meeting ON action(meeting_id, position);
CREATE INDEX action_due ON action(due) WHERE due IS NOT NULL;
CREATE TRIGGER action_rev AFTER UPDATE ON action
WHEN NEW.rev = OLD.rev
BEGIN
    UPDATE action SET rev = OLD.rev + 1 WHERE id = NEW.id;
END;

CREATE TABLE transcript (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meeting(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    model TEXT,
    edited INTEGER NOT NULL DEFAULT 0,
    body TEXT,
    corrected INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX transcript_meeting ON transcript(meeting_id, created_at DESC);

CREATE TABLE correction (
    transcript_id TEXT NOT NULL REFERENCES transcript(id) ON DELETE CASCADE,
    segment_id INTEGER NOT NULL,
    original TEXT NOT NULL,
    corrected TEXT NOT NULL,
    reason TEXT NOT NULL,
    PRIMARY KEY (transcript_id, segment_id, corrected)
) STRICT, WITHOUT ROWID;

CREATE TABLE segment_edit (
    transcript_id TEXT NOT NULL REFERENCES transcript(id) ON DELETE CASCADE,
    segment_id INTEGER NOT NULL,
    PRIMARY KEY (transcript_id, segment_id)
) STRICT, WITHOUT ROWID;

CREATE TABLE speaker_timeline (
    transcript_id TEXT PRIMARY KEY REFERENCES transcript(id) ON DELETE CASCADE,
    algorithm INTEGER NOT NULL,
    turns TEXT NOT NULL
);

CREATE TABLE job (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    state TEXT NOT NULL,
    meeting_id TEXT REFERENCES meeting(id) ON DELETE CASCADE,
    model_id TEXT,
    payload TEXT NOT NULL,
    stage TEXT NOT NULL,
    error TEXT,
    started_at INTEGER NOT NULL,
    interruptions INTEGER NOT NULL DEFAULT 0
) STRICT;

CREATE TABLE ask_thread (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    scope TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    model TEXT
) STRICT;

CREATE TABLE ask_message (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL REFERENCES ask_thread(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    text TEXT NOT NULL,
    citations TEXT NOT NULL,
    state TEXT NOT NULL,
    error TEXT,
    created_at INTEGER NOT NULL,
    model TEXT,
    effort TEXT,
    duration_ms INTEGER,
    reasoning TEXT,
    thought_ms INTEGER,
    searched TEXT NOT NULL DEFAULT '[]',
    steps TEXT NOT NULL DEFAULT '[]'
) STRICT;
CREATE INDEX ask_message_thread ON ask_message(thread_id, id);

CREATE TABLE change_set (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meeting(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    model TEXT NOT NULL,
    steps TEXT NOT NULL DEFAULT '[]',
    note TEXT,
    error TEXT
) STRICT;
CREATE INDEX change_set_meeting ON change_set(meeting_id, created_at);

CREATE TABLE proposal (
    id TEXT PRIMARY KEY,
    change_set_id TEXT NOT NULL REFERENCES change_set(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    op TEXT NOT NULL,
    reason TEXT NOT NULL,
    refs TEXT NOT NULL DEFAULT '[]',
    before TEXT,
    base_rev INTEGER,
    status TEXT NOT NULL,
    undo TEXT,
    applied_rev INTEGER
) STRICT;
CREATE INDEX proposal_change_set ON proposal(change_set_id, position);

CREATE TABLE setting (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
) STRICT, WITHOUT ROWID;

CREATE TABLE doc (
    rowid INTEGER PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meeting(id) ON DELETE CASCADE,
    field TEXT NOT NULL,
    text TEXT NOT NULL,
    UNIQUE (meeting_id, field)
) STRICT;

CREATE TRIGGER meeting_doc_insert AFTER INSERT ON meeting
BEGIN
    INSERT INTO doc(meeting_id, field, text) VALUES (new.id, 'title', new.title), (new.id, 'notes', new.notes);
END;
CREATE TRIGGER meeting_doc_update AFTER UPDATE OF title, notes ON meeting
BEGIN
    UPDATE doc SET text = new.title WHERE meeting_id = new.id AND field = 'title' AND text <> new.title;
    UPDATE doc SET text = new.notes WHERE meeting_id = new.id AND field = 'notes' AND text <> new.notes;
END;

CREATE VIRTUAL TABLE segment_fts USING fts5(text, content='segment', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER segment_fts_insert AFTER INSERT ON segment
BEGIN
    INSERT INTO segment_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER segment_fts_delete AFTER DELETE ON segment
BEGIN
    INSERT INTO segment_fts(segment_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER segment_fts_update AFTER UPDATE OF text ON segment
BEGIN
    INSERT INTO segment_fts(segment_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO segment_fts(rowid, text) VALUES (new.rowid, new.text);
END;

CREATE VIRTUAL TABLE doc_fts USING fts5(text, content='doc', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER doc_fts_insert AFTER INSERT ON doc
BEGIN
    INSERT INTO doc_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER doc_fts_delete AFTER DELETE ON doc
BEGIN
    INSERT INTO doc_fts(doc_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER doc_fts_update AFTER UPDATE OF text ON doc
BEGIN
    INSERT INTO doc_fts(doc_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO doc_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)sql";

// Every pair of neighbouring characters of each transcript line, so that the
// question ranking finds the lines holding a two-character term without
// reading them all (tokenizer "pairs", store/pairs.h). Filled from the lines
// already there.
constexpr const char* version_2 = R"sql(
CREATE VIRTUAL TABLE segment_pairs USING fts5(text, content='segment', content_rowid='rowid', tokenize='pairs', detail='none');
CREATE TRIGGER segment_pairs_insert AFTER INSERT ON segment
BEGIN
    INSERT INTO segment_pairs(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER segment_pairs_delete AFTER DELETE ON segment
BEGIN
    INSERT INTO segment_pairs(segment_pairs, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER segment_pairs_update AFTER UPDATE OF text ON segment
BEGIN
    INSERT INTO segment_pairs(segment_pairs, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO segment_pairs(rowid, text) VALUES (new.rowid, new.text);
END;
INSERT INTO segment_pairs(segment_pairs) VALUES ('rebuild');
)sql";

// The meetings that have at least one transcript line, kept by the lines'
// triggers. The meeting list asks this of every meeting; asking the lines'
// own index reads one page of it per meeting, this table a few pages in all.
// No insert here can conflict, whatever conflict clause the line's statement
// carries.
constexpr const char* version_3 = R"sql(
CREATE TABLE meeting_lines (
    meeting_id TEXT PRIMARY KEY REFERENCES meeting(id) ON DELETE CASCADE
) STRICT, WITHOUT ROWID;
CREATE TRIGGER meeting_lines_insert AFTER INSERT ON segment
BEGIN
    INSERT INTO meeting_lines(meeting_id) SELECT new.meeting_id
    WHERE NOT EXISTS (SELECT 1 FROM meeting_lines WHERE meeting_id = new.meeting_id);
END;
CREATE TRIGGER meeting_lines_delete AFTER DELETE ON segment
BEGIN
    DELETE FROM meeting_lines WHERE meeting_id = old.meeting_id
    AND NOT EXISTS (SELECT 1 FROM segment WHERE meeting_id = old.meeting_id);
END;
CREATE TRIGGER meeting_lines_move AFTER UPDATE OF meeting_id ON segment
BEGIN
    INSERT INTO meeting_lines(meeting_id) SELECT new.meeting_id
    WHERE NOT EXISTS (SELECT 1 FROM meeting_lines WHERE meeting_id = new.meeting_id);
    DELETE FROM meeting_lines WHERE meeting_id = old.meeting_id
    AND NOT EXISTS (SELECT 1 FROM segment WHERE meeting_id = old.meeting_id);
END;
INSERT INTO meeting_lines(meeting_id) SELECT id FROM meeting WHERE EXISTS (SELECT 1 FROM segment WHERE meeting_id = meeting.id);
)sql";


// The index of one- and two-character terms over lines and docs (tokenizer
// "folded", store/short_index.h). The rows already there are indexed after
// start-up, a batch at a time: "index_fill" holds the range of rowids still
// waiting per index, and the triggers leave rows in that range alone, so a
// row is in an index exactly when it is outside its waiting range. Finding
// the range reads the ends of the tables only, not their rows.
constexpr const char* version_4 = R"sql(
CREATE TABLE index_fill (
    name TEXT PRIMARY KEY,
    next INTEGER NOT NULL,
    top INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE VIRTUAL TABLE segment_short_fts USING fts5(text, content='segment', content_rowid='rowid', tokenize='folded', detail='none');
CREATE TRIGGER segment_short_insert AFTER INSERT ON segment
WHEN NOT EXISTS (SELECT 1 FROM index_fill WHERE name = 'segment_short_fts' AND new.rowid BETWEEN next AND top)
BEGIN
    INSERT INTO segment_short_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER segment_short_delete AFTER DELETE ON segment
WHEN NOT EXISTS (SELECT 1 FROM index_fill WHERE name = 'segment_short_fts' AND old.rowid BETWEEN next AND top)
BEGIN
    INSERT INTO segment_short_fts(segment_short_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER segment_short_update AFTER UPDATE OF text ON segment
WHEN NOT EXISTS (SELECT 1 FROM index_fill WHERE name = 'segment_short_fts' AND old.rowid BETWEEN next AND top)
BEGIN
    INSERT INTO segment_short_fts(segment_short_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO segment_short_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE VIRTUAL TABLE doc_short_fts USING fts5(text, content='doc', content_rowid='rowid', tokenize='folded', detail='none');
CREATE TRIGGER doc_short_insert AFTER INSERT ON doc
WHEN NOT EXISTS (SELECT 1 FROM index_fill WHERE name = 'doc_short_fts' AND new.rowid BETWEEN next AND top)
BEGIN
    INSERT INTO doc_short_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER doc_short_delete AFTER DELETE ON doc
WHEN NOT EXISTS (SELECT 1 FROM index_fill WHERE name = 'doc_short_fts' AND old.rowid BETWEEN next AND top)
BEGIN
    INSERT INTO doc_short_fts(doc_short_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER doc_short_update AFTER UPDATE OF text ON doc
WHEN NOT EXISTS (SELECT 1 FROM index_fill WHERE name = 'doc_short_fts' AND old.rowid BETWEEN next AND top)
BEGIN
    INSERT INTO doc_short_fts(doc_short_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO doc_short_fts(rowid, text) VALUES (new.rowid, new.text);
END;
INSERT INTO index_fill(name, next, top) SELECT 'segment_short_fts', (SELECT min(rowid) FROM segment),
    (SELECT max(rowid) FROM segment) WHERE EXISTS (SELECT 1 FROM segment);
INSERT INTO index_fill(name, next, top) SELECT 'doc_short_fts', (SELECT min(rowid) FROM doc),
    (SELECT max(rowid) FROM doc) WHERE EXISTS (SELECT 1 FROM doc);
)sql";

}  // namespace

// A step's index is the version it starts from: the entry at 0 turns an empty database into
// version 1, the entry at 3 turns version 3 into 4. A database that has had a step does not get it
// again, so an edit to an old text reaches only databases that have yet to run it. Schema changes
// therefore go in as a new entry at the end.
std::span<const Migration> migrations() {
    // The static array outlives the returned span, which only points into it. The declared size
    // has to grow with the entries, because a size above the number of initializers still compiles
    // and the empty extra entry would count as a version. On a new database the backfills in steps
    // 2 to 4 find no rows, so `index_fill` stays empty and the triggers index at once. With lines
    // at rowids 1 to 500, step 4 instead records next 1 and top 500, and a line inserted at 501 is
    // indexed straight away.
    static const std::array<Migration, 4> list{{{version_1}, {version_2}, {version_3}, {version_4}}};
    return list;
}

namespace {

// Shared by the whole process and not guarded by a lock, so it must not change while another
// thread is migrating or asking for the version. It owns nothing: the steps it points to must stay
// alive as long as it is set.
std::span<const Migration> injected;  // empty: the program's own list

}  // namespace

// Since an empty span means nothing is injected, injecting an empty list gives the built-in steps,
// not a schema without steps.
std::span<const Migration> active_migrations() {
    return injected.empty() ? migrations() : injected;
}

// The initializer saves the current list before the body replaces it, which lets scopes nest: an
// inner object remembers the outer one's list. The array behind `list` is not copied and must
// outlive this object.
ScopedMigrations::ScopedMigrations(std::span<const Migration> list) : m_previous(injected) {
    injected = list;
}

// Puts back what was active at construction, which may itself be an injected list. Nested objects
// must end in reverse order of creation; otherwise an older list comes back while a newer scope is
// still alive, or stays set after both are gone.
ScopedMigrations::~ScopedMigrations() {
    injected = m_previous;
}

// Follows the injected list too: 4 with the built-in steps, 2 while a list of two is injected.
int latest_version() {
    return static_cast<int>(active_migrations().size());
}

// `from` is the version the database has now, 0 for a new one, and must not be negative since it
// becomes an index. The connection must have no transaction open, because SQLite does not nest
// BEGIN and the rollback on failure would end the caller's own. The tokenizers "pairs" and
// "folded" must be registered on it beforehand, as steps 2 and 4 create full-text tables with
// them. Either every missing step takes effect or none does.
Result<void> migrate(Connection& conn, int from) {
    const auto list = active_migrations();
    const int latest = latest_version();
    // A database already at the latest version, or at a higher one left by a longer list, counts
    // as success and is not written to; its version number is not lowered.
    if (from >= latest) return {};
    // The lambda gives the early returns of the failing statements one place to land, so that the
    // rollback and the error text below are written once for all of them.
    auto run = [&]() -> Result<void> {
        APP_TRY(conn.execute_batch("BEGIN DEFERRED"));
        // From version 2 with latest 4 this runs the entries at 2 and 3, the texts of versions 3
        // and 4.
        for (int v = from; v < latest; ++v) APP_TRY(conn.execute_batch(list[static_cast<std::size_t>(v)].up));
        APP_TRY(conn.execute_batch("PRAGMA user_version = " + std::to_string(latest)));
        APP_TRY(conn.execute_batch("COMMIT"));
        return {};
    };
    auto done = run();
    if (!done) {
        // SQLite ends the transaction by itself on some errors, such as a full disk, and a
        // ROLLBACK would then fail; a failed BEGIN leaves none open either. The rollback's own
        // result is dropped so that the first error is the one reported.
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
        const AppError& e = done.error();
        // Whatever kind of error the statement gave, the caller gets an internal one. Its detail
        // comes from the underlying cause when there is one, otherwise from the error itself. `e`
        // refers into `done`, which is still alive here.
        return std::unexpected(AppError::internal("数据库升级", e.cause() ? e.cause()->debug() : e.debug()));
    }
    return {};
}

}  // namespace app::store
