#pragma once

// Repairing what an interrupted run left in the recordings folder and the
// database: recording folders without a meeting are registered, meetings
// left "recording" are settled from their tracks, and meetings left
// "transcribing" or "summarizing" without a job are finished or failed.
// Blocking: runs store and file work on the calling thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/error.h"

namespace app::core {
class Core;
}
namespace app::jobs {
class Jobs;
}

namespace app::meetings {

inline constexpr std::string_view not_started = "录音未开始即中断";
inline constexpr std::string_view processing_interrupted = "处理中断";

// The four passes, in order; the first failing store call or folder read
// ends them with its error (what the passes before did stays). `jobs` may
// be null: then no meeting has a job.
Result<void> recover_recordings(const core::Core& core, const jobs::Jobs* jobs);

// A meeting left "recording": "interrupted" with its longest track's
// length, or with its compressed audio; without either, "failed" when it
// has notes, else removed with its folder.
Result<void> settle_recording(const core::Core& core, std::string_view meeting_id);

// Repairs "system.wav" and "mic.wav" of the folder (those longer than the
// 44-byte header) and gives the longest length in ms; none without such a
// track. A track that cannot be repaired counts 0 (logged).
std::optional<std::uint32_t> recover_tracks(const std::filesystem::path& folder);

}  // namespace app::meetings
