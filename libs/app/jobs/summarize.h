#pragma once

// The summarize job: carries one transcribed meeting to a published minutes
// version. Runs on the calling (blocking-pool) thread:
//
//   1. the correction pass, once per transcript (corrections::correct, with
//      the lightest effort of the minutes model); a failed request there only
//      skips it, a cancelled one ends the job;
//   2. the material, refused without transcript lines;
//   3. the generation (minutes::generate::run) within the character budget
//      of the model's context (llm::local::context_length);
//   4. the meeting's live draft is dropped, whatever the outcome;
//   5. the minutes are published in one transaction. When the generation
//      failed (or was cancelled) after the draft had a topic, and the
//      meeting has no minutes yet, the draft is published instead so that
//      the user keeps what was written.

#include <memory>
#include <string_view>

#include "app/error.h"
#include "app/jobs/queue.h"
#include "domain/minutes/minutes.h"

namespace app::core {
class Core;
}
namespace app::store {
class Db;
}

namespace app::jobs {
class Context;
}

namespace app::jobs::summarize {

inline constexpr std::string_view not_transcribed = "无法生成纪要：尚未转写";

// The whole job for `task`; reports through `context` and stops when it is
// cancelled.
Result<void> run(const core::Core& core, Context& context, const Task::Summarize& task);

// Stores the version and makes it current, in one transaction.
Result<void> publish(store::Db& db, const domain::minutes::Minutes& minutes);

// Whether a draft is worth keeping after a failed generation: it holds a
// topic block.
bool usable_draft(const domain::minutes::Minutes& draft);

}  // namespace app::jobs::summarize
