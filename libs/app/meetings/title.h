#pragma once

#include <cstdint>
#include <string>

namespace app::meetings {

// The title of a meeting nobody named, from its start (Unix ms) on the local
// clock: "3月5日 09:07 会议" (month and day without leading zeros).
std::string default_title(std::int64_t started_at_ms);

}  // namespace app::meetings
