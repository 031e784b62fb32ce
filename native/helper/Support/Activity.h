#pragma once

// Keeps the machine from idle sleep while a recording runs: a logind "idle"
// inhibitor where a system bus answers, otherwise nothing (the recording
// works the same). The returned guard ends the activity when released.

#include <memory>
#include <string_view>

namespace helper::support {

std::shared_ptr<void> begin_activity(std::string_view reason);

}  // namespace helper::support
