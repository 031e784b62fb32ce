// Notifications through libnotify to a notification service on a private
// session bus of the test's own (dbus-daemon): the service here records
// what it was asked to show.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <future>
#include <mutex>
#include <thread>

#include "notify.h"
#include "support/testing/eventually.h"

namespace shell::notify {
namespace {

// GDBus checks incoming calls against these signatures before on_call sees them, so the format
// strings there have to agree: Notify takes (susssasa{sv}i) and returns one u.
constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// A session bus of its own, ended with the test.
class PrivateBus {
public:
    // The daemon prints its address once it can be reached, so the blocking read of one line also
    // waits for the bus to be up. With --nofork the daemon stays the direct child that the
    // destructor ends.
    PrivateBus() {
        GError* error = nullptr;
        m_daemon = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--session", "--nofork",
                                    "--print-address", nullptr);
        // A failed start leaves the address empty, which the tests take as the sign to skip.
        if (m_daemon == nullptr) {
            m_error = error->message;
            g_error_free(error);
            return;
        }
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_daemon));
        char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        g_object_unref(out);
        if (line != nullptr) m_address = line;
        g_free(line);
    }
    // The wait after the forced exit reaps the daemon, so none outlives its test.
    ~PrivateBus() {
        if (m_daemon != nullptr) {
            g_subprocess_force_exit(m_daemon);
            g_subprocess_wait(m_daemon, nullptr, nullptr);
            g_object_unref(m_daemon);
        }
    }
    const std::string& address() const { return m_address; }
    const std::string& error() const { return m_error; }

private:
    GSubprocess* m_daemon = nullptr;
    std::string m_address;
    std::string m_error;
};

// The notification service: owns the name and keeps each Notify call.
class Service {
public:
    // Runs the service on a thread with its own main loop, so it can answer while the test thread
    // is blocked in a send. The constructor returns only after the name has been requested, so a
    // test can send at once.
    explicit Service(const std::string& address) {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<void> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, address, &ready] {
            // GDBus delivers calls to the context that is the thread's default when the object is
            // registered. This has to come first, or on_call would wait for a loop that nobody
            // runs.
            g_main_context_push_thread_default(m_context);
            GError* error = nullptr;
            m_bus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (m_bus != nullptr) {
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
                static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
                // The object is registered before the name is requested: a client that sees the
                // name taken finds the object already there.
                g_dbus_connection_register_object(m_bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
                g_dbus_node_info_unref(node);
                GVariant* owned = g_dbus_connection_call_sync(
                    m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                    nullptr, nullptr);
                if (owned != nullptr) g_variant_unref(owned);
            } else {
                g_error_free(error);
            }
            // Reached after a failed connection too, so the constructor does not hang; shown()
            // then simply stays empty.
            ready.set_value();
            g_main_loop_run(m_loop);
            if (m_bus != nullptr) {
                g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
                g_object_unref(m_bus);
            }
            g_main_context_pop_thread_default(m_context);
        });
        started.wait();
    }
    ~Service() {
        // The quit is queued on the loop's own context and not called from here: a quit that came
        // before g_main_loop_run would be lost, since run marks the loop as running again, and the
        // join would never end.
        g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, m_loop);
        // The thread uses the loop and the context up to its last line, so both are released only
        // after the join.
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    std::vector<std::string> shown() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    // From now on Notify calls are kept unanswered, until answer_held().
    void stall() {
        std::lock_guard lock(m_mutex);
        m_stalled = true;
    }
    // Clearing the flag and taking the held calls happen under one lock. A Notify call either is
    // in the list already or finds the flag cleared and is answered at once, so none falls
    // between. The replies go out after the lock is released, and each reply uses up its
    // invocation.
    void answer_held() {
        std::vector<GDBusMethodInvocation*> held;
        {
            std::lock_guard lock(m_mutex);
            m_stalled = false;
            held.swap(m_held);
        }
        for (GDBusMethodInvocation* invocation : held) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        }
    }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Service*>(data);
        const std::string name = method;
        if (name == "Notify") {
            const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            // "&s" lends pointers into `parameters` without copying, so the texts are put into a
            // string of their own below. The nullptr arguments skip the actions, the hints and the
            // timeout.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                          nullptr, nullptr);
            {
                std::lock_guard lock(self->m_mutex);
                // Recorded before the stall is looked at, so shown() counts a held call as well;
                // the stall test waits for exactly that.
                self->m_shown.push_back(std::string(app) + "|" + summary + "|" + body);
                if (self->m_stalled) {
                    self->m_held.push_back(invocation);
                    return;
                }
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (name == "GetCapabilities") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@as ['body'],)"));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "kelvary", "1", "1.2"));
        } else {
            // CloseNotification ends here: it has no out arguments, so the reply is empty.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_shown;
    bool m_stalled = false;
    // Calls kept back by stall(), guarded by m_mutex like m_shown and m_stalled, because on_call
    // runs on the service's thread and the test's calls on another.
    std::vector<GDBusMethodInvocation*> m_held;
};

// The bus address is set before notify_init so that libnotify connects to the private bus. The
// first send is made before a Service exists and has to return a text; the same send succeeds once
// the service owns the name.
TEST(Notify, NotificationsReachTheDesktopsServiceAndItsAbsenceIsAnError) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon: " << bus.error();
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
    ASSERT_TRUE(notify_init("Kelvary"));

    // Nobody serves notifications yet: the sender says why.
    auto missing = system_sender("纪要已完成", "周会");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->empty());

    Service service(bus.address());
    EXPECT_EQ(system_sender("纪要已完成", "周会"), std::nullopt);
    EXPECT_EQ(system_sender(job_failed_title("周会"), ""), std::nullopt);
    // The empty body of the second notification leaves its entry ending in "|". The failed first
    // send is not listed, as it reached no service.
    EXPECT_EQ(service.shown(), (std::vector<std::string>{"Kelvary|纪要已完成|周会", "Kelvary|「周会」处理失败|"}));
    notify_uninit();
}

// A service that takes its time: the caller (the event watch) is never held
// up; each notification is shown in turn once the service answers, and a
// focused program shows none.
TEST(Notify, AStalledServiceHoldsUpNoCaller) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon: " << bus.error();
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
    ASSERT_TRUE(notify_init("Kelvary"));
    Service service(bus.address());
    service.stall();
    std::mutex mutex;
    std::vector<std::optional<std::string>> results;
    // Wraps the real sender to keep each result. The lock is needed because the test thread reads
    // `results` while sends are still under way.
    const Sender sender = [&](const std::string& title, const std::string& body) {
        auto result = system_sender(title, body);
        std::lock_guard lock(mutex);
        results.push_back(result);
        return result;
    };
    {
        // The outbox lives in a block of its own, so it is gone before the final checks and before
        // notify_uninit.
        Outbox outbox;
        // All three calls return while the service holds the first one: the
        // test thread goes on to let the service answer.
        deliver(outbox, [] { return false; }, sender, "录音即将自动结束", "a");
        deliver(outbox, [] { return true; }, sender, "纪要已完成", "focused");
        deliver(outbox, nullptr, sender, "录音已结束", "b");
        // Only "a" can have arrived by now: "b" is sent after the first send has its answer, and
        // the service is still holding that back.
        EXPECT_TRUE(support::testing::eventually([&] { return service.shown().size() == 1; }, std::chrono::seconds(30)));
        service.answer_held();
        EXPECT_TRUE(support::testing::eventually(
            [&] {
                std::lock_guard lock(mutex);
                // Two results for three calls: the one whose focus check returned true never
                // reached the sender, and a null focus check counts as not focused.
                return results.size() == 2;
            },
            std::chrono::seconds(30)));
    }
    EXPECT_EQ(service.shown(), (std::vector<std::string>{"Kelvary|录音即将自动结束|a", "Kelvary|录音已结束|b"}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    notify_uninit();
}

}  // namespace
}  // namespace shell::notify
