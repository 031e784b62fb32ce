// The mini recorder in the running program under a virtual display, with a
// real recording of the helper's tone.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <mutex>
#include <string>
#include <future>
#include <thread>

#include "support/process/process.h"

#include "domain/json/node.h"
#include "program.h"
#include "support/http/client.h"

namespace shell::testing {
namespace {

namespace json = domain::json;
using namespace std::chrono_literals;

const std::filesystem::path floating_program = KELVARY_TEST_PROGRAM;

bool holds(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

struct Api {
    std::string url, token;
    int post(const std::string& route, const std::string& body = {}) const {
        support::http::Options options;
        options.proxy = support::http::Options::Proxy::none;
        support::http::Request request;
        request.method = support::http::Method::post;
        request.url = url + "/v1" + route;
        request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        request.body = body;
        auto reply = support::http::Client(options).send(request);
        return reply ? reply->status() : 0;
    }
};

std::optional<Window> window_sized(const Sandbox& sandbox, pid_t pid, int width, int height) {
    for (const Window& w : shown_windows_of(sandbox.display().name(), pid)) {
        if (w.width == width && w.height == height) return w;
    }
    return std::nullopt;
}

TEST(Floating, TheMiniRecorderFloatsWithoutFocusFollowsTheRecordingAndGoesAtItsEnd) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    // No session bus: no tray host either.
    Program program(sandbox, floating_program, {},
                    {{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM},
                     {"KELVARY_HELPER_TONE", "1"},
                     {"KELVARY_LOG", "info"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvary-test-bus"}});
    ASSERT_TRUE(program.started());
    auto line = program.wait_for_line("KELVARY-BACKEND ", 120s);
    ASSERT_TRUE(line) << program.output();
    auto address = json::parse_value(line->substr(line->find('{')));
    ASSERT_TRUE(address);
    const Api api{(*address)["url"].get<std::string>(), (*address)["token"].get<std::string>()};
    ASSERT_TRUE(eventually([&] { return window_sized(sandbox, program.pid(), 1180, 780).has_value(); }, 60s));

    // A recording starts: the page opens the mini window, which shows once
    // its page is ready, in place of the main window.
    ASSERT_EQ(api.post("/recording/start", R"({"title":null,"system":true,"mic":true,"folderId":null,"calendarEventId":null,"attendees":[]})"),
              200)
        << program.output();
    ASSERT_TRUE(program.wait_for_line("KELVARY-RECORDING recording", 60s)) << program.output();
    std::optional<Window> mini;
    ASSERT_TRUE(eventually([&] { return (mini = window_sized(sandbox, program.pid(), 360, 560)).has_value(); }, 30s))
        << program.output();
    EXPECT_TRUE(program.wait_for_line("KELVARY-MINI {\"hash\":\"#/mini\"}", 10s)) << program.output();
    EXPECT_TRUE(eventually([&] { return !window_sized(sandbox, program.pid(), 1180, 780); }, 10s));
    EXPECT_EQ(mini->title, "Kelvary");
    // Top right of the 1280-wide screen: 24 in from the right, 52 down.
    EXPECT_EQ(mini->x, 1280 - 384) << mini->x;
    EXPECT_EQ(mini->y, 52) << mini->y;
    const std::string display = sandbox.display().name();
    const auto state = atom_property(display, mini->id, "_NET_WM_STATE");
    EXPECT_TRUE(holds(state, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(holds(state, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(holds(state, "_NET_WM_STATE_SKIP_PAGER"));
    EXPECT_TRUE(holds(atom_property(display, mini->id, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_UTILITY"));
    // Shown without asking for the focus.
    EXPECT_EQ(cardinal_property(display, mini->id, "_NET_WM_USER_TIME"), 0);

    // It stays through a pause and a resume.
    ASSERT_EQ(api.post("/recording/pause"), 204);
    ASSERT_TRUE(program.wait_for_line("KELVARY-RECORDING paused", 30s));
    ASSERT_EQ(api.post("/recording/resume"), 204);
    ASSERT_TRUE(eventually([&] { return program.count_lines("KELVARY-RECORDING recording") >= 2; }, 30s));
    EXPECT_TRUE(window_sized(sandbox, program.pid(), 360, 560));

    // Stopped and saved: the mini window goes and the main window comes back.
    ASSERT_EQ(api.post("/recording/stop"), 204);
    ASSERT_TRUE(program.wait_for_line("KELVARY-RECORDING none", 60s)) << program.output();
    EXPECT_TRUE(eventually([&] { return !window_sized(sandbox, program.pid(), 360, 560); }, 30s));
    EXPECT_TRUE(eventually([&] { return window_sized(sandbox, program.pid(), 1180, 780).has_value(); }, 30s));

    // Without a tray the program said so, once.
    EXPECT_EQ(program.count_lines("没有系统托盘，菜单栏图标不显示"), 1u) << program.output();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
}

// A StatusNotifierWatcher on a private session bus, served by its own thread.
class TestWatcher {
public:
    TestWatcher() {
        auto daemon = support::process::Child::spawn(
            {.program = "/usr/bin/dbus-daemon", .args = {"--session", "--nofork", "--nopidfile", "--print-address=1"}});
        if (!daemon) return;
        m_daemon.emplace(std::move(*daemon));
        char c;
        while (::read(m_daemon->out().get(), &c, 1) == 1 && c != '\n') m_address += c;
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<void> up;
        auto started = up.get_future();
        m_thread = std::thread([this, &up] {
            g_main_context_push_thread_default(m_context);
            m_bus = g_dbus_connection_new_for_address_sync(
                m_address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (m_bus) {
                GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
                    R"xml(<node><interface name="org.kde.StatusNotifierWatcher"><method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method></interface></node>)xml",
                    nullptr);
                static const GDBusInterfaceVTable vtable{
                    [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
                       GDBusMethodInvocation* invocation, gpointer data) {
                        auto* self = static_cast<TestWatcher*>(data);
                        const gchar* service = nullptr;
                        g_variant_get(params, "(&s)", &service);
                        {
                            std::lock_guard lock(self->m_mutex);
                            self->m_item = service;
                            self->m_sender = sender;
                        }
                        g_dbus_method_invocation_return_value(invocation, nullptr);
                    },
                    nullptr, nullptr, {}};
                g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                  nullptr, nullptr);
                g_dbus_node_info_unref(info);
                GVariant* reply = g_dbus_connection_call_sync(
                    m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                    nullptr, nullptr);
                if (reply) g_variant_unref(reply);
            }
            up.set_value();
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
        started.wait();
    }
    ~TestWatcher() {
        if (m_loop) {
            g_main_loop_quit(m_loop);
            m_thread.join();
            if (m_bus) g_object_unref(m_bus);
            g_main_loop_unref(m_loop);
            g_main_context_unref(m_context);
        }
        if (m_daemon) m_daemon->kill_and_reap();
    }
    const std::string& address() const { return m_address; }
    std::string item() {
        std::lock_guard lock(m_mutex);
        return m_sender;
    }
    // A press on the item at (x, y), as a tray host sends it.
    bool activate(int x, int y) {
        const std::string to = item();
        GVariant* reply = g_dbus_connection_call_sync(m_bus, to.c_str(), "/StatusNotifierItem",
                                                      "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    std::optional<support::process::Child> m_daemon;
    std::string m_address;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_item, m_sender;
};

TEST(Floating, ATrayPressOpensThePopoverUnderItKeptOnScreenAndFocusElsewhereHidesIt) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    TestWatcher watcher;
    if (watcher.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    Program program(sandbox, floating_program, {}, {{"DBUS_SESSION_BUS_ADDRESS", watcher.address()}, {"KELVARY_LOG", "info"}});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return !watcher.item().empty(); }, 60s)) << program.output();
    ASSERT_TRUE(eventually([&] { return window_sized(sandbox, program.pid(), 1180, 780).has_value(); }, 60s));
    const std::string display = sandbox.display().name();

    struct Case {
        const char* name;
        int x, y;      // the press
        int px, py;    // where the popover goes
    };
    // The screen is 1280 x 1024; the popover 300 x 200 at scale 1, 6 px from edges.
    const Case cases[] = {
        {"top right", 1270, 4, 1280 - 306, 10},
        {"top left", 3, 4, 6, 10},
        {"top middle", 640, 4, 490, 10},
        {"bottom left", 3, 1020, 6, 1020 - 6 - 200},
    };
    for (const Case& c : cases) {
        std::this_thread::sleep_for(300ms);  // past the press that follows a hide
        ASSERT_TRUE(watcher.activate(c.x, c.y)) << c.name;
        std::optional<Window> popover;
        ASSERT_TRUE(eventually([&] { return (popover = window_sized(sandbox, program.pid(), 300, 200)).has_value(); }, 30s))
            << c.name << "\n" << program.output();
        EXPECT_EQ(popover->x, c.px) << c.name;
        EXPECT_EQ(popover->y, c.py) << c.name;
        EXPECT_TRUE(holds(atom_property(display, popover->id, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_POPUP_MENU"));
        // The focus goes elsewhere: the popover hides.
        ASSERT_TRUE(eventually([&] {
            focus_root(display);
            return !window_sized(sandbox, program.pid(), 300, 200);
        }, 10s)) << c.name;
    }
    EXPECT_EQ(program.count_lines("KELVARY-POPOVER"), 1u);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
}

}  // namespace
}  // namespace shell::testing
