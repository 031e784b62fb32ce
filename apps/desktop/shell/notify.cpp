#include "notify.h"

#include <future>

#include <libnotify/notify.h>

#include "app/log.h"
#include "main_thread.h"
#include "shell.h"
#include "window.h"

namespace shell::notify {

namespace {

constexpr std::string_view target = "kelvary::notify";

Sender& current_sender() {
    static Sender sender = system_sender;
    return sender;
}

// Asks the main thread; a loop that has ended counts as not focused.
bool main_focused(Application& app) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    main_thread::post([&app, answer] { answer->set_value(window::main_focused(app)); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return future.get();
}

}  // namespace

std::optional<std::string> system_sender(const std::string& title, const std::string& body) {
    if (!notify_is_initted()) return std::string("通知服务未初始化");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (shown) return std::nullopt;
    std::string text = error != nullptr ? error->message : "未知错误";
    if (error != nullptr) g_error_free(error);
    return text;
}

void set_sender(Sender sender) { current_sender() = std::move(sender); }

void send_notification(Application& app, const std::string& title, const std::string& body) {
    if (main_focused(app)) return;
    if (auto error = current_sender()(title, body)) {
        app::log::warn(target, "发送系统通知失败", {{"error", *error}});
    }
}

std::string job_failed_title(std::string_view meeting_title) {
    return "「" + std::string(meeting_title) + "」处理失败";
}

Plugin plugin() {
    Plugin p;
    p.name = "notification";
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
