#pragma once

#include "domain/json/enum.h"

namespace domain::assist {

// Status of one proposed action-item change.
enum class ProposalStatus { pending, applied, rejected, conflict, undone };

// Status of an assist change set (the run that proposes changes).
enum class ChangeSetStatus { running, ready, done, failed };

}  // namespace domain::assist

template <>
struct domain::json::Enum<domain::assist::ProposalStatus> {
    static constexpr std::array<std::string_view, 5> names{"pending", "applied", "rejected", "conflict", "undone"};
};
template <>
struct domain::json::Enum<domain::assist::ChangeSetStatus> {
    static constexpr std::array<std::string_view, 4> names{"running", "ready", "done", "failed"};
};
