#pragma once

// The user's action items across meetings, and the batch and update bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"
#include "domain/minutes/parts.h"

namespace server::forms {

struct MeetingAction {
    std::string meeting_id;
    std::string meeting_title;
    std::int64_t started_at = 0;
    domain::minutes::ActionItem item;
    bool operator==(const MeetingAction&) const = default;
};

enum class BatchOp { done, delete_ };

struct ActionBatch {
    std::vector<std::string> ids;
    BatchOp op = BatchOp::done;
    bool operator==(const ActionBatch&) const = default;
};

// Replaces all three values: a missing owner or due clears it.
struct UpdateAction {
    std::optional<std::string> owner;
    std::optional<std::string> due;
    bool done = false;
    bool operator==(const UpdateAction&) const = default;
};

}  // namespace server::forms

namespace domain::json {

template <>
struct Enum<server::forms::BatchOp> {
    static constexpr std::array<std::string_view, 2> names{"done", "delete"};
};
template <>
struct Record<server::forms::MeetingAction> {
    using T = server::forms::MeetingAction;
    static constexpr std::string_view name = "MeetingAction";
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("meetingTitle", &T::meeting_title),
                          field("startedAt", &T::started_at), field("item", &T::item)};
    }
};
template <>
struct Record<server::forms::ActionBatch> {
    using T = server::forms::ActionBatch;
    static constexpr std::string_view name = "ActionBatch";
    static constexpr auto fields() { return std::tuple{field("ids", &T::ids), field("op", &T::op)}; }
};
template <>
struct Record<server::forms::UpdateAction> {
    using T = server::forms::UpdateAction;
    static constexpr std::string_view name = "UpdateAction";
    static constexpr auto fields() {
        return std::tuple{field("owner", &T::owner), field("due", &T::due), field("done", &T::done)};
    }
};

}  // namespace domain::json
