/*
 * Carries out the commands pages send to the shell and answers them through a Reply. Each plugin's
 * init registers its handlers with the application; a handler reads its arguments leniently from
 * the call's JSON and either answers at once or starts a GTK or GIO operation. For the latter, a
 * heap object holding a copy of the reply travels as callback data, and the callback takes
 * ownership of it and answers. Callers must therefore not touch that object once the operation has
 * started.
 */
#include "facilities.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "capabilities.h"
#include "domain/json/node.h"
#include "domain/json/value.h"
#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "shell.h"
#include "web_window.h"

namespace shell::facilities {

namespace json = domain::json;

namespace {

constexpr std::string_view target = "kelvary::facilities";

// A missing object, a non-object, a missing key and an explicit JSON null all give nullptr. That
// lets lookups be chained without checks: when "options" is absent, looking up "filters" in it is
// simply absent too.
const json::Node* member(const json::Node* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const json::Node* n = object->find(key);
    return n != nullptr && !n->is_null() ? n : nullptr;
}

std::optional<std::string> text_member(const json::Node* object, std::string_view key) {
    const json::Node* n = member(object, key);
    if (n == nullptr || !n->is_string()) return std::nullopt;
    return n->as_string();
}

// Only a real JSON boolean counts: an absent member, the number 1 or the string "true" all give
// false.
bool bool_member(const json::Node* object, std::string_view key) {
    const json::Node* n = member(object, key);
    return n != nullptr && n->kind() == json::Node::Kind::boolean && n->as_bool();
}

// Paths go to the page as JSON text; one that is not UTF-8 cannot.
std::optional<std::string> path_text(const char* path) {
    if (path == nullptr || !g_utf8_validate(path, -1, nullptr)) return std::nullopt;
    return std::string(path);
}

// ---- events -------------------------------------------------------------------

// Who an event from a page goes to.
enum class Audience : std::uint8_t { everyone, one_window };

// All checks come before anything is sent, so a rejected event reaches no window. The final "null"
// confirms that the event was handed to the application, not that a page received it.
void emit(FacilityCall& call, const Reply& reply, Audience audience) {
    auto event = text_member(call.args, "event");
    if (!event || !valid_event_name(*event)) {
        reply.reject("事件名无效");
        return;
    }
    std::optional<std::string> to;
    if (audience == Audience::one_window) {
        to = text_member(call.args, "target");
        if (!to) {
            reply.reject("缺少目标窗口");
            return;
        }
    }
    const json::Node* payload = member(call.args, "payload");
    // An absent payload and an explicit null look the same here, because member() folds them
    // together; both are sent as "null".
    std::string payload_json = payload != nullptr ? json::write_value(json::to_value(*payload)) : "null";
    if (to) {
        call.app.emit_to(*to, *event, std::move(payload_json));
    } else {
        call.app.emit(*event, std::move(payload_json));
    }
    reply.resolve("null");
}

// ---- dialogs ------------------------------------------------------------------

struct Picker {
    GtkFileChooserNative* dialog;
    Reply reply;
    bool multiple;
};

// Runs once the user has answered the dialog. It owns the picker from its first line, and each
// path releases the dialog reference that pick() created. Cancelling resolves with "null" rather
// than rejecting, so the page can tell it from a failure.
void picked(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Picker> picker(static_cast<Picker*>(data));
    if (response != GTK_RESPONSE_ACCEPT) {
        picker->reply.resolve("null");
        g_object_unref(dialog);
        return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    json::Writer w;
    bool readable = true;
    // The shape of the answer follows the request, not the number of files: with multiple set, one
    // chosen file still arrives as an array of one, otherwise as a bare string. The names must be
    // read before the dialog is released.
    if (picker->multiple) {
        w.begin_array();
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* item = names; item != nullptr; item = item->next) {
            auto text = path_text(static_cast<const char*>(item->data));
            // One path that is not UTF-8 makes the whole choice fail below, instead of silently
            // returning fewer files than the user picked.
            if (!text) readable = false;
            else w.string(*text);
        }
        g_slist_free_full(names, g_free);
        w.end_array();
    } else {
        char* name = gtk_file_chooser_get_filename(chooser);
        auto text = path_text(name);
        g_free(name);
        if (!text) readable = false;
        else w.string(*text);
    }
    g_object_unref(dialog);
    if (!readable) {
        picker->reply.reject("所选文件的路径无法读取");
        return;
    }
    picker->reply.resolve(w.take());
}

// Entries without an extensions array and extensions that are not strings are skipped. For
// example, {"name":"Audio","extensions":["mp3"]} adds one filter named Audio with the pattern
// *.[mM][pP]3.
void add_filters(GtkFileChooser* chooser, const json::Node* options) {
    const json::Node* filters = member(options, "filters");
    if (filters == nullptr || !filters->is_array()) return;
    for (const json::Node& f : filters->items()) {
        const json::Node* extensions = member(&f, "extensions");
        if (extensions == nullptr || !extensions->is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_member(&f, "name").value_or("").c_str());
        for (const json::Node& e : extensions->items()) {
            if (!e.is_string()) continue;
            gtk_file_filter_add_pattern(filter, extension_pattern(e.as_string()).c_str());
        }
        // The chooser takes over the new filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// What the system file dialog is for.
enum class Picking : std::uint8_t { open, save };

// Shows the dialog and returns; the page is answered later by picked(). "directory" and "multiple"
// are ignored when saving, since a save names exactly one file.
void pick(FacilityCall& call, const Reply& reply, Picking picking) {
    const bool save = picking == Picking::save;
    const json::Node* options = member(call.args, "options");
    const bool directory = !save && bool_member(options, "directory");
    const bool multiple = !save && bool_member(options, "multiple");
    const auto title = text_member(options, "title")
                           .value_or(save ? "保存" : directory ? "选择文件夹" : "选择文件");
    WebWindow* parent = call.app.window(call.window);
    // A native chooser is not a widget and no parent window owns it, so the reference made here
    // lasts until picked() drops it. The calling window may be unknown, in which case the dialog
    // has no parent.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent != nullptr ? parent->gtk_window() : nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "保存" : "打开", "取消");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (auto path = text_member(options, "defaultPath")) {
        std::error_code error;
        const std::filesystem::path p(*path);
        if (std::filesystem::is_directory(p, error)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (save) {
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), error)) {
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            }
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else if (std::filesystem::exists(p, error)) {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    if (!directory) add_filters(chooser, options);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The picker must outlive this function, so it is allocated here and freed by picked(). The
    // signal is connected before the dialog is shown, so no response can be missed.
    auto* picker = new Picker{dialog, reply, multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(picked), picker);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- opener -------------------------------------------------------------------

struct Launch {
    Reply reply;
};

// Takes ownership of the Launch. The error text is copied before the GError is freed, because both
// the log record and the reply use it.
void launched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
        const std::string message = error != nullptr ? error->message : "";
        if (error != nullptr) g_error_free(error);
        app::log::warn(target, "无法打开地址", {{"error", message}});
        launch->reply.reject("无法打开：" + message);
        return;
    }
    launch->reply.resolve("null");
}

// Copies the reply into a Launch that launched() frees, so the caller's uri and reply need not
// outlive this call. It checks nothing about the address; callers decide beforehand whether it may
// be opened.
void open_uri(const std::string& uri, const Reply& reply) {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launched, new Launch{reply});
}

struct Reveal {
    Reply reply;
    std::string folder_uri;
};

// Any answer from the file manager counts as success; its content is not read. On an error the
// reply is not used here but passed on to open_uri(), whose callback answers, so the page still
// gets a single answer.
void revealed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer != nullptr) {
        g_variant_unref(answer);
        reveal->reply.resolve("null");
        return;
    }
    if (error != nullptr) g_error_free(error);
    // Without a file manager service: open the folder instead.
    open_uri(reveal->folder_uri, reveal->reply);
}

// Requires an absolute path that exists; a relative one would depend on the process's working
// directory.
void reveal_item(FacilityCall& call, const Reply& reply) {
    auto path = text_member(call.args, "path");
    std::error_code error;
    if (!path || path->empty() || path->front() != '/' || !std::filesystem::exists(*path, error)) {
        reply.reject("文件不存在");
        return;
    }
    GFile* file = g_file_new_for_path(path->c_str());
    char* file_uri = g_file_get_uri(file);
    GFile* parent = g_file_get_parent(file);
    char* folder_uri = parent != nullptr ? g_file_get_uri(parent) : g_strdup(file_uri);
    auto* reveal = new Reveal{reply, folder_uri};
    g_free(folder_uri);
    if (parent != nullptr) g_object_unref(parent);
    g_object_unref(file);

    // Without a session bus there is no file manager to ask, so the folder is opened directly.
    // Deleting the Reveal right after is fine because open_uri() has already copied the reply and
    // finished with the URI.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        g_free(file_uri);
        open_uri(reveal->folder_uri, reveal->reply);
        delete reveal;
        return;
    }
    const char* uris[] = {file_uri, nullptr};
    // From here revealed() owns the Reveal. The call does not block; after 5000 ms without an
    // answer it ends in an error, which leads to the folder fallback.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, revealed, reveal);
    // The variant holds its own copy of the string and the pending call its own reference to the
    // bus, so both can be released now.
    g_free(file_uri);
    g_object_unref(bus);
}

}  // namespace

// Glob characters in the extension are wrapped in brackets so that they match literally: "a*"
// gives "*.[aA][*]". Digits and other characters are copied unchanged.
std::string extension_pattern(std::string_view extension) {
    std::string pattern = "*.";
    // Read as unsigned char because the character functions are undefined for negative values,
    // which bytes above 127 could otherwise be.
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern.push_back('[');
            pattern.push_back(domain::text::to_lower_ascii(static_cast<char>(c)));
            pattern.push_back(static_cast<char>(std::toupper(c)));
            pattern.push_back(']');
        } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
            pattern.push_back('[');
            pattern.push_back(static_cast<char>(c));
            pattern.push_back(']');
        } else {
            pattern.push_back(static_cast<char>(c));
        }
    }
    return pattern;
}

// Empty names and names over 256 bytes are refused as well; "a/b:c" passes, while "a b" and "a.b"
// do not.
bool valid_event_name(std::string_view name) {
    return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

Plugin core() {
    Plugin p;
    p.name = "core";
    p.init = [](Application& app) -> Result<void> {
        // Pages keep their own listener lists; these two only confirm.
        app.add_facility("plugin:event|listen", [](FacilityCall&, const Reply& reply) { reply.resolve("null"); });
        app.add_facility("plugin:event|unlisten", [](FacilityCall&, const Reply& reply) { reply.resolve("null"); });
        app.add_facility("plugin:event|emit", [](FacilityCall& call, const Reply& reply) { emit(call, reply, Audience::everyone); });
        app.add_facility("plugin:event|emit_to", [](FacilityCall& call, const Reply& reply) { emit(call, reply, Audience::one_window); });
        app.add_facility("plugin:window|start_dragging", [](FacilityCall& call, const Reply& reply) {
            // The calling window may already be gone; then nothing moves and the page's call still
            // resolves. The maximise command below behaves the same way.
            if (WebWindow* w = call.app.window(call.window)) w->start_dragging();
            reply.resolve("null");
        });
        app.add_facility("plugin:window|internal_toggle_maximize", [](FacilityCall& call, const Reply& reply) {
            if (WebWindow* w = call.app.window(call.window)) w->toggle_maximize();
            reply.resolve("null");
        });
        return {};
    };
    return p;
}

Plugin dialogs() {
    Plugin p;
    p.name = "dialog";
    p.init = [](Application& app) -> Result<void> {
        app.add_facility("plugin:dialog|open", [](FacilityCall& call, const Reply& reply) { pick(call, reply, Picking::open); });
        app.add_facility("plugin:dialog|save", [](FacilityCall& call, const Reply& reply) { pick(call, reply, Picking::save); });
        return {};
    };
    return p;
}

Plugin opener() {
    Plugin p;
    p.name = "opener";
    p.init = [](Application& app) -> Result<void> {
        app.add_facility("plugin:opener|open_url", [](FacilityCall& call, const Reply& reply) {
            auto url = text_member(call.args, "url");
            // The scope depends on the calling window as well as on the address, and this check
            // must stay ahead of open_uri(), which has none of its own.
            if (!url || !capabilities::url_in_scope(call.window, *url)) {
                reply.reject("不允许打开此地址");
                return;
            }
            open_uri(*url, reply);
        });
        app.add_facility("plugin:opener|reveal_item_in_dir", reveal_item);
        return {};
    };
    return p;
}

}  // namespace shell::facilities
