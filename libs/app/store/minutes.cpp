/*
 * Stores and reads a meeting's minutes as rows that hold keywords and blocks as JSON text. Full
 * reads share one column list and one row reader; get and current then fill in the action items,
 * while versions returns rows as stored. save strips those items on the way in. set_current moves
 * the meeting's pointer and goes on to set_doc, which reads back through current to rewrite the
 * search text, so the pointer has to change first.
 */
#include "app/store/minutes.h"

#include <variant>

#include "domain/minutes/visit.h"
#include "app/store/actions.h"
#include "domain/json/read.h"

namespace app::store::minutes {

namespace {

using domain::minutes::Block;
using domain::minutes::BlockContent;
using domain::minutes::Minutes;

// The column order is the contract with read_row, which reads by index 0 to 9. As a macro it lets
// a query append its WHERE clause by literal concatenation.
#define FULL_ROW "SELECT id, meeting_id, created_at, model, title, tldr, keywords, blocks, edited, effort FROM minutes"

Result<Minutes> read_row(const Row& r) {
    Minutes m;
    m.id = APP_TRY(r.get<std::string>(0));
    m.meeting_id = APP_TRY(r.get<std::string>(1));
    m.created_at = APP_TRY(r.get<std::int64_t>(2));
    m.model = APP_TRY(r.get<std::string>(3));
    m.title = APP_TRY(r.get<std::string>(4));
    m.tldr = APP_TRY(r.get<std::string>(5));
    const auto keywords = APP_TRY(r.get<std::string>(6));
    auto k = domain::json::read_text<std::vector<std::string>>(keywords);
    // Text that does not parse fails the whole read instead of passing for minutes without
    // keywords.
    if (!k) return std::unexpected(unreadable("minutes keywords", keywords));
    m.keywords = std::move(*k);
    const auto blocks = APP_TRY(r.get<std::string>(7));
    auto b = Block::list_from_json(blocks);
    if (!b) return std::unexpected(unreadable("minutes blocks", b.error().message));
    m.blocks = std::move(*b);
    m.edited = APP_TRY(r.get<bool>(8));
    m.effort = APP_TRY(r.get<std::optional<std::string>>(9));
    return m;
}

}  // namespace

Result<std::vector<Minutes>> versions(Connection& conn, std::string_view meeting) {
    return conn.query_all(FULL_ROW " WHERE meeting_id = ?1 ORDER BY id", read_row, meeting);
}

Result<Minutes> get(Connection& conn, std::string_view meeting, std::string_view minutes_id) {
    // Both keys must match, so an id that belongs to another meeting ends as not found.
    auto m = APP_TRY(conn.query_row(FULL_ROW " WHERE meeting_id = ?1 AND id = ?2", read_row, meeting, minutes_id));
    if (!m) return std::unexpected(AppError::not_found("纪要版本不存在"));
    APP_TRY(actions::attach_to_minutes(conn, *m));
    return std::move(*m);
}

Result<std::optional<Minutes>> current(Connection& conn, std::string_view meeting) {
    // Without a current version the subquery is NULL, which equals no id, so the result is an
    // empty optional and not an error.
    auto m = APP_TRY(conn.query_row(FULL_ROW " WHERE id = (SELECT current_minutes_id FROM meeting WHERE id = ?1)",
                                    read_row, meeting));
    if (m) APP_TRY(actions::attach_to_minutes(conn, *m));
    return m;
}

Result<std::vector<MinutesVersion>> list(Connection& conn, std::string_view meeting) {
    return conn.query_all(
        "SELECT n.id, n.created_at, n.model, n.edited, n.id = m.current_minutes_id, n.effort FROM minutes n "
        "JOIN meeting m ON m.id = n.meeting_id WHERE n.meeting_id = ?1 ORDER BY n.created_at DESC, n.id DESC",
        [](const Row& r) -> Result<MinutesVersion> {
            MinutesVersion v;
            v.id = APP_TRY(r.get<std::string>(0));
            v.created_at = APP_TRY(r.get<std::int64_t>(1));
            v.model = APP_TRY(r.get<std::string>(2));
            v.edited = APP_TRY(r.get<bool>(3));
            // With no current version set, the SQL comparison gives NULL and not 0, hence the
            // optional read.
            v.current = APP_TRY(r.get<std::optional<bool>>(4)).value_or(false);
            v.effort = APP_TRY(r.get<std::optional<std::string>>(5));
            return v;
        },
        meeting);
}

Result<void> save(Connection& conn, const Minutes& minutes) {
    // The items are cleared in a copy, so the caller's minutes keep theirs.
    Minutes copy = minutes;
    for (auto& b : copy.blocks)
        if (auto* a = std::get_if<BlockContent::Actions>(&b.content.value)) a->items.clear();
    // On a conflict, meeting_id, created_at, model and effort keep the values of the first insert.
    APP_TRY(conn.execute(
        "INSERT INTO minutes(id, meeting_id, created_at, model, title, tldr, keywords, blocks, edited, effort) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT(id) DO UPDATE SET title = excluded.title, tldr = excluded.tldr, keywords = excluded.keywords, "
        "blocks = excluded.blocks, edited = excluded.edited",
        copy.id, copy.meeting_id, copy.created_at, copy.model, copy.title, copy.tldr,
        domain::json::write_text(copy.keywords), Block::list_to_json(copy.blocks), copy.edited, copy.effort));
    return {};
}

Result<void> set_current(Connection& conn, std::string_view meeting, std::string_view minutes_id) {
    APP_TRY(conn.execute("UPDATE meeting SET current_minutes_id = ?2 WHERE id = ?1", meeting, minutes_id));
    return set_doc(conn, meeting);
}

Result<void> set_doc(Connection& conn, std::string_view meeting) {
    const auto m = APP_TRY(current(conn, meeting));
    // With no current version an empty text overwrites the row, so the words of an earlier one do
    // not linger in the search.
    const std::string text = m ? domain::minutes::visit::plain_text(*m) : std::string();
    APP_TRY(conn.execute(
        "INSERT INTO doc(meeting_id, field, text) VALUES (?1, 'minutes', ?2)\n"
        "         ON CONFLICT(meeting_id, field) DO UPDATE SET text = excluded.text",
        meeting, text));
    return {};
}

}  // namespace app::store::minutes
