// The tray item against a test StatusNotifierWatcher on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/process/process.h"
#include "tray.h"

namespace shell::tray {
namespace {

namespace process = support::process;

// Runs the default main context (where the item answers) until `done`.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // A steady clock, so that a change of the system time neither shortens nor stretches the
    // limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE makes the iteration return when nothing is pending; a blocking one could sleep
        // past the limit.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Blocking calls go from another thread while this one runs the context.
template <class F>
auto off_thread(F&& f) {
    // Written by the thread and read after join(), so it needs no lock of its own.
    std::optional<decltype(f())> result;
    std::atomic<bool> finished{false};
    std::thread t([&] {
        result.emplace(f());
        finished = true;
    });
    // The 20 s limit is longer than the 10 s the bus calls below allow themselves, so they have
    // answered or failed by then. join() waits for the thread in either case.
    spin_until([&] { return finished.load(); });
    t.join();
    return *result;
}

// What the test watcher has seen: the last registration, as "service@sender", and how often the
// item announced a new title or icon. The bus handlers write it and the test reads it, both under
// the mutex.
struct Watcher {
    std::mutex mutex;
    std::string registered;
    int new_titles = 0;
    int new_icons = 0;
};

const char* watcher_xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)xml";

// A running recording that is `ms` milliseconds long, the state the item turns into its title and
// icon.
domain::recording::Live live_at(std::uint32_t ms) {
    domain::recording::Live l;
    l.meeting_id = "m";
    l.elapsed_ms = ms;
    l.phase = domain::recording::Phase::recording;
    return l;
}

TEST(TrayBus, TheItemRegistersShowsTheRecordingAndOpensThePopoverWhereClicked) {
    auto daemon = process::Child::spawn({.program = "/usr/bin/dbus-daemon",
                                         .args = {"--session", "--nofork", "--nopidfile", "--print-address=1"}});
    if (!daemon) GTEST_SKIP() << "no dbus-daemon";
    std::string address;
    // Read byte by byte up to the line's end: the daemon keeps running, so waiting for the end of
    // its output would not return.
    char c;
    while (::read(daemon->out().get(), &c, 1) == 1 && c != '\n') address += c;
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    GError* error = nullptr;
    // A connection of the test's own, not the shared one from g_bus_get. The bus flag makes it
    // register with the daemon and get a unique name, which owning a name requires.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error ? error->message : "");

    Watcher watcher;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    // The handlers capture nothing, as C callbacks require; the watcher reaches them through the
    // user data pointer.
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
            auto* w = static_cast<Watcher*>(data);
            // "&s" lends a pointer into `params`, so the text is copied into a string before the
            // handler returns.
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            {
                std::lock_guard lock(w->mutex);
                w->registered = std::string(service) + "@" + sender;
            }
            // The method has no out arguments, so the reply is empty; without it the caller would
            // wait until its timeout.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // Exported before the name is requested, so whoever sees the name also finds the object.
    ASSERT_GT(g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, &watcher,
                                                nullptr, nullptr),
              0u);
    g_dbus_node_info_unref(info);
    std::atomic<bool> owned{false};
    g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 [](GDBusConnection*, const gchar*, gpointer d) { *static_cast<std::atomic<bool>*>(d) = true; },
                                 nullptr, &owned, nullptr);
    // The name is granted through the main context. Waiting for it before create() means the item
    // meets a watcher from its start.
    ASSERT_TRUE(spin_until([&] { return owned.load(); }));
    // Subscribed before the item exists, so its first signals are counted too. No sender is named,
    // as the item has no bus name yet.
    g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer d) {
            auto* w = static_cast<Watcher*>(d);
            std::lock_guard lock(w->mutex);
            if (std::string_view(signal) == "NewTitle") ++w->new_titles;
            if (std::string_view(signal) == "NewIcon") ++w->new_icons;
        },
        &watcher, nullptr);

    std::mutex pressed_mutex;
    std::optional<placement::Anchor> pressed;
    create([&](const placement::Anchor& a) {
        std::lock_guard lock(pressed_mutex);
        pressed = a;
    });

    // Registered by its own bus name.
    std::string registered;
    // The lock is held just for the check. The handler that fills `registered` runs in this
    // thread's context between checks, and would deadlock if the lock were kept.
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard lock(watcher.mutex);
        registered = watcher.registered;
        return !registered.empty();
    }));
    // From "org.kde.StatusNotifierItem-4242-1@:1.3", for example, this keeps the part before the
    // @, which the calls below use as their destination.
    const std::string item = registered.substr(0, registered.find('@'));
    EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");

    const auto property = [&](const char* name) {
        // The item answers in the context this thread runs. A blocking call made right here would
        // stop that answer and time out.
        return off_thread([&] {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            GVariant* value = nullptr;
            if (reply) {
                // Unpacks the variant into a new reference, which the caller has to release; a
                // failed call gives null.
                g_variant_get(reply, "(v)", &value);
                g_variant_unref(reply);
            }
            return value;
        });
    };
    const auto title = [&] {
        GVariant* v = property("Title");
        std::string t = v ? g_variant_get_string(v, nullptr) : "<none>";
        if (v) g_variant_unref(v);
        return t;
    };
    const auto icon = [&] {
        GVariant* v = property("IconPixmap");
        std::vector<std::uint8_t> bytes;
        gint32 w = 0, h = 0;
        if (v && g_variant_n_children(v) == 1) {
            GVariant* first = g_variant_get_child_value(v, 0);
            GVariant* data = nullptr;
            g_variant_get(first, "(ii@ay)", &w, &h, &data);
            gsize n = 0;
            // The pointer leads into `data`, so the bytes are copied before `data` is released.
            const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
            bytes.assign(p, p + n);
            g_variant_unref(data);
            g_variant_unref(first);
        }
        if (v) g_variant_unref(v);
        // Checked on each read; a failed call leaves both sizes at 0 and fails here.
        EXPECT_EQ(w, 44);
        EXPECT_EQ(h, 44);
        return bytes;
    };

    EXPECT_EQ(title(), "");
    EXPECT_EQ(icon(), idle_icon().argb);

    // A recording: the time as the title, the recording glyph.
    update(live_at(425000));
    // Signals arrive through the context some time after update(). At least one of each is asked
    // for, since more may come.
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard lock(watcher.mutex);
        return watcher.new_titles >= 1 && watcher.new_icons >= 1;
    }));
    // 425000 ms are 425 s, that is 7 minutes and 5 seconds.
    EXPECT_EQ(title(), "07:05");
    EXPECT_EQ(icon(), recording_icon().argb);
    update(live_at(3600000));
    // 3600 s make a full hour, from which the title gains an hours part without a leading zero.
    EXPECT_EQ(title(), "1:00:00");

    // It ends: no title, the idle glyph again.
    update(std::nullopt);
    EXPECT_EQ(title(), "");
    EXPECT_EQ(icon(), idle_icon().argb);

    // A click opens the popover at the click's place.
    const bool called = off_thread([&] {
        GVariant* reply = g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem",
                                                      "org.kde.StatusNotifierItem", "Activate",
                                                      g_variant_new("(ii)", 1890, 4), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        // Any reply counts as success; an error or a timeout gives null.
        return reply != nullptr;
    });
    EXPECT_TRUE(called);
    // Held to the end of the test, which is fine because nothing below runs the context again.
    std::lock_guard lock(pressed_mutex);
    ASSERT_TRUE(pressed.has_value());
    EXPECT_EQ(pressed->rect.x, 1890);
    EXPECT_EQ(pressed->rect.y, 4);
    EXPECT_FALSE(pressed->logical);

    g_object_unref(bus);
    (void)daemon->kill_and_reap();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace shell::tray
