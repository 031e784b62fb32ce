/*
 * Hands the path to GIO's trash call and turns a refusal into the user-facing error, with smart
 * pointers releasing the GLib objects on either way out.
 */
#include "Commands/Trash.h"

#include <memory>

#include <gio/gio.h>

namespace helper::commands::trash {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

Result<void> run(const cli::Trash& args) {
    // A relative path is taken against the working directory, as given.
    const std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(args.path.c_str()));
    GError* raw_error = nullptr;
    if (g_file_trash(file.get(), nullptr, &raw_error)) return {};
    // Owns the GError until return, so its message is still alive while the failure text is built.
    const std::unique_ptr<GError, ErrorFree> error(raw_error);
    return std::unexpected(helper_error("移到废纸篓失败", error ? error->message : "未知错误"));
}

}  // namespace helper::commands::trash
