#include "mini.h"

#include <gtk/gtk.h>

#include <mutex>
#include <string>
#include <thread>

#include "app/core/runtime.h"
#include "app/log.h"
#include "config.h"
#include "main_thread.h"
#include "placement.h"
#include "shell.h"
#include "web_window.h"
#include "window.h"

namespace shell::mini {

namespace {

constexpr std::string_view target = "kelvary::mini";
constexpr std::string_view label = "mini";
constexpr std::string_view init_script = "if (!location.hash || location.hash === '#/') location.hash = '#/mini';";

struct Flags {
    bool created = false;
    bool ready = false;
    bool wanted = false;
    bool shown = false;
};

std::mutex g_mutex;
Flags g_flags;

config::WindowEntry entry() {
    config::WindowEntry w;
    w.label = std::string(label);
    w.url = "index.html";
    w.title = "Kelvary";
    w.width = 360;
    w.height = 560;
    w.min_width = 320;
    w.min_height = 420;
    w.resizable = true;
    w.javascript = true;
    return w;
}

// The page's own edge within which a press resizes the window.
constexpr int resize_border = 6;
// Room around the page for its shadow, where the desktop composites
// transparent windows (elsewhere a shadow would be an opaque frame).
constexpr int shadow = 12;
constexpr double corner = 12;

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// A soft shadow around the page (drawn under it), fading outwards.
gboolean draw_shadow(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double w = gtk_widget_get_allocated_width(widget);
    const double h = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    for (int i = shadow; i > 0; --i) {
        const double inset = shadow - i;
        rounded(cr, inset, inset + 2, w - 2 * inset, h - 2 * inset - 2, corner + i);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.014);
        cairo_fill(cr);
    }
    cairo_restore(cr);
    return FALSE;
}

// Main thread.
void show(Application& app) {
    WebWindow* w = app.window(label);
    if (w == nullptr) return;
    {
        std::lock_guard lock(g_mutex);
        if (!g_flags.wanted) return;
        g_flags.shown = true;
    }
    // In front, without taking the focus from whatever has it.
    w->show();
    if (app.window("main") != nullptr) window::hide_main(app);
}

// Main thread.
void create(Application& app) {
    auto made = app.create_window(entry(), init_script);
    if (!made) {
        app::log::warn(target, "录音小窗未能创建", {{"error", made.error().message()}});
        std::lock_guard lock(g_mutex);
        g_flags = Flags{};
        return;
    }
    WebWindow* w = *made;
    GtkWindow* gw = w->gtk_window();
    // Closed from outside the page (the window manager's close, Alt+F4): the
    // same as the page's own close, so the main window comes back and the
    // window stays for the next open.
    w->on_close_requested([&app] {
        close(app);
        return true;
    });
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(gw));
    const int margin = gdk_screen_is_composited(screen) ? shadow : 0;
    if (margin > 0) {
        GtkWidget* view = GTK_WIDGET(w->web_view());
        gtk_widget_set_margin_start(view, margin);
        gtk_widget_set_margin_end(view, margin);
        gtk_widget_set_margin_top(view, margin);
        gtk_widget_set_margin_bottom(view, margin);
        g_signal_connect(gw, "draw", G_CALLBACK(draw_shadow), nullptr);
    }
    // The first place and size, unless the window-state facility put it
    // where it was last left (sizes saved include the shadow's room).
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    if (x == 0 && y == 0) {
        const config::WindowEntry e = entry();
        gtk_window_resize(gw, e.width + 2 * margin, e.height + 2 * margin);
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        if (m != nullptr) {
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);  // logical already
            const placement::Point p = placement::mini({double(r.x), double(r.y), double(r.width), double(r.height)}, 1.0);
            gtk_window_move(gw, int(p.x) - margin, int(p.y) - margin);
        }
    }
    // The page's size limits; the window's own take the shadow's room too.
    GdkGeometry hints{};
    hints.min_width = 320 + 2 * margin;
    hints.min_height = 420 + 2 * margin;
    hints.max_width = 520 + 2 * margin;
    hints.max_height = 960 + 2 * margin;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    // Undecorated: its edges are its own to resize by.
    w->set_resize_border(margin + resize_border);
    window::make_floating(app, *w, window::Panel::utility);
}

}  // namespace

void prepare(Application& app) {
    {
        std::lock_guard lock(g_mutex);
        if (g_flags.created) return;
        g_flags.created = true;
    }
    main_thread::post([&app] { create(app); });
}

void open(Application& app) {
    prepare(app);
    bool is_ready = false;
    {
        std::lock_guard lock(g_mutex);
        g_flags.wanted = true;
        is_ready = g_flags.ready;
    }
    if (is_ready) {
        main_thread::post([&app] { show(app); });
        return;
    }
    main_thread::post_after(fallback, [&app] {
        bool go = false;
        {
            std::lock_guard lock(g_mutex);
            go = g_flags.wanted && !g_flags.shown;
        }
        if (go) show(app);
    });
}

void ready(Application& app) {
    bool wanted = false;
    {
        std::lock_guard lock(g_mutex);
        g_flags.ready = true;
        wanted = g_flags.wanted;
    }
    if (wanted) main_thread::post([&app] { show(app); });
}

void close(Application& app) {
    {
        std::lock_guard lock(g_mutex);
        g_flags.wanted = false;
        g_flags.shown = false;
    }
    main_thread::post([&app] {
        if (WebWindow* w = app.window(label)) w->hide();
        window::show_main(app);
    });
}

void dismiss(Application& app) {
    bool was_shown = false;
    {
        std::lock_guard lock(g_mutex);
        if (!g_flags.created) return;
        was_shown = g_flags.shown;
        g_flags = Flags{};
    }
    main_thread::post([&app, was_shown] {
        app.destroy_window(label);
        if (was_shown) window::restore_main(app);
    });
}

}  // namespace shell::mini
