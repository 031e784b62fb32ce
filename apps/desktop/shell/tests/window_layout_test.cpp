// Layouts of the real front end as the program's own web view lays them out,
// measured in its window.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "program.h"
#include "support/testing/files.h"

namespace shell::testing {
namespace {

using namespace std::chrono_literals;

// The build has to define this macro as the path of the program under test.
const std::filesystem::path layout_ui_program = KELVARY_TEST_UI_PROGRAM;

// The recording page with a live outline that fits in the rail's upper half
// shows all of it: its first topic's heading inside the outline's scroll
// area, nothing scrolled away, the notes below it.
TEST(WindowLayout, TheRecordingPagesOutlineShowsItsTopicWhole) {
    Sandbox sandbox;
    // With no display there is no window to measure, so the test is skipped with the display's own
    // error as the reason.
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    // The script wraps EventSource first, to get hold of the page's open streams. It then sets up
    // a model service, turns the live outline on, starts a recording and goes to the recording
    // page. Every 300 ms it looks for the topic heading; while there is none it hands the outline
    // to the open streams as if the server had pushed it. Measurements wait for running animations
    // and are logged once two in a row are equal, so a layout still settling is not reported. A
    // failed setup call ends in an "error" line instead.
    support::testing::write_file(sandbox.root() / "drive.js", R"js(
(() => {
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
  // The server's pushes, to add the model's outline as the server sends it.
  const sources = [];
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    constructor(url, init) { super(url, init); sources.push(this); }
  };
  const outline = {
    summary: "团队回顾了第三季度的发布计划，确认了测试排期和上线前的准备工作。",
    topics: [{title: "发布计划", startMs: 65000, points: ["上线时间定在十月中旬", "测试排期由王五负责", "先做灰度发布再全量"]}],
    actions: [],
    updatedAt: Date.now(),
  };
  window.__KELVARY__.invoke("backend").then(async (b) => {
    const call = async (method, route, body) => {
      const r = await fetch(b.url + "/v1" + route, {method, body: body === undefined ? undefined : JSON.stringify(body),
        headers: {Authorization: "Bearer " + b.token, "Content-Type": "application/json"}});
      if (!r.ok) throw new Error(method + " " + route + " " + r.status + " " + await r.text());
      return r.status === 204 ? null : r.json();
    };
    const added = await call("POST", "/settings/llm/services",
      {provider: "custom", protocol: "openai", baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-layout"});
    const service = added.llm.services[0];
    await call("PATCH", "/settings/llm/services/" + service.id, {models: [{id: "m", name: "m", efforts: [], defaultEffort: null}]});
    await call("PATCH", "/settings", {onboarded: true,
      llmScenes: {minutes: null, ask: null, quick: {serviceId: service.id, model: "m", effort: null}},
      minutes: {language: "auto", autoGenerate: true, liveOutline: true, instruction: ""}});
    await call("POST", "/recording/start",
      {title: null, system: true, mic: true, folderId: null, calendarEventId: null, attendees: []});
    location.hash = "#/recording";
    let last = "";
    const check = setInterval(() => {
      const area = document.querySelector(".recording-rail .outline-scroll .follow-scroll");
      const head = area && area.querySelector(".outline-topic h4");
      if (!head) {
        const open = sources.filter((s) => s.readyState === 1 && s.onmessage);
        for (const s of open) s.onmessage(new MessageEvent("message", {data: JSON.stringify({type: "liveOutline", outline})}));
        last = "";
        return;
      }
      if (area.getAnimations({subtree: true}).length > 0) return;
      const a = area.getBoundingClientRect(), h = head.getBoundingClientRect();
      const now = JSON.stringify({area: Math.round(a.height), content: area.scrollHeight, scrolled: area.scrollTop,
        headTop: Math.round(h.top - a.top), headBottom: Math.round(h.bottom - a.top), window: innerHeight,
        notes: Math.round(document.querySelector(".recording-rail > .panel-section").getBoundingClientRect().height)});
      if (now === last) {
        clearInterval(check);
        log("outline", JSON.parse(now));
      }
      last = now;
    }, 300);
  }).catch((e) => log("error", String(e)));
})();
)js");
    // The script travels as a path in the environment. The bus address names a socket that is not
    // there, which keeps the program off the session bus of the machine running the test.
    Program program(sandbox, layout_ui_program, {},
                    {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()},
                     {"KELVARY_HELPER", KELVARY_HELPER_PROGRAM},
                     {"KELVARY_HELPER_TONE", "1"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvary-test-bus"}});
    std::optional<std::string> line;
    // Each pass waits 10 ms for either line, so a script that reports an error ends the wait early
    // instead of using up the whole limit.
    ASSERT_TRUE(eventually([&] {
        return (line = program.wait_for_line("KELVARY-DRIVE outline", 10ms)) ||
               program.wait_for_line("KELVARY-DRIVE error", 10ms);
    }, wait_limit)) << program.output();
    // An error line also satisfies the wait above but leaves line empty; this check turns that
    // case into a failure that shows the program's output.
    ASSERT_TRUE(line) << program.output();
    // Everything ahead of the first brace is the log prefix, and the measurements follow as one
    // JSON object.
    const auto m = nlohmann::json::parse(line->substr(line->find('{')));
    const int area = m["area"], content = m["content"], scrolled = m["scrolled"];
    // area is the box's rounded height and content its scrollHeight, so a larger content would
    // mean that part of the outline can be reached only by scrolling.
    EXPECT_GE(area, content) << *line;
    EXPECT_EQ(scrolled, 0) << *line;
    // Both edges of the heading are measured from the top of the area. In an area 200 high, a
    // heading from 12 to 34 passes, and one from 190 to 212 is cut off and fails the next check.
    EXPECT_GE(int(m["headTop"]), 0) << *line;
    EXPECT_LE(int(m["headBottom"]), area) << *line;
    // The notes below keep the rest of the rail.
    EXPECT_GE(int(m["notes"]), area) << *line;

    // The script does not stop the recording it started, so this also checks that SIGTERM in the
    // middle of a recording still leads to exit code 0.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

}  // namespace
}  // namespace shell::testing
