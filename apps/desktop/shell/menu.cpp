/*
 * Describes the menu as plain data, turns that into a GTK menu bar with accelerators and swaps it
 * into the main window. The tree, the bar and the accelerator group live in one shared state,
 * which every rebuild replaces together. Until the main window exists only the tree is stored, so
 * install comes first and attach shows it later. A click or shortcut arrives in on_activate, which
 * sends items with an id to on_menu_event and the others to run_standard.
 */
#include "menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/log.h"
#include "config.h"
#include "domain/json/writer.h"
#include "logging.h"
#include "quit.h"
#include "shell.h"
#include "web_window.h"
#include "window.h"

namespace shell::menu {

namespace {

constexpr std::string_view target = "kelvary::menu";

// The id stays empty: a standard item is dispatched by its enum value, and its shortcut comes from
// standard_accelerator, so build() names neither.
Item standard(Standard which, std::string label) {
    Item item;
    item.kind = Kind::standard;
    item.label = std::move(label);
    item.standard = which;
    item.accelerator = standard_accelerator(which);
    return item;
}

Item fixed(std::string id, std::string label, std::optional<std::string> accelerator) {
    Item item;
    item.kind = Kind::fixed;
    item.id = std::move(id);
    item.label = std::move(label);
    item.accelerator = std::move(accelerator);
    return item;
}

// A default Item already has Kind::separator.
Item separator() { return Item{}; }

// ---- the menu bar ------------------------------------------------------------

struct Installed {
    // Borrowed: the application has to outlive the menu bar, whose clicks go through this pointer.
    Application* app = nullptr;
    Menu menu;
    GtkBox* box = nullptr;  // the main window's content: menu bar over web view
    // No reference of its own: the box keeps the bar alive until it is destroyed for its
    // successor.
    GtkWidget* bar = nullptr;
    // Holds the reference from gtk_accel_group_new, released when the next bar takes over.
    GtkAccelGroup* accel = nullptr;
};

Installed& installed() {
    static Installed state;  // main thread only
    return state;
}

// "Ctrl+Shift+Z" in GTK's accelerator form ("<Control><Shift>z").
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
    std::string gtk;
    while (true) {
        // Each round strips one modifier, and what is left without a further "+" is the key:
        // "Ctrl+," becomes "<Control>" and then "comma", while "F11" skips the loop and passes
        // through as a key name. Searching from index 1 lets a "+" in first place count as the
        // key. An unknown modifier fails the whole text.
        const auto plus = text.find('+', 1);
        if (plus == std::string_view::npos) break;
        const std::string_view modifier = text.substr(0, plus);
        if (modifier == "Ctrl") gtk += "<Control>";
        else if (modifier == "Shift") gtk += "<Shift>";
        else if (modifier == "Alt") gtk += "<Alt>";
        else return false;
        text.remove_prefix(plus + 1);
    }
    if (text.size() == 1) {
        const char c = text[0];
        // GTK expects key names here, and a comma's is "comma". Letters are lowered because Shift
        // travels as a modifier of its own.
        if (c == ',') gtk += "comma";
        else gtk += char(g_ascii_tolower(c));
    } else {
        gtk += text;
    }
    gtk_accelerator_parse(gtk.c_str(), &key, &mods);
    // GTK reports text it cannot parse by setting the key to 0.
    return key != 0;
}

void run_standard(Application& app, Standard which) {
    WebWindow* main = app.window("main");
    const auto edit = [main](const char* command) {
        if (main != nullptr) webkit_web_view_execute_editing_command(main->web_view(), command);
    };
    switch (which) {
        case Standard::about:
            gtk_show_about_dialog(main != nullptr ? main->gtk_window() : nullptr, "program-name",
                                  app.config().product_name.c_str(), "version", app.config().version.c_str(),
                                  "title", ("关于 " + app.config().product_name).c_str(), nullptr);
            break;
        // make_bar leaves these two out, so the cases only complete the switch.
        case Standard::services:
        case Standard::hide_others: break;
        case Standard::hide:
        // Closing from the menu hides the main window just as "hide" does; ending the program is
        // left to the "quit" item.
        case Standard::close_window: window::hide_main(app); break;
        case Standard::show_all: window::show_main(app); break;
        case Standard::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case Standard::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case Standard::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case Standard::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case Standard::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case Standard::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case Standard::fullscreen:
            if (main == nullptr) break;
            if (main->fullscreen()) gtk_window_unfullscreen(main->gtk_window());
            else gtk_window_fullscreen(main->gtk_window());
            break;
        case Standard::minimize:
            if (main != nullptr) gtk_window_iconify(main->gtk_window());
            break;
        case Standard::zoom:
            if (main != nullptr) main->toggle_maximize();
            break;
    }
}

void on_activate(GtkMenuItem* widget, gpointer) {
    Application* app = installed().app;
    if (app == nullptr) return;
    // The id has to be tested first. Standard::about is 0, which is stored as a null pointer, so a
    // missing "kelvary-standard" entry would read as "about".
    if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "kelvary-id"))) {
        on_menu_event(*app, id);
        return;
    }
    run_standard(*app, static_cast<Standard>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "kelvary-standard"))));
}

// Services and hiding the other programs have no counterpart here.
bool shown_on_this_desktop(const Item& item) {
    return !(item.kind == Kind::standard && (item.standard == Standard::services || item.standard == Standard::hide_others));
}

// Returns a floating widget, which the menu shell takes over when it is appended. The one failure
// is an accelerator that cannot be parsed.
Result<GtkWidget*> make_item(const Item& item, GtkAccelGroup* accel) {
    if (item.kind == Kind::separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    if (item.kind == Kind::standard) {
        g_object_set_data(G_OBJECT(widget), "kelvary-standard", GINT_TO_POINTER(int(item.standard)));
    } else {
        // The widget gets its own copy of the id and frees it with itself, since it must not
        // depend on the Item, whose tree is moved and replaced.
        g_object_set_data_full(G_OBJECT(widget), "kelvary-id", g_strdup(item.id.c_str()), g_free);
    }
    if (item.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        if (!parse_accelerator(*item.accelerator, key, mods)) {
            // The widget is still floating and has no parent: sinking turns that into a real
            // reference, and dropping it frees the widget.
            g_object_ref_sink(widget);
            g_object_unref(widget);
            return std::unexpected(ShellError::invalid("无效的快捷键：" + *item.accelerator));
        }
        // Bound to "activate", so the shortcut runs the same handler as a click.
        gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), nullptr);
    return widget;
}

// A menu bar and its accelerators; nothing is left behind on failure.
Result<std::pair<GtkWidget*, GtkAccelGroup*>> make_bar(const Menu& menu) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    // Turns the floating reference into a real one that passes to the caller, who releases it once
    // the box holds the bar.
    g_object_ref_sink(bar);
    for (const Submenu& sub : menu) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
        GtkWidget* list = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(list), accel);
        bool last_separator = true;  // no separator first, none twice
        for (const Item& item : sub.items) {
            if (!shown_on_this_desktop(item)) continue;
            // Items left out do not touch last_separator, so the separators on either side of
            // "services" count as neighbours and the second is dropped: the first submenu's 11
            // items show as 8. A separator at the end would stay, so a submenu should not end with
            // one.
            if (item.kind == Kind::separator && last_separator) continue;
            auto widget = make_item(item, accel);
            if (!widget) {
                g_object_unref(bar);
                g_object_unref(accel);
                return std::unexpected(widget.error());
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(list), *widget);
            last_separator = item.kind == Kind::separator;
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_widget_show_all(bar);
    return std::pair{bar, accel};
}

// The page sees a key before the menu does, as a browser's own shortcuts
// do: a rich-text editor keeps its undo, and a shortcut the page handles
// is not run twice. Keys the page leaves alone come back from the web view
// and reach the menu's accelerators.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    GtkWindow* window = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(window, event)) return TRUE;
    if (gtk_window_activate_key(window, event)) return TRUE;
    gtk_bindings_activate_event(G_OBJECT(widget), event);
    // TRUE even when nothing took the key. Otherwise GtkWindow's own handler would run next,
    // trying the accelerators and then offering the key to the page a second time.
    return TRUE;
}

Result<void> put_in_main(Application& app, Menu menu) {
    Installed& state = installed();
    WebWindow* main = app.window("main");
    if (main == nullptr) {
        // Not made yet: attach() shows it.
        state.menu = std::move(menu);
        return {};
    }
    // The new bar is complete before the old one is touched, so an accelerator that fails to parse
    // leaves the shown bar, its group and the stored tree as they were.
    auto [bar, accel] = SHELL_TRY(make_bar(menu));
    GtkWindow* gtk_window = main->gtk_window();
    // Done once: the web view moves from the window into a box that can also hold the bar. Later
    // rebuilds reuse the box, so the key handler is not connected twice.
    if (state.box == nullptr) {
        GtkWidget* view = GTK_WIDGET(main->web_view());
        // Removing the view drops the window's reference; this one keeps it alive until the box
        // has taken it.
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(gtk_window), view);
        state.box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
        gtk_box_pack_end(state.box, view, TRUE, TRUE, 0);
        g_object_unref(view);
        gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(state.box));
        gtk_widget_show(GTK_WIDGET(state.box));
        g_signal_connect(gtk_window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    }
    if (state.bar != nullptr) gtk_widget_destroy(state.bar);
    if (state.accel != nullptr) {
        // The window holds a reference to the group as well, so it is detached before ours is
        // released.
        gtk_window_remove_accel_group(gtk_window, state.accel);
        g_object_unref(state.accel);
    }
    gtk_box_pack_start(state.box, bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(state.box, bar, 0);
    g_object_unref(bar);  // the box holds it now
    gtk_window_add_accel_group(gtk_window, accel);
    state.bar = bar;
    state.accel = accel;
    state.menu = std::move(menu);
    return {};
}

void log_accelerators(const Menu& menu) {
    std::string list;
    for (const std::string& a : accelerators(menu)) list += (list.empty() ? "" : " ") + a;
    app::log::debug(target, "菜单快捷键", {{"keys", list}});
}

}  // namespace

// About, services, hide_others, show_all and zoom fall to the default and have no key.
std::optional<std::string> standard_accelerator(Standard standard) {
    switch (standard) {
        case Standard::hide: return "Ctrl+H";
        case Standard::close_window: return "Ctrl+W";
        case Standard::undo: return "Ctrl+Z";
        case Standard::redo: return "Ctrl+Shift+Z";
        case Standard::cut: return "Ctrl+X";
        case Standard::copy: return "Ctrl+C";
        case Standard::paste: return "Ctrl+V";
        case Standard::select_all: return "Ctrl+A";
        case Standard::fullscreen: return "F11";
        case Standard::minimize: return "Ctrl+M";
        default: return std::nullopt;
    }
}

// Hiding a key removes only the shortcut; the item stays and can still be clicked. "N" gives the
// id "press:N" with "Ctrl+N", and with "N" in `hidden` the same id without an accelerator. A
// hidden "n" would not match.
Item press_item(std::span<const std::string> hidden, std::string_view key, std::string_view label) {
    Item item;
    item.kind = Kind::custom;
    item.id = "press:" + std::string(key);
    item.label = std::string(label);
    bool is_hidden = false;
    for (const std::string& h : hidden) is_hidden = is_hidden || h == key;
    if (!is_hidden) item.accelerator = "Ctrl+" + std::string(key);
    return item;
}

// The ids used here have to be ones on_menu_event knows ("quit", "logs" or the "press:" prefix),
// as a click on any other id does nothing.
Menu build(std::span<const std::string> hidden) {
    Menu menu;
    menu.push_back({"Kelvary",
                    {standard(Standard::about, "关于 Kelvary"), separator(), press_item(hidden, ",", "设置…"),
                     separator(), standard(Standard::services, "服务"), separator(),
                     standard(Standard::hide, "隐藏 Kelvary"), standard(Standard::hide_others, "隐藏其他"),
                     standard(Standard::show_all, "显示主窗口"), separator(), fixed("quit", "退出 Kelvary", "Ctrl+Q")}});
    menu.push_back({"文件", {press_item(hidden, "N", "新建会议"), separator(), standard(Standard::close_window, "关闭窗口")}});
    menu.push_back({"编辑",
                    {standard(Standard::undo, "撤销"), standard(Standard::redo, "重做"), separator(),
                     standard(Standard::cut, "剪切"), standard(Standard::copy, "复制"), standard(Standard::paste, "粘贴"),
                     standard(Standard::select_all, "全选"), separator(), press_item(hidden, "K", "搜索…")}});
    menu.push_back({"显示", {standard(Standard::fullscreen, "进入或退出全屏")}});
    menu.push_back({"窗口", {standard(Standard::minimize, "最小化"), standard(Standard::zoom, "最大化")}});
    menu.push_back({"帮助", {fixed("logs", "打开日志文件夹", std::nullopt)}});
    return menu;
}

std::vector<std::string> accelerators(const Menu& menu) {
    std::vector<std::string> out;
    for (const Submenu& sub : menu) {
        for (const Item& item : sub.items) {
            if (item.accelerator) out.push_back(*item.accelerator);
        }
    }
    return out;
}

// While there is no main window the tree is only stored and no accelerator is parsed, so a bad one
// would surface in attach.
Result<void> install(Application& app) {
    installed().app = &app;
    Menu menu = build({});
    log_accelerators(menu);
    return put_in_main(app, std::move(menu));
}

Result<void> attach(Application& app) {
    installed().app = &app;
    // The tree is passed by value, so the stored one stays intact if building the bar fails.
    return put_in_main(app, installed().menu);
}

// `hidden` replaces the previous list rather than adding to it, so an empty one brings all three
// shortcuts back. Called before the main window exists, it stores the new tree for attach to show.
Result<void> set_shortcuts(Application& app, std::span<const std::string> hidden) {
    Menu menu = build(hidden);
    log_accelerators(menu);
    if (auto done = put_in_main(app, std::move(menu)); !done) {
        app::log::error(target, "菜单重建失败", {{"error", done.error().message()}});
        // The cause goes to the log only; the caller gets the fixed text.
        return std::unexpected(ShellError::invalid(std::string(rebuild_failed_text)));
    }
    return {};
}

void on_menu_event(Application& app, std::string_view id) {
    if (id == "quit") {
        quit::on_quit_requested(app);
        return;
    }
    if (id == "logs") {
        auto folder = logging::log_dir(config::app_folder);
        if (!folder) return;
        std::error_code ec;
        // Makes the folder when missing, so that there is something to open; the error_code
        // overload keeps a failure from throwing.
        std::filesystem::create_directories(*folder, ec);
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(folder->c_str(), nullptr, &error);
        if (uri != nullptr) {
            g_app_info_launch_default_for_uri(uri, nullptr, &error);
            g_free(uri);
        }
        // Covers both steps: if no URI could be made, the launch was skipped and the error comes
        // from the conversion, otherwise from the launch.
        if (error != nullptr) {
            app::log::warn("kelvary::logging", "无法打开日志文件夹", {{"error", error->message}});
            g_error_free(error);
        }
        return;
    }
    // The prefix is 6 characters long, so a bare "press:" without a key is ignored. "press:N"
    // sends "N", written as a JSON string, after the window has been brought up for the page to
    // act in.
    if (id.size() > 6 && id.starts_with("press:")) {
        window::show_main(app);
        domain::json::Writer w;
        w.string(id.substr(6));
        app.emit_to("main", "menu:press", w.take());
    }
}

}  // namespace shell::menu
