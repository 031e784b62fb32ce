/*
 * Keeps the action items of meetings in the table `action` and makes their changes undoable. Edits
 * requested for a single item set `kept`, and replacing a meeting's list deletes only rows without
 * that mark, which is how such edits survive a new list. Applying a change returns an Undo built
 * from the row as it was, and that record is what the undo function later consumes. No transaction
 * is opened here, so a caller that needs several statements to stand or fall together must provide
 * one.
 */
#include "app/store/actions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <type_traits>
#include <variant>

#include "domain/minutes/visit.h"
#include "app/store/meetings.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"

namespace app::store::actions {

// Brings a date to a fixed width, so that stored dates sort and compare correctly as text:
// "2025-3-7" becomes "2025-03-07".
Result<std::string> normalize_date(std::string_view text) {
    const auto bad = [&] { return std::unexpected(AppError::invalid("日期格式不正确：" + std::string(text))); };
    // Year, month and day as digits separated by hyphens, nothing after.
    int parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int p = 0; p < 3; ++p) {
        const std::size_t begin = i;
        bool negative = false;
        // A sign is read for the year only. "-5-01-01" therefore parses as year -5 and is refused
        // by the range check further down.
        if (p == 0 && i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
        // The loop below takes at most six characters per part, sign included, so `v` cannot
        // exceed 999999. A seventh digit then stands where a hyphen or the end is expected and is
        // rejected.
        long v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - begin < 6) v = v * 10 + (text[i++] - '0');
        // Rejects a part without digits: in "2025--07" the month begins at the second hyphen and
        // nothing is read.
        if (i == begin || (negative && i == begin + 1)) return bad();
        parts[p] = static_cast<int>(negative ? -v : v);
        if (p < 2) {
            if (i >= text.size() || text[i] != '-') return bad();
            ++i;
        }
    }
    // Refuses trailing text, such as the time in "2025-03-07T10:00".
    if (i != text.size()) return bad();
    const std::chrono::year_month_day ymd{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                          std::chrono::day(static_cast<unsigned>(parts[2]))};
    // ok() knows the calendar, so 2024-02-29 passes and 2025-02-29 does not. The year bounds keep
    // the output at four digits, which text comparison relies on.
    if (!ymd.ok() || parts[1] < 1 || parts[2] < 1 || parts[0] < 0 || parts[0] > 9999) return bad();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", parts[0], parts[1], parts[2]);
    return std::string(buf);
}


namespace {

using domain::minutes::ActionItem;
using domain::minutes::Block;
using domain::minutes::BlockContent;
using domain::minutes::Ref;

// The order here is the order `read_item` counts in, and the prefix requires queries to alias the
// table as `a`. A new column has to be added in both places.
#define ITEM_COLUMNS "a.id, a.text, a.owner, a.due, a.done, a.refs"

// `from` is the index of the first item column: 0 when a query selects only these, 3 after the
// meeting columns, 4 after the row's own columns.
Result<ActionItem> read_item(const Row& r, int from) {
    ActionItem a;
    a.id = APP_TRY(r.get<std::string>(from));
    a.text = APP_TRY(r.get<std::string>(from + 1));
    a.owner = APP_TRY(r.get<std::optional<std::string>>(from + 2));
    a.due = APP_TRY(r.get<std::optional<std::string>>(from + 3));
    a.done = APP_TRY(r.get<bool>(from + 4));
    const auto refs = APP_TRY(r.get<std::string>(from + 5));
    // Unreadable references fail the whole read instead of yielding an item that has silently lost
    // them.
    auto parsed = Ref::list_from_json(refs);
    if (!parsed) return std::unexpected(unreadable("action refs", refs));
    a.refs = std::move(*parsed);
    return a;
}

AppError missing() {
    return AppError::not_found("待办不存在");
}

// Needed because an UPDATE or DELETE that matches no row succeeds in SQL; this turns an unknown id
// into an error.
Result<ActionRow> must_get(Connection& conn, std::string_view id) {
    auto row = APP_TRY(get(conn, id));
    if (!row) return std::unexpected(missing());
    return std::move(*row);
}

Result<std::string> clean_text(std::string_view text) {
    auto t = domain::text::trim(text);
    if (t.empty()) return std::unexpected(AppError::invalid("待办内容不能为空"));
    return std::string(t);
}

// No value means no due date and passes through. An empty string is not the same and is refused by
// normalize_date.
Result<std::optional<std::string>> clean_due(const std::optional<std::string>& due) {
    if (!due) return std::optional<std::string>();
    return std::optional<std::string>(APP_TRY(normalize_date(*due)));
}

Result<void> insert_full(Connection& conn, const ActionRow& r) {
    APP_TRY(conn.execute(
        "INSERT INTO action(id, meeting_id, position, text, owner, due, done, refs, kept, rev)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        r.item.id, r.meeting_id, r.position, r.item.text, r.item.owner, r.item.due, r.item.done,
        Ref::list_to_json(r.item.refs), r.kept, r.rev));
    return {};
}

// Leaves `rev` and `meeting_id` as they are in the table, so the revision carried in `r` has no
// effect here.
Result<void> restore_full(Connection& conn, const ActionRow& r) {
    APP_TRY(conn.execute(
        "UPDATE action SET position = ?2, text = ?3, owner = ?4, due = ?5, done = ?6, refs = ?7, kept = ?8\n"
        "WHERE id = ?1",
        r.item.id, r.position, r.item.text, r.item.owner, r.item.due, r.item.done, Ref::list_to_json(r.item.refs),
        r.kept));
    return {};
}

// Leaves `kept` alone, because it serves automatic rewrites: an item touched only by these can
// still be replaced by a new list.
Result<void> set_content(Connection& conn, const ActionItem& a) {
    APP_TRY(conn.execute("UPDATE action SET text = ?2, owner = ?3, refs = ?4 WHERE id = ?1", a.id, a.text, a.owner,
                         Ref::list_to_json(a.refs)));
    return {};
}

// `before` must have been read ahead of the change, otherwise the undo would restore the new
// state.
domain::assist::Undo restore_of(const ActionRow& before) {
    return {domain::assist::Undo::RestoreAction{before.meeting_id, before.position, before.kept, before.rev,
                                                before.item}};
}

}  // namespace

// A blank owner becomes no owner, so "  " is stored as NULL and not as an empty name.
std::optional<std::string> clean_owner(const std::optional<std::string>& owner) {
    if (!owner) return std::nullopt;
    auto t = domain::text::trim(*owner);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// MAX over no rows is NULL, which COALESCE turns into 0 for the first item. Gaps are not refilled:
// positions 0, 1 and 4 give 5.
Result<std::int64_t> next_position(Connection& conn, std::string_view meeting) {
    auto v = APP_TRY(conn.query_row("SELECT COALESCE(MAX(position) + 1, 0) FROM action WHERE meeting_id = ?1",
                                    [](const Row& r) { return r.get<std::int64_t>(0); }, meeting));
    return v.value_or(0);
}

Result<bool> position_taken(Connection& conn, std::string_view meeting, std::int64_t position) {
    auto v = APP_TRY(conn.query_row("SELECT 1 FROM action WHERE meeting_id = ?1 AND position = ?2",
                                    [](const Row& r) { return r.get<int>(0); }, meeting, position));
    return v.has_value();
}

Result<std::optional<ActionRow>> get(Connection& conn, std::string_view action_id) {
    return conn.query_row(
        "SELECT a.meeting_id, a.position, a.kept, a.rev, " ITEM_COLUMNS " FROM action a WHERE a.id = ?1",
        [](const Row& r) -> Result<ActionRow> {
            ActionRow row;
            row.meeting_id = APP_TRY(r.get<std::string>(0));
            row.position = APP_TRY(r.get<std::int64_t>(1));
            row.kept = APP_TRY(r.get<bool>(2));
            row.rev = APP_TRY(r.get<std::int64_t>(3));
            row.item = APP_TRY(read_item(r, 4));
            return row;
        },
        action_id);
}

Result<std::vector<ActionItem>> of_meeting(Connection& conn, std::string_view meeting) {
    return conn.query_all("SELECT " ITEM_COLUMNS " FROM action a WHERE a.meeting_id = ?1 ORDER BY a.position",
                          [](const Row& r) { return read_item(r, 0); }, meeting);
}

Result<std::vector<domain::minutes::MeetingAction>> open_actions(
    Connection& conn, bool open_only, const std::optional<std::pair<std::string, std::string>>& due_range) {
    // The join drops the actions of meetings in the trash.
    std::string sql = "SELECT m.id, m.title, m.started_at, " ITEM_COLUMNS
                      " FROM action a JOIN meeting m ON m.id = a.meeting_id\nWHERE m.trashed_at IS NULL";
    if (open_only) sql += " AND a.done = 0";
    std::optional<std::pair<std::string, std::string>> range;
    if (due_range) {
        // Compared as text, so both ends in the stored form.
        range.emplace(APP_TRY(normalize_date(due_range->first)),
                      APP_TRY(normalize_date(due_range->second)));
        // Both ends are included. Items without a due date drop out, since a comparison with NULL
        // is not true.
        sql += " AND a.due BETWEEN ?1 AND ?2";
    }
    // The id breaks ties between meetings with the same start time, so the actions of one meeting
    // stay together.
    sql += " ORDER BY m.started_at DESC, m.id DESC, a.position";
    auto map = [](const Row& r) -> Result<domain::minutes::MeetingAction> {
        domain::minutes::MeetingAction m;
        m.meeting_id = APP_TRY(r.get<std::string>(0));
        m.meeting_title = APP_TRY(r.get<std::string>(1));
        m.started_at = APP_TRY(r.get<std::int64_t>(2));
        m.item = APP_TRY(read_item(r, 3));
        return m;
    };
    // The two placeholders exist only when a range was given, so the values are bound only then.
    if (range) return conn.query_all(sql, map, range->first, range->second);
    return conn.query_all(sql, map);
}

Result<void> replace_unkept(Connection& conn, std::string_view meeting, const std::vector<ActionItem>& items) {
    // Has to come first: the list read next then holds only kept items, and new positions continue
    // after the last of them.
    APP_TRY(conn.execute("DELETE FROM action WHERE meeting_id = ?1 AND kept = 0", meeting));
    std::set<std::string> kept;
    for (auto& a : APP_TRY(of_meeting(conn, meeting))) kept.insert(std::move(a.text));
    auto p = APP_TRY(next_position(conn, meeting));
    auto st = APP_TRY(conn.prepare(
        "INSERT INTO action(id, meeting_id, position, text, owner, due, done, refs)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    for (const auto& a : items) {
        // Skips a new item whose text equals a kept one, so it is not listed twice. With "发送报告"
        // kept at position 2, the new list "发送报告", "订会议室" adds only the second, at position 3.
        if (kept.contains(a.text)) continue;
        APP_TRY(st.execute(a.id, meeting, p, a.text, a.owner, a.due, a.done, Ref::list_to_json(a.refs)));
        ++p;
    }
    return {};
}

// The table is the source of the actions: blocks of that kind already in the minutes are dropped
// and one block built from the rows takes their place.
Result<void> attach_to_minutes(Connection& conn, domain::minutes::Minutes& minutes) {
    auto items = APP_TRY(of_meeting(conn, minutes.meeting_id));
    std::string id = "actions";
    // The block count doubles as the mark for "none found yet", and as the place at the end when
    // there is none.
    std::size_t place = minutes.blocks.size();
    std::vector<Block> rest;
    for (auto& b : minutes.blocks) {
        if (std::holds_alternative<BlockContent::Actions>(b.content.value)) {
            // Only the first actions block sets id and place. `rest.size()` is its index once the
            // others are gone: in summary, actions, topic, actions it gives 1, and the result is
            // summary, actions, topic.
            if (place == minutes.blocks.size()) {
                id = b.id;
                place = rest.size();
            }
            continue;
        }
        rest.push_back(std::move(b));
    }
    place = std::min(place, rest.size());
    // Without items no block is added, even if the minutes had one.
    if (!items.empty())
        rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(place),
                    Block{id, BlockContent{BlockContent::Actions{std::move(items)}}});
    minutes.blocks = std::move(rest);
    return {};
}

Result<std::string> update_fields(Connection& conn, std::string_view action_id, const UpdateFields& request) {
    // All three fields are overwritten, so an absent owner or due date clears the stored one. The
    // date is checked before the row is touched.
    const auto owner = clean_owner(request.owner);
    const auto due = APP_TRY(clean_due(request.due));
    APP_TRY(must_get(conn, action_id));
    APP_TRY(conn.execute("UPDATE action SET owner = ?2, due = ?3, done = ?4, kept = 1 WHERE id = ?1", action_id, owner,
                         due, request.done));
    return APP_TRY(must_get(conn, action_id)).meeting_id;
}

Result<Applied> apply_changes(Connection& conn, const domain::assist::AssistOp& op) {
    using domain::assist::AssistOp;
    return std::visit(
        [&](const auto& o) -> Result<Applied> {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, AssistOp::AddAction>) {
                // Called only for its error; the meeting itself is not used.
                APP_TRY(meetings::get(conn, o.meeting_id));
                const auto p = APP_TRY(next_position(conn, o.meeting_id));
                const auto id = domain::id::new_id();
                // Checked before the row is built: an early return from inside
                // a braced initialiser would leak the members made so far.
                auto text = APP_TRY(clean_text(o.draft.text));
                auto due = APP_TRY(clean_due(o.draft.due));
                // Marked as kept, so a later replacement of the meeting's list leaves it in place.
                // Its revision 0 is the one reported in the result.
                ActionRow row{o.meeting_id, p, true, 0,
                              ActionItem{id, std::move(text), clean_owner(o.draft.owner), std::move(due), false,
                                         o.draft.refs}};
                APP_TRY(insert_full(conn, row));
                return Applied{0, o.meeting_id, id, {domain::assist::Undo::RemoveAction{id}}};
            } else if constexpr (std::is_same_v<O, AssistOp::EditAction>) {
                const auto text = APP_TRY(clean_text(o.text));
                const auto owner = clean_owner(o.owner);
                const auto due = APP_TRY(clean_due(o.due));
                const auto before = APP_TRY(must_get(conn, o.action_id));
                APP_TRY(conn.execute("UPDATE action SET text = ?2, owner = ?3, due = ?4, kept = 1 WHERE id = ?1",
                                     o.action_id, text, owner, due));
                // Read again because the UPDATE does not set `rev` itself; the result reports the
                // revision the row has now, while the undo carries the earlier row.
                const auto after = APP_TRY(must_get(conn, o.action_id));
                return Applied{after.rev, before.meeting_id, o.action_id, restore_of(before)};
            } else if constexpr (std::is_same_v<O, AssistOp::CompleteAction>) {
                const auto before = APP_TRY(must_get(conn, o.action_id));
                // Changes the mark alone; undoing it brings back whatever `done` was before, even
                // if it was already true.
                APP_TRY(conn.execute("UPDATE action SET done = ?2, kept = 1 WHERE id = ?1", o.action_id, true));
                const auto after = APP_TRY(must_get(conn, o.action_id));
                return Applied{after.rev, before.meeting_id, o.action_id, restore_of(before)};
            } else {
                // Any operation not named in the branches above ends up here and deletes the row.
                // The full copy is taken first, since the undo has to insert it again.
                const auto before = APP_TRY(must_get(conn, o.action_id));
                APP_TRY(conn.execute("DELETE FROM action WHERE id = ?1", o.action_id));
                return Applied{std::nullopt, before.meeting_id, o.action_id, restore_of(before)};
            }
        },
        op.value);
}

Result<std::string> undo_change(Connection& conn, const domain::assist::Undo& undo) {
    using domain::assist::Undo;
    if (const auto* remove = std::get_if<Undo::RemoveAction>(&undo.value)) {
        // Supplies the meeting id while the row still exists, and makes a second undo of the same
        // addition fail as not found.
        const auto row = APP_TRY(must_get(conn, remove->action_id));
        APP_TRY(conn.execute("DELETE FROM action WHERE id = ?1", remove->action_id));
        return row.meeting_id;
    }
    // std::get throws if the undo holds anything other than a restore at this point.
    const auto& r = std::get<Undo::RestoreAction>(undo.value);
    // The raised revision counts only when the row is inserted again: an item removed at revision
    // 3 comes back as 4, not under its old number.
    ActionRow row{r.meeting_id, r.position, r.kept, r.rev + 1, r.item};
    // The row still exists after an edit or a completion and is overwritten; after a removal it is
    // gone and is inserted under its old id.
    if (APP_TRY(get(conn, r.item.id))) APP_TRY(restore_full(conn, row));
    else APP_TRY(insert_full(conn, row));
    return r.meeting_id;
}

Result<bool> update_content(Connection& conn, std::string_view meeting,
                            const std::vector<domain::meeting::Segment>& segments) {
    bool changed = false;
    for (auto& a : APP_TRY(of_meeting(conn, meeting))) {
        auto refs = domain::minutes::visit::move_refs(a.refs, segments);
        // Items whose references did not move are not written, so the result is true only if a row
        // was updated.
        if (refs == a.refs) continue;
        a.refs = std::move(refs);
        APP_TRY(set_content(conn, a));
        changed = true;
    }
    return changed;
}

Result<bool> replace_name(Connection& conn, std::string_view meeting, std::string_view old_name,
                          std::string_view new_name) {
    bool changed = false;
    for (auto& a : APP_TRY(of_meeting(conn, meeting))) {
        auto text = domain::minutes::visit::replace_name(a.text, old_name, new_name);
        std::optional<std::string> owner;
        if (a.owner) owner = domain::minutes::visit::replace_name(*a.owner, old_name, new_name);
        // One changed field is enough for a write. The other keeps its loaded value, which matters
        // because set_content writes text, owner and references together.
        if (!text && !owner) continue;
        if (text) a.text = std::move(*text);
        if (owner) a.owner = std::move(*owner);
        APP_TRY(set_content(conn, a));
        changed = true;
    }
    return changed;
}

}  // namespace app::store::actions
