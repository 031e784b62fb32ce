#pragma once

// One completion through a coding agent installed on this machine: a fresh
// child process per request, the prompt on its input, its output turned
// into deltas and the answer. The agent is killed (with everything it
// started) when the answer is in, when it fails, stalls or is cancelled.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "llm/cli/programs.h"
#include "llm/delta.h"
#include "llm/error.h"
#include "llm/models.h"
#include "llm/request.h"
#include "support/cancel.h"

namespace llm::cli {

struct CompleteOptions {
    // Longest wait for the agent's next output line, once it has printed one.
    std::chrono::milliseconds idle_limit = std::chrono::seconds(300);
    // Longest wait for its first line (Claude Code and Codex print one at
    // once) and for each step of an Agent Client Protocol set-up: an agent
    // silent from its start is not answering, not thinking.
    std::chrono::milliseconds setup_limit = std::chrono::seconds(60);
};

// `model` is the trimmed, non-empty model id; `command` is the start command
// of the custom kind. Cancelling kills the agent and gives `cancelled`.
Result<std::string> complete(CliTool tool, const std::optional<std::string>& command, std::string_view model,
                             const client::Request& request, const client::DeltaSink& on_delta,
                             const support::CancelToken& cancel, const CompleteOptions& options = {});

// The models an agent offers, asked of the agent itself: Claude Code through
// its "initialize" control request, Codex through "debug models", the other
// kinds through a session's model and level choices.
Result<std::vector<models::Model>> list_models(CliTool tool, const std::optional<std::string>& command,
                                               const support::CancelToken* cancel = nullptr);

}  // namespace llm::cli
