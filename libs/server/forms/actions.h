#pragma once

// The batch and update bodies of the user's action items. An item with its
// meeting is the domain's `MeetingAction`, with its table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/actions.h"
#include "domain/archive/records.h"
#include "domain/json/read.h"
#include "domain/minutes/minutes.h"

namespace server::forms {

using BatchOp = app::actions::BatchOp;
using ActionBatch = app::actions::ActionBatch;

// Replaces all three values: a missing owner or due clears it. The store
// applies it as read.
using UpdateAction = domain::archive::ActionUpdate;

}  // namespace server::forms

namespace domain::json {

template <>
struct Enum<server::forms::BatchOp> {
    static constexpr std::array<std::string_view, 2> names{"done", "delete"};
};
template <>
struct Record<server::forms::ActionBatch> {
    using T = server::forms::ActionBatch;
    static constexpr std::string_view name = "ActionBatch";
    static constexpr auto fields() { return std::tuple{field("ids", &T::ids), field("op", &T::op)}; }
};
template <>
struct Record<domain::archive::ActionUpdate> {
    using T = domain::archive::ActionUpdate;
    static constexpr std::string_view name = "UpdateAction";
    static constexpr auto fields() {
        return std::tuple{field("owner", &T::owner), field("due", &T::due), field("done", &T::done)};
    }
};

}  // namespace domain::json
