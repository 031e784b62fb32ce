/*
 * Asks logind over the system bus for an idle inhibitor and keeps the descriptor from the reply in
 * a shared guard. The inhibition lasts until that descriptor is closed, which the guard's
 * destructor does. A failure on the way leaves the descriptor at -1, and the guard then does
 * nothing.
 */
#include "Support/Activity.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

namespace helper::support {

namespace {
// logind answers at once when it runs; never hold a recording up for it.
constexpr int call_timeout_ms = 1000;

struct Inhibitor {
    int fd = -1;
    ~Inhibitor() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::shared_ptr<void> begin_activity(std::string_view reason) {
    auto guard = std::make_shared<Inhibitor>();
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return guard;
    }
    // A string_view need not end in a null byte, which the "s" format requires.
    const std::string why(reason);
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", "Kelvary", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &fds, nullptr, &error);
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        // The reply holds only an index into the list. The getter duplicates the descriptor, so
        // the guard's copy outlives the list.
        if (fds) guard->fd = g_unix_fd_list_get(fds, index, nullptr);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    if (fds) g_object_unref(fds);
    g_object_unref(bus);
    return guard;
}

}  // namespace helper::support
