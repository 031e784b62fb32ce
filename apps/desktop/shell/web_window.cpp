/*
 * Builds a GTK window around a WebKit view, loads one of the program's pages into it, and maps
 * page and window events onto handlers set by the owner. The constructor wires the static
 * callbacks in Signals with the WebWindow itself as their data pointer, so the object must stay at
 * one address and the destructor disconnects them. Those callbacks keep the fullscreen, maximized
 * and last-press fields up to date, and methods such as toggle_maximize, start_dragging and
 * geometry read them later. The views share one web context, created with the first window. A
 * second group of functions works out light or dark from GTK_THEME and GTK's settings, and writes
 * the program's choice back to those settings.
 */
#include "web_window.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/log.h"
#include "bridge.h"
#include "config.h"
#include "domain/text/utf8.h"
#include "scheme.h"

namespace shell {

namespace {

constexpr std::string_view window_target = "kelvary::window";

// Exactly "1" turns this on; a value such as "true" counts as off. The constructor uses the answer
// both for console output and for the developer tools.
bool page_debug_enabled() {
    // Page console messages reach standard output when asked for: a
    // developer's switch, off by default.
    const char* value = std::getenv("KELVARY_PAGE_CONSOLE");
    return value != nullptr && std::string_view(value) == "1";
}

WebKitWebContext* shared_context(const config::Config& config) {
    // Initialised on the first call, so the folders and scheme handler come from that call's
    // config and later arguments are ignored. The context is never released, which lets it outlive
    // the windows that share it.
    static WebKitWebContext* context = [&] {
        // Web storage persists (the front end keeps its preferences there),
        // beside the log under the user's state folder; GLib falls back to
        // the account's home folder when HOME is unset.
        const auto data_dir = (std::filesystem::path(g_get_user_state_dir()) / config::app_folder / "webview").string();
        const auto cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / config::app_folder / "webview").string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(data);
        // The context holds its own reference to the data manager, so the one from creation can
        // go.
        g_object_unref(data);
        // The pages are local: no page or resource caches to keep around.
        webkit_web_context_set_cache_model(made, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // Done inside the initialiser so that the scheme is registered once for the context,
        // before any view can load a page through it.
        scheme::register_scheme(made, config);
        return made;
    }();
    return context;
}

// Decides for decide_policy whether the view may go to an address; about:blank is let through by
// exact match, so "about:blank#x" is not covered by that half of the test.
bool allowed_navigation(std::string_view uri) {
    return bridge::trusted_page(uri) || uri == "about:blank";
}

}  // namespace

// In a development-server build each window loads the same root address and the entry is ignored.
// Otherwise the slash is added here, so an entry's url is written without a leading one:
// "index.html" gives the origin followed by "/index.html".
std::string page_url(const config::WindowEntry& entry) {
#ifdef KELVARY_DEV_SERVER
    (void)entry;
    return "http://localhost:1420/";
#else
    return std::string(config::app_origin) + "/" + entry.url;
#endif
}

// Splits at the last colon: "Adwaita:dark" gives name "Adwaita" and variant "dark", while "A:b:c"
// gives "A:b" and "c". "Adwaita:" leaves the variant empty, which dark() treats like no colon at
// all. Null and the empty string both mean that no theme is forced.
std::optional<ForcedTheme> forced_theme(const char* gtk_theme) {
    if (gtk_theme == nullptr || *gtk_theme == '\0') return std::nullopt;
    const std::string_view text(gtk_theme);
    // GTK splits at the last colon.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return ForcedTheme{std::string(text), {}};
    return ForcedTheme{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// A variant settles the matter by itself: "Foo-dark:light" is light. Without one the name is
// searched, so "Adwaita-dark" is dark, in upper or lower case.
bool ForcedTheme::dark() const {
    if (!variant.empty()) return domain::text::equals_ignoring_ascii_case(variant, "dark");
    return domain::text::to_lower_ascii(name).find("dark") != std::string::npos;
}

namespace {

std::optional<ForcedTheme> forced_by_environment() { return forced_theme(std::getenv("GTK_THEME")); }

// Either sign is enough: the preference flag, or "dark" anywhere in the theme's name.
// "Adwaita-dark" with the flag off therefore still counts as dark.
bool settings_prefer_dark(GtkSettings* settings) {
    gboolean prefer = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name, nullptr);
    const std::string theme = domain::text::to_lower_ascii(name != nullptr ? name : "");
    // g_object_get hands out a copy of a string property, which the caller has to free; g_free
    // accepts null.
    g_free(name);
    return prefer || theme.find("dark") != std::string::npos;
}

// A theme name without its dark suffix: a theme that is dark by name has no
// light variant to prefer, its light sibling is the name without it.
std::optional<std::string> light_sibling(std::string name) {
    for (std::string_view suffix : {"-dark", ":dark"}) {
        // The strict size comparison keeps a theme called just "-dark" from becoming an empty
        // name. "Adwaita-dark" has 12 characters and loses 5, which leaves "Adwaita".
        if (name.size() > suffix.size() &&
            domain::text::equals_ignoring_ascii_case(std::string_view(name).substr(name.size() - suffix.size()), suffix)) {
            name.resize(name.size() - suffix.size());
            return name;
        }
    }
    return std::nullopt;
}

// GTK draws GTK_THEME's theme and reads no setting that could change it, so
// an appearance the app chooses against it is that theme's other variant
// laid over it at the application's priority.
void lay_over_forced(const std::optional<ForcedTheme>& forced, std::optional<bool> dark) {
    static GtkCssProvider* laid = nullptr;  // main thread only; owned by GTK's cache
    GdkScreen* screen = gdk_screen_get_default();
    if (screen == nullptr) return;
    // The previous overlay goes first, whatever comes next; otherwise overlays would pile up as
    // the user switches, and returning to the forced look would leave the old one in place.
    if (laid != nullptr) {
        gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(laid));
        laid = nullptr;
    }
    // Nothing is laid over when no theme is forced, when the desktop's choice is followed, or when
    // the forced theme already looks as wanted.
    if (!forced || !dark || *dark == forced->dark()) return;
    std::string name = forced->name;
    // With GTK_THEME=Adwaita-dark and light chosen, the overlay is "Adwaita" without a variant.
    // With "Adwaita:dark" the stored name has no suffix to strip, so it is used as it is. For dark
    // the name stays and the "dark" variant is requested.
    if (!*dark) name = light_sibling(name).value_or(name);
    laid = gtk_css_provider_get_named(name.c_str(), *dark ? "dark" : nullptr);
    if (laid != nullptr)
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(laid), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

// GTK_THEME is looked at first and hides the settings completely. Without it the settings are read
// as they stand now, including what set_program_theme last wrote there. With neither a forced
// theme nor settings, the answer is light.
bool system_prefers_dark() {
    if (auto forced = forced_by_environment()) return forced->dark();
    GtkSettings* settings = gtk_settings_get_default();
    return settings != nullptr && settings_prefer_dark(settings);
}

void set_program_theme(Theme theme) {
    // Every change of any setting comes here: the engine restyles its
    // pages on each change of GTK's, so only a new theme touches them.
    static std::optional<Theme> applied;  // main thread only
    // An empty optional equals no theme, so the first call always goes on, even for Theme::system.
    if (applied == theme) return;
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    // Recorded only once settings exist; a call that came too early returned above and can be
    // repeated with the same theme.
    applied = theme;
    // Back to the desktop's values first: they are what 跟随系统 means, and
    // where a forced theme starts from.
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    // The name has to be reset along with the flag: an earlier light choice may have replaced
    // "Adwaita-dark" by "Adwaita", and the light step at the end must start from the desktop's own
    // name.
    gtk_settings_reset_property(settings, "gtk-theme-name");
    const auto forced = forced_by_environment();
    // Three cases: empty follows the desktop, true is dark, false is light.
    const std::optional<bool> chosen =
        theme == Theme::system ? std::nullopt : std::optional(theme == Theme::dark);
    lay_over_forced(forced, chosen);
    // Under a forced theme the preference is written even when the desktop is followed: with
    // "Adwaita:dark" and Theme::system it becomes TRUE. The theme name is left alone, as GTK would
    // not draw it.
    if (forced) {
        // The engine takes the pages' appearance from the preference first:
        // it says what is drawn.
        g_object_set(settings, "gtk-application-prefer-dark-theme", chosen.value_or(forced->dark()) ? TRUE : FALSE,
                     nullptr);
        return;
    }
    if (!chosen) return;
    g_object_set(settings, "gtk-application-prefer-dark-theme", *chosen ? TRUE : FALSE, nullptr);
    // Dark needs only the flag. Light may also need another name, because a theme that is dark by
    // name stays dark with the flag off: "Yaru-dark" is replaced by "Yaru".
    if (*chosen) return;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    const std::string current = name != nullptr ? name : "";
    g_free(name);
    if (auto light = light_sibling(current)) g_object_set(settings, "gtk-theme-name", light->c_str(), nullptr);
}

// Static callbacks for GTK and WebKit signals, nested so that they can reach the private fields.
// For the event callbacks, TRUE ends the handling of the event and FALSE passes it on.
struct WebWindow::Signals {
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        // TRUE keeps the window. With no handler, or one that returns false, GTK's default follows
        // and destroys it.
        return self->m_close_handler && self->m_close_handler() ? TRUE : FALSE;
    }

    static gboolean state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        // Both flags are stored before the handler runs, because geometry() reports them from
        // these fields.
        self->m_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        self->m_maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        if (self->m_geometry_handler) self->m_geometry_handler();
        return FALSE;
    }

    // Configure events and the map: the configure events of a window placed
    // while hidden can all come before it shows, and a shown window that is
    // never moved sends none, so its geometry is reported when it maps too.
    static gboolean geometry_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (self->m_geometry_handler) self->m_geometry_handler();
        return FALSE;
    }

    // The edge of the window under the point (x, y) of the screen, if it
    // lies within the resize border.
    static std::optional<GdkWindowEdge> edge_at(WebWindow* self, double x, double y) {
        if (self->m_resize_border <= 0 || !gtk_window_get_resizable(self->m_window)) return std::nullopt;
        GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(self->m_window));
        if (own == nullptr) return std::nullopt;
        int ox = 0, oy = 0;
        gdk_window_get_origin(own, &ox, &oy);
        const int wx = int(x) - ox, wy = int(y) - oy;
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(self->m_window));
        const int height = gtk_widget_get_allocated_height(GTK_WIDGET(self->m_window));
        const int b = self->m_resize_border;
        // With a border of 6 and a width of 800, x from 0 to 5 is the left edge and 794 to 799 the
        // right one.
        const bool left = wx < b, right = wx >= width - b, top = wy < b, bottom = wy >= height - b;
        // Corners are tested before sides; the other way round, a point in a corner would match a
        // side first and could never resize in both directions.
        if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
        if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
        if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
        if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
        if (top) return GDK_WINDOW_EDGE_NORTH;
        if (bottom) return GDK_WINDOW_EDGE_SOUTH;
        if (left) return GDK_WINDOW_EDGE_WEST;
        if (right) return GDK_WINDOW_EDGE_EAST;
        return std::nullopt;
    }

    static const char* cursor_name(GdkWindowEdge edge) {
        switch (edge) {
            case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
            case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
            case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
            case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
            case GDK_WINDOW_EDGE_NORTH: return "n-resize";
            case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
            case GDK_WINDOW_EDGE_WEST: return "w-resize";
            case GDK_WINDOW_EDGE_EAST: return "e-resize";
        }
        return "default";
    }

    // Presses on the border resize instead of reaching the page.
    static gboolean resize_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        // A double click also delivers a separate event of type GDK_2BUTTON_PRESS; testing the
        // type keeps it from starting a second drag.
        if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
        const auto edge = edge_at(self, event->x_root, event->y_root);
        if (!edge) return FALSE;
        gtk_window_begin_resize_drag(self->m_window, *edge, int(event->button), int(event->x_root),
                                     int(event->y_root), event->time);
        return TRUE;
    }

    // The resize cursor over the border; elsewhere the page sets its own.
    static gboolean resize_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        const auto edge = edge_at(self, event->x_root, event->y_root);
        GdkWindow* window = gtk_widget_get_window(widget);
        if (edge) {
            GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
            gdk_window_set_cursor(window, cursor);
            // The GDK window keeps its own reference to the cursor. Creation can return null when
            // the cursor theme lacks the name, and setting null falls back to the parent's cursor.
            if (cursor != nullptr) g_object_unref(cursor);
            self->m_resize_cursor = true;
            return TRUE;
        }
        // The flag limits the clearing to the moment the pointer leaves the border. Clearing on
        // each motion would wipe out the cursor that the page has set.
        if (self->m_resize_cursor) {
            gdk_window_set_cursor(window, nullptr);
            self->m_resize_cursor = false;
        }
        return FALSE;
    }

    static gboolean button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (resize_press(widget, event, data)) return TRUE;
        // A press that did not start a resize is remembered for start_dragging and still goes on
        // to the page.
        self->m_press_button = static_cast<int>(event->button);
        self->m_press_x = static_cast<int>(event->x_root);
        self->m_press_y = static_cast<int>(event->y_root);
        self->m_press_time = event->time;
        return FALSE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        // FALSE leaves responses to WebKit's default handling. The two other kinds are answered
        // here with use or ignore, and TRUE tells WebKit so.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Links for the system browser are opened by the page script.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && allowed_navigation(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            // The web view never leaves the application's own pages.
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // Returning null means that no view is made for a page's request to open a window.
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void dialog_response(GtkDialog* box, gint response, gpointer data) {
        auto* dialog = static_cast<WebKitScriptDialog*>(data);
        // Only OK confirms; Cancel, Escape and closing the box all count as no. The answer must be
        // set before the close, which lets the page's script continue. An alert has no answer to
        // set.
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
            webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
        }
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
        gtk_widget_destroy(GTK_WIDGET(box));
    }

    // alert and confirm become native message boxes; the page waits for them.
    static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        // FALSE hands the other kinds, such as prompt, to WebKit's own dialogs.
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
        // The message goes through "%s" so that a percent sign in the page's text is not read as a
        // format directive.
        GtkWidget* box = gtk_message_dialog_new(
            self->m_window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
            webkit_script_dialog_get_message(dialog));
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        gtk_window_set_title(GTK_WINDOW(box), "Kelvary");
        // This reference keeps the script dialog open after the handler returns; dialog_response
        // drops it once the user has answered.
        webkit_script_dialog_ref(dialog);
        g_signal_connect(box, "response", G_CALLBACK(dialog_response), dialog);
        gtk_widget_show(box);
        return TRUE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (event == WEBKIT_LOAD_FINISHED) app::log::debug(window_target, "页面已加载", {{"window", self->m_label}});
    }

    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        app::log::warn(window_target, "页面加载失败",
                       {{"window", self->m_label}, {"uri", uri ? uri : ""}, {"error", error ? error->message : ""}});
        // After the log entry WebKit still shows its own error page.
        return FALSE;
    }

    // A page whose process died is loaded again, so the window never stays blank.
    static void process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        app::log::error(window_target, "页面进程意外结束，重新加载",
                        {{"window", self->m_label},
                         {"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory"}});
        webkit_web_view_reload(view);
    }
};

WebWindow::WebWindow(const config::Config& config, const config::WindowEntry& entry, commands::Dispatch dispatch,
                     std::string_view init_script)
    : m_label(entry.label) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The context, content manager and policies can be given to a view only while it is
    // constructed, hence g_object_new with properties. The view takes its own references, so the
    // local ones are dropped right after.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_context(config),
                                          "user-content-manager", manager, "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(manager);
    // The bridge and the init script are added before the page is loaded at the end, since scripts
    // added later would miss that document's start.
    bridge::attach(m_view, m_label, std::move(dispatch));
    if (!init_script.empty()) bridge::add_script(m_view, init_script);

    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_javascript(settings, entry.javascript);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, page_debug_enabled());
    webkit_settings_set_enable_developer_extras(settings, page_debug_enabled());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // A reference of our own on top of GTK's: the pointer stays valid even after GTK has destroyed
    // the window, until the destructor releases it.
    g_object_ref_sink(m_window);
    gtk_window_set_title(m_window, entry.title.c_str());
    gtk_window_set_default_size(m_window, entry.width, entry.height);
    GdkGeometry hints{};
    hints.min_width = entry.min_width;
    hints.min_height = entry.min_height;
    // The mask names the minimum size alone, so the zeros in the other fields of hints are not
    // taken as limits.
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (entry.centered) gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(m_window, entry.resizable);
    gtk_window_set_decorated(m_window, entry.decorations);
    gtk_window_set_deletable(m_window, entry.closable);
    gtk_window_set_focus_on_map(m_window, entry.focus);
    gtk_window_set_keep_above(m_window, entry.always_on_top);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    // Shown inside a window that is still hidden; show() then only has to deal with the window.
    gtk_widget_show(GTK_WIDGET(m_view));

    g_signal_connect(m_window, "delete-event", G_CALLBACK(Signals::delete_event), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(Signals::state_event), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(Signals::geometry_event), this);
    g_signal_connect(m_window, "map-event", G_CALLBACK(Signals::geometry_event), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(Signals::button_press), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(Signals::create), this);
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(Signals::script_dialog), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(Signals::load_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(Signals::load_failed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(Signals::process_terminated), this);

    // Comes last, so that the policy, load and failure handlers already see the first navigation.
    webkit_web_view_load_uri(m_view, page_url(entry).c_str());
}

WebWindow::~WebWindow() {
    // Disconnects by data pointer, which also catches the handlers added by set_resize_border. It
    // comes before the destroy, so no signal sent during teardown can reach this object, and while
    // the view, which the window owns, still exists.
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_window);
    if (m_css) g_object_unref(m_css);
}

void WebWindow::show() { gtk_widget_show(GTK_WIDGET(m_window)); }
void WebWindow::hide() { gtk_widget_hide(GTK_WIDGET(m_window)); }
void WebWindow::focus() { gtk_window_present(m_window); }
void WebWindow::unminimize() { gtk_window_deiconify(m_window); }
bool WebWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(m_window)); }
// The visibility test comes first, so a hidden window never counts as focused.
bool WebWindow::focused() const { return visible() && gtk_window_is_active(m_window); }
void WebWindow::leave_fullscreen() { gtk_window_unfullscreen(m_window); }

void WebWindow::toggle_maximize() {
    if (!gtk_window_get_resizable(m_window)) return;
    // The flag changes in state_event when the window system reports the new state, not in this
    // call.
    if (m_maximized) {
        gtk_window_unmaximize(m_window);
    } else {
        gtk_window_maximize(m_window);
    }
}

void WebWindow::start_dragging() {
    // Zero means that no press has been recorded yet. The drag needs the button, screen position
    // and time of a real press, and this call has no event of its own to take them from.
    if (m_press_button == 0) return;
    gtk_window_begin_move_drag(m_window, m_press_button, m_press_x, m_press_y, m_press_time);
}

void WebWindow::set_resize_border(int border) {
    const bool first = m_resize_border == 0;
    m_resize_border = border;
    if (!first || border <= 0) return;
    // A plain GTK window does not receive presses and pointer motion unless asked. They are needed
    // for the strip around a page that is set in from the edge.
    gtk_widget_add_events(GTK_WIDGET(m_window), GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(m_window, "button-press-event", G_CALLBACK(Signals::resize_press), this);
    g_signal_connect(m_window, "motion-notify-event", G_CALLBACK(Signals::resize_motion), this);
    // The view gets only the motion handler here, because its presses already reach resize_press
    // through button_press.
    g_signal_connect(m_view, "motion-notify-event", G_CALLBACK(Signals::resize_motion), this);
}

void WebWindow::set_theme(Theme theme) {
    if (m_theme == theme) return;
    // Stored before the handler is called, so that dark() gives the new answer inside it.
    m_theme = theme;
    if (m_theme_handler) m_theme_handler();
}

bool WebWindow::dark() const {
    if (m_theme == Theme::dark) return true;
    if (m_theme == Theme::light) return false;
    return system_prefers_dark();
}

void WebWindow::system_theme_changed() {
    // A window with a theme of its own looks the same after a system change and is not told.
    if (m_theme == Theme::system && m_theme_handler) m_theme_handler();
}

void WebWindow::set_background(Colour colour) {
    auto* css = static_cast<GtkCssProvider*>(m_css);
    // One provider is created on first use and reloaded afterwards; a new one for each call would
    // pile up on the window's style context. m_css holds our reference, which the destructor
    // drops.
    if (css == nullptr) {
        css = gtk_css_provider_new();
        m_css = css;
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(m_window)), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // CSS takes alpha from 0 to 1, so 128 becomes about 0.502, while the colours stay at 0 to 255.
    // The doubled braces are literal ones for fmt.
    const std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", colour.red, colour.green,
                                         colour.blue, colour.alpha / 255.0);
    // If the rule does not load, the view's colour stays as it was. Both are set because the view
    // paints a background of its own over the window's.
    if (!gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) return;
    const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
    webkit_web_view_set_background_color(m_view, &rgba);
}

void WebWindow::run_script(const std::string& script) {
    // The length is passed explicitly, and without a callback the script's result and any error in
    // it are dropped.
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

WebWindow::Geometry WebWindow::geometry() const {
    Geometry g;
    gtk_window_get_position(m_window, &g.x, &g.y);
    gtk_window_get_size(m_window, &g.width, &g.height);
    g.maximized = m_maximized;
    g.fullscreen = m_fullscreen;
    g.decorated = gtk_window_get_decorated(m_window);
    return g;
}

void WebWindow::apply_geometry(const Geometry& g, bool position) {
    // The default size of 0 by 0 means none was given and keeps the current one; GTK accepts only
    // positive sizes.
    if (g.width > 0 && g.height > 0) gtk_window_resize(m_window, g.width, g.height);
    if (position) {
        // Ends the centring asked for in the constructor, so that it does not compete with the
        // given position.
        gtk_window_set_position(m_window, GTK_WIN_POS_NONE);
        gtk_window_move(m_window, g.x, g.y);
    }
    gtk_window_set_decorated(m_window, g.decorated);
    // These states are only switched on: a geometry with both flags false leaves a maximized
    // window maximized. They follow the resize, so the normal size is already set when the window
    // leaves them.
    if (g.maximized) gtk_window_maximize(m_window);
    if (g.fullscreen) gtk_window_fullscreen(m_window);
}

}  // namespace shell
