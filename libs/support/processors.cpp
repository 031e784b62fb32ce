/*
 * Counts the thread's affinity mask, with the standard library's figure as fallback.
 */
#include "support/processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace support {

std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    // hardware_concurrency() may return 0 for unknown; max makes that 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace support
