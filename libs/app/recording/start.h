#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app::recording {

// A request to start recording: the title given (none or blank: the default
// title of the start time, left unlocked), which tracks to record, and where
// the meeting belongs (empty ids mean none).
struct StartRequest {
    std::optional<std::string> title;
    bool system = false;
    bool mic = false;
    std::optional<std::string> folder_id;
    std::optional<std::string> calendar_event_id;
    std::vector<std::string> attendees;

    bool operator==(const StartRequest&) const = default;
};

}  // namespace app::recording
