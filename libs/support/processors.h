#pragma once

#include <cstddef>

namespace support {

// The processors this thread may run on (its affinity, as `taskset` sets
// it), at least 1; what the system has when the affinity cannot be read.
std::size_t usable_processors();

}  // namespace support
