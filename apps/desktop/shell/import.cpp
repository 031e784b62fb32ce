/*
 * Lets a page import recordings without handling file paths. Picking runs on the main thread, the
 * chosen files are opened on the blocking pool, and the open descriptors are kept as Selection
 * objects in the window's resource table, while the page receives only an id, a name and a size.
 * Importing takes a Selection out by id and gives its descriptor to the meetings service;
 * cancelling drops it. A Selection closes its descriptor unless it was released first.
 */
#include "import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/log.h"
#include "app/meetings/import.h"
#include "app/meetings/service.h"
#include "backend.h"
#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "facilities.h"
#include "resources.h"
#include "shell.h"
#include "web_window.h"
#include "main_thread.h"

namespace shell::import {

namespace json = domain::json;

namespace {

constexpr std::string_view target = "kelvary::import";

// Starts out as system_picker on first use; set_picker() replaces it through the returned
// reference.
Picker& current_picker() {
    static Picker picker = system_picker;
    return picker;
}

// ---- the system picker ----------------------------------------------------------

struct PickerState {
    std::function<void(Chosen)> done;
};

// Two kinds of "nothing" leave here: an empty Chosen means the user cancelled, while an empty
// entry inside it is a file without a local path. The list is complete before the dialog is
// released, so done() does not depend on the dialog.
void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PickerState> state(static_cast<PickerState*>(data));
    Chosen chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        chosen.emplace();
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item != nullptr; item = item->next) {
            char* path = g_file_get_path(static_cast<GFile*>(item->data));
            chosen->push_back(path != nullptr ? std::optional<std::string>(path) : std::nullopt);
            g_free(path);
        }
        g_slist_free_full(files, g_object_unref);
    }
    g_object_unref(dialog);
    state->done(std::move(chosen));
}

// ---- opening ------------------------------------------------------------------

Result<std::shared_ptr<Selection>> open_one(const std::optional<std::string>& entry) {
    const ShellError unreadable = ShellError::invalid(std::string(unreadable_text));
    if (!entry || entry->empty()) return std::unexpected(unreadable);
    const std::filesystem::path path(*entry);
    // Paths that do not end in a file name are refused: "/a/b/" has an empty last part, and
    // "/a/.." ends in "..".
    const std::string last = path.filename().string();
    if (last.empty() || last == "." || last == "..") return std::unexpected(unreadable);
    // Only the name kept for the page is made valid text; the file itself is opened by the
    // original bytes of the path.
    const std::string name = domain::text::to_valid(last);
    if (auto valid = app::meetings::ImportFile::validate(name, std::nullopt); !valid) {
        return std::unexpected(ShellError::invalid(valid.error().display()));
    }
    struct stat info {};
    // Checked before opening, because merely opening a device or a pipe can have effects.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(unreadable);
    // Without waiting: a pipe put in the file's place must not block the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(unreadable);
    // The file may have been replaced since the first check, so the descriptor itself is checked
    // again, and the size comes from the file that is really open. O_NONBLOCK is then cleared so
    // that later reads behave normally. Any failure closes the descriptor, which no Selection owns
    // yet.
    struct stat opened {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return std::unexpected(unreadable);
    }
    return std::make_shared<Selection>(name, fd, static_cast<std::uint64_t>(opened.st_size));
}

// Pairs ids[i] with files[i], so both lists must have the same order and length. One file gives,
// for example, [{"rid":7,"name":"a.mp3","size":1200}].
std::string picked_json(const std::vector<resources::Id>& ids, const std::vector<std::shared_ptr<Selection>>& files) {
    json::Writer w;
    w.begin_array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        w.begin_object();
        w.key("rid");
        w.number(ids[i]);
        w.key("name");
        w.string(files[i]->name());
        w.key("size");
        w.number(files[i]->size());
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// The chosen entries are opened on the blocking pool, then kept in the
// window's table.
void keep_chosen(Application& app, const std::string& window, Chosen chosen, const Reply& reply) {
    // Cancelling is answered with an empty list, not as a failure.
    if (!chosen) {
        reply.resolve("[]");
        return;
    }
    app.runtime().spawn_blocking([&app, window, entries = std::move(*chosen), reply] {
        try {
            auto opened = open_chosen(entries);
            if (!opened) {
                reply.reject(opened.error().message());
                return;
            }
            // A shared_ptr<void> made from a Selection pointer keeps the original deleter, so
            // dropping it from the table still closes the file.
            std::vector<std::shared_ptr<void>> objects(opened->begin(), opened->end());
            const auto ids = app.resources(window)->add_all(resource_type, std::move(objects));
            reply.resolve(picked_json(ids, *opened));
        } catch (const std::exception& e) {
            app::log::error(target, "读取所选文件出错", {{"error", e.what()}});
            reply.reject(std::string(picker_failed_text));
        }
    });
}

}  // namespace

Selection::~Selection() {
    if (m_fd >= 0) ::close(m_fd);
}

// Leaves -1 behind, so the destructor no longer closes a descriptor that now belongs to the
// caller.
int Selection::release() { return std::exchange(m_fd, -1); }

// Returns as soon as the dialog is shown; done runs later, from answered(), which also frees the
// PickerState holding it.
void system_picker(Application& app, const std::string& window, std::function<void(Chosen)> done) {
    WebWindow* parent = app.window(window);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(std::string(picker_title).c_str(), parent != nullptr ? parent->gtk_window() : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "导入", "取消");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, std::string(filter_name).c_str());
    for (std::string_view extension : domain::text::split_white_space(app::meetings::media_extensions)) {
        gtk_file_filter_add_pattern(filter, facilities::extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(answered), new PickerState{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void set_picker(Picker picker) { current_picker() = std::move(picker); }

// All or nothing: one unusable entry fails the whole choice. On success the result has the order
// of the entries.
Result<std::vector<std::shared_ptr<Selection>>> open_chosen(
    const std::vector<std::optional<std::string>>& entries) {
    std::vector<std::shared_ptr<Selection>> opened;
    opened.reserve(entries.size());
    for (const auto& entry : entries) {
        // Returning closes what was opened before.
        opened.push_back(SHELL_TRY(open_one(entry)));
    }
    return opened;
}

void pick_recordings(Application& app, const std::string& window, const Reply& reply) {
    // Dialogs belong to the main thread; the answer comes back there.
    main_thread::post([&app, window, reply] {
        try {
            current_picker()(app, window, [&app, window, reply](Chosen chosen) {
                keep_chosen(app, window, std::move(chosen), reply);
            });
        } catch (const std::exception& e) {
            app::log::error(target, "无法打开文件选择窗口", {{"error", e.what()}});
            reply.reject(std::string(picker_failed_text));
        }
    });
}

void import_recording(Application& app, const std::string& window, std::uint32_t rid,
                      std::optional<std::string> folder_id, const Reply& reply) {
    // The cast from void is valid only because keep_chosen() stores Selection objects under this
    // same resource_type.
    auto selection = std::static_pointer_cast<Selection>(app.resources(window)->take(rid, resource_type));
    // An id that yields nothing is answered as stale, and so is a selection with another holder,
    // because release() below changes the object and needs sole ownership.
    if (!selection || selection.use_count() > 1) {
        reply.reject(std::string(stale_text));
        return;
    }
    app.when_backend_ready([&app, selection = std::move(selection), folder_id = std::move(folder_id),
                         reply](const backend::StartResult& started) mutable {
        // When the backend failed to start, the selection is never moved on, so it is destroyed
        // with this callback and closes its file.
        if (!started.is_ok()) {
            reply.reject(started.error);
            return;
        }
        app.runtime().spawn_blocking([running = started.running, selection = std::move(selection),
                                      folder_id = std::move(folder_id), reply]() mutable {
            try {
                const std::string name = selection->name();
                // release() hands the descriptor to the service; from here on the Selection no
                // longer closes it.
                auto imported = running->app->meetings()->import_selected(selection->release(), name, std::move(folder_id));
                if (!imported) {
                    reply.reject(imported.error().display());
                    return;
                }
                json::Writer w;
                w.begin_object();
                w.key("meetingId");
                w.string(*imported);
                w.end_object();
                reply.resolve(w.take());
            } catch (const std::exception& e) {
                app::log::error(target, "导入录音出错", {{"error", e.what()}});
                reply.reject(std::string(copy_failed_text));
            }
        });
    });
}

void cancel_recordings(Application& app, const std::string& window, const std::vector<std::uint32_t>& ids) {
    // Once the table's reference is gone, the Selection destructor closes the file, unless
    // something else still holds it.
    app.resources(window)->drop(ids, resource_type);
}

}  // namespace shell::import
