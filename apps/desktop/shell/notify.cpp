/*
 * Sends desktop notifications from a worker thread, so that neither the focus question nor a slow
 * D-Bus answer holds up the caller. send_notification copies the current sender and passes it to
 * deliver, which queues one job on the outbox; that job asks the main thread about the focus and
 * then calls the sender. The queue is shared by the outbox and its detached thread under one
 * mutex. The plugin's init has to run before system_sender can send, as it refuses while libnotify
 * is not initialised.
 */
#include "notify.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <libnotify/notify.h>

#include "app/log.h"
#include "main_thread.h"
#include "shell.h"
#include "window.h"

namespace shell::notify {

namespace {

constexpr std::string_view target = "kelvary::notify";

// One reference serves both reading and replacing, without a lock, so a replacement must be done
// before other threads send.
Sender& current_sender() {
    static Sender sender = system_sender;
    return sender;
}

// Asks the main thread; a loop that has ended counts as not focused.
bool main_focused(Application& app) {
    // Shared because the wait below can give up after 5 s while the posted task is still queued;
    // the task then sets a promise that is still alive.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    main_thread::post([&app, answer] { answer->set_value(window::main_focused(app)); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return future.get();
}

}  // namespace

// The service's Notify call as libnotify makes it, but with a short answer
// limit instead of D-Bus's 25 s default.
std::optional<std::string> system_sender(const std::string& title, const std::string& body) {
    if (!notify_is_initted()) return std::string("通知服务未初始化");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string text = error != nullptr ? error->message : "未知错误";
        if (error != nullptr) g_error_free(error);
        return text;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const char* app_name = notify_get_app_name();
    // The call takes over the floating parameter tuple, and g_variant_new uses up both builders,
    // so none of them is freed here. The 0 replaces no earlier notification, and -1 leaves the
    // expiry to the service.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app_name != nullptr ? app_name : "", 0u, "", title.c_str(), body.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, int(std::chrono::milliseconds(answer_limit).count()), nullptr,
        &error);
    g_object_unref(bus);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return std::nullopt;
    }
    std::string text = error != nullptr ? error->message : "未知错误";
    if (error != nullptr) g_error_free(error);
    return text;
}

void set_sender(Sender sender) { current_sender() = std::move(sender); }

struct Outbox::Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    std::size_t limit = 0;
    // Has two meanings in turn: the destructor sets it to ask for the end, and the thread clears
    // it to say it has ended.
    bool stopping = false;
};

Outbox::Outbox(std::size_t limit) : m_queue(std::make_shared<Queue>()) {
    m_queue->limit = limit;
    // Holds the queue itself, not the Outbox, so the mutex outlives the destructor while the
    // thread is still leaving.
    std::thread([queue = m_queue] {
        std::unique_lock lock(queue->mutex);
        for (;;) {
            queue->changed.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
            if (queue->stopping) break;
            // Taken off the queue and run unlocked, so post works during a slow job and the
            // running job does not count towards the limit: with 32, one runs while 32 wait. An
            // exception leaving a job would end the process.
            auto job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        queue->jobs.clear();
        queue->stopping = false;  // tells the destructor the thread is done
        queue->changed.notify_all();
    }).detach();
}

// Must not run inside one of the outbox's own jobs, as it would wait for itself.
Outbox::~Outbox() {
    std::unique_lock lock(m_queue->mutex);
    m_queue->stopping = true;
    m_queue->changed.notify_all();
    m_queue->changed.wait(lock, [&] { return !m_queue->stopping; });
}

bool Outbox::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_queue->mutex);
        if (m_queue->stopping || m_queue->jobs.size() >= m_queue->limit) return false;
        m_queue->jobs.push_back(std::move(job));
    }
    m_queue->changed.notify_all();
    return true;
}

void deliver(Outbox& outbox, std::function<bool()> focused, Sender sender, std::string title, std::string body) {
    // The job owns all it uses. The focus is asked when its turn comes, not when it is queued; an
    // empty focused means send regardless.
    const bool queued = outbox.post([focused = std::move(focused), sender = std::move(sender), title = std::move(title),
                                     body = std::move(body)] {
        if (focused && focused()) {
            app::log::debug(target, "主窗口有焦点，不发送系统通知", {{"title", title}});
            return;
        }
        if (auto error = sender(title, body)) app::log::warn(target, "发送系统通知失败", {{"error", *error}});
    });
    if (!queued) app::log::warn(target, "发送系统通知失败", {{"error", "通知服务没有应答"}});
}

void send_notification(Application& app, const std::string& title, const std::string& body) {
    // Lives as long as the process: notifications may still be on their way
    // when the program ends.
    static Outbox* outbox = new Outbox();
    deliver(*outbox, [&app] { return main_focused(app); }, current_sender(), title, body);
}

std::string job_failed_title(std::string_view meeting_title) {
    return "「" + std::string(meeting_title) + "」处理失败";
}

Plugin plugin() {
    Plugin p;
    p.name = "notification";
    // Succeeds even when libnotify fails to start, so that the program still comes up.
    p.init = [](Application& app) -> Result<void> {
        // Without a service, each notification logs why it was not shown.
        if (!notify_init(app.config().product_name.c_str())) {
            app::log::warn(target, "无法连接系统通知服务");
        }
        return {};
    };
    p.exit = [](Application&) {
        if (notify_is_initted()) notify_uninit();
    };
    return p;
}

}  // namespace shell::notify
