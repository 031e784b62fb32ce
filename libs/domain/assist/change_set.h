#pragma once

// A change set (one suggestion run for a meeting) with its proposals, as the
// assistant hands it to the local HTTP API, and the user's apply request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/ask/records.h"
#include "domain/assist/enums.h"
#include "domain/assist/records.h"
#include "domain/minutes/parts.h"

namespace domain::assist {

struct Proposal {
    std::string id;
    domain::assist::AssistOp op;
    std::string reason;
    std::vector<domain::minutes::Ref> refs;
    std::optional<domain::minutes::ActionItem> before;  // none for an added action
    domain::assist::ProposalStatus status = domain::assist::ProposalStatus::pending;
    bool operator==(const Proposal&) const = default;
};

struct ChangeSet {
    std::string id;
    std::string meeting_id;
    domain::assist::ChangeSetStatus status = domain::assist::ChangeSetStatus::running;
    std::int64_t created_at = 0;
    std::string model;
    std::vector<domain::ask::AskStep> steps;
    std::vector<Proposal> proposals;  // in position order
    std::optional<std::string> note;
    std::optional<std::string> error;
    bool undoable = false;  // some proposal is applied
    bool operator==(const ChangeSet&) const = default;
};

// The user's version of one accepted proposal's op.
struct ProposalEdit {
    std::string proposal_id;
    domain::assist::AssistOp op;
    bool operator==(const ProposalEdit&) const = default;
};

struct ApplyChangeSet {
    std::vector<std::string> accept;
    std::vector<ProposalEdit> edits;
    bool operator==(const ApplyChangeSet&) const = default;
};

}  // namespace domain::assist
