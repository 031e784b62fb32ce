/*
 * Turns the user's choice among proposals into writes on action items, and reverses those writes
 * later. Applying checks all edits first, then walks the stored proposals and either writes an
 * accepted pending one or marks it as a conflict; undoing walks the applied ones backwards and
 * fails as a whole if one cannot be reversed. Both hand back the reread change set with the
 * meetings they touched, and the notifying wrappers send events once the transaction has
 * succeeded. The revision stored on applying is what undoing later compares with the item.
 */
#include "app/assist/apply.h"

#include <algorithm>
#include <map>
#include <variant>
#include <vector>

#include "app/events.h"
#include "app/store/actions.h"
#include "app/store/assist.h"
#include "app/store/db.h"
#include "app/store/minutes.h"
#include "domain/text/utf8.h"

namespace app::assist {

namespace {

using domain::assist::AssistOp;
using domain::assist::ChangeSetStatus;
using domain::assist::ProposalStatus;
using domain::assist::Undo;

// Runs after all item writes of a transaction; as the ids come in a set, a meeting with several
// changed items is refreshed once.
Result<void> refresh_docs(store::Connection& conn, const std::set<std::string>& meetings) {
    for (const auto& m : meetings) APP_TRY(store::minutes::set_doc(conn, m));
    return {};
}

std::string labelled(std::string_view text) {
    return "「" + std::string(domain::text::trim(text)) + "」";
}

// How the user knows the item of an applied proposal.
std::string label_of(const store::assist::ProposalRow& row, const Undo& undo) {
    if (const auto* add = std::get_if<AssistOp::AddAction>(&row.proposal.op.value))
        return labelled(add->draft.text);
    if (const auto* edit = std::get_if<AssistOp::EditAction>(&row.proposal.op.value))
        return labelled(edit->text);
    // Other operations carry no text here, so the name comes from the item saved in the undo
    // record.
    if (const auto* restore = std::get_if<Undo::RestoreAction>(&undo.value))
        return labelled(restore->item.text);
    return labelled("");
}

}  // namespace

Result<void> settle(store::Connection& conn, std::string_view change_set_id) {
    const auto set = APP_TRY(store::assist::change_set(conn, change_set_id));
    // A running set may have nothing pending yet and must stay running, so only a ready one moves
    // on.
    if (set.status != ChangeSetStatus::ready) return {};
    const bool pending = std::ranges::any_of(
        set.proposals, [](const Proposal& p) { return p.status == ProposalStatus::pending; });
    if (!pending) APP_TRY(store::assist::set_change_set_status(conn, change_set_id));
    return {};
}

Result<Outcome> apply_transaction(store::Connection& conn, std::string_view change_set_id,
                                  const ApplyChangeSet& request) {
    const auto set = APP_TRY(store::assist::change_set(conn, change_set_id));
    if (set.status == ChangeSetStatus::running)
        return std::unexpected(AppError::conflict("这组建议仍在生成中"));
    const auto rows = APP_TRY(store::assist::proposals(conn, change_set_id));
    const auto accepted = [&](std::string_view id) {
        return std::ranges::find(request.accept, id) != request.accept.end();
    };

    // Every edit is checked before anything is written.
    std::map<std::string, AssistOp, std::less<>> edited;
    for (const auto& edit : request.edits) {
        const auto row =
            std::ranges::find_if(rows, [&](const auto& r) { return r.proposal.id == edit.proposal_id; });
        if (row == rows.end()) return std::unexpected(AppError::invalid("修改的提议不在这组建议中"));
        if (!accepted(edit.proposal_id)) return std::unexpected(AppError::invalid("修改的提议须一并执行"));
        const auto& op = row->proposal.op;
        // The variant index is the kind of operation: an edit may replace an edit but not become a
        // deletion.
        bool same = op.value.index() == edit.op.value.index();
        if (same) {
            // A new item has no target to compare, so its meeting must match the set's; the other
            // kinds must keep their target.
            if (const auto* add = std::get_if<AssistOp::AddAction>(&edit.op.value))
                same = add->meeting_id == set.meeting_id;
            else
                same = op.target() == edit.op.target();
        }
        if (!same) return std::unexpected(AppError::invalid("只能修改提议的内容，不能改变操作类型或对象"));
        edited.try_emplace(edit.proposal_id, edit.op);  // the first edit of an id counts
    }

    std::set<std::string> changed;
    for (const auto& row : rows) {
        const auto& id = row.proposal.id;
        // Accepted ids that match no row, or a row already decided, are passed over without an
        // error, so sending the same request twice does not apply a proposal twice.
        if (row.proposal.status != ProposalStatus::pending || !accepted(id)) continue;
        AssistOp op = row.proposal.op;
        if (const auto e = edited.find(id); e != edited.end()) {
            op = e->second;
            // Stored before the item is touched, so the set shows what the user really chose, even
            // if the revision check below ends in a conflict.
            APP_TRY(store::assist::set_proposal_op(conn, id, op));
        }
        // A proposal accepted without an edit has not been through the meeting check above, so it
        // is checked here.
        if (const auto* add = std::get_if<AssistOp::AddAction>(&op.value)) {
            if (add->meeting_id != set.meeting_id)
                return std::unexpected(AppError::invalid("只能为这场会议新增待办"));
        } else {
            const auto item = APP_TRY(store::actions::get(conn, *op.target()));
            // With base revision 3 and an item now at 4, the proposal becomes a conflict and the
            // loop goes on with the rest. The item is read inside the loop, so writes by earlier
            // proposals of this call count too.
            if (!item || !row.base_rev || item->rev != *row.base_rev) {
                APP_TRY(store::assist::set_proposal_status(conn, id, ProposalStatus::conflict));
                continue;
            }
        }
        const auto applied = APP_TRY(store::actions::apply_changes(conn, op));
        // undo_transaction reads both the undo record and the revision back from the proposal.
        APP_TRY(store::assist::mark_applied(conn, id, applied.undo, applied.applied_rev));
        changed.insert(applied.meeting_id);
    }
    APP_TRY(refresh_docs(conn, changed));
    // Must come before the reread below, or the returned set would still show the old status.
    APP_TRY(settle(conn, change_set_id));
    return Outcome{APP_TRY(store::assist::change_set(conn, change_set_id)), std::move(changed)};
}

// An existing item may be reversed only at the exact revision that applying left: recorded 5 and
// found 5 passes, found 6 does not. An existing item with no recorded revision is refused as well.
Result<bool> undo_allowed(store::Connection& conn, const Undo& undo,
                          std::optional<std::int64_t> applied_rev) {
    const auto* restore = std::get_if<Undo::RestoreAction>(&undo.value);
    const std::string& id = restore ? restore->item.id : std::get<Undo::RemoveAction>(undo.value).action_id;
    const auto item = APP_TRY(store::actions::get(conn, id));
    if (item) return applied_rev && *applied_rev == item->rev;
    // Applying left an item at this revision and it is gone now, so the state to reverse no longer
    // exists.
    if (applied_rev) return false;
    if (!restore) return true;
    // A deleted item goes back to its old position, which another item may hold by now.
    return !APP_TRY(store::actions::position_taken(conn, restore->meeting_id, restore->position));
}

Result<Outcome> undo_transaction(store::Connection& conn, std::string_view change_set_id) {
    auto rows = APP_TRY(store::assist::proposals(conn, change_set_id));
    std::erase_if(rows, [](const auto& r) { return r.proposal.status != ProposalStatus::applied; });
    if (rows.empty()) return std::unexpected(AppError::conflict("没有可撤销的操作"));

    std::set<std::string> changed;
    std::vector<std::string> labels;  // collected last to first
    // Applying goes through the rows from the front, so going from the back reverses a later
    // change before an earlier one is tested against the current items.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (!row->undo) return std::unexpected(AppError::internal("撤销", "已执行的提议缺少逆操作"));
        auto undo = Undo::from_json(*row->undo);
        if (!undo) return std::unexpected(store::unreadable("proposal undo", *row->undo));
        // After one refusal the loop still goes on, so that the message can name every blocked
        // item; the error returned below rolls back the reversals made meanwhile.
        if (APP_TRY(undo_allowed(conn, *undo, row->applied_rev))) {
            changed.insert(APP_TRY(store::actions::undo_change(conn, *undo)));
            APP_TRY(store::assist::set_proposal_status(conn, row->proposal.id, ProposalStatus::undone));
        } else {
            labels.push_back(label_of(*row, *undo));
        }
    }
    if (!labels.empty()) {
        std::string joined;
        // Walks the labels backwards to name the items in proposal order again.
        for (auto l = labels.rbegin(); l != labels.rend(); ++l) {
            if (!joined.empty()) joined += "、";
            joined += *l;
        }
        return std::unexpected(AppError::conflict("以下待办在执行后已被修改，无法撤销：" + joined));
    }
    APP_TRY(refresh_docs(conn, changed));
    return Outcome{APP_TRY(store::assist::change_set(conn, change_set_id)), std::move(changed)};
}

namespace {

template <class F>
Result<ChangeSet> run_and_notify(store::Db& db, const events::Events& events, F&& body) {
    // Events go out after the transaction, so a listener that reads the meeting at once finds the
    // new state; on an error none are sent.
    auto outcome = db.transaction([&](store::Tx& tx) { return body(tx.conn()); });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    for (const auto& meeting : outcome->second) events.meeting_changed(meeting);
    return std::move(outcome->first);
}

}  // namespace

Result<ChangeSet> apply_and_notify(store::Db& db, const events::Events& events,
                                   std::string_view change_set_id, const ApplyChangeSet& request) {
    return run_and_notify(db, events,
                          [&](store::Connection& c) { return apply_transaction(c, change_set_id, request); });
}

Result<ChangeSet> undo_and_notify(store::Db& db, const events::Events& events,
                                  std::string_view change_set_id) {
    return run_and_notify(db, events,
                          [&](store::Connection& c) { return undo_transaction(c, change_set_id); });
}

}  // namespace app::assist
