#pragma once

// Carrying a user's decision on a change set into the meeting's action
// items, and taking it back. Each is one store transaction, so it takes
// effect wholly or not at all; the revision number of each item guards
// against overwriting what changed since.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/assist/change_set.h"

namespace app::store {
class Db;
}
namespace app::events {
class Events;
}

namespace app::assist {

// The records live with the other assist records in the domain library.
using domain::assist::ApplyChangeSet;
using domain::assist::ChangeSet;
using domain::assist::Proposal;
using domain::assist::ProposalEdit;

// The change set as read at the end, and the meetings whose items changed.
using Outcome = std::pair<ChangeSet, std::set<std::string>>;

Result<Outcome> apply_transaction(store::Connection& conn, std::string_view change_set_id,
                                  const ApplyChangeSet& request);
Result<Outcome> undo_transaction(store::Connection& conn, std::string_view change_set_id);
// Whether one applied proposal can be reversed now.
Result<bool> undo_allowed(store::Connection& conn, const domain::assist::Undo& undo,
                          std::optional<std::int64_t> applied_rev);
// A "ready" change set with nothing pending becomes "done".
Result<void> settle(store::Connection& conn, std::string_view change_set_id);

// The transactions, then "meetingChanged" for each changed meeting.
Result<ChangeSet> apply_and_notify(store::Db& db, const events::Events& events,
                                   std::string_view change_set_id, const ApplyChangeSet& request);
Result<ChangeSet> undo_and_notify(store::Db& db, const events::Events& events,
                                  std::string_view change_set_id);

}  // namespace app::assist
