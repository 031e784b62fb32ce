/*
 * Builds the main window, runs its life from first display to hiding, and gives panel windows
 * their floating look. setup_main must run first: it creates the window from the configuration,
 * hooks its close and theme events and, if asked, arms a listener that shows it when the page
 * reports ready. show_main, hide_main and restore_main each clear that pending show before posting
 * their work to the main thread, so an explicit request wins over a late page. The posted work
 * looks the window up by label, because it may not exist by then.
 */
#include "window.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/app.h"
#include "app/log.h"
#include "app/settings/service.h"
#include "backend.h"
#include "shell.h"
#include "web_window.h"
#include "main_thread.h"

namespace shell::window {

namespace {

constexpr std::string_view target = "kelvary::window";
constexpr std::string_view main_label = "main";

// True while the main window is to be shown when its page is ready.
std::atomic<bool> show_on_ready{false};
// Zero means no listener is registered; on_main_ready uses the id to remove its own registration.
Application::ListenerId ready_listener = 0;

void on_main_ready(Application& app) {
    // Only the first window:ready counts.
    if (ready_listener != 0) {
        app.unlisten(ready_listener);
        ready_listener = 0;
    }
    // exchange reads and clears the flag in one step, so a show_main or hide_main that ran before
    // the page was ready leaves nothing to do here.
    if (!show_on_ready.exchange(false)) return;
    if (WebWindow* w = app.window(main_label)) {
        w->show();
        w->focus();
    }
}

Theme theme_of(Appearance appearance) {
    switch (appearance) {
        case Appearance::light: return Theme::light;
        case Appearance::dark: return Theme::dark;
        case Appearance::system: return Theme::system;
    }
    // Reached only by a value outside the enumerators, which falls back to the system theme.
    return Theme::system;
}

constexpr const char* pause_media_script =
    "document.querySelectorAll('audio, video').forEach((media) => media.pause());";

std::string& extra_script() {
    static std::string script;
    return script;
}

}  // namespace

void set_extra_script(std::string script) { extra_script() = std::move(script); }

// fmt writes a double in its shortest round-trip form, so 78.5 gives `window.kelvaryTrafficInset =
// 78.5;`.
std::string inset_script(double inset) { return fmt::format("window.kelvaryTrafficInset = {};", inset); }

Colour background(bool dark) { return dark ? Colour{23, 24, 27, 255} : Colour{255, 255, 255, 255}; }

Result<void> setup_main(Application& app, bool visible) {
    const config::WindowEntry* entry = app.config().window(main_label);
    if (entry == nullptr) {
        std::fprintf(stderr, "the application configuration must contain the `main` window\n");
        std::abort();
    }
    // The window keeps the desktop's own title bar: no buttons sit over the
    // page, which must not keep room for them.
    WebWindow* main = SHELL_TRY(app.create_window(*entry, inset_script(0) + "\n" + extra_script()));
    apply_background(*main);
    if (visible) {
        show_on_ready.store(true);
        ready_listener = app.listen("window:ready", std::string(main_label), [&app](const std::string&) {
            on_main_ready(app);
        });
    }
    // Closing only hides the window, so show_main can still find it by its label afterwards.
    main->on_close_requested([&app] {
        hide_main(app);
        return true;
    });
    main->on_theme_changed([main] { apply_background(*main); });
    return {};
}

void show_main(Application& app) {
    show_on_ready.store(false);
    main_thread::post([&app] {
        if (WebWindow* w = app.window(main_label)) {
            w->unminimize();
            w->show();
            w->focus();
        }
    });
}

void hide_main(Application& app) {
    show_on_ready.store(false);
    main_thread::post([&app] {
        WebWindow* w = app.window(main_label);
        if (w == nullptr) return;
        // Nothing on screen could stop a recording that keeps playing in a
        // hidden window; the mini window has no playback of its own.
        w->run_script(pause_media_script);
        if (!w->fullscreen()) {
            w->hide();
            return;
        }
        // Leaving full screen takes an animation; hiding during it would
        // leave an empty full-screen space behind.
        w->leave_fullscreen();
        // Looks the window up afresh after the 800 ms instead of keeping `w`, which could dangle
        // if the window were destroyed meanwhile.
        main_thread::post_after(std::chrono::milliseconds(800), [&app] {
            if (WebWindow* later = app.window(main_label)) later->hide();
        });
    });
}

void restore_main(Application& app) {
    show_on_ready.store(false);
    main_thread::post([&app] {
        if (WebWindow* w = app.window(main_label)) {
            w->unminimize();
            w->show();
        }
    });
}

void apply_background(WebWindow& window) { window.set_background(background(window.dark())); }

std::optional<Appearance> appearance(Application& app) {
    // Until the backend runs there are no settings: windows follow the system.
    auto running = app.running_backend();
    if (!running || !running->app) return std::nullopt;
    return running->app->settings()->get().appearance;
}

void apply_appearance(Application& app, Appearance appearance) {
    main_thread::post([&app, appearance] {
        for (std::string_view label : {"mini", "popover", "main"}) {
            if (WebWindow* w = app.window(label)) w->set_theme(theme_of(appearance));
        }
        set_program_theme(theme_of(appearance));
        // Comes after set_theme, since the colour is picked from the window's effective theme. The
        // mini window and the popover are left out because make_floating gives such panels a
        // transparent background.
        if (WebWindow* w = app.window(main_label)) apply_background(*w);
    });
}

void make_floating(Application& app, WebWindow& window, Panel kind) {
    GtkWindow* gw = window.gtk_window();
    if (auto a = appearance(app)) window.set_theme(theme_of(*a));
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(gw));
    // GTK takes a new visual only before the window is realized, so this must run on a fresh
    // window; on a screen without an alpha visual the default one stays.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(gw), rgba);
    // Keeps the GTK theme from drawing its own backdrop beneath the zero-alpha colour set next.
    gtk_widget_set_app_paintable(GTK_WIDGET(gw), TRUE);
    window.set_background(Colour{0, 0, 0, 0});
    gtk_window_set_decorated(gw, FALSE);
    gtk_window_set_keep_above(gw, TRUE);
    gtk_window_stick(gw);
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
    gtk_window_set_type_hint(gw, kind == Panel::utility ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    gtk_window_set_focus_on_map(gw, FALSE);
}

bool main_focused(Application& app) {
    WebWindow* w = app.window(main_label);
    return w != nullptr && w->focused();
}

}  // namespace shell::window
