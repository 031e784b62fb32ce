/*
 * Translates conversations and their messages between C++ records and the rows of `ask_thread` and
 * `ask_message`. Reads go through two row readers that fetch columns by index and turn JSON text
 * and state words back into typed values. Saves do the reverse and upsert by id, so one call
 * serves both a new record and a later rewrite of it. The thread has to be saved before its
 * messages, because a message insert depends on the thread row being there.
 */
#include "app/store/ask.h"

#include "domain/json/read.h"

namespace app::store::ask {

namespace {

using domain::ask::MessageState;
using domain::ask::Role;

// A macro, so that each query can add its own WHERE or ORDER BY through literal concatenation.
// read_thread fetches by position: this column order and its indexes 0 to 4 must change together.
#define THREAD_COLUMNS "SELECT id, title, scope, updated_at, model FROM ask_thread"

// Turns a JSON parse failure into an AppError, so a row reader can pass it on just like a failed
// column read.
template <class T>
Result<T> parsed(domain::json::Result<T> value) {
    if (!value) return std::unexpected(AppError::from_json(value.error()));
    return std::move(*value);
}

Result<AskThread> read_thread(const Row& r) {
    AskThread t;
    t.id = APP_TRY(r.get<std::string>(0));
    t.title = APP_TRY(r.get<std::string>(1));
    t.scope = APP_TRY(parsed(domain::ask::AskScope::from_json(APP_TRY(r.get<std::string>(2)))));
    t.updated_at = APP_TRY(r.get<std::int64_t>(3));
    // A NULL column leaves the model empty; text that is present must parse, or the whole row
    // fails.
    if (auto model = APP_TRY(r.get<std::optional<std::string>>(4)))
        t.model = APP_TRY(parsed(domain::settings::ModelChoice::from_json(*model)));
    return t;
}

// Indexes 0 to 14 follow the SELECT list in messages(), so a new column belongs at the end of
// both.
Result<Message> read_row(const Row& r) {
    Message m;
    m.id = APP_TRY(r.get<std::string>(0));
    m.thread_id = APP_TRY(r.get<std::string>(1));
    const auto role = APP_TRY(r.get<std::string>(2));
    // An unknown word is an error that carries the word, not a default role. A role added to
    // save_message must be added here too, or its rows can no longer be read. The state below
    // follows the same rule.
    if (role == "user") m.role = Role::user;
    else if (role == "assistant") m.role = Role::assistant;
    else return std::unexpected(AppError::internal("ask_message.role", role));
    m.text = APP_TRY(r.get<std::string>(3));
    m.citations = APP_TRY(parsed(domain::ask::Citation::list_from_json(APP_TRY(r.get<std::string>(4)))));
    const auto state = APP_TRY(r.get<std::string>(5));
    if (state == "streaming") m.state = MessageState::streaming;
    else if (state == "done") m.state = MessageState::done;
    else if (state == "failed") m.state = MessageState::failed;
    else return std::unexpected(AppError::internal("ask_message.state", state));
    m.error = APP_TRY(r.get<std::optional<std::string>>(6));
    m.created_at = APP_TRY(r.get<std::int64_t>(7));
    m.model = APP_TRY(r.get<std::optional<std::string>>(8));
    m.effort = APP_TRY(r.get<std::optional<std::string>>(9));
    m.duration_ms = APP_TRY(r.get<std::optional<std::int64_t>>(10));
    m.reasoning = APP_TRY(r.get<std::optional<std::string>>(11));
    m.thought_ms = APP_TRY(r.get<std::optional<std::int64_t>>(12));
    m.searched = APP_TRY(parsed(domain::ask::SearchedMeeting::list_from_json(APP_TRY(r.get<std::string>(13)))));
    m.steps = APP_TRY(parsed(domain::ask::AskStep::list_from_json(APP_TRY(r.get<std::string>(14)))));
    return m;
}

}  // namespace

Result<AskThread> thread(Connection& conn, std::string_view id) {
    auto t = APP_TRY(conn.query_row(THREAD_COLUMNS " WHERE id = ?1", read_thread, id));
    if (!t) return std::unexpected(AppError::not_found("对话不存在或已删除"));
    return std::move(*t);
}

Result<AskThread> thread_of_message(Connection& conn, std::string_view message_id) {
    // For an unknown message the subquery yields NULL, and `id = NULL` matches no row, so that
    // case ends in the not-found error below.
    auto t = APP_TRY(conn.query_row(
        THREAD_COLUMNS " WHERE id = (SELECT thread_id FROM ask_message WHERE id = ?1)", read_thread, message_id));
    if (!t) return std::unexpected(AppError::not_found("回答不存在或已删除"));
    return std::move(*t);
}

Result<std::vector<AskThread>> threads(Connection& conn) {
    return conn.query_all(THREAD_COLUMNS " ORDER BY updated_at DESC", read_thread);
}

// The upsert changes an existing row in place, where a REPLACE would delete it first. All columns
// but the id are overwritten, so a thread without a model sets the column back to NULL.
Result<void> save_thread(Connection& conn, const AskThread& t) {
    const std::string scope = t.scope.to_json();
    std::optional<std::string> model;
    if (t.model) model = t.model->to_json();
    APP_TRY(conn.execute(
        "INSERT INTO ask_thread(id, title, scope, updated_at, model) VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "ON CONFLICT(id) DO UPDATE SET title = excluded.title, scope = excluded.scope,\n"
        "updated_at = excluded.updated_at, model = excluded.model",
        t.id, t.title, scope, t.updated_at, model));
    return {};
}

Result<void> save_message(Connection& conn, const Message& m) {
    // The last branch of each choice is a catch-all: a new enum value would be stored as
    // "assistant" or "failed" without any error.
    const std::string_view role = m.role == Role::user ? "user" : "assistant";
    const std::string_view state = m.state == MessageState::streaming ? "streaming"
                                   : m.state == MessageState::done    ? "done"
                                                                      : "failed";
    const std::string citations = domain::json::write_text(m.citations);
    const std::string searched = domain::json::write_text(m.searched);
    const std::string steps = domain::json::write_text(m.steps);
    // The values come from a SELECT rather than VALUES so that WHERE EXISTS can reduce them to
    // zero rows. On conflict, thread_id and role keep their first values while the rest is
    // replaced; a streamed answer can thus be saved again under its id as it grows.
    APP_TRY(conn.execute(
        "INSERT INTO ask_message(id, thread_id, role, text, citations, state, error, created_at, model, effort,\n"
        "duration_ms, reasoning, thought_ms, searched, steps)\n"
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15\n"
        "WHERE EXISTS (SELECT 1 FROM ask_thread WHERE id = ?2)\n"
        "ON CONFLICT(id) DO UPDATE SET text = excluded.text, citations = excluded.citations,\n"
        "state = excluded.state, error = excluded.error, model = excluded.model, effort = excluded.effort,\n"
        "created_at = excluded.created_at, duration_ms = excluded.duration_ms, reasoning = excluded.reasoning,\n"
        "thought_ms = excluded.thought_ms, searched = excluded.searched, steps = excluded.steps",
        m.id, m.thread_id, role, m.text, citations, state, m.error, m.created_at, m.model, m.effort, m.duration_ms,
        m.reasoning, m.thought_ms, searched, steps));
    return {};
}

// The order is that of the id text, so it is chronological only as long as newer messages get
// greater ids.
Result<std::vector<Message>> messages(Connection& conn, std::string_view thread_id) {
    return conn.query_all(
        "SELECT id, thread_id, role, text, citations, state, error, created_at, model, effort, duration_ms,\n"
        "reasoning, thought_ms, searched, steps FROM ask_message WHERE thread_id = ?1 ORDER BY id",
        read_row, thread_id);
}

Result<void> delete_thread(Connection& conn, std::string_view id) {
    APP_TRY(conn.execute("DELETE FROM ask_thread WHERE id = ?1", id));
    return {};
}

// Touches only state and error, so the text an answer had reached stays readable. It matches every
// streaming row in all threads, including one still being written, so it must run before new
// answers start.
Result<std::int64_t> fail_streaming(Connection& conn, std::string_view error) {
    return conn.execute("UPDATE ask_message SET state = 'failed', error = ?1 WHERE state = 'streaming'", error);
}

}  // namespace app::store::ask
