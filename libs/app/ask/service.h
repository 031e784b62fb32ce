#pragma once

// Conversations with the meeting archive. The service checks and stores a
// question together with an empty "streaming" answer, then writes the answer
// in a task of its own (answer.cpp) that streams it out as events; it stops
// and retries answers, lists, reads and deletes conversations, and at start
// marks answers an earlier run left unfinished as failed ("Kelvary 已退出").
//
// Thread-safe. Operations block on the database: call them off the event
// loop. At most eight answers of one model service run at once, each on a
// thread of its own; the others wait in a list, holding no thread, and are
// announced as waiting ("askWaiting"). Destroying the service (or `close`)
// ends the waiting ones as stopped, stops the running ones and waits for them.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/ask.h"
#include "domain/ask/message.h"
#include "domain/ask/records.h"
#include "domain/settings/model_choice.h"
#include "support/cancel.h"

namespace app::core {
class Core;
}
namespace app::llm {
struct LlmTarget;
}

namespace app::ask {

using store::ask::AskThread;
using domain::ask::Message;

inline constexpr std::size_t max_question_chars = 4000;
inline constexpr std::size_t title_chars = 40;
inline constexpr std::string_view exited = "Kelvary 已退出";
inline constexpr std::string_view stopped = "已停止回答";

using domain::ask::AskRequest;

struct AskStarted {
    AskThread thread;
    Message question;
    Message answer;  // empty, "streaming"
};

class AskService {
public:
    // Marks the answers an earlier process left streaming as failed; its
    // failure is the result.
    static Result<std::shared_ptr<AskService>> create(std::shared_ptr<core::Core> core);
    // Cannot fail; create() is the start-up path.
    explicit AskService(std::shared_ptr<core::Core> core);
    ~AskService();
    AskService(const AskService&) = delete;
    AskService& operator=(const AskService&) = delete;

    Result<AskStarted> ask(const AskRequest& request);
    // Restarts the last answer of its thread when it failed.
    Result<Message> retry(std::string_view message_id, std::optional<domain::settings::ModelChoice> model);
    // Cancels the answer being written; an id without one is no error.
    void stop(std::string_view message_id);
    // Stops the thread's answers, then deletes it; a missing thread is fine.
    Result<void> delete_thread(std::string_view thread_id);
    Result<std::vector<AskThread>> threads();
    Result<std::vector<Message>> messages(std::string_view thread_id);

    // Stops every answer and waits until all have ended. Idempotent.
    void close();

    // The service's answers, waiting or running, shared with them.
    struct Running;

private:
    // The answer as saved when it ended at once (stopped by close, or no
    // thread could write it).
    std::optional<Message> spawn_answer(llm::LlmTarget model, Message question, Message answer, AskThread thread,
                                        std::vector<Message> history);

    std::shared_ptr<core::Core> m_core;
    std::shared_ptr<Running> m_running;
};

}  // namespace app::ask
