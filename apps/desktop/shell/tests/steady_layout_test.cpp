// What the real front end shows in the program's window keeps its place
// while its parts and data arrive: a control the user is about to press
// must not move under the pointer.
#include <gtest/gtest.h>

#include <string>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/settings/service.h"
#include "app/tests/seed.h"
#include "program.h"

namespace shell::testing {
namespace {

namespace fs = std::filesystem;

const fs::path steady_ui_program = KELVARY_TEST_UI_PROGRAM;

// A data folder past the first-run guide, with `meetings` meetings, the
// first of them with an open to-do when `todo`.
void seed(const Sandbox& sandbox, int meetings, bool todo = true) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
    ASSERT_TRUE(opened) << opened.error().display();
    auto& app = **opened;
    ASSERT_TRUE(app.settings()->update({.onboarded = true}));
    for (int i = 0; i < meetings; ++i) {
        app::store::meetings::NewMeeting m;
        m.id = "m" + std::to_string(i);
        m.title = "周会 " + std::to_string(i);
        m.started_at = 1'700'000'000'000 + std::int64_t(i) * 3'600'000;
        m.duration_ms = 60'000;
        m.status = domain::meeting::MeetingStatus::ready;
        app::testing::seed::meeting(app.db(), m);
    }
    if (todo && meetings > 0) app::testing::seed::action(app.db(), "m0", "a0", "整理预算", std::nullopt);
    opened->reset();
    runtime->stop();
}

// Runs `script` in the real front end and returns its "KELVARY-DRIVE moved"
// line: what moved, by how much, once the page has settled.
std::string moved_line(const Sandbox& sandbox, const std::string& script) {
    support::testing::write_file(sandbox.root() / "drive.js", script);
    Program program(sandbox, steady_ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    auto line = program.wait_for_line("KELVARY-DRIVE moved ", wait_limit);
    EXPECT_TRUE(line) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
    return line ? line->substr(line->find("moved ") + 6) : "no report";
}

// The first open after the start: 开始录音 stays where it first showed.
TEST(SteadyLayout, TheNewMeetingPopoverKeepsItsStartButtonWhereItFirstShows) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    seed(sandbox, 0);
    if (HasFatalFailure()) return;
    // The popover is opened as soon as its button is there; the start
    // button's place in the popover (layout, not the opening animation) is
    // read every frame for 1.5 s after it first shows.
    const std::string moved = moved_line(sandbox, R"js(
(() => {
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
  let first = null, since = 0, most = 0, opened = false;
  const place = (el) => { let y = 0; for (let e = el; e && !e.classList.contains("new-meeting-popover"); e = e.offsetParent) y += e.offsetTop; return y; };
  const frame = (now) => {
    const trigger = document.querySelector("button.new-meeting");
    if (!opened && trigger) { trigger.click(); opened = true; }
    const button = document.querySelector(".new-meeting-popover > button:last-child");
    if (button) {
      const y = place(button);
      if (first === null) { first = y; since = now; }
      most = Math.max(most, Math.abs(y - first));
      if (now - since > 1500) return log("moved", {start: most});
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
})();
)js");
    EXPECT_EQ(moved, R"({"start":0})");
}

// Holds every API answer but the settings (which the frame waits for) 2 s,
// and reports how far the home page's header and list moved meanwhile.
const std::string slow_home = R"js(
(() => {
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
  const fetched = window.fetch.bind(window);
  let held = 0, answered = 0, last = 0;
  window.fetch = (input, init) => {
    const url = typeof input === "string" ? input : input.url;
    const method = (init && init.method) || (typeof input === "string" ? "GET" : input.method);
    if (!url.includes("/v1/") || url.includes("/v1/settings") || method !== "GET") return fetched(input, init);
    held++;
    return new Promise((done) => setTimeout(done, 2000)).then(() => fetched(input, init)).finally(() => { answered++; last = performance.now(); });
  };
  let first = null, most = {};
  const where = () => {
    const header = document.querySelector(".page-header");
    const button = header && header.querySelector(".import-button");
    const body = document.querySelector(".page-body .content");
    // The frame measures its own width first: on a busy machine its first
    // frame can show the sidebar at its least width. Places count from when
    // the sidebar has its width, long before the held answers come.
    const sidebar = document.querySelector(".panel");
    if (!sidebar || Math.round(sidebar.getBoundingClientRect().width) !== 232) return null;
    if (!button || !body || !body.firstElementChild) return null;
    const b = button.getBoundingClientRect(), h = header.getBoundingClientRect(), l = body.firstElementChild.getBoundingClientRect();
    return {importX: b.left, importY: b.top, header: h.height, list: l.top, listX: l.left, listWidth: l.width};
  };
  const frame = (now) => {
    const at = where();
    if (at) {
      if (first === null) first = at;
      for (const k in at) most[k] = Math.max(most[k] || 0, Math.round(Math.abs(at[k] - first[k])));
    }
    if (first !== null && held > 0 && answered === held && now - last > 1000) return log("moved", most);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
})();
)js";

// A slow API: the home page's header and list keep their places while the
// meetings, the to-dos and the rest arrive.
TEST(SteadyLayout, TheHomePageKeepsItsPlaceWhileItsDataIsSlow) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    seed(sandbox, 3);
    if (HasFatalFailure()) return;
    const std::string moved = moved_line(sandbox, slow_home);
    EXPECT_EQ(moved, R"({"importX":0,"importY":0,"header":0,"list":0,"listX":0,"listWidth":0})");
}

// With nothing beside the list, the next start keeps no place for it either.
TEST(SteadyLayout, TheHomePageWithoutToDosKeepsItsPlaceOnTheNextSlowStart) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    seed(sandbox, 3, false);
    if (HasFatalFailure()) return;
    moved_line(sandbox, slow_home);
    EXPECT_EQ(moved_line(sandbox, slow_home), R"({"importX":0,"importY":0,"header":0,"list":0,"listX":0,"listWidth":0})");
}

}  // namespace
}  // namespace shell::testing
