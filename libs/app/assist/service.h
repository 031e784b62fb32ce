#pragma once

// The assistant that proposes changes to a meeting's action items. Each
// suggestion run fills one change set; the user then applies, rejects or
// undoes its proposals. One run at a time per meeting: the rule is the
// "running" status of the meeting's newest change set, so it holds across a
// restart (the service fails leftovers when it is created).
//
// Thread-safe. Each run has a thread of its own.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assist/apply.h"
#include "app/error.h"
#include "app/llm/service.h"
#include "support/cancel.h"

namespace app::core {
class Core;
class Runtime;
}  // namespace app::core

namespace app::assist {

class AssistService : public std::enable_shared_from_this<AssistService> {
  public:
    // Fails the change sets an earlier process left running.
    static Result<std::shared_ptr<AssistService>> create(std::shared_ptr<core::Core> core,
                                                         std::shared_ptr<core::Runtime> runtime);

    // Starts a run with the "ask" scene's model and returns its change set
    // (failed at once, with a reason, when no thread can take the run).
    Result<ChangeSet> start(std::string_view meeting_id);
    // The same with a model resolved by the caller.
    Result<ChangeSet> start_with(std::string_view meeting_id, llm::LlmTarget model);
    Result<void> stop(std::string_view change_set_id);
    Result<std::optional<ChangeSet>> latest(std::string_view meeting_id);
    Result<ChangeSet> apply(std::string_view change_set_id, const ApplyChangeSet& request);
    Result<ChangeSet> reject(std::string_view change_set_id, const std::vector<std::string>& ids);
    Result<ChangeSet> undo(std::string_view change_set_id);

    const std::shared_ptr<core::Core>& core() const { return m_core; }
    // Called by a run just before it writes its outcome.
    void forget(std::string_view change_set_id);
    // Asks every run to stop (the program is closing): each ends as a
    // stopped run would, instead of keeping the shutdown waiting on a model.
    void close();
    // Tests: called on a run's thread as its last step, once close() no
    // longer waits for it.
    void on_thread_end(std::function<void()> hook);

    AssistService(std::shared_ptr<core::Core> core, std::shared_ptr<core::Runtime> runtime)
        : m_core(std::move(core)), m_runtime(std::move(runtime)) {}

  private:
    Result<ChangeSet> not_started(const std::string& id, std::string_view meeting_id, std::string_view why);

    std::shared_ptr<core::Core> m_core;
    std::shared_ptr<core::Runtime> m_runtime;
    // Runs wait on a model for minutes: each has a thread of its own rather
    // than one of the runtime's blocking threads, which the program needs
    // for short work (stopping a recording, quitting). close() waits for them.
    // Shared with the threads, which let go of the service before they count
    // themselves out here: once close() returns, no run keeps the service,
    // its core or its runtime alive.
    struct Runs {
        std::mutex mutex;
        std::map<std::string, support::CancelToken, std::less<>> running;
        std::condition_variable idle;
        std::size_t threads = 0;
        bool closed = false;
        std::function<void()> thread_end;
    };
    const std::shared_ptr<Runs> m_runs = std::make_shared<Runs>();
};

}  // namespace app::assist
