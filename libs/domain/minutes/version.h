#pragma once

// One stored version of a meeting's minutes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/minutes/blocks.h"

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
