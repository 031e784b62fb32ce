/*
 * Runs the tray popover as a small state machine over one web window. toggle records the anchor
 * and the wish to show, and makes the window on first use; the page then reports its height
 * through ready, which sizes the window and shows it if it is still wanted. Later presses show it
 * directly. hide withdraws the wish at once and posts the window work. g_state carries these
 * decisions between threads and is read or changed under g_mutex, with values copied out before
 * GTK is called.
 */
#include "popover.h"

#include <gtk/gtk.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "config.h"
#include "domain/json/writer.h"
#include "main_thread.h"
#include "recording.h"
#include "shell.h"
#include "web_window.h"
#include "window.h"

namespace shell::popover {

namespace {

constexpr std::string_view target = "kelvary::popover";
constexpr std::string_view label = "popover";
constexpr int width = 300;
// Sends a page that starts without a route, or at the default one, to the popover's; another route
// already set is left alone.
constexpr std::string_view init_script = "if (!location.hash || location.hash === '#/') location.hash = '#/popover';";

using Clock = std::chrono::steady_clock;

// Guarded by g_mutex.
struct State {
    // Kept after the press, so that the popover can be placed again when its height changes.
    std::optional<placement::Anchor> anchor;
    // Stamped by each hide, even if nothing was visible; empty until the first one.
    std::optional<Clock::time_point> hidden_at;
    // Set before the window is made, and cleared again through reset if that fails, so that the
    // next press retries.
    bool created = false;
    // Stays true from the page's first height report on, across hides.
    bool ready = false;
    // True from an accepted press until the next hide; show checks it again before acting.
    bool wanted = false;
};

std::mutex g_mutex;
State g_state;

// Holds the web view at the height the page reports. The window is not
// resizable, so GTK sizes it from its child's natural height, and the web
// view's natural height is whatever it was last shown at: the window could
// grow with the page but never shrink.
struct Holder {
    // Has to come first: GObject treats a pointer to the instance as a pointer to its parent.
    GtkBin parent;
    // In logical pixels, already limited by popover_height.
    int height;
};
struct HolderClass {
    GtkBinClass parent_class;
};

// Declares holder_init and holder_class_init, which must keep these names, and defines
// holder_get_type.
G_DEFINE_TYPE(Holder, holder, GTK_TYPE_BIN)

void holder_preferred_width(GtkWidget* widget, int* minimum, int* natural) {
    *minimum = *natural = 0;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) gtk_widget_get_preferred_width(child, minimum, natural);
}

// Minimum and natural are both the page's height and the child is not asked, so the window can
// shrink when the page does.
void holder_preferred_height(GtkWidget* widget, int* minimum, int* natural) {
    *minimum = *natural = reinterpret_cast<Holder*>(widget)->height;
}

void holder_preferred_height_for_width(GtkWidget* widget, int, int* minimum, int* natural) {
    holder_preferred_height(widget, minimum, natural);
}

// The child gets the whole area, even where its own natural height differs from the holder's.
void holder_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) gtk_widget_size_allocate(child, allocation);
}

void holder_class_init(HolderClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_preferred_width = holder_preferred_width;
    widget->get_preferred_height = holder_preferred_height;
    widget->get_preferred_height_for_width = holder_preferred_height_for_width;
    widget->size_allocate = holder_size_allocate;
}

void holder_init(Holder* self) {
    // Draws in its parent's GDK window, having none of its own.
    gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
    self->height = 1;
}

// Null when the window's child is not a Holder; the type check makes the cast valid.
Holder* holder_of(WebWindow& w) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w.gtk_window()));
    return child != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(child, holder_get_type()) ? reinterpret_cast<Holder*>(child)
                                                                                        : nullptr;
}

config::WindowEntry entry() {
    config::WindowEntry w;
    w.label = std::string(label);
    w.url = "index.html";
    w.title = "Kelvary";
    w.width = width;
    // Provisional: ready replaces it with the page's own height before the first show.
    w.height = 240;
    w.min_width = 1;
    w.min_height = 1;
    w.javascript = true;
    return w;
}

// The monitors in physical pixels.
std::vector<placement::Rect> monitors(GdkDisplay* display) {
    std::vector<placement::Rect> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        const int s = gdk_monitor_get_scale_factor(m);
        // GDK reports logical pixels: a 1920 by 1080 geometry at scale factor 2 becomes 3840 by
        // 2160.
        out.push_back({double(r.x) * s, double(r.y) * s, double(r.width) * s, double(r.height) * s});
    }
    return out;
}

// Main thread.
void place(Application& app) {
    std::optional<placement::Anchor> anchor;
    {
        std::lock_guard lock(g_mutex);
        anchor = g_state.anchor;
    }
    WebWindow* w = app.window(label);
    if (!anchor || w == nullptr) return;
    GtkWidget* widget = GTK_WIDGET(w->gtk_window());
    const double s = gtk_widget_get_scale_factor(widget);
    int ww = 0, wh = 0;
    gtk_window_get_size(w->gtk_window(), &ww, &wh);
    const auto screens = monitors(gtk_widget_get_display(widget));
    // The window's size is logical too, hence the factor s; a width not known yet falls back to
    // the default.
    const placement::Point p =
        placement::popover(*anchor, s, ww > 0 ? std::optional<double>(ww * s) : std::nullopt, wh * s, screens);
    // Back to logical pixels for GTK: a physical x of 1308 at scale 2 moves the window to 654.
    gtk_window_move(w->gtk_window(), int(p.x / s), int(p.y / s));
}

// Main thread.
void show(Application& app) {
    WebWindow* w = app.window(label);
    if (w == nullptr) return;
    {
        std::lock_guard lock(g_mutex);
        // A hide may have come from another thread since the press; without this check the popover
        // would open after it.
        if (!g_state.wanted) return;
    }
    // The window manager stacks both panels in one layer; as the mini
    // recorder's transient the popover goes above it.
    WebWindow* mini = app.window("mini");
    // Null also undoes the link from an earlier show, when the mini recorder is no longer visible.
    gtk_window_set_transient_for(w->gtk_window(), mini != nullptr && mini->visible() ? mini->gtk_window() : nullptr);
    // Placed before it is shown, so that it does not appear first at its old position.
    place(app);
    w->show();
    gtk_window_present(w->gtk_window());
    gtk_widget_grab_focus(GTK_WIDGET(w->web_view()));
}

void reset() {
    std::lock_guard lock(g_mutex);
    g_state = State{};
}

// A press on the tray icon can take the focus away first; the time stamped by this hide is what
// lets toggle recognise that press. FALSE lets GTK go on handling the event.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    hide(*static_cast<Application*>(data));
    return FALSE;
}

// Main thread.
bool create(Application& app) {
    auto made = app.create_window(entry(), init_script);
    if (!made) {
        app::log::warn(target, "托盘面板未能创建", {{"error", made.error().message()}});
        reset();
        return false;
    }
    WebWindow* w = *made;
    GtkWindow* gw = w->gtk_window();
    // Like a menu.
    window::make_floating(app, *w, window::Panel::popup_menu);
    gtk_window_set_resizable(gw, FALSE);
    GtkWidget* view = GTK_WIDGET(w->web_view());
    GtkWidget* holder = GTK_WIDGET(g_object_new(holder_get_type(), nullptr));
    // Removing the view drops the window's reference, which could destroy it; this one keeps it
    // alive until the holder has its own.
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(gw), view);
    gtk_container_add(GTK_CONTAINER(holder), view);
    g_object_unref(view);
    gtk_container_add(GTK_CONTAINER(gw), holder);
    // New GTK widgets start hidden. Only the holder is shown here; the window waits for show.
    gtk_widget_show(holder);
    g_signal_connect(gw, "focus-out-event", G_CALLBACK(on_focus_out), &app);
    // A close from outside hides it like any other hide, keeping the window.
    w->on_close_requested([&app] {
        hide(app);
        return true;
    });
    return true;
}

}  // namespace

bool is_visible(Application& app) {
    WebWindow* w = app.window(label);
    return w != nullptr && w->visible();
}

void toggle(Application& app, const placement::Anchor& anchor) {
    main_thread::post([&app, anchor] {
        if (is_visible(app)) {
            hide(app);
            return;
        }
        bool was_created = false, was_ready = false;
        {
            std::lock_guard lock(g_mutex);
            // After a hide at 0 ms, a press handled at 120 ms is dropped and one at 300 ms opens
            // the popover.
            if (g_state.hidden_at && Clock::now() - *g_state.hidden_at < debounce) return;
            g_state.wanted = true;
            g_state.anchor = anchor;
            // The old value is read before it is set, so one press makes the window. A second
            // press before the page is ready just updates the anchor.
            was_created = g_state.created;
            g_state.created = true;
            was_ready = g_state.ready;
        }
        if (!was_created && !create(app)) return;
        // A new popover shows when its page first reports its height.
        if (was_ready) show(app);
    });
}

void hide(Application& app) {
    {
        std::lock_guard lock(g_mutex);
        // Cleared in the caller's thread, ahead of the posted work, so that a show still queued
        // finds it false.
        g_state.wanted = false;
        g_state.hidden_at = Clock::now();
    }
    main_thread::post([&app] {
        if (WebWindow* w = app.window(label)) w->hide();
    });
}

void ready(Application& app, double height) {
    main_thread::post([&app, height] {
        WebWindow* w = app.window(label);
        if (w == nullptr) return;
        GtkWidget* widget = GTK_WIDGET(w->gtk_window());
        GdkRectangle area{0, 0, 0, 0};
        GdkDisplay* display = gtk_widget_get_display(widget);
        // A window not yet realised has no GDK window to locate it by, so the primary monitor
        // stands in, then the first one. With no monitor at all, 4096 is the limit below.
        GdkMonitor* monitor = gtk_widget_get_window(widget) != nullptr
                                  ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(widget))
                                  : gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
        const int h = placement::popover_height(height, area.height > 0 ? area.height : 4096);
        if (Holder* holder = holder_of(*w); holder != nullptr && holder->height != h) {
            // Changed before the resize below, because the holder's minimum would otherwise keep
            // the window from shrinking.
            holder->height = h;
            gtk_widget_queue_resize(GTK_WIDGET(holder));
        }
        gtk_widget_set_size_request(widget, width, h);
        gtk_window_resize(w->gtk_window(), width, h);
        bool first = false, wanted = false;
        {
            std::lock_guard lock(g_mutex);
            first = !g_state.ready;
            g_state.ready = true;
            wanted = g_state.wanted;
        }
        // Only the first report opens the popover. Later ones just move it if visible, since a
        // popover opened above the icon has a top edge that depends on its height.
        if (first && wanted) {
            show(app);
        } else if (w->visible()) {
            place(app);
        }
    });
}

void open(Application& app, std::optional<std::string> path) {
    hide(app);
    window::show_main(app);
    if (!path) return;
    // Written as a JSON string, so quotes and backslashes in the path are escaped.
    domain::json::Writer wr;
    wr.string(*path);
    app.emit_to("main", "window:navigate", wr.take());
}

void start_recording(Application& app) {
    hide(app);
    recording::start(app);
}

}  // namespace shell::popover
