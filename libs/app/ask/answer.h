#pragma once

// The task that writes one answer: it chooses how the model gets its
// material (tools, through the relay for a coding agent, or material
// retrieved in advance), runs the model, streams the answer through an
// Output, saves it, announces "askDone" and, after a success, asks the light
// model for the next question. Internal to the ask service.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ask/service.h"
#include "app/llm/service.h"
#include "support/cancel.h"

namespace app::ask {

struct AskService::Running {
    std::mutex mutex;
    std::map<std::string, support::CancelToken, std::less<>> tokens;  // answer id → its task's token
    std::size_t tasks = 0;
    std::condition_variable idle;
    bool closed = false;
    support::CancelToken closing;  // fires on close; stops what no answer token covers
};

struct AnswerTask {
    std::shared_ptr<core::Core> core;
    std::shared_ptr<AskService::Running> running;
    llm::LlmTarget model;
    Message question;
    Message answer;
    AskThread thread;
    std::vector<Message> history;
    support::CancelToken token;
};

void run_answer(AnswerTask task);

// Ends an answer that never ran, or threw before it saved itself: saved
// "failed" with `error` and announced.
void end_unstarted(AnswerTask& task, std::string_view error);

// Material handed to a model per answer when it may not look up more.
inline constexpr std::size_t min_halved_budget = 4001;

// The system prompt of an answer.
std::string system_prompt(bool tool_mode);

}  // namespace app::ask
