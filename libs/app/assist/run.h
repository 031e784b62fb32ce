#pragma once

// One suggestion run: the background task that fills a change set. It
// opens the toolbox of the meeting, asks the model with tools to propose
// changes, records every lookup step as it happens and finally writes the
// outcome: "ready" or "done" with the model's closing note, or "failed".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/llm/service.h"
#include "app/store/connection.h"
#include "domain/ask/records.h"
#include "support/cancel.h"

namespace app::core {
class Core;
}
namespace app::events {
class Events;
}

namespace app::assist {
class AssistService;
}

namespace app::assist::run {

extern const std::string_view system_prompt;

void run(std::shared_ptr<AssistService> service, llm::LlmTarget model, std::string change_set_id,
         std::string meeting_id, support::CancelToken cancel);

// Appends one step to the change set and announces it; a failure is only
// logged.
void record_step(const core::Core& core, std::string_view change_set_id, std::string_view meeting_id,
                 const domain::ask::AskStep& step);
// Every pending proposal becomes rejected; whether there was one.
Result<bool> reject_pending(store::Connection& conn, std::string_view change_set_id);
void notify(const events::Events& events, std::string_view meeting_id, std::string_view change_set_id);
// "2025-03-14（周五）".
std::string day(std::chrono::year_month_day date);
// The message stored for a failed run.
std::string shown(const AppError& error);
// The closing note: markers removed, trimmed, at most 300 characters.
std::optional<std::string> closing_note(std::string_view text);

}  // namespace app::assist::run
