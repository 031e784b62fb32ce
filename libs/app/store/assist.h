#pragma once

// The SQL layer over `change_set` (one row per suggestion run) and
// `proposal` (one row per proposed change). JSON columns hold compact JSON;
// statuses their lower-case names. Functions run inside the caller's read
// or transaction and open none of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assist/change_set.h"
#include "app/error.h"
#include "app/store/connection.h"
#include "domain/ask/records.h"

namespace app::store::assist {

inline constexpr std::string_view gone = "处理建议不存在或已删除";

// One stored proposal with what apply and undo need beside it.
struct ProposalRow {
    domain::assist::Proposal proposal;
    std::optional<std::int64_t> base_rev;
    std::optional<std::int64_t> applied_rev;
    std::optional<std::string> undo;  // the column as stored
};

struct NewProposal {
    std::string id;
    domain::assist::AssistOp op;
    std::string reason;
    std::vector<domain::minutes::Ref> refs;
    std::optional<domain::minutes::ActionItem> before;  // with base_rev, for an existing item
    std::optional<std::int64_t> base_rev;
};

// The change set with its proposals; NotFound `gone`.
Result<domain::assist::ChangeSet> change_set(Connection& conn, std::string_view id);
Result<std::vector<ProposalRow>> proposals(Connection& conn, std::string_view change_set_id);
// The meeting's newest change set (creation time, then id), or none.
Result<std::optional<domain::assist::ChangeSet>> latest_change_set(Connection& conn, std::string_view meeting_id);
Result<void> insert(Connection& conn, std::string_view id, std::string_view meeting_id,
                    std::int64_t created_at, std::string_view model);
// Appends a pending proposal after the change set's last one.
Result<void> add_proposal(Connection& conn, std::string_view change_set_id, const NewProposal& proposal);
Result<void> set_proposal_status(Connection& conn, std::string_view proposal_id,
                                 domain::assist::ProposalStatus status);
// Replaces a proposal's operation with the user's edit of it.
Result<void> set_proposal_op(Connection& conn, std::string_view proposal_id, const domain::assist::AssistOp& op);
// Marks a proposal applied, with what undoes it and the item's revision
// after it (none for a delete).
Result<void> mark_applied(Connection& conn, std::string_view proposal_id, const domain::assist::Undo& undo,
                          std::optional<std::int64_t> applied_rev);
// Appends a lookup step to the change set's steps; NotFound `gone`.
Result<void> append_step(Connection& conn, std::string_view change_set_id, const domain::ask::AskStep& step);
// Sets the change set "done".
Result<void> set_change_set_status(Connection& conn, std::string_view change_set_id);
Result<void> fail(Connection& conn, std::string_view change_set_id, std::string_view error);
// "ready" with at least one proposal, else "done"; the note or NULL.
Result<void> finish(Connection& conn, std::string_view change_set_id, const std::optional<std::string>& note);
// Ids and meetings of the change sets still marked running.
Result<std::vector<std::pair<std::string, std::string>>> running(Connection& conn);

}  // namespace app::store::assist
