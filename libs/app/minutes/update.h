#pragma once

// The user's edit of a meeting's current minutes version: its complete new
// content. Block ids may be empty for new blocks.

#include <string>
#include <vector>

#include "domain/minutes/blocks.h"

namespace app::minutes {

struct MinutesUpdate {
    std::string title;
    std::string tldr;
    std::vector<std::string> keywords;
    std::vector<domain::minutes::Block> blocks;

    bool operator==(const MinutesUpdate&) const = default;
};

}  // namespace app::minutes
