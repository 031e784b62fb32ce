#include "app/ask/service.h"

#include <condition_variable>
#include <mutex>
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

constexpr std::string_view service_log = "kelvary::ask";

// Answers written at once. Each holds a connection to the model and a few
// files while it runs, so a flood of questions waits for turns rather than
// runs the process out of descriptors.
constexpr std::size_t answers_at_once = 8;

class Turns {
public:
    // Waits for a turn; false (no turn taken) when the token fired first.
    bool take(const support::CancelToken& token) {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [&] { return m_taken < answers_at_once || token.cancelled(); });
        if (m_taken >= answers_at_once) return false;
        ++m_taken;
        return true;
    }
    void give_back() {
        {
            std::lock_guard lock(m_mutex);
            --m_taken;
        }
        m_freed.notify_all();
    }
    // Lets waiters whose token was cancelled see it.
    void wake() {
        { std::lock_guard lock(m_mutex); }
        m_freed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::size_t m_taken = 0;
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

AskService::AskService(std::shared_ptr<core::Core> core)
    : m_core(std::move(core)), m_running(std::make_shared<Running>()) {
    auto repaired = m_core->db()->transaction(
        [](store::Tx& tx) -> Result<std::int64_t> { return store::ask::fail_streaming(tx, exited); });
    if (!repaired) log::warn(service_log, "未能将上次未完成的回答标记为失败", {{"error", repaired.error().debug()}});
}

AskService::~AskService() { close(); }

void AskService::close() {
    std::unique_lock lock(m_running->mutex);
    m_running->closed = true;
    m_running->closing.cancel();
    for (auto& [id, token] : m_running->tokens) token.cancel();
    turns().wake();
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
    spawn_answer(model, question, answer, thread, std::move(history));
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

    spawn_answer(resolved, reset.question, reset.answer, reset.thread, std::move(reset.history));
    return reset.answer;
}

void AskService::stop(std::string_view message_id) {
    {
        std::lock_guard lock(m_running->mutex);
        if (const auto found = m_running->tokens.find(message_id); found != m_running->tokens.end())
            found->second.cancel();
    }
    turns().wake();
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

void AskService::spawn_answer(llm::LlmTarget model, Message question, Message answer, AskThread thread,
                              std::vector<Message> history) {
    support::CancelToken token;
    {
        std::lock_guard lock(m_running->mutex);
        m_running->tokens.insert_or_assign(answer.id, token);
        ++m_running->tasks;
        if (m_running->closed) token.cancel();
    }
    std::thread([core = m_core, running = m_running, model = std::move(model), question = std::move(question),
                 answer = std::move(answer), thread = std::move(thread), history = std::move(history),
                 token]() mutable {
        // A stopped answer still runs, without a turn, to record that it stopped.
        const bool turn = turns().take(token);
        try {
            AnswerTask task{core, running, std::move(model), std::move(question), std::move(answer),
                            std::move(thread), std::move(history), token};
            core.reset();
            run_answer(std::move(task));
        } catch (...) {
            log::error_from(service_log, "生成对话回复失败", std::current_exception());
        }
        if (turn) turns().give_back();
        std::lock_guard lock(running->mutex);
        --running->tasks;
        running->idle.notify_all();
    }).detach();
}

}  // namespace app::ask
