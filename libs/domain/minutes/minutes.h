#pragma once

// A meeting's minutes as stored (one version of them), and an action item with its
// meeting, with the JSON forms the local API answers them in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"
#include "domain/minutes/blocks.h"
#include "domain/minutes/parts.h"

namespace domain::minutes {

struct Minutes {
    std::string id;
    std::string meeting_id;
    std::int64_t created_at = 0;  // Unix ms
    std::string model;
    std::string title;
    std::string tldr;
    std::vector<std::string> keywords;
    std::vector<Block> blocks;
    bool edited = false;
    std::optional<std::string> effort;

    bool operator==(const Minutes&) const = default;
};

// An action item with the meeting it belongs to.
struct MeetingAction {
    std::string meeting_id;
    std::string meeting_title;
    std::int64_t started_at = 0;
    ActionItem item;

    bool operator==(const MeetingAction&) const = default;
};

}  // namespace domain::minutes

// Keys in answer order; every key always written.
template <>
struct domain::json::Record<domain::minutes::Minutes> {
    using T = domain::minutes::Minutes;
    static constexpr std::string_view name = "Minutes";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),         field("meetingId", &T::meeting_id), field("createdAt", &T::created_at),
                          field("model", &T::model),   field("effort", &T::effort),        field("title", &T::title),
                          field("tldr", &T::tldr),     field("keywords", &T::keywords),    field("blocks", &T::blocks),
                          field("edited", &T::edited)};
    }
};
template <>
struct domain::json::Record<domain::minutes::MeetingAction> {
    using T = domain::minutes::MeetingAction;
    static constexpr std::string_view name = "MeetingAction";
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("meetingTitle", &T::meeting_title),
                          field("startedAt", &T::started_at), field("item", &T::item)};
    }
};
