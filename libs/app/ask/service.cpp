#include "app/ask/service.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/ask/answer.h"
#include "app/core/core.h"
#include "app/llm/service.h"
#include "app/log.h"
#include "app/store/db.h"
#include "app/store/folders.h"
#include "app/store/meetings.h"
#include "app/time.h"
#include "app/usage/usage.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"

namespace app::ask {

namespace {

namespace text = domain::text;
using domain::ask::AskScope;
using domain::ask::MessageState;
using domain::ask::Role;
using domain::event::ServerEvent;

constexpr std::string_view service_log = "kelvary::ask";

// Answers of one model service written at once. Each holds a connection to
// the model and a few files while it runs, so a flood of questions waits for
// turns rather than runs the process out of descriptors; counted per service,
// so a service that stalls keeps no other service's answers waiting.
constexpr std::size_t answers_at_once = 8;

// What the threads writing answers are called (as ps and the tests see them).
constexpr const char* thread_name = "kelvary-answer";

constexpr std::string_view no_thread = "系统资源不足，未能开始回答，请稍后重试";

// Which model service an answer talks to: answers to the same endpoint share
// its turns.
std::string service_of(const llm::LlmTarget& model) {
    const auto& c = model.client->config();
    return std::to_string(static_cast<int>(c.protocol)) + '\n' +
           (c.cli ? std::to_string(static_cast<int>(*c.cli)) : std::string("-")) + '\n' + c.command.value_or("") +
           '\n' + c.base_url;
}

// An answer of the service has ended, run or not.
void ended(AskService::Running& running) {
    std::lock_guard lock(running.mutex);
    --running.tasks;
    running.idle.notify_all();
}

// Ends an answer that will not run; gives it as saved.
Message drop(AnswerTask task, std::string_view error) {
    end_unstarted(task, error);
    ended(*task.running);
    return std::move(task.answer);
}

// Answers waiting for a turn hold no thread: they wait in a list, and a
// thread is started only for an answer whose service has a turn free. A
// thread that ends its answer takes the next one that may run.
class Turns {
public:
    enum class Placed { running, waiting };

    // The task comes back when no thread could be started for it and none
    // runs that could take it later.
    std::expected<Placed, AnswerTask> place(std::string service, AnswerTask task) {
        std::lock_guard lock(m_mutex);
        if (!has_turn(service)) {
            waits(task);
            m_waiting.push_back({std::move(service), std::move(task)});
            return Placed::waiting;
        }
        auto job = std::make_unique<Job>(Job{std::move(service), std::move(task)});
        ++m_running[job->service];
        ++m_threads;
        try {
            Job* raw = job.get();
            std::thread([this, raw] {
                (void)::pthread_setname_np(::pthread_self(), thread_name);
                work(std::unique_ptr<Job>(raw));
            }).detach();
            (void)job.release();
            return Placed::running;
        } catch (const std::system_error& e) {
            log::warn(service_log, "未能启动回答线程", {{"error", e.what()}});
        }
        --m_threads;
        if (--m_running[job->service] == 0) m_running.erase(job->service);
        if (m_threads == 0) return std::unexpected(std::move(job->task));
        waits(job->task);
        m_waiting.push_front(std::move(*job));
        return Placed::waiting;
    }

    // Takes a waiting answer out of the list; none when it is not waiting.
    std::optional<AnswerTask> withdraw(std::string_view answer_id) {
        std::lock_guard lock(m_mutex);
        const auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                        [&](const Job& j) { return j.task.answer.id == answer_id; });
        if (found == m_waiting.end()) return std::nullopt;
        AnswerTask task = std::move(found->task);
        m_waiting.erase(found);
        return task;
    }

private:
    struct Job {
        std::string service;
        AnswerTask task;
    };

    // Told before any thread can take the answer, so no event of its run
    // comes first.
    static void waits(const AnswerTask& task) {
        task.core->events().send(ServerEvent{ServerEvent::AskWaiting{task.thread.id, task.answer.id}});
    }

    void work(std::unique_ptr<Job> job) {
        while (job) {
            run(std::move(job->task));
            std::lock_guard lock(m_mutex);
            if (--m_running[job->service] == 0) m_running.erase(job->service);
            job.reset();
            const auto next = std::find_if(m_waiting.begin(), m_waiting.end(),
                                           [&](const Job& j) { return has_turn(j.service); });
            if (next == m_waiting.end()) {
                --m_threads;
                return;
            }
            ++m_running[next->service];
            job = std::make_unique<Job>(std::move(*next));
            m_waiting.erase(next);
        }
    }

    static void run(AnswerTask task) {
        const auto running = task.running;
        {
            // What an answer that throws is recorded from, unless it got as
            // far as saving itself. Gone before the service may see the
            // answer ended: the core must not outlive its close here.
            AnswerTask left{task.core, running, task.model, {}, task.answer, task.thread, {}, task.token};
            try {
                run_answer(std::move(task));
            } catch (...) {
                log::error_from(service_log, "生成对话回复失败", std::current_exception());
                bool saved = false;
                {
                    std::lock_guard lock(running->mutex);
                    saved = !running->tokens.contains(left.answer.id);
                }
                if (!saved) end_unstarted(left, AppError::internal("回答", "exception").display());
            }
        }
        ended(*running);
    }

    // Called with m_mutex held.
    bool has_turn(std::string_view service) const {
        const auto found = m_running.find(service);
        return found == m_running.end() || found->second < answers_at_once;
    }

    std::mutex m_mutex;
    std::map<std::string, std::size_t, std::less<>> m_running;  // service → answers it is writing
    std::list<Job> m_waiting;                                   // oldest first
    std::size_t m_threads = 0;                                  // threads writing answers
};

// Shared by every service of the process: the descriptors are the process's.
Turns& turns() {
    static Turns shared;
    return shared;
}

std::string title_of(std::string_view question) {
    auto line = question.substr(0, question.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(text::first_chars(line, title_chars));
}

Result<void> check_scope(store::Connection& conn, const AskScope& scope) {
    if (const auto* folder = std::get_if<AskScope::Folder>(&scope.value)) {
        APP_TRY(store::folders::get(conn, folder->folder_id));
    } else if (const auto* meeting = std::get_if<AskScope::Meeting>(&scope.value)) {
        const auto summary = APP_TRY(store::meetings::get(conn, meeting->meeting_id));
        if (!summary.has_transcript)
            return std::unexpected(AppError::conflict("会议尚未转写，请先完成转写再开始对话"));
    }
    return {};
}

Message new_answer(std::string thread_id, const llm::LlmTarget& model, std::int64_t created_at) {
    Message answer;
    answer.id = domain::id::new_id();
    answer.thread_id = std::move(thread_id);
    answer.role = Role::assistant;
    answer.state = MessageState::streaming;
    answer.model = model.client->config().model;
    answer.effort = model.effort;
    answer.created_at = created_at;
    return answer;
}

}  // namespace

Result<std::shared_ptr<AskService>> AskService::create(std::shared_ptr<core::Core> core) {
    APP_TRY(core->db()->transaction(
        [](store::Tx& tx) -> Result<std::int64_t> { return store::ask::fail_streaming(tx, exited); }));
    return std::make_shared<AskService>(std::move(core));
}

AskService::AskService(std::shared_ptr<core::Core> core)
    : m_core(std::move(core)), m_running(std::make_shared<Running>()) {}

AskService::~AskService() { close(); }

void AskService::close() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_running->mutex);
        m_running->closed = true;
        m_running->closing.cancel();
        for (auto& [id, token] : m_running->tokens) {
            token.cancel();
            ids.push_back(id);
        }
    }
    // Waiting answers end here: no thread will come for them.
    for (const auto& id : ids)
        if (auto task = turns().withdraw(id)) drop(std::move(*task), stopped);
    std::unique_lock lock(m_running->mutex);
    m_running->idle.wait(lock, [&] { return m_running->tasks == 0; });
}

Result<AskStarted> AskService::ask(const AskRequest& request) {
    // Bytes that are not UTF-8 become U+FFFD rather than reach the store and the events.
    const std::string valid = text::to_valid(request.question);
    const std::string question_text(text::first_chars(text::trim(valid), max_question_chars));
    if (question_text.empty()) return std::unexpected(AppError::invalid("消息不能为空"));
    const auto now = time::now_ms();
    if (request.edit_message_id && !request.thread_id)
        return std::unexpected(AppError::invalid("请在原对话中编辑消息"));

    auto& db = *m_core->db();
    const auto existing = APP_TRY(db.read([&](store::Connection& conn) -> Result<std::optional<AskThread>> {
        APP_TRY(check_scope(conn, request.scope));
        if (!request.thread_id) return std::nullopt;
        return APP_TRY(store::ask::thread(conn, *request.thread_id));
    }));

    auto choice = request.model;
    if (!choice && existing) choice = existing->model;
    auto model = APP_TRY(m_core->llm()->resolve(llm::Scene::ask, choice));

    AskThread thread;
    if (existing && !request.edit_message_id) {
        thread.id = existing->id;
        thread.title = existing->title;
    } else {
        thread.id = domain::id::new_id();
        thread.title = title_of(question_text);
    }
    thread.scope = request.scope;
    thread.model = choice;
    thread.updated_at = now;

    Message question;
    Message answer;
    auto history = APP_TRY(db.transaction([&](store::Tx& tx) -> Result<std::vector<Message>> {
        std::vector<Message> earlier;
        if (request.thread_id) {
            APP_TRY(store::ask::thread(tx, *request.thread_id));
            earlier = APP_TRY(store::ask::messages(tx, *request.thread_id));
            for (const auto& m : earlier)
                if (m.state == MessageState::streaming)
                    return std::unexpected(AppError::conflict("正在生成回复，请稍后再发送"));
        }
        APP_TRY(store::ask::save_thread(tx, thread));
        if (request.edit_message_id) {
            const auto edited = std::find_if(earlier.begin(), earlier.end(), [&](const Message& m) {
                return m.id == *request.edit_message_id && m.role == Role::user;
            });
            if (edited == earlier.end()) return std::unexpected(AppError::conflict("消息已失效，请重新打开对话"));
            earlier.erase(edited, earlier.end());
            for (auto& m : earlier) {
                m.id = domain::id::new_id();
                m.thread_id = thread.id;
                APP_TRY(store::ask::save_message(tx, m));
            }
        }
        question.id = domain::id::new_id();
        question.thread_id = thread.id;
        question.role = Role::user;
        question.state = MessageState::done;
        question.text = question_text;
        question.created_at = now;
        answer = new_answer(thread.id, model, now + 1);
        APP_TRY(store::ask::save_message(tx, question));
        APP_TRY(store::ask::save_message(tx, answer));
        return earlier;
    }));

    m_core->usage()->add(usage::Counter::asks, 1);
    // An answer that could not start has ended already: the reply says so.
    if (auto ended_now = spawn_answer(model, question, answer, thread, std::move(history))) answer = std::move(*ended_now);
    return AskStarted{std::move(thread), std::move(question), std::move(answer)};
}

Result<Message> AskService::retry(std::string_view message_id, std::optional<domain::settings::ModelChoice> model) {
    auto& db = *m_core->db();
    const auto owner = APP_TRY(
        db.read([&](store::Connection& conn) { return store::ask::thread_of_message(conn, message_id); }));
    auto choice = model ? model : owner.model;
    auto resolved = APP_TRY(m_core->llm()->resolve(llm::Scene::ask, choice));

    struct Reset {
        AskThread thread;
        Message question;
        Message answer;
        std::vector<Message> history;
    };
    auto reset = APP_TRY(db.transaction([&](store::Tx& tx) -> Result<Reset> {
        auto thread = APP_TRY(store::ask::thread(tx, owner.id));
        thread.model = choice;
        APP_TRY(store::ask::save_thread(tx, thread));
        auto messages = APP_TRY(store::ask::messages(tx, thread.id));
        if (messages.size() < 2 || messages.back().id != message_id || messages.back().role != Role::assistant ||
            messages.back().state != MessageState::failed)
            return std::unexpected(AppError::conflict("只能重试最后一条失败的回复"));
        Message answer = new_answer(thread.id, resolved, time::now_ms());
        answer.id = messages.back().id;
        APP_TRY(store::ask::save_message(tx, answer));
        Message question = messages[messages.size() - 2];
        messages.resize(messages.size() - 2);
        return Reset{std::move(thread), std::move(question), std::move(answer), std::move(messages)};
    }));

    if (auto ended_now = spawn_answer(resolved, reset.question, reset.answer, reset.thread, std::move(reset.history)))
        return std::move(*ended_now);
    return reset.answer;
}

void AskService::stop(std::string_view message_id) {
    {
        std::lock_guard lock(m_running->mutex);
        if (const auto found = m_running->tokens.find(message_id); found != m_running->tokens.end())
            found->second.cancel();
    }
    if (auto task = turns().withdraw(message_id)) drop(std::move(*task), stopped);
}

Result<void> AskService::delete_thread(std::string_view thread_id) {
    auto& db = *m_core->db();
    const auto messages =
        APP_TRY(db.read([&](store::Connection& conn) { return store::ask::messages(conn, thread_id); }));
    for (const auto& m : messages)
        if (m.state == MessageState::streaming) stop(m.id);
    return db.transaction([&](store::Tx& tx) { return store::ask::delete_thread(tx, thread_id); });
}

Result<std::vector<AskThread>> AskService::threads() {
    return m_core->db()->read([](store::Connection& conn) { return store::ask::threads(conn); });
}

Result<std::vector<Message>> AskService::messages(std::string_view thread_id) {
    return m_core->db()->read([&](store::Connection& conn) -> Result<std::vector<Message>> {
        APP_TRY(store::ask::thread(conn, thread_id));
        return store::ask::messages(conn, thread_id);
    });
}

std::optional<Message> AskService::spawn_answer(llm::LlmTarget model, Message question, Message answer, AskThread thread,
                              std::vector<Message> history) {
    support::CancelToken token;
    {
        std::lock_guard lock(m_running->mutex);
        m_running->tokens.insert_or_assign(answer.id, token);
        ++m_running->tasks;
        if (m_running->closed) token.cancel();
    }
    AnswerTask task{m_core, m_running, std::move(model), std::move(question), std::move(answer),
                    std::move(thread), std::move(history), token};
    if (token.cancelled()) return drop(std::move(task), stopped);
    auto service = service_of(task.model);
    if (auto placed = turns().place(std::move(service), std::move(task)); !placed)
        return drop(std::move(placed.error()), no_thread);
    return std::nullopt;
}

}  // namespace app::ask
