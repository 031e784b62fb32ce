#pragma once

#include <optional>
#include <vector>

#include "domain/recording/live.h"

namespace app::recording {

// What the API and the desktop shell see of the recording: its state (none
// while idle), every live line so far and the live outline.
struct Snapshot {
    std::optional<domain::recording::Live> state;
    std::vector<domain::recording::LiveLine> lines;
    domain::recording::LiveOutline outline;

    bool operator==(const Snapshot&) const = default;
};

}  // namespace app::recording
