#pragma once

// Repairing what an interrupted run left in the recordings folder and the
// database: meetings left "recording" are settled from their tracks,
// meetings left "transcribing" or "summarizing" without a job are finished
// or failed, and, beside the start, recording folders without a meeting
// are registered and removals left half done are finished.
// Blocking: runs store and file work on the calling thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/error.h"

namespace support {
class CancelToken;
}
namespace app::core {
class Core;
}
namespace app::jobs {
class Jobs;
}

namespace app::meetings {

inline constexpr std::string_view not_started = "录音未开始即中断";
inline constexpr std::string_view processing_interrupted = "处理中断";

// What must be settled before the first request is answered, read from the
// database alone: meetings left "recording", then those left
// "transcribing" and "summarizing". The first failing store call ends it
// with its error (what was done before stays). `jobs` may be null: then no
// meeting has a job.
Result<void> recover_recordings(const core::Core& core, const jobs::Jobs* jobs);

// The pass through "recordings", which grows with the archive and so runs
// beside the start: one listing; each folder named by a time-based id from
// before `run_started_ms` that no meeting has, and that holds tracks,
// compressed audio or an imported source, becomes an "interrupted" meeting
// (announced as a changed meeting); then the ".deleting-" folders left by
// removals are removed. Stops between folders when `stop` fires; what is
// left is done at the next start. An unreadable folder: "读取录音"; the
// first failing store call ends it with its error.
Result<void> recover_folders(const core::Core& core, std::int64_t run_started_ms, const support::CancelToken& stop);

// A meeting left "recording": "interrupted" with its longest track's
// length, or with its compressed audio; without either, "failed" when it
// has notes, else removed with its folder.
Result<void> settle_recording(const core::Core& core, std::string_view meeting_id);

// Repairs "system.wav" and "mic.wav" of the folder (those longer than the
// 44-byte header) and gives the longest length in ms; none without such a
// track. A track that cannot be repaired counts 0 (logged).
std::optional<std::uint32_t> recover_tracks(const std::filesystem::path& folder);

}  // namespace app::meetings
