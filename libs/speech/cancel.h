#pragma once

// The shared cancellation flag of long speech operations: the program's one
// cancel token, so that a job's token also stops its HTTP requests and child
// processes. Copies share the flag; whoever holds one cancels; operations
// look at it between units of work and fail with SpeechError::cancelled().

#include "support/cancel.h"

namespace speech {

using CancelFlag = support::CancelToken;

inline CancelFlag new_cancel_flag() { return CancelFlag{}; }

inline bool is_cancelled(const CancelFlag& flag) { return flag.cancelled(); }

}  // namespace speech
