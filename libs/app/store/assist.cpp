/*
 * Stores suggestion runs and the changes they propose, and rebuilds them as typed records. A run
 * starts as running through insert, gathers steps and proposals, and then leaves that state
 * through finish or fail; afterwards single proposals are edited, given a status or marked
 * applied. Structured values are kept as JSON text, and text that does not parse stops the read
 * with an error that quotes it. Several functions read a value and then write one derived from it,
 * so they rely on the caller's transaction to keep other writers out between the two statements.
 */
#include "app/store/assist.h"

#include <utility>

#include "domain/json/enum.h"
#include "domain/json/read.h"

namespace app::store::assist {

namespace {

using domain::assist::ChangeSetStatus;
using domain::assist::ProposalStatus;

// Indexes 0 to 8 follow the SELECT list in proposals(). The raw text of each JSON column is held
// in a local so that the error can still quote it after parsing has failed.
Result<ProposalRow> read_proposal(const Row& r) {
    ProposalRow row;
    auto& p = row.proposal;
    p.id = APP_TRY(r.get<std::string>(0));
    const auto op = APP_TRY(r.get<std::string>(1));
    auto parsed_op = domain::assist::AssistOp::from_json(op);
    if (!parsed_op) return std::unexpected(unreadable("proposal op", op));
    p.op = std::move(*parsed_op);
    p.reason = APP_TRY(r.get<std::string>(2));
    const auto refs = APP_TRY(r.get<std::string>(3));
    auto parsed_refs = domain::minutes::Ref::list_from_json(refs);
    if (!parsed_refs) return std::unexpected(unreadable("proposal refs", refs));
    p.refs = std::move(*parsed_refs);
    // NULL means that no earlier item was recorded; the proposal is still valid, and p.before
    // stays empty.
    if (const auto before = APP_TRY(r.get<std::optional<std::string>>(4))) {
        auto item = domain::minutes::ActionItem::from_json(*before);
        if (!item) return std::unexpected(unreadable("proposal before", *before));
        p.before = std::move(*item);
    }
    p.status = APP_TRY(enum_of<ProposalStatus>(APP_TRY(r.get<std::string>(5)), "proposal status"));
    row.base_rev = APP_TRY(r.get<std::optional<std::int64_t>>(6));
    // The undo text is handed on unparsed, so a damaged undo value does not prevent the proposal
    // from being listed.
    row.undo = APP_TRY(r.get<std::optional<std::string>>(7));
    row.applied_rev = APP_TRY(r.get<std::optional<std::int64_t>>(8));
    return row;
}

// Fills only what the change_set row holds. The proposals and the undoable flag are added by
// change_set().
Result<domain::assist::ChangeSet> read_change_set(const Row& r) {
    domain::assist::ChangeSet set;
    set.id = APP_TRY(r.get<std::string>(0));
    set.meeting_id = APP_TRY(r.get<std::string>(1));
    set.status = APP_TRY(enum_of<ChangeSetStatus>(APP_TRY(r.get<std::string>(2)), "change set status"));
    set.created_at = APP_TRY(r.get<std::int64_t>(3));
    set.model = APP_TRY(r.get<std::string>(4));
    const auto steps = APP_TRY(r.get<std::string>(5));
    auto parsed = domain::ask::AskStep::list_from_json(steps);
    if (!parsed) return std::unexpected(unreadable("change set steps", steps));
    set.steps = std::move(*parsed);
    set.note = APP_TRY(r.get<std::optional<std::string>>(6));
    set.error = APP_TRY(r.get<std::optional<std::string>>(7));
    return set;
}

std::string_view status_name(ProposalStatus s) {
    return domain::json::to_string(s);
}

}  // namespace

Result<std::vector<ProposalRow>> proposals(Connection& conn, std::string_view change_set_id) {
    auto st = APP_TRY(
        conn.prepare("SELECT id, op, reason, refs, before, status, base_rev, undo, applied_rev FROM proposal "
                     "WHERE change_set_id = ?1 ORDER BY position"));
    return st.all(read_proposal, change_set_id);
}

Result<domain::assist::ChangeSet> change_set(Connection& conn, std::string_view id) {
    auto st =
        APP_TRY(conn.prepare("SELECT id, meeting_id, status, created_at, model, steps, note, error FROM "
                             "change_set WHERE id = ?1"));
    auto set = APP_TRY(st.first(read_change_set, id));
    if (!set) return std::unexpected(AppError::not_found(std::string(gone)));
    // The flag is derived from the proposals, not stored: with statuses pending, applied, pending
    // the second row sets it, and no later row clears it. Only the proposal part of each row is
    // moved into the set; the revisions and the undo text are dropped, so a caller that needs them
    // uses proposals() directly.
    for (auto& row : APP_TRY(proposals(conn, id))) {
        if (row.proposal.status == ProposalStatus::applied) set->undoable = true;
        set->proposals.push_back(std::move(row.proposal));
    }
    return std::move(*set);
}

Result<std::optional<domain::assist::ChangeSet>> latest_change_set(Connection& conn, std::string_view meeting_id) {
    // The id settles ties in creation time: of "a" and "b", both created at 1000, "b" is chosen.
    // Only the id is fetched here, and change_set() then loads the run in full.
    auto st = APP_TRY(conn.prepare(
        "SELECT id FROM change_set WHERE meeting_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1"));
    const auto id = APP_TRY(st.first([](const Row& r) { return r.get<std::string>(0); }, meeting_id));
    if (!id) return std::optional<domain::assist::ChangeSet>();
    return std::optional<domain::assist::ChangeSet>(APP_TRY(change_set(conn, *id)));
}

// Writes no steps, note or error, so these take the column defaults. The default for steps must be
// text that parses as a list, since read_change_set and append_step both read it as one.
Result<void> insert(Connection& conn, std::string_view id, std::string_view meeting_id,
                    std::int64_t created_at, std::string_view model) {
    APP_TRY(conn.execute(
        "INSERT INTO change_set(id, meeting_id, status, created_at, model) VALUES (?1, ?2, ?3, ?4, ?5)", id,
        meeting_id, domain::json::to_string(ChangeSetStatus::running), created_at, model));
    return {};
}

Result<void> add_proposal(Connection& conn, std::string_view change_set_id, const NewProposal& p) {
    // With positions 0, 1 and 2 present this gives 3. Without proposals MAX is NULL, NULL + 1
    // stays NULL, and COALESCE turns it into 0. Two adds that interleaved between this read and
    // the insert would get the same position.
    const auto position = APP_TRY(conn.query_row(
        "SELECT COALESCE(MAX(position) + 1, 0) FROM proposal WHERE change_set_id = ?1",
        [](const Row& r) { return r.get<std::int64_t>(0); }, change_set_id));
    std::optional<std::string> before;
    if (p.before) before = p.before->to_json();
    APP_TRY(conn.execute(
        "INSERT INTO proposal(id, change_set_id, position, op, reason, refs, before, base_rev, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        p.id, change_set_id, position.value_or(0), p.op.to_json(), p.reason,
        domain::minutes::Ref::list_to_json(p.refs), before, p.base_rev,
        status_name(ProposalStatus::pending)));
    return {};
}

// Changes the status alone; undo and applied_rev keep what mark_applied stored. An unknown id
// matches no row and still succeeds, as in the other plain updates here.
Result<void> set_proposal_status(Connection& conn, std::string_view proposal_id, ProposalStatus status) {
    APP_TRY(conn.execute("UPDATE proposal SET status = ?2 WHERE id = ?1", proposal_id, status_name(status)));
    return {};
}

// Leaves before and base_rev as they were, so the edited operation is still measured against the
// item state recorded when the proposal was added.
Result<void> set_proposal_op(Connection& conn, std::string_view proposal_id, const domain::assist::AssistOp& op) {
    APP_TRY(conn.execute("UPDATE proposal SET op = ?2 WHERE id = ?1", proposal_id, op.to_json()));
    return {};
}

Result<void> mark_applied(Connection& conn, std::string_view proposal_id, const domain::assist::Undo& undo,
                          std::optional<std::int64_t> applied_rev) {
    // One statement writes all three columns, so a proposal is never seen as applied without the
    // data that reverses it.
    APP_TRY(conn.execute("UPDATE proposal SET status = ?2, undo = ?3, applied_rev = ?4 WHERE id = ?1", proposal_id,
                         status_name(ProposalStatus::applied), undo.to_json(), applied_rev));
    return {};
}

// The list is one JSON value, so adding a step means reading, extending and rewriting all of it.
// Of two overlapping appends, the later write would drop the other's step. Stored text that does
// not parse is reported and left as it is, not replaced by a fresh list.
Result<void> append_step(Connection& conn, std::string_view change_set_id, const domain::ask::AskStep& step) {
    const auto text = APP_TRY(conn.query_row(
        "SELECT steps FROM change_set WHERE id = ?1", [](const Row& r) { return r.get<std::string>(0); },
        change_set_id));
    if (!text) return std::unexpected(AppError::not_found(std::string(gone)));
    auto steps = domain::ask::AskStep::list_from_json(*text);
    if (!steps) return std::unexpected(unreadable("change set steps", *text));
    steps->push_back(step);
    APP_TRY(conn.execute("UPDATE change_set SET steps = ?2 WHERE id = ?1", change_set_id,
                         domain::json::write_text(*steps)));
    return {};
}

// Takes no status despite its name: the result is done whatever the state was before, and the
// proposals are not looked at.
Result<void> set_change_set_status(Connection& conn, std::string_view change_set_id) {
    APP_TRY(conn.execute("UPDATE change_set SET status = ?2 WHERE id = ?1", change_set_id,
                         domain::json::to_string(ChangeSetStatus::done)));
    return {};
}

// Proposals and steps gathered before the failure stay in place, and so does the note.
Result<void> fail(Connection& conn, std::string_view change_set_id, std::string_view error) {
    APP_TRY(conn.execute("UPDATE change_set SET status = ?2, error = ?3 WHERE id = ?1", change_set_id,
                         domain::json::to_string(ChangeSetStatus::failed), error));
    return {};
}

Result<void> finish(Connection& conn, std::string_view change_set_id,
                    const std::optional<std::string>& note) {
    // Counts a proposal of any status, so one that is no longer pending also makes the run ready.
    // EXISTS always returns one row; the value_or(false) below only covers the optional type.
    const auto any = APP_TRY(conn.query_row(
        "SELECT EXISTS(SELECT 1 FROM proposal WHERE change_set_id = ?1)",
        [](const Row& r) { return r.get<bool>(0); }, change_set_id));
    const auto status = any.value_or(false) ? ChangeSetStatus::ready : ChangeSetStatus::done;
    // An empty note is written as NULL and so replaces an earlier one; the error column is not
    // touched.
    APP_TRY(conn.execute("UPDATE change_set SET status = ?2, note = ?3 WHERE id = ?1", change_set_id,
                         domain::json::to_string(status), note));
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> running(Connection& conn) {
    auto st = APP_TRY(conn.prepare("SELECT id, meeting_id FROM change_set WHERE status = ?1"));
    // The lambda names its Result return type because a failed column read leaves it with an error
    // instead of a pair. The rows come in no fixed order.
    return st.all(
        [](const Row& r) -> Result<std::pair<std::string, std::string>> {
            return std::pair{APP_TRY(r.get<std::string>(0)), APP_TRY(r.get<std::string>(1))};
        },
        domain::json::to_string(ChangeSetStatus::running));
}

}  // namespace app::store::assist
