/*
 * Routes a quit request by whether a recording is running. on_quit_requested exits at once or
 * posts a confirmation; its response reaches on_quit_answer, and a yes sends finish to the
 * blocking pool, where it may wait before it calls app.exit. The quit_dialog flag links request
 * and answer. Dialogs are built inside main_thread::post, so show_failure_dialog can be used from
 * the pool as well.
 */
#include "quit.h"

#include <thread>

#include <gtk/gtk.h>

#include "app/core/runtime.h"
#include "app/log.h"
#include "backend.h"
#include "main_thread.h"
#include "recording.h"
#include "shell.h"
#include "web_window.h"
#include "window.h"

namespace shell::quit {

namespace {

constexpr std::string_view target = "kelvary::quit";

std::atomic<bool> quit_dialog{false};

// No backend, or services without an is_recording callback, counts as not recording, so quitting
// then needs no confirmation.
bool recording_now(Application& app) {
    auto running = app.running_backend();
    return running && app.backend_services().is_recording && app.backend_services().is_recording(*running);
}

GtkWindow* main_parent(Application& app) {
    WebWindow* main = app.window("main");
    return main != nullptr ? main->gtk_window() : nullptr;
}

struct Answer {
    Application* app;
};

// Takes over the Answer allocated in on_quit_requested and frees it on return. Closing the window
// gives a response other than GTK_RESPONSE_OK, so it counts as a no.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    on_quit_answer(*answer->app, response == GTK_RESPONSE_OK);
}

}  // namespace

void on_quit_requested(Application& app) {
    if (!app.running_backend() || !recording_now(app)) {
        app.exit(0);
        return;
    }
    // One atomic step tests and sets the flag, so a second request during a recording returns
    // here. The recording check comes first: once the recording has ended by itself, a request
    // exits even with the dialog still open.
    if (quit_dialog.exchange(true, std::memory_order_acq_rel)) return;
    window::show_main(app);
    // After show_main's own request, so the dialog lands over a shown window.
    main_thread::post([&app] {
        GtkWidget* dialog = gtk_message_dialog_new(main_parent(app), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                                   std::string(confirm_title).c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(confirm_message).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(confirm_title).c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(confirm_cancel).c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(confirm_ok).c_str(), GTK_RESPONSE_OK);
        // The user asked to quit: Return confirms, as an OK button does.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Answer{&app});
        gtk_widget_show(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    });
}

void on_quit_answer(Application& app, bool confirmed) {
    // Cleared for both answers, so a refused quit can be asked again.
    quit_dialog.store(false, std::memory_order_release);
    if (!confirmed) return;
    app.runtime().spawn_blocking([&app] { finish(app); });
}

void finish(Application& app, Limits limits) {
    const backend::StartResult started = [&] {
        auto b = app.backend();
        return b ? b->wait() : backend::StartResult::failed(std::string(backend::no_result_text));
    }();
    if (!started.is_ok()) {
        show_failure_dialog(app, stop_failed_title, started.error);
    } else {
        // stop returns no text on success, and the dialog call then does nothing. The catch keeps
        // an exception from skipping the exit below.
        try {
            show_failure_dialog(app, stop_failed_title, recording::stop(app));
        } catch (const std::exception& e) {
            app::log::error(target, "后台线程崩溃", {{"error", e.what()}});
            show_failure_dialog(app, stop_failed_title, std::string(recording::task_died_text));
        }
    }
    // With the default limits this makes about 300 checks, 100 ms apart over 30000 ms. The state
    // is read before the clock, so a recording that ends just at the deadline is not logged as a
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + limits.wait;
    while (recording_now(app)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            app::log::warn(target, "等待录音保存超时，直接退出");
            break;
        }
        std::this_thread::sleep_for(limits.poll);
    }
    app::log::info(target, "录音已结束，退出");
    app.exit(0);
}

void show_failure_dialog(Application& app, std::string_view title, std::optional<std::string> error) {
    if (!error) return;
    window::show_main(app);
    // title is a view whose text may be gone before the lambda runs, so it is copied.
    main_thread::post([&app, title = std::string(title), text = std::move(*error)] {
        GtkWidget* dialog = gtk_message_dialog_new(main_parent(app), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dialog);
    });
}

}  // namespace shell::quit
