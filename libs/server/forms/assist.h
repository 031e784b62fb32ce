/*
 * Gives the assistant's change sets, their proposals and the bodies that accept or reject them a
 * JSON form. Apart from the reject body, the types are aliases of domain types, so the tables
 * below attach to the domain's own structs and a renamed member there has to be followed here.
 * Each table pairs JSON keys with member pointers for the generic JSON code to walk.
 */
#pragma once

// Assistant change sets and their proposals, and the apply and reject bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/assist/change_set.h"
#include "domain/ask/records.h"
#include "domain/assist/enums.h"
#include "domain/assist/records.h"
#include "domain/json/read.h"
#include "domain/json/wrapped.h"
#include "domain/minutes/parts.h"

namespace server::forms {

using Proposal = domain::assist::Proposal;
using ChangeSet = domain::assist::ChangeSet;
using ProposalEdit = domain::assist::ProposalEdit;
using ApplyChangeSet = domain::assist::ApplyChangeSet;

// Equality follows the vector: order and repeats count, so {"a","b"} and {"b","a"} differ.
struct RejectProposals {
    std::vector<std::string> ids;
    bool operator==(const RejectProposals&) const = default;
};

}  // namespace server::forms

namespace domain::json {

template <>
struct Record<server::forms::Proposal> {
    using T = server::forms::Proposal;
    static constexpr std::string_view name = "Proposal";
    // The keys are written in this order, so moving an entry changes the text of an answer even
    // though the data is the same.
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),     field("op", &T::op),         field("reason", &T::reason),
                          field("refs", &T::refs), field("before", &T::before), field("status", &T::status)};
    }
};
template <>
struct Record<server::forms::ChangeSet> {
    using T = server::forms::ChangeSet;
    static constexpr std::string_view name = "ChangeSet";
    // Member names use underscores and keys use camel case, so meeting_id travels as "meetingId".
    // The compiler checks the member pointer but not the key's spelling.
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),
                          field("meetingId", &T::meeting_id),
                          field("status", &T::status),
                          field("createdAt", &T::created_at),
                          field("model", &T::model),
                          field("steps", &T::steps),
                          field("proposals", &T::proposals),
                          field("note", &T::note),
                          field("error", &T::error),
                          field("undoable", &T::undoable)};
    }
};
template <>
struct Record<server::forms::ProposalEdit> {
    using T = server::forms::ProposalEdit;
    static constexpr std::string_view name = "ProposalEdit";
    // proposalId says which proposal the edit belongs to, and op uses the same key as in the
    // Proposal table.
    static constexpr auto fields() { return std::tuple{field("proposalId", &T::proposal_id), field("op", &T::op)}; }
};
template <>
struct Record<server::forms::ApplyChangeSet> {
    using T = server::forms::ApplyChangeSet;
    static constexpr std::string_view name = "ApplyChangeSet";
    static constexpr auto fields() { return std::tuple{field("accept", &T::accept), field("edits", &T::edits)}; }
};
template <>
struct Record<server::forms::RejectProposals> {
    using T = server::forms::RejectProposals;
    static constexpr std::string_view name = "RejectProposals";
    // Ids "a" and "b" take the form {"ids":["a","b"]}.
    static constexpr auto fields() { return std::tuple{field("ids", &T::ids)}; }
};

}  // namespace domain::json
