// The mini recorder in the running program under a virtual display, with a
// real recording of the helper's tone.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <string>
#include <future>
#include <thread>

#include "support/process/process.h"
#include "support/testing/files.h"
#include "support/testing/http_server.h"
#include "support/testing/pulse_server.h"

#include "domain/json/node.h"
#include "program.h"
#include "support/http/client.h"

namespace shell::testing {
namespace {

namespace json = domain::json;
using namespace std::chrono_literals;

const std::filesystem::path floating_program = KELVARY_TEST_PROGRAM;
const std::filesystem::path floating_ui_program = KELVARY_TEST_UI_PROGRAM;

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
    auto line = program.wait_for_line("KELVARY-BACKEND ", wait_limit);
    ASSERT_TRUE(line) << program.output();
    auto address = json::parse_value(line->substr(line->find('{')));
    ASSERT_TRUE(address);
    const Api api{(*address)["url"].get<std::string>(), (*address)["token"].get<std::string>()};
    ASSERT_TRUE(eventually([&] { return window_sized(sandbox, program.pid(), 1180, 780).has_value(); }, wait_limit));

    // A recording starts: the page opens the mini window, which shows once
    // its page is ready, in place of the main window.
    ASSERT_EQ(api.post("/recording/start", R"({"title":null,"system":true,"mic":true,"folderId":null,"calendarEventId":null,"attendees":[]})"),
              200)
        << program.output();
    ASSERT_TRUE(program.wait_for_line("KELVARY-RECORDING recording", wait_limit)) << program.output();
    std::optional<Window> mini;
    ASSERT_TRUE(eventually([&] { return (mini = window_sized(sandbox, program.pid(), 360, 560)).has_value(); }, wait_limit))
        << program.output();
    EXPECT_TRUE(program.wait_for_line("KELVARY-MINI {\"hash\":\"#/mini\"}", wait_limit)) << program.output();
    EXPECT_TRUE(eventually([&] { return !window_sized(sandbox, program.pid(), 1180, 780); }, wait_limit));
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
    ASSERT_TRUE(program.wait_for_line("KELVARY-RECORDING paused", wait_limit));
    ASSERT_EQ(api.post("/recording/resume"), 204);
    ASSERT_TRUE(eventually([&] { return program.count_lines("KELVARY-RECORDING recording") >= 2; }, wait_limit));
    EXPECT_TRUE(window_sized(sandbox, program.pid(), 360, 560));

    // Stopped and saved: the mini window goes and the main window comes back.
    ASSERT_EQ(api.post("/recording/stop"), 204);
    ASSERT_TRUE(program.wait_for_line("KELVARY-RECORDING none", wait_limit)) << program.output();
    EXPECT_TRUE(eventually([&] { return !window_sized(sandbox, program.pid(), 360, 560); }, wait_limit));
    EXPECT_TRUE(eventually([&] { return window_sized(sandbox, program.pid(), 1180, 780).has_value(); }, wait_limit));

    // Without a tray the program said so, once.
    EXPECT_EQ(program.count_lines("没有系统托盘，托盘图标不显示"), 1u) << program.output();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// The program with the helper's tone as its recording, its API address read
// from the test page.
struct Recording {
    Program program;
    Api api;

    Recording(const Sandbox& sandbox, Env extra = {}, const std::filesystem::path& which = floating_program)
        : program(sandbox, which, {}, [&] {
              Env env{{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM},
                      {"KELVARY_HELPER_TONE", "1"},
                      {"KELVARY_LOG", "info"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvary-test-bus"}};
              for (auto& e : extra) env.push_back(std::move(e));
              return env;
          }()) {
        auto line = program.wait_for_line("KELVARY-BACKEND ", wait_limit);
        if (!line) return;
        auto address = json::parse_value(line->substr(line->find('{')));
        if (!address) return;
        api = {(*address)["url"].get<std::string>(), (*address)["token"].get<std::string>()};
    }
    bool request_start() {
        return api.post("/recording/start",
                        R"({"title":null,"system":true,"mic":true,"folderId":null,"calendarEventId":null,"attendees":[]})") ==
               200;
    }
    bool start() { return request_start() && program.wait_for_line("KELVARY-RECORDING recording", wait_limit).has_value(); }
};

bool painted_blue(const Sandbox& sandbox, const Window& w) {
    auto picture = capture(sandbox.display().name(), w.id);
    return picture && picture->share_of(0x2850c8) > 0.5;
}

// The window manager's close (Alt+F4) on the mini recorder is its own close:
// the main window comes back, and the next "switch to the mini window" shows
// it again with its page.
TEST(Floating, AltF4OnTheMiniRecorderBringsTheMainWindowBack) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    WindowManager wm(sandbox);
    if (!wm.error().empty()) GTEST_SKIP() << wm.error();
    const std::string display = sandbox.display().name();
    Recording r(sandbox);
    ASSERT_FALSE(r.api.url.empty()) << r.program.output();
    ASSERT_TRUE(eventually([&] { return window_sized(sandbox, r.program.pid(), 1180, 780).has_value(); }, wait_limit));
    ASSERT_TRUE(r.start()) << r.program.output();
    std::optional<Window> mini;
    ASSERT_TRUE(eventually([&] { return (mini = window_sized(sandbox, r.program.pid(), 360, 560)).has_value(); }, wait_limit))
        << r.program.output();
    ASSERT_TRUE(eventually([&] { return !window_sized(sandbox, r.program.pid(), 1180, 780); }, wait_limit));

    ASSERT_TRUE(type_keys(display, mini->id, "Alt_L+F4"));
    std::optional<Window> main;
    EXPECT_TRUE(eventually([&] { return (main = window_sized(sandbox, r.program.pid(), 1180, 780)).has_value(); }, wait_limit))
        << r.program.output();
    EXPECT_TRUE(eventually([&] { return !window_sized(sandbox, r.program.pid(), 360, 560); }, wait_limit));
    EXPECT_FALSE(r.program.wait_exit(100ms)) << "closing the mini window ended the program";
    ASSERT_TRUE(main);

    // "Switch to the mini window" again: it shows, with its page.
    ASSERT_TRUE(type_keys(display, main->id, "m"));
    ASSERT_TRUE(eventually([&] { return (mini = window_sized(sandbox, r.program.pid(), 360, 560)).has_value(); }, wait_limit))
        << r.program.output();
    EXPECT_TRUE(eventually([&] { return painted_blue(sandbox, *mini); }, wait_limit));
    EXPECT_TRUE(eventually([&] { return !window_sized(sandbox, r.program.pid(), 1180, 780); }, wait_limit));

    r.program.signal(SIGTERM);
    EXPECT_EQ(r.program.wait_exit(wait_limit), 0) << r.program.output();
}

// The mini recorder has no frame: its own edges resize it, within its limits.
TEST(Floating, TheMiniRecorderResizesByItsEdgeWithinItsLimits) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    WindowManager wm(sandbox);
    if (!wm.error().empty()) GTEST_SKIP() << wm.error();
    const std::string display = sandbox.display().name();
    Recording r(sandbox);
    ASSERT_FALSE(r.api.url.empty()) << r.program.output();
    ASSERT_TRUE(r.start()) << r.program.output();
    std::optional<Window> mini;
    ASSERT_TRUE(eventually([&] { return (mini = window_sized(sandbox, r.program.pid(), 360, 560)).has_value(); }, wait_limit))
        << r.program.output();
    ASSERT_TRUE(eventually([&] { return painted_blue(sandbox, *mini); }, wait_limit));

    struct Case {
        const char* name;
        int dx, dy;           // the drag from the bottom left corner
        int width, height;    // the size it ends at
    };
    // It sits at the screen's right edge: it grows to the left.
    const Case cases[] = {
        {"larger", -60, 100, 420, 660},
        {"past the largest", -400, 600, 520, 960},
        {"past the smallest", 600, -900, 320, 420},
    };
    for (const Case& c : cases) {
        const auto now = shown_windows_of(display, r.program.pid());
        std::optional<Window> w;
        for (const Window& one : now) {
            if (one.width < 1000) w = one;
        }
        ASSERT_TRUE(w) << c.name;
        const int x = w->x + 1, y = w->y + w->height - 2;
        ASSERT_TRUE(drag_pointer(display, x, y, x + c.dx, y + c.dy)) << c.name;
        EXPECT_TRUE(eventually([&] { return window_sized(sandbox, r.program.pid(), c.width, c.height).has_value(); }, wait_limit))
            << c.name << ": " << [&] {
                   std::string sizes;
                   for (const Window& one : shown_windows_of(display, r.program.pid())) {
                       sizes += std::to_string(one.width) + "x" + std::to_string(one.height) + " ";
                   }
                   return sizes;
               }();
    }
    r.program.signal(SIGTERM);
    EXPECT_EQ(r.program.wait_exit(wait_limit), 0) << r.program.output();
}

// 48 kHz mono 16-bit WAV of a 440 Hz tone, `seconds` long.
std::string tone_wav(int seconds) {
    const std::uint32_t samples = 48000u * std::uint32_t(seconds);
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(char(v & 0xff));
        out.push_back(char(v >> 8));
    };
    out += "RIFF";
    u32(36 + samples * 2);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    out += "data";
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) u16(std::uint16_t(std::int16_t(8000 * std::sin(2 * M_PI * 440 * i / 48000.0))));
    return out;
}

// The program whose page plays `url` as soon as it loads, through the
// sound server, logging "KELVARY-AUDIO playing", "error <code>" and what
// `more` (script run with `audio` and `log`) adds.
Program playing_program(const Sandbox& sandbox, const support::testing::PulseServer& pulse, const std::string& url,
                        const std::string& more) {
    support::testing::write_file(sandbox.root() / "play.js", R"((() => {
  const log = (what) => console.log("KELVARY-AUDIO " + what);
  const audio = new Audio(")" + url + R"(");
  audio.addEventListener("playing", () => log("playing"));
  audio.addEventListener("error", () => log("error " + (audio.error ? audio.error.code : "")));)" +
                                                                 more + R"(
  document.addEventListener("DOMContentLoaded", () => {
    document.body.appendChild(audio);
    audio.play().catch((e) => log("refused " + e));
  });
})();
)");
    return Program(sandbox, floating_program, {"kelvary://meetings/playback"},
                   {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "play.js").string()}, {"PULSE_SERVER", pulse.server()}});
}

// Closing the main window (Ctrl+W) leaves nothing on screen to stop a
// recording that plays in its page: the playback pauses with it.
TEST(Playback, HidingTheMainWindowPausesWhatItPlays) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    support::testing::PulseServer pulse;
    if (auto why = pulse.start(); !why.empty()) GTEST_SKIP() << why;
    const std::string wav = tone_wav(20);
    support::testing::HttpServer media([&](support::testing::Connection& c) { c.reply(200, "audio/wav", wav); });
    Program program = playing_program(sandbox, pulse, media.url("/tone.wav"), R"(
  audio.loop = true;
  audio.addEventListener("pause", () => log("paused"));)");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for_line("KELVARY-AUDIO playing", wait_limit)) << program.output();
    std::vector<Window> shown;
    ASSERT_TRUE(eventually([&] { return !(shown = shown_windows_of(sandbox.display().name(), program.pid())).empty(); }, wait_limit));
    EXPECT_TRUE(eventually([&] { return playback_streams(pulse) == std::vector<std::string>{"playing"}; }, wait_limit))
        << ::testing::PrintToString(playback_streams(pulse));

    ASSERT_TRUE(type_keys(sandbox.display().name(), shown[0].id, "ctrl+w"));
    EXPECT_TRUE(eventually([&] { return shown_windows_of(sandbox.display().name(), program.pid()).empty(); }, wait_limit));
    EXPECT_TRUE(program.wait_for_line("KELVARY-AUDIO paused", wait_limit)) << program.output();
    // The sound server no longer plays it: its stream is corked or gone.
    EXPECT_TRUE(eventually(
        [&] {
            const auto streams = playback_streams(pulse);
            return std::all_of(streams.begin(), streams.end(), [](const std::string& s) { return s == "corked"; });
        },
        wait_limit))
        << ::testing::PrintToString(playback_streams(pulse));

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// A recording as the program keeps it (AAC in audio.m4a, compressed by the
// helper) plays in the window's web view: its position advances and the
// sound server plays its stream.
TEST(Playback, ARecordingsAacFilePlaysAndItsPositionAdvances) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    support::testing::PulseServer pulse;
    if (auto why = pulse.start(); !why.empty()) GTEST_SKIP() << why;
    // A track as the recorder writes it: 16 kHz, 16-bit mono.
    const std::string tone = "sox -n -r 16000 -c 1 -b 16 '" + (sandbox.root() / "tone.wav").string() + "' synth 20 sine 440 vol 0.25";
    ASSERT_EQ(std::system(tone.c_str()), 0) << tone;
    support::process::Command compress;
    compress.program = KELVARY_HELPER_PROGRAM;
    compress.args = {"compress", (sandbox.root() / "tone.wav").string(), (sandbox.root() / "audio.m4a").string()};
    auto compressed = support::process::run(compress, support::process::Deadline::after(120s));
    ASSERT_TRUE(compressed && compressed->status.success()) << (compressed ? compressed->out : compressed.error().message());
    const std::string m4a = support::testing::read_file(sandbox.root() / "audio.m4a");
    // Served as the local API serves a meeting's audio.
    support::testing::HttpServer media([&](support::testing::Connection& c) { c.reply(200, "audio/m4a", m4a); });
    Program program = playing_program(sandbox, pulse, media.url("/audio.m4a"), R"(
  audio.addEventListener("timeupdate", () => { if (audio.currentTime > 1) log("past 1 s"); });)");
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(played_until(program, "KELVARY-AUDIO", "past 1 s", pulse, wait_limit))
        << ::testing::PrintToString(playback_streams(pulse)) << "\n" << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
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
        if (m_daemon) (void)m_daemon->kill_and_reap();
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
    ASSERT_TRUE(eventually([&] { return !watcher.item().empty(); }, wait_limit)) << program.output();
    ASSERT_TRUE(eventually([&] { return window_sized(sandbox, program.pid(), 1180, 780).has_value(); }, wait_limit));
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
        ASSERT_TRUE(eventually([&] { return (popover = window_sized(sandbox, program.pid(), 300, 200)).has_value(); }, wait_limit))
            << c.name << "\n" << program.output();
        EXPECT_EQ(popover->x, c.px) << c.name;
        EXPECT_EQ(popover->y, c.py) << c.name;
        EXPECT_TRUE(holds(atom_property(display, popover->id, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_POPUP_MENU"));
        // The focus goes elsewhere: the popover hides.
        ASSERT_TRUE(eventually([&] {
            focus_root(display);
            return !window_sized(sandbox, program.pid(), 300, 200);
        }, wait_limit)) << c.name;
    }
    EXPECT_EQ(program.count_lines("KELVARY-POPOVER"), 1u);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// The real front end with a window manager and a tray host; `start` runs
// it with `script` (which must print the API's address) injected.
struct TrayUi {
    Sandbox sandbox;
    WindowManager wm{sandbox};
    TestWatcher watcher;
    std::optional<Recording> r;

    // Why it cannot run here; empty when it can.
    std::string missing() {
        if (sandbox.display().name().empty()) return sandbox.display().error();
        if (!wm.error().empty()) return wm.error();
        if (watcher.address().empty()) return "no dbus-daemon";
        return {};
    }
    // The page hands the test the API's address, then runs `more`.
    bool start(std::string_view more = {}) {
        support::testing::write_file(sandbox.root() / "drive.js",
                                     std::string(R"(window.__KELVARY__.invoke("backend").then((b) => )"
                                                 R"(console.log("KELVARY-BACKEND " + JSON.stringify(b)));)"
                                                 "\n") + std::string(more));
        r.emplace(sandbox,
                  Env{{"DBUS_SESSION_BUS_ADDRESS", watcher.address()},
                      {"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}},
                  floating_ui_program);
        return !r->api.url.empty() && eventually([&] { return !watcher.item().empty(); }, wait_limit);
    }
};

// The tray popover opened while the mini recorder floats at the same
// corner goes above it (the display's stacking order, bottom to top), with
// the real front end under a window manager.
TEST(Floating, TheTrayPopoverOpensAboveTheMiniRecorder) {
    TrayUi ui;
    if (const std::string why = ui.missing(); !why.empty()) GTEST_SKIP() << why;
    // "m" is the recording page's 切换到小窗.
    const std::string_view script = R"(
document.addEventListener("keydown", (e) => {
  if (e.key === "m") window.__KELVARY__.invoke("open_mini_window");
}, true);
)";
    ASSERT_TRUE(ui.start(script)) << (ui.r ? ui.r->program.output() : "");
    Sandbox& sandbox = ui.sandbox;
    TestWatcher& watcher = ui.watcher;
    Recording& r = *ui.r;
    const std::string display = sandbox.display().name();
    std::optional<Window> main;
    ASSERT_TRUE(eventually([&] { return (main = window_sized(sandbox, r.program.pid(), 1180, 780)).has_value(); }, wait_limit));
    ASSERT_TRUE(r.request_start()) << r.program.output();
    ASSERT_TRUE(type_keys(display, main->id, "m"));
    ASSERT_TRUE(eventually([&] { return window_sized(sandbox, r.program.pid(), 360, 560).has_value(); }, wait_limit))
        << r.program.output();

    ASSERT_TRUE(watcher.activate(1270, 4));
    const auto order = [&] {
        std::string names;
        for (const Window& w : shown_windows_of(display, r.program.pid())) {
            names += w.width == 300 ? "popover " : w.width == 360 ? "mini " : "other ";
        }
        return names;
    };
    EXPECT_TRUE(eventually([&] { return order() == "mini popover "; }, wait_limit)) << order();
    // Where a tray press puts it, and hidden when the focus goes elsewhere.
    std::optional<Window> popover;
    for (const Window& w : shown_windows_of(display, r.program.pid())) {
        if (w.width == 300) popover = w;
    }
    ASSERT_TRUE(popover);
    EXPECT_EQ(popover->x, 1280 - 306);
    EXPECT_EQ(popover->y, 10);
    EXPECT_TRUE(eventually([&] {
        focus_root(display);
        return order() == "mini ";
    }, wait_limit)) << order();

    r.program.signal(SIGTERM);
    EXPECT_EQ(r.program.wait_exit(wait_limit), 0) << r.program.output();
}

// The tray popover opened during a recording, then again after it: its
// window shrinks to the idle page's smaller height, with nothing of the window
// left below the page (transparent, which shows black without a compositor).
TEST(Floating, TheTrayPopoverShrinksToTheIdlePageAfterARecording) {
    TrayUi ui;
    if (const std::string why = ui.missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(ui.start()) << (ui.r ? ui.r->program.output() : "");
    Sandbox& sandbox = ui.sandbox;
    TestWatcher& watcher = ui.watcher;
    Recording& r = *ui.r;
    const std::string display = sandbox.display().name();
    const auto popover = [&]() -> std::optional<Window> {
        for (const Window& w : shown_windows_of(display, r.program.pid())) {
            if (w.width == 300) return w;
        }
        return std::nullopt;
    };
    // Painted by the page down to its bottom rows.
    const auto filled = [&](const Window& w) {
        auto picture = capture(display, w.id);
        return picture && picture->height > 2 &&
               picture->pixels[std::size_t(picture->height - 2) * picture->width + picture->width / 2] != 0;
    };
    const auto sizes = [&] {
        std::string out;
        for (const Window& w : shown_windows_of(display, r.program.pid())) {
            out += std::to_string(w.width) + "x" + std::to_string(w.height) + " ";
        }
        return out;
    };
    const auto open = [&] {
        std::this_thread::sleep_for(300ms);  // past the press that follows a hide
        return watcher.activate(1270, 4);
    };
    const auto close = [&] {
        return eventually([&] {
            focus_root(display);
            return !popover();
        }, wait_limit);
    };

    ASSERT_TRUE(r.request_start()) << r.program.output();
    // Opened first during the recording, at the recording layout's height.
    ASSERT_TRUE(open());
    std::optional<Window> recording;
    ASSERT_TRUE(eventually([&] { return (recording = popover()) && filled(*recording); }, wait_limit))
        << sizes() << r.program.output();
    ASSERT_TRUE(close());

    ASSERT_EQ(r.api.post("/recording/stop"), 204);
    ASSERT_TRUE(eventually([&] { return r.api.post("/recording/stop") != 204; }, wait_limit));
    ASSERT_TRUE(open());
    std::optional<Window> idle;
    EXPECT_TRUE(eventually([&] { return (idle = popover()) && idle->height < recording->height && filled(*idle); }, wait_limit))
        << recording->height << " " << sizes();
    ASSERT_TRUE(close());

    // And grows back for the next recording.
    ASSERT_TRUE(r.request_start()) << r.program.output();
    ASSERT_TRUE(open());
    std::optional<Window> again;
    EXPECT_TRUE(eventually([&] { return (again = popover()) && again->height == recording->height && filled(*again); },
                           wait_limit))
        << recording->height << " " << sizes();
    ASSERT_TRUE(close());
    ASSERT_EQ(r.api.post("/recording/stop"), 204);

    r.program.signal(SIGTERM);
    EXPECT_EQ(r.program.wait_exit(wait_limit), 0) << r.program.output();
}

}  // namespace
}  // namespace shell::testing
