#include "app/meetings/title.h"

#include <fmt/format.h>

#include "app/time.h"

namespace app::meetings {

std::string default_title(std::int64_t started_at_ms) {
    const time::LocalTime t = time::local(started_at_ms);
    return fmt::format("{}月{}日 {:02}:{:02} 会议", t.month, t.day, t.hour, t.minute);
}

}  // namespace app::meetings
