#pragma once

// The shared cancellation flag of long speech operations: whoever holds it
// sets it; the operations look at it (relaxed) between units of work and
// fail with SpeechError::cancelled().

#include <atomic>
#include <memory>

namespace speech {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

}  // namespace speech
