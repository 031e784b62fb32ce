/*
 * Starts and stops a recording through the application object of the backend. start waits for the
 * backend through a callback, then moves to the blocking pool, where start_blocking reads the
 * settings, finds the helper, checks permissions and sends the request; its failures go through
 * fail to a dialog. stop works on the calling thread instead and returns its error text to the
 * caller.
 */
#include "recording.h"

#include <exception>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/error.h"
#include "app/log.h"
#include "app/recording/service.h"
#include "app/recording/start.h"
#include "app/settings/service.h"
#include "backend.h"
#include "quit.h"
#include "shell.h"
#include "helper_client/helper.h"
#include "window.h"

namespace shell::recording {

namespace {

constexpr std::string_view target = "kelvary::recording";
constexpr std::uint64_t permissions_timeout_s = 20;

using helper_client::PermissionState;

void fail(Application& app, std::string text) { quit::show_failure_dialog(app, start_failed_title, std::move(text)); }

// On the blocking pool: the whole start after the backend is there.
void start_blocking(Application& app, const backend::RunningPtr& running) {
    const auto sources = running->app->settings()->get().recording;
    auto helper = helper_client::Helper::locate();
    if (!helper) {
        fail(app, app::AppError::from_helper(helper.error()).display());
        return;
    }
    // Asked anew every time: the user may have changed them meanwhile.
    auto permissions = helper->run_permissions({"status"}, permissions_timeout_s);
    if (!permissions) {
        fail(app, app::AppError::from_helper(permissions.error()).display());
        return;
    }
    // A source that is switched off needs no permission: with mic on and system off, only the
    // microphone state counts. A state other than granted counts as missing.
    const bool mic_missing = sources.mic && permissions->microphone != PermissionState::granted;
    const bool system_missing = sources.system && permissions->system_audio != PermissionState::granted;
    if (mic_missing || system_missing) {
        // The new-meeting flow of the main window asks for them.
        window::show_main(app);
        // The payload is JSON, so the inner quotes belong to it and make it a string.
        app.emit_to("main", "menu:press", "\"N\"");
        return;
    }
    app::recording::StartRequest request;
    request.system = sources.system;
    request.mic = sources.mic;
    auto started = running->app->recording()->start(std::move(request));
    if (!started) fail(app, started.error().display());
}

}  // namespace

void start(Application& app) {
    app.when_backend_ready([&app](const backend::StartResult& started) {
        if (!started.is_ok()) {
            fail(app, started.error);
            return;
        }
        // running is captured by value because started is only a reference, which may be gone by
        // the time the task runs.
        app.runtime().spawn_blocking([&app, running = started.running] {
            try {
                start_blocking(app, running);
            } catch (const std::exception& e) {
                app::log::error(target, "后台线程崩溃", {{"error", e.what()}});
                fail(app, std::string(task_died_text));
            }
        });
    });
}

std::optional<std::string> stop(Application& app) {
    auto running = app.running_backend();
    // Unlike quit::finish, this does not wait for a backend that is still opening: without a
    // running one it returns an error text at once.
    if (!running || !running->app) return std::string(backend::no_result_text);
    auto stopped = running->app->recording()->stop_blocking(std::nullopt, std::nullopt, std::nullopt);
    if (!stopped) return stopped.error().display();
    return std::nullopt;
}

}  // namespace shell::recording
