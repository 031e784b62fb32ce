// Keyboard focus in the real front end under a window manager: where the
// engine moves the focus and what it scrolls to show it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/settings/service.h"
#include "app/tests/seed.h"
#include "domain/json/node.h"
#include "program.h"
#include "support/testing/files.h"

namespace shell::testing {
namespace {

namespace json = domain::json;

const std::filesystem::path focus_ui_program = KELVARY_TEST_UI_PROGRAM;

// More meetings than the list shows at once.
void seed_meetings(const Sandbox& sandbox, int count) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
    ASSERT_TRUE(opened) << opened.error().display();
    // Past the first-run guide.
    domain::settings::UpdateSettings onboarded;
    onboarded.onboarded = true;
    ASSERT_TRUE((*opened)->settings()->update(onboarded));
    for (int i = 0; i < count; ++i) {
        app::store::meetings::NewMeeting m;
        m.id = fmt::format("m{:02}", i);
        m.title = fmt::format("Review {:02}", i);
        m.title_locked = true;
        m.started_at = 1767000000000 - std::int64_t(i) * 3600000;
        m.duration_ms = 600000;
        m.status = domain::meeting::MeetingStatus::ready;
        app::testing::seed::meeting((*opened)->db(), m);
    }
    opened->reset();
    runtime->stop();
}

json::Value reported(Program& program, const std::string& what) {
    auto line = program.wait_for_line("KELVARY-DRIVE " + what + " ", wait_limit);
    EXPECT_TRUE(line) << program.output();
    if (!line) return {};
    auto value = json::parse_value(line->substr(line->find(what) + what.size() + 1));
    EXPECT_TRUE(value) << *line;
    return value ? *value : json::Value{};
}

// Tab onto the list's lowest, partly shown row: the list scrolls to show
// it, the card around the page stays put with the page's header in view.
TEST(Focus, TabbingToTheLastShownMeetingScrollsTheListNotThePage) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    WindowManager wm(sandbox);
    if (!wm.error().empty()) GTEST_SKIP() << wm.error();
    seed_meetings(sandbox, 30);
    if (HasFatalFailure()) return;
    support::testing::write_file(sandbox.root() / "drive.js", R"js(
(() => {
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
  const focusable = () => [...document.querySelectorAll("a[href], button:not([disabled]), input, select, [tabindex]")]
    .filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0);
  let target = null;
  const arm = setInterval(() => {
    const body = document.querySelector(".page-body");
    const links = [...document.querySelectorAll(".meeting-list .row-link")];
    if (!body || links.length < 8) return;
    // What shows of the list: the card clips what its body does not.
    const bottom = Math.min(body.getBoundingClientRect().bottom, document.querySelector("main").getBoundingClientRect().bottom);
    const shown = links.filter((l) => l.getBoundingClientRect().top < bottom);
    target = shown[shown.length - 1];
    if (target.getBoundingClientRect().bottom <= bottom) return;
    clearInterval(arm);
    const all = focusable();
    all[all.indexOf(target) - 1].focus({preventScroll: true});
    log("armed", true);
  }, 200);
  document.addEventListener("focusin", (e) => {
    if (e.target !== target) return;
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
      const body = document.querySelector(".page-body").getBoundingClientRect();
      const card = document.querySelector("main").getBoundingClientRect();
      const row = target.getBoundingClientRect();
      log("focused", {card: document.querySelector("main").scrollTop,
                      header: Math.round(document.querySelector(".page-header").getBoundingClientRect().top),
                      list: document.querySelector(".page-body").scrollTop,
                      inside: row.top >= Math.max(body.top, card.top) - 1 && row.bottom <= Math.min(body.bottom, card.bottom) + 1});
    }, 300)));
  });
})();
)js");
    Program program(sandbox, focus_ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    std::vector<Window> shown;
    ASSERT_TRUE(eventually([&] { return !(shown = shown_windows_of(sandbox.display().name(), program.pid())).empty(); },
                           wait_limit));
    ASSERT_TRUE(program.wait_for_line("KELVARY-DRIVE armed", wait_limit)) << program.output();
    ASSERT_TRUE(type_keys(sandbox.display().name(), shown[0].id, "Tab"));
    const json::Value focused = reported(program, "focused");
    EXPECT_EQ(focused["card"], 0) << focused.dump() << program.output();
    EXPECT_GE(focused["header"].get<std::int64_t>(), 0) << focused.dump();
    EXPECT_GT(focused["list"].get<std::int64_t>(), 0) << focused.dump();
    EXPECT_EQ(focused["inside"], true) << focused.dump();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// A meeting opened from the search palette by keyboard takes the focus:
// its heading or the page, not the document's body.
TEST(Focus, AMeetingOpenedFromSearchTakesTheFocus) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    WindowManager wm(sandbox);
    if (!wm.error().empty()) GTEST_SKIP() << wm.error();
    seed_meetings(sandbox, 3);
    if (HasFatalFailure()) return;
    support::testing::write_file(sandbox.root() / "drive.js", R"js(
(() => {
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
  const ready = setInterval(() => {
    if (document.querySelectorAll(".meeting-list .row-link").length < 3) return;
    clearInterval(ready);
    log("listed", true);
  }, 200);
  let reported = false;
  setInterval(() => {
    if (reported || !location.hash.startsWith("#/meetings/") || !document.querySelector("main h1")) return;
    reported = true;
    setTimeout(() => {
      const a = document.activeElement;
      log("opened", {tag: a ? a.tagName : null, inMain: !!(a && a.closest("main")), text: a ? a.textContent.slice(0, 40) : ""});
    }, 1000);
  }, 100);
})();
)js");
    Program program(sandbox, focus_ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    std::vector<Window> shown;
    ASSERT_TRUE(eventually([&] { return !(shown = shown_windows_of(sandbox.display().name(), program.pid())).empty(); },
                           wait_limit));
    ASSERT_TRUE(program.wait_for_line("KELVARY-DRIVE listed", wait_limit)) << program.output();
    const std::string display = sandbox.display().name();
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+k"));
    ASSERT_TRUE(type_keys(display, shown[0].id, "R e v i e w space 0 1"));
    // The result row shows once the search answers.
    ASSERT_TRUE(eventually([&] { return program.count_lines("KELVARY-DRIVE opened") > 0 ||
                                        (type_keys(display, shown[0].id, "Return"), program.count_lines("KELVARY-DRIVE opened") > 0); },
                           wait_limit)) << program.output();
    const json::Value opened = reported(program, "opened");
    EXPECT_NE(opened["tag"], "BODY") << opened.dump();
    EXPECT_EQ(opened["inMain"], true) << opened.dump();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

}  // namespace
}  // namespace shell::testing
