// The mini recorder in the running program under a virtual display, with a
// real recording of the helper's tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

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
    Program program(sandbox, floating_program, {},
                    {{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM}, {"KELVARY_HELPER_TONE", "1"}, {"KELVARY_LOG", "info"}});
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

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
}

}  // namespace
}  // namespace shell::testing
