/*
 * Starts, stops and winds down suggestion runs, and passes on the user's decisions about their
 * results. A start inserts a running change set, registers a cancel token and a thread count under
 * one mutex, and hands the work to a detached thread that counts itself out at the end. Stopping
 * cancels one token; closing cancels them all and waits for the count to reach zero. Applying,
 * undoing and rejecting are transactions that announce the set after they succeed.
 */
#include "app/assist/service.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "app/assist/apply.h"
#include "app/assist/run.h"
#include "app/core/core.h"
#include "app/core/runtime.h"
#include "app/events.h"
#include "app/log.h"
#include "app/store/assist.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/time.h"
#include "domain/id/id.h"

namespace app::assist {

namespace {

constexpr std::string_view interrupted = "生成中断，请重新生成";
constexpr std::string_view no_thread = "系统资源不足，未能开始生成，请稍后重试";

}  // namespace

Result<std::shared_ptr<AssistService>> AssistService::create(std::shared_ptr<core::Core> core,
                                                             std::shared_ptr<core::Runtime> runtime) {
    // No run of this service exists yet, so a set still marked running was left by an earlier one.
    // It has to be failed here, as start_with refuses a meeting whose newest set is running. For
    // the same reason, no other service may have runs going on this database now.
    APP_TRY(core->db()->transaction([](store::Tx& tx) -> Result<void> {
        for (const auto& [id, meeting] : APP_TRY(store::assist::running(tx)))
            APP_TRY(store::assist::fail(tx, id, interrupted));
        return {};
    }));
    return std::make_shared<AssistService>(std::move(core), std::move(runtime));
}

Result<ChangeSet> AssistService::start(std::string_view meeting_id) {
    const auto meeting = APP_TRY(
        m_core->db()->read([&](store::Connection& c) { return store::meetings::get(c, meeting_id); }));
    if (!meeting.has_transcript)
        return std::unexpected(AppError::conflict("会议尚未转写，请先完成转写再生成处理建议"));
    auto model = APP_TRY(m_core->llm()->resolve(llm::Scene::ask, std::nullopt));
    return start_with(meeting_id, std::move(model));
}

// Takes the model as given and does not look for a transcript; that check belongs to `start`.
Result<ChangeSet> AssistService::start_with(std::string_view meeting_id, llm::LlmTarget model) {
    const auto id = domain::id::new_id();
    std::optional<std::string> earlier;  // the set whose pending proposals were rejected
    auto set = APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<ChangeSet> {
        // Only the error matters: it ends the transaction before a set is inserted.
        APP_TRY(store::meetings::get(tx, meeting_id));
        if (const auto newest = APP_TRY(store::assist::latest_change_set(tx, meeting_id))) {
            // Shares a transaction with the insert below, so that two starts for one meeting
            // cannot both pass this check.
            if (newest->status == domain::assist::ChangeSetStatus::running)
                return std::unexpected(AppError::conflict("正在生成处理建议，请稍后再试"));
            if (APP_TRY(run::reject_pending(tx, newest->id))) {
                earlier = newest->id;
                // With its pending proposals rejected, a ready set has nothing left to decide and
                // moves on; a failed or done one keeps its status.
                if (newest->status == domain::assist::ChangeSetStatus::ready)
                    APP_TRY(store::assist::set_change_set_status(tx, newest->id));
            }
        }
        APP_TRY(store::assist::insert(tx, id, meeting_id, time::now_ms(), model.label));
        return store::assist::change_set(tx, id);
    }));
    support::CancelToken cancel;
    {
        std::lock_guard lock(m_runs->mutex);
        m_runs->running.insert_or_assign(id, cancel);
        // Counted before the thread exists, otherwise `close` could see zero and return while a
        // run is about to begin.
        ++m_runs->threads;
        // `close` may have collected its tokens already, so a late run cancels itself; its thread
        // still starts and finishes the set.
        if (m_runs->closed) cancel.cancel();
    }
    if (earlier) run::notify(m_core->events(), meeting_id, *earlier);
    run::notify(m_core->events(), meeting_id, id);
    try {
        // The run state is captured apart from the service, because the service may be destroyed
        // before the thread counts itself out.
        std::thread([self = shared_from_this(), runs = m_runs, model = std::move(model), id,
                     meeting = std::string(meeting_id), cancel]() mutable {
            // The run takes the service and lets go of it as it returns, even
            // by an exception: before this thread counts itself out.
            try {
                run::run(std::move(self), std::move(model), std::move(id), std::move(meeting),
                         std::move(cancel));
            } catch (const std::exception& e) {
                log::error("assist", "后台线程崩溃", {{"error", e.what()}});
            } catch (...) {
                log::error("assist", "后台线程崩溃");
            }
            std::function<void()> hook;
            {
                std::lock_guard lock(runs->mutex);
                --runs->threads;
                // Copied under the lock but called after it, so the hook may use the service
                // without locking the mutex twice.
                hook = runs->thread_end;
            }
            runs->idle.notify_all();
            if (hook) hook();
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws this when the system cannot create a thread; the set is already
        // stored as running by then.
        return not_started(id, meeting_id, e.what());
    }
    return set;
}

// A run no thread could take: nothing counts it any more, and its set is
// failed with a reason rather than left running.
Result<ChangeSet> AssistService::not_started(const std::string& id, std::string_view meeting_id,
                                             std::string_view why) {
    log::warn("assist", "无法启动后台线程", {{"error", std::string(why)}});
    {
        std::lock_guard lock(m_runs->mutex);
        // Takes back what start_with registered, as no thread will do it.
        m_runs->running.erase(id);
        --m_runs->threads;
    }
    // `close` may already be waiting for this count.
    m_runs->idle.notify_all();
    auto set = m_core->db()->transaction([&](store::Tx& tx) -> Result<ChangeSet> {
        // The caller gets the failed set as an ordinary result, with the reason stored in it.
        APP_TRY(store::assist::fail(tx, id, no_thread));
        return store::assist::change_set(tx, id);
    });
    run::notify(m_core->events(), meeting_id, id);
    return set;
}

// Only asks the run to end: the run's own thread writes the final status later, so the set can
// still read as running when this returns.
Result<void> AssistService::stop(std::string_view change_set_id) {
    std::optional<support::CancelToken> token;
    {
        std::lock_guard lock(m_runs->mutex);
        if (const auto it = m_runs->running.find(change_set_id); it != m_runs->running.end())
            token = it->second;
    }
    if (!token) return std::unexpected(AppError::conflict("这组建议已不在生成中"));
    // Cancelled outside the lock, so nothing that the cancellation sets off runs under the mutex.
    token->cancel();
    return {};
}

void AssistService::forget(std::string_view change_set_id) {
    std::lock_guard lock(m_runs->mutex);
    if (const auto it = m_runs->running.find(change_set_id); it != m_runs->running.end())
        m_runs->running.erase(it);
}

void AssistService::close() {
    std::vector<support::CancelToken> tokens;
    {
        std::lock_guard lock(m_runs->mutex);
        // Set under the same lock that guards the copying of tokens, so a run is either in the
        // copy or sees the flag when it registers.
        m_runs->closed = true;
        for (const auto& [id, token] : m_runs->running) tokens.push_back(token);
    }
    for (const auto& token : tokens) token.cancel();
    std::unique_lock lock(m_runs->mutex);
    // Must not be reached from a run's own thread or its end hook's wait for other runs would tie
    // up that thread; a run calling it would wait for itself. The predicate also covers a count
    // that is zero from the start.
    m_runs->idle.wait(lock, [&] { return m_runs->threads == 0; });
}

// Replaces the earlier hook. It is called on the thread of each run that ends, after that run is
// no longer counted, and not for a run that got no thread.
void AssistService::on_thread_end(std::function<void()> hook) {
    std::lock_guard lock(m_runs->mutex);
    m_runs->thread_end = std::move(hook);
}

Result<std::optional<ChangeSet>> AssistService::latest(std::string_view meeting_id) {
    return m_core->db()->read([&](store::Connection& c) -> Result<std::optional<ChangeSet>> {
        // Read first so that an error about the meeting is returned in place of an empty result.
        APP_TRY(store::meetings::get(c, meeting_id));
        return store::assist::latest_change_set(c, meeting_id);
    });
}

Result<ChangeSet> AssistService::apply(std::string_view change_set_id, const ApplyChangeSet& request) {
    // The meeting events have gone out by now; this adds the one for the set itself.
    auto set = APP_TRY(apply_and_notify(*m_core->db(), m_core->events(), change_set_id, request));
    run::notify(m_core->events(), set.meeting_id, set.id);
    return set;
}

Result<ChangeSet> AssistService::undo(std::string_view change_set_id) {
    auto set = APP_TRY(undo_and_notify(*m_core->db(), m_core->events(), change_set_id));
    run::notify(m_core->events(), set.meeting_id, set.id);
    return set;
}

Result<ChangeSet> AssistService::reject(std::string_view change_set_id, const std::vector<std::string>& ids) {
    auto set = APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<ChangeSet> {
        for (const auto& row : APP_TRY(store::assist::proposals(tx, change_set_id))) {
            if (row.proposal.status != domain::assist::ProposalStatus::pending) continue;
            // Unknown ids are ignored. With three proposals pending and two of them named, one
            // stays pending and a ready set stays ready.
            if (std::ranges::find(ids, row.proposal.id) == ids.end()) continue;
            APP_TRY(store::assist::set_proposal_status(tx, row.proposal.id,
                                                       domain::assist::ProposalStatus::rejected));
        }
        // Before the reread, so the returned set carries its new status.
        APP_TRY(settle(tx, change_set_id));
        return store::assist::change_set(tx, change_set_id);
    }));
    run::notify(m_core->events(), set.meeting_id, set.id);
    return set;
}

}  // namespace app::assist
