// Keyboard focus and in-place editing in the real front end under a window
// manager: where the engine moves the focus, what it scrolls to show it, and
// what an editor opened by real pointer and keys holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/settings/service.h"
#include "app/store/transcripts.h"
#include "app/tests/seed.h"
#include "domain/json/node.h"
#include "program.h"
#include "support/testing/files.h"

namespace shell::testing {
namespace {

namespace json = domain::json;

// Each test fills the sandbox's store through app::App, writes a script that is injected into the
// page, starts the program and reads back the "KELVARY-DRIVE name json" lines that the script
// logs. Those lines also set the pace: where a test sends real keys or clicks, it first waits for
// a line saying that the page is ready for them. The helpers split the work: reported turns a line
// into a value, pointed turns page coordinates into screen coordinates, and saved_line reads the
// store again after the program has exited. The seeded titles, ids and lines are repeated as
// literals in the scripts and expectations, so they have to change together.
const std::filesystem::path focus_ui_program = KELVARY_TEST_UI_PROGRAM;

// More meetings than the list shows at once.
void seed_meetings(const Sandbox& sandbox, int count) {
    // The app is opened directly on the sandbox's data directory, and closed again below, before a
    // test starts the program on the same data.
    auto runtime = app::core::Runtime::start({1, 2});
    auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
    // A failed ASSERT returns from this helper only, not from the test that called it. That is why
    // callers check HasFatalFailure() right after seeding.
    ASSERT_TRUE(opened) << opened.error().display();
    // Past the first-run guide.
    domain::settings::UpdateSettings onboarded;
    onboarded.onboarded = true;
    ASSERT_TRUE((*opened)->settings()->update(onboarded));
    for (int i = 0; i < count; ++i) {
        app::store::meetings::NewMeeting m;
        // Two digits keep the names fixed: index 0 gives m00 and "Review 00", index 1 gives m01
        // and "Review 01". The transcript tests address m00 by id, and the search test types
        // "Review 01".
        m.id = fmt::format("m{:02}", i);
        m.title = fmt::format("Review {:02}", i);
        m.title_locked = true;
        // Start times step back one hour per meeting (3600000 ms), so m00 is the newest and m01
        // began an hour before it. No two meetings share a start time, which leaves no ties when
        // they are ordered by it.
        m.started_at = 1767000000000 - std::int64_t(i) * 3600000;
        m.duration_ms = 600000;
        m.status = domain::meeting::MeetingStatus::ready;
        app::testing::seed::meeting((*opened)->db(), m);
    }
    // This resets the pointer held inside the result, which closes the app while its runtime is
    // still running. The runtime is stopped only afterwards, because the app was opened on it.
    opened->reset();
    runtime->stop();
}

// The drive scripts' report line, and "listed" once the home list shows
// three meetings.
const std::string listed_js = R"js(
const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
const ready = setInterval(() => {
  if (document.querySelectorAll(".meeting-list .row-link").length < 3) return;
  clearInterval(ready);
  log("listed", true);
}, 200);
)js";

// Waits for the report called what and returns its JSON, or a null value after recording a test
// failure. It uses EXPECT because ASSERT cannot be used in a function that returns a value, so the
// caller goes on and has to cope with null.
json::Value reported(Program& program, const std::string& what) {
    // The space after the name is part of the match: without it, waiting for "step1" could be
    // satisfied by the line for "step10".
    auto line = program.wait_for_line("KELVARY-DRIVE " + what + " ", wait_limit);
    EXPECT_TRUE(line) << program.output();
    if (!line) return {};
    // The JSON starts one space after the name. In "KELVARY-DRIVE step3 {...}" the name is found
    // at index 14, and 14 + 5 + 1 = 20 is the opening brace. The search takes the first
    // occurrence, so a report name must not also appear earlier in the line.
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
    // Thirty rows are meant to overflow the list. The script needs at least eight links and a last
    // visible row that is cut off at the bottom edge, and it never reports "armed" without them.
    seed_meetings(sandbox, 30);
    if (HasFatalFailure()) return;
    // The script picks the last row whose top is still in view but whose bottom is not, then
    // focuses the element just before it in tab order. preventScroll matters there: a scroll at
    // that point would move the target before the key is sent. One real Tab then lands on the
    // target. The measurement waits two animation frames and 300 ms more, so that it sees the
    // scroll position after the engine has finished.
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
    // The predicate also stores the window list, so that shown[0] is available afterwards as the
    // window the keys are sent to.
    ASSERT_TRUE(eventually([&] { return !(shown = shown_windows_of(sandbox.display().name(), program.pid())).empty(); },
                           wait_limit));
    // A Tab sent before "armed" would start from some other element and miss the target row, and
    // "focused" would then never be reported.
    ASSERT_TRUE(program.wait_for_line("KELVARY-DRIVE armed", wait_limit)) << program.output();
    ASSERT_TRUE(type_keys(sandbox.display().name(), shown[0].id, "Tab"));
    const json::Value focused = reported(program, "focused");
    // The four checks belong together. The card's scroll offset of 0 and a header at or below the
    // top edge show that the page stayed put, a list offset above 0 shows that the list did
    // scroll, and inside shows that the row ended up wholly visible, give or take one pixel.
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
    // Three is the fewest that works here: the shared listing script reports "listed" only once
    // three rows exist.
    seed_meetings(sandbox, 3);
    if (HasFatalFailure()) return;
    // The script reports twice: "chosen" when the selected option is the wanted meeting, and
    // "opened" one second after the meeting's heading appears, which leaves the page time to move
    // the focus. The reported flag keeps the repeating timer from logging "opened" more than once.
    support::testing::write_file(sandbox.root() / "drive.js", listed_js + R"js(
(() => {
  // Return waits for the meeting's row to be the one chosen: before the
  // search answers, the first row is a command (start a recording).
  const chosen = setInterval(() => {
    const row = document.querySelector('[role="option"][aria-selected="true"]');
    if (!row || !row.textContent.includes("Review 01")) return;
    clearInterval(chosen);
    log("chosen", row.textContent.slice(0, 40));
  }, 100);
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
    // Keys are given by name and separated by spaces, so the blank in the title has to be written
    // as the word space.
    ASSERT_TRUE(type_keys(display, shown[0].id, "R e v i e w space 0 1"));
    ASSERT_TRUE(program.wait_for_line("KELVARY-DRIVE chosen", wait_limit)) << program.output();
    // Return is sent again on each poll that finds no "opened" line yet. The count is tested
    // first, so no further Return goes out once the report is there, and the comma expression
    // sends the key and then looks again.
    ASSERT_TRUE(eventually([&] { return program.count_lines("KELVARY-DRIVE opened") > 0 ||
                                        (type_keys(display, shown[0].id, "Return"), program.count_lines("KELVARY-DRIVE opened") > 0); },
                           wait_limit)) << program.output();
    // The line has already been printed by now, so this depends on wait_for_line also finding
    // earlier output.
    const json::Value opened = reported(program, "opened");
    // With no active element the tag would be null, which also differs from "BODY". The inMain
    // check below is the one that rejects that case.
    EXPECT_NE(opened["tag"], "BODY") << opened.dump();
    EXPECT_EQ(opened["inMain"], true) << opened.dump();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// A long answer in the search palette: the first frame that shows it draws
// every group in the list's view (those below it may wait), and each Down
// moves the highlight one row on and brings that row, drawn, wholly into the
// list's view.
TEST(Focus, TheArrowsBringEveryRowOfALongSearchAnswerIntoView) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    WindowManager wm(sandbox);
    if (!wm.error().empty()) GTEST_SKIP() << wm.error();
    // Sixty titles all match "Review", comfortably above the fifty highlighted title rows that the
    // script waits for before it treats the answer as complete.
    seed_meetings(sandbox, 60);
    if (HasFatalFailure()) return;
    // The observer disconnects at the first full answer, so "answered" is printed once.
    // checkVisibility with contentVisibilityAuto is false for content the engine has skipped under
    // content-visibility: auto, which is how an undrawn group shows up in the count. Each
    // ArrowDown is numbered from 1 and answered by its own "stepN" line, where inside also demands
    // a row with height and some text, so an empty placeholder in the right place does not pass.
    support::testing::write_file(sandbox.root() / "drive.js", listed_js + R"js(
(() => {
  // The groups in the list's view as the frame after the answer's drew them:
  // one frame's update runs between the two animation frames.
  const drawnInView = () => {
    const list = document.getElementById("search-list").getBoundingClientRect();
    const inView = [...document.querySelectorAll("#search-list .search-group")].filter((g) => {
      const r = g.getBoundingClientRect();
      return r.bottom > list.top && r.top < list.bottom;
    });
    return {inView: inView.length, drawn: inView.filter((g) => g.firstElementChild.checkVisibility({contentVisibilityAuto: true})).length};
  };
  const answer = new MutationObserver(() => {
    if (document.querySelectorAll('#search-list [data-value^="title:"] mark').length < 50) return;
    answer.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      log("answered", {rows: document.querySelectorAll('#search-list [role="option"]').length, ...drawnInView()});
    }));
  });
  answer.observe(document, {childList: true, subtree: true});
  const highlighted = () => document.querySelector('.search-dialog [role="combobox"]').getAttribute("aria-activedescendant");
  let steps = 0;
  let last = null;
  document.addEventListener("keydown", (e) => {
    if (e.key !== "ArrowDown" || !document.querySelector("#search-list")) return;
    const n = ++steps;
    // Once the highlight has moved, two frames more for its scroll.
    const moved = () => {
      if (highlighted() === last) return requestAnimationFrame(moved);
      last = highlighted();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const row = document.getElementById(last);
        const list = document.getElementById("search-list").getBoundingClientRect();
        const r = row ? row.getBoundingClientRect() : null;
        const inside = !!r && r.height > 0 && r.top >= list.top - 1 && r.bottom <= list.bottom + 1 && row.textContent.trim() !== "";
        log("step" + n, {id: last, inside, top: r ? Math.round(r.top) : null, list: [Math.round(list.top), Math.round(list.bottom)]});
      }));
    };
    requestAnimationFrame(moved);
  }, true);
})();
)js");
    Program program(sandbox, focus_ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    std::vector<Window> shown;
    ASSERT_TRUE(eventually([&] { return !(shown = shown_windows_of(sandbox.display().name(), program.pid())).empty(); },
                           wait_limit));
    ASSERT_TRUE(program.wait_for_line("KELVARY-DRIVE listed", wait_limit)) << program.output();
    const std::string display = sandbox.display().name();
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+k"));
    ASSERT_TRUE(type_keys(display, shown[0].id, "R e v i e w"));
    const json::Value answered = reported(program, "answered");
    // This counts every option in the list, not only the meeting titles, and it sets how many
    // times Down is pressed below.
    const auto rows = answered["rows"].get<std::int64_t>();
    ASSERT_GE(rows, 50) << answered.dump();
    // Nothing in view is left undrawn for a frame.
    EXPECT_GT(answered["inView"].get<std::int64_t>(), 5) << answered.dump();
    // Equality alone would also hold for 0 and 0. The check above, for more than five groups in
    // view, is what gives it meaning.
    EXPECT_EQ(answered["drawn"], answered["inView"]) << answered.dump();
    // The first row is highlighted already; Down walks to the last.
    for (std::int64_t n = 1; n < rows; ++n) {
        // One key per report: the script compares the highlight with the last one it saw, so a
        // second Down sent early could blur two steps into one. With 60 rows the loop presses Down
        // 59 times, as the first row needs none.
        ASSERT_TRUE(type_keys(display, shown[0].id, "Down"));
        const json::Value step = reported(program, "step" + std::to_string(n));
        // ASSERT ends the walk at the first bad row, so the message names the step that failed
        // instead of being followed by a failure for each later one.
        ASSERT_EQ(step["inside"], true) << "after Down " << n << ": " << step.dump();
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// Shared by the scripts that point at the page: `log` prints a report line;
// `reportWhenStill(what, hash, where, then)` opens the meeting m00 at `hash`
// and reports `where()` (points on the page, with the page's size and scale)
// once it has come to rest (the same on three ticks in a row), then runs `then`.
const std::string pointing_js = R"js(
const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
const reportWhenStill = (what, hash, where, then) => {
  let last = "", still = 0;
  const tick = setInterval(() => {
    if (!location.hash.startsWith("#/meetings/")) {
      if (document.querySelector("nav")) location.hash = hash;
      return;
    }
    // The side panel gives the sidebar its width only once it has measured
    // its group; until then the page sits 24 px to the left.
    const sidebar = document.querySelector(".panel");
    const settled = document.fonts.status === "loaded" && sidebar && Math.round(sidebar.getBoundingClientRect().width) === 232;
    const points = settled ? where() : null;
    const now = points ? JSON.stringify({...points, width: innerWidth, height: innerHeight, scale: devicePixelRatio}) : "";
    if (!points || now !== last) {
      last = now;
      still = 0;
      return;
    }
    if (++still < 3) return;
    clearInterval(tick);
    log(what, JSON.parse(now));
    if (then) then();
  }, 200);
};
)js";

// Where a point reported by `reportWhenStill` lies on the screen: the page
// fills the window's lower part, below the menu bar.
struct PageOnScreen {
    // The screen position of the page's top left corner, in screen pixels, while scale is the
    // page's devicePixelRatio.
    int left = 0, top = 0;
    double scale = 1;
    // Reported points are in CSS pixels, so they are scaled before the offset is added: with left
    // 50 and scale 2, a point at x 100 lies at 50 + 200 = 250. The fraction is cut off.
    int x(const json::Value& point) const { return left + int(point["x"].get<double>() * scale); }
    int y(const json::Value& point) const { return top + int(point["y"].get<double>() * scale); }
};

// The program's window, and the report `what` of `reportWhenStill` with
// the page's place on the screen; nothing when either does not come.
struct Pointed {
    Window window;
    // The whole report. It always carries width, height and scale; the points are either x and y
    // at the top level, as for "sentence", or named objects, as for "targets".
    json::Value at;
    PageOnScreen page;
};

std::optional<Pointed> pointed(const Sandbox& sandbox, Program& program, const std::string& what) {
    const std::string display = sandbox.display().name();
    if (!eventually([&] { return !shown_windows_of(display, program.pid()).empty(); }, wait_limit)) return std::nullopt;
    Pointed p;
    p.at = reported(program, what);
    // The windows are read again after the report, so the position used belongs to the moment the
    // page had come to rest and not to when the window first appeared.
    const std::vector<Window> shown = shown_windows_of(display, program.pid());
    if (p.at.is_null() || shown.empty()) return std::nullopt;
    p.window = shown[0];
    p.page.scale = p.at["scale"].get<double>();
    // The page touches the window's right and bottom edges, so its corner is found by going back
    // from them. For a window at y 60 that is 780 high, with a page 750 high at scale 1, top is 60
    // + 780 - 750 = 90, and the 30 pixels above the page are the menu bar.
    p.page.left = p.window.x + p.window.width - int(p.at["width"].get<double>() * p.page.scale);
    p.page.top = p.window.y + p.window.height - int(p.at["height"].get<double>() * p.page.scale);
    return p;
}

// The line a transcript test edits, and what it reads after a letter is
// typed after its ninth character ("周"), then one at its end.
constexpr std::string_view edited_line = "那我们定一下，下周五之前给出新的登录方案。";

// One meeting with a transcript of eight lines, the fifth `edited_line`.
void seed_transcript(const Sandbox& sandbox) {
    // This creates meeting m00, which the transcript below is attached to. It opens and closes the
    // app by itself, so the app is opened a second time here.
    seed_meetings(sandbox, 1);
    auto runtime = app::core::Runtime::start({1, 2});
    auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
    ASSERT_TRUE(opened) << opened.error().display();
    domain::meeting::Transcript t;
    t.speakers = {{0, "张三", true}, {1, "李四", true}};
    // The position in this array decides the segment id: the fifth line becomes segment 5 and the
    // sixth becomes segment 6. The scripts look them up by those numbers, and the reload test
    // repeats the sixth line as a literal.
    const std::string lines[] = {"大家好，今天我们讨论第三季度的产品计划。", "首先看一下用户增长。", "我觉得移动端的体验还需要优化。",
                                 "同意，登录流程太长了，需要简化。", std::string(edited_line), "预算方面，市场部希望增加百分之二十。",
                                 "风险是人手不够，测试可能来不及。", "好的，今天就到这里，谢谢大家。"};
    // Ids count from 1 and the speakers alternate. For i = 4 this gives segment 5, speaker 0, from
    // 12000 to 14500 ms, and 500 ms of silence before the next segment starts at 15000.
    for (std::uint32_t i = 0; i < std::size(lines); ++i)
        t.segments.push_back({i + 1, i % 2, i * 3'000, i * 3'000 + 2'500, lines[i]});
    app::testing::seed::transcript((*opened)->db(), "m00", "t-m00", t);
    opened->reset();
    runtime->stop();
}

// Reads one segment of m00 straight from the store. Call it after the program has exited, as both
// tests do, so that it shows what was really kept and not what the page displayed. The result is
// empty when the app does not open, the transcript cannot be read or no segment has that id.
std::string saved_line(const Sandbox& sandbox, std::uint32_t segment) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return {};
    auto t = (*opened)->db().read([](app::store::Connection& c) { return app::store::transcripts::get(c, "m00"); });
    EXPECT_TRUE(t) << t.error().display();
    std::string text;
    if (t) {
        for (const auto& s : t->segments)
            if (s.id == segment) text = s.text;
    }
    opened->reset();
    runtime->stop();
    return text;
}

// A sentence double-clicked with the real pointer opens its editor holding
// the line, the caret where it was clicked; one opened by Tab and Return has
// the caret at the end. Each typed letter goes into the line, Return saves
// it and leaves the focus on the line, and the window shows the saved line
// after a reload.
TEST(Focus, ATranscriptLineOpensForEditingHoldingItsText) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    WindowManager wm(sandbox);
    if (!wm.error().empty()) GTEST_SKIP() << wm.error();
    seed_transcript(sandbox);
    if (HasFatalFailure()) return;
    // The script runs again on every page load, and sessionStorage outlives a reload, so the
    // stored mark sends the second run straight to reporting segment 5. In the first run the caret
    // is measured as the length of the text from the editor's start to the selection, and it stays
    // null when the selection is not collapsed inside the editor. Matching a sentence by its full
    // text means a stage begins only when exactly the expected letters are in place.
    support::testing::write_file(sandbox.root() / "drive.js", pointing_js + R"js(
(() => {
  const original = "那我们定一下，下周五之前给出新的登录方案。";
  const clicked = original.slice(0, 9) + "q" + original.slice(9);
  const typed = clicked + "w";
  const sentenceOf = (text) => [...document.querySelectorAll(".sentence")].find((e) => e.textContent === text);
  if (sessionStorage.getItem("kelvary-test-reloaded")) {
    const shown = setInterval(() => {
      const line = document.querySelector('.sentence[data-segment="5"]');
      if (!line) return;
      clearInterval(shown);
      log("reloaded", line.textContent);
    }, 200);
    return;
  }
  // The line shows a change before the server has it: the reload waits for
  // the answer to both saves, or it would cut the second one off.
  let saved = 0;
  new PerformanceObserver((list) => {
    saved += list.getEntries().filter((e) => e.name.endsWith("/meetings/m00/segments/5")).length;
  }).observe({type: "resource", buffered: true});
  let editors = 0;
  document.addEventListener("focusin", (e) => {
    if (!e.target.classList || !e.target.classList.contains("sentence-editor")) return;
    const editor = e.target;
    const n = ++editors;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const sel = getSelection();
      const range = sel.rangeCount > 0 ? sel.getRangeAt(0) : null;
      let caret = null;
      if (range && range.collapsed && editor.contains(range.startContainer)) {
        const before = document.createRange();
        before.selectNodeContents(editor);
        before.setEnd(range.startContainer, range.startOffset);
        caret = before.toString().length;
      }
      log("editor" + n, {text: editor.textContent, caret, focused: document.activeElement === editor});
    }));
  });
  // The right part of "周", the ninth character.
  reportWhenStill("sentence", "#/meetings/m00?tab=transcript", () => {
    const line = sentenceOf(original);
    if (!line) return null;
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    let node, left = 8;
    while ((node = walker.nextNode()) && node.length <= left) left -= node.length;
    const range = document.createRange();
    range.setStart(node, left);
    range.setEnd(node, left + 1);
    const r = range.getBoundingClientRect();
    return {x: Math.round(r.left + r.width * 0.8), y: Math.round(r.top + r.height / 2)};
  }, () => {
    let step = "click";
    const tick = setInterval(() => {
      if (step === "click" && sentenceOf(clicked)) {
        step = "keys";
        // Return gave the focus back to the line: a Tab goes on from it.
        log("clicked-saved", {focused: document.activeElement === sentenceOf(clicked)});
      } else if (step === "keys" && sentenceOf(typed) && saved >= 2) {
        clearInterval(tick);
        sessionStorage.setItem("kelvary-test-reloaded", "1");
        location.reload();
      }
    }, 200);
  });
})();
)js");
    Program program(sandbox, focus_ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    const std::optional<Pointed> p = pointed(sandbox, program, "sentence");
    ASSERT_TRUE(p) << program.output();
    const std::string display = sandbox.display().name();
    const Window& w = p->window;
    // The point lies at 80% of the ninth character's width, nearer its right edge than its left,
    // so the caret belongs after it, at offset 9.
    ASSERT_TRUE(click_pointer(display, p->page.x(p->at), p->page.y(p->at), 2));
    const std::string original(edited_line);
    // substr counts bytes while the script's slice counts UTF-16 units. Each of the first nine
    // characters, the full-width comma included, takes three bytes in UTF-8, so the cut is at byte
    // 27.
    const std::string clicked = original.substr(0, 9 * 3) + "q" + original.substr(9 * 3);
    const json::Value first = reported(program, "editor1");
    EXPECT_EQ(first["text"], original) << first.dump();
    EXPECT_EQ(first["caret"], 9) << first.dump();
    EXPECT_EQ(first["focused"], true) << first.dump();
    ASSERT_TRUE(type_keys(display, w.id, "q Return"));
    const json::Value saved = reported(program, "clicked-saved");
    // This has to hold before going on, because the Tab below starts from the element that has the
    // focus.
    ASSERT_EQ(saved["focused"], true) << saved.dump() << program.output();

    ASSERT_TRUE(type_keys(display, w.id, "Tab Return"));
    const json::Value second = reported(program, "editor2");
    EXPECT_EQ(second["text"], clicked) << second.dump();
    // The line has 21 characters and the inserted "q" makes 22, so 22 is the very end. The editor
    // must also hold the same line as before, now with the first change in it.
    EXPECT_EQ(second["caret"], 22) << second.dump();
    ASSERT_TRUE(type_keys(display, w.id, "w Return"));
    // The script reloads only after the page shows both letters and two requests for segment 5
    // have completed, so this text comes from a fresh load and not from the page's earlier state.
    const json::Value reloaded = reported(program, "reloaded");
    EXPECT_EQ(reloaded, clicked + "w") << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
    // The page could show the right text from its own state, so the store is checked as well, once
    // the program has ended.
    EXPECT_EQ(saved_line(sandbox, 5), clicked + "w");
}

// A line saved while an earlier save is still unanswered waits for it in
// the page; the page reloaded then still sends it, and the server keeps it.
// The earlier save's request is held in the page for good, standing for a
// server that is slow to answer.
TEST(Focus, ALineSavedBehindAnUnansweredSaveIsKeptThroughAReload) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    WindowManager wm(sandbox);
    if (!wm.error().empty()) GTEST_SKIP() << wm.error();
    seed_transcript(sandbox);
    if (HasFatalFailure()) return;
    // Only the first run replaces fetch, since the reloaded run returns earlier: requests for
    // segment 5 get a promise that never settles, and others pass through. Edits are made with
    // synthetic events, and settle yields ten microtask turns instead of using timers, so little
    // time passes before the reload. The expected text doubles as the reload mark. After the
    // reload the script polls up to 50 times at 200 ms, about 10 seconds, and then logs whatever
    // the line says, so a lost save appears as a wrong value and not as a timeout.
    support::testing::write_file(sandbox.root() / "drive.js", R"js(
(() => {
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
  const lineText = (id) => document.querySelector(`.sentence[data-segment="${id}"]`)?.textContent ?? null;
  if (sessionStorage.getItem("kelvary-test-reloaded")) {
    // The server may store the save after the page first reads the
    // transcript: its change event reads it again.
    const wanted = sessionStorage.getItem("kelvary-test-reloaded");
    let tries = 0;
    const shown = setInterval(() => {
      const now = lineText(6);
      if (now === null || (now !== wanted && ++tries < 50)) return;
      clearInterval(shown);
      log("reloaded", now);
    }, 200);
    return;
  }
  const send = window.fetch;
  window.fetch = (url, init) => (String(url).endsWith("/segments/5") ? new Promise(() => {}) : send(url, init));
  const settle = async () => { for (let i = 0; i < 10; i++) await null; };
  const edit = async (id, letter) => {
    document.querySelector(`.sentence[data-segment="${id}"]`).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await settle();
    const editor = document.querySelector(".sentence-editor");
    if (!editor || document.activeElement !== editor) return null;
    editor.textContent += letter;
    editor.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    await settle();
    return lineText(id);
  };
  const ready = setInterval(async () => {
    if (!location.hash.startsWith("#/meetings/")) {
      if (document.querySelector("nav")) location.hash = "#/meetings/m00?tab=transcript";
      return;
    }
    if (lineText(6) === null || !document.hasFocus()) return;
    clearInterval(ready);
    await edit(5, "x");
    const six = await edit(6, "y");
    sessionStorage.setItem("kelvary-test-reloaded", six);
    log("edited", six);
    location.reload();
  }, 200);
})();
)js");
    Program program(sandbox, focus_ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    // The sixth seeded line with the typed "y" at its end, because the script appends to the
    // editor's text.
    const std::string six = "预算方面，市场部希望增加百分之二十。y";
    const json::Value edited = reported(program, "edited");
    // A null here means that the editor did not open or did not take the focus, in which case the
    // reload check below would prove nothing.
    ASSERT_EQ(edited, six) << program.output();
    const json::Value reloaded = reported(program, "reloaded");
    EXPECT_EQ(reloaded, six) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
    // Segment 6 is the one that was waiting behind the held request. Nothing is asserted about
    // segment 5, whose save never left the first page.
    EXPECT_EQ(saved_line(sandbox, 6), six);
}

// After a click, a key that moves the focus shows the ring: the arrow on a
// clicked tab, Escape out of the search palette, Escape out of the export
// dialog. WebKitGTK does not count focus moved by a script after a pointer
// focus as visible, so the page's own modality has to draw it.
TEST(Focus, AKeyAfterAClickShowsTheFocusRing) {
    Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    WindowManager wm(sandbox);
    if (!wm.error().empty()) GTEST_SKIP() << wm.error();
    seed_transcript(sandbox);
    if (HasFatalFailure()) return;
    // Clicks, dialogs and rings are each numbered from 1 in the order they happen, and the test
    // names them by those numbers, so an extra click or key in the sequence shifts the later
    // names. A ring is measured after keyup, once no dialog is left and the focus is off the body,
    // and it counts only with a visible outline at least 2 pixels wide. Names are cut to 20
    // characters.
    support::testing::write_file(sandbox.root() / "drive.js", pointing_js + R"js(
(() => {
  const centre = (e) => {
    const r = e.getBoundingClientRect();
    return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
  };
  let rings = 0;
  const ringOf = () => {
    const a = document.activeElement;
    const cs = getComputedStyle(a);
    return {name: (a.getAttribute("aria-label") || a.textContent || a.tagName).trim().slice(0, 20),
            outline: cs.outlineStyle + " " + cs.outlineWidth,
            ring: cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 2,
            input: document.documentElement.getAttribute("data-input")};
  };
  document.addEventListener("keyup", (e) => {
    if (e.key !== "ArrowRight" && e.key !== "Escape") return;
    const n = ++rings;
    const settled = setInterval(() => {
      if (document.querySelector('[role="dialog"]') || document.activeElement === document.body) return;
      clearInterval(settled);
      requestAnimationFrame(() => requestAnimationFrame(() => log("ring" + n, ringOf())));
    }, 100);
  }, true);
  // A dialog counts as open once it holds the focus: an Escape typed before
  // that reaches the page behind it, on a busy machine too.
  let open = false, dialogs = 0;
  setInterval(() => {
    const now = !!document.activeElement?.closest('[role="dialog"]');
    if (now && !open) log("dialog" + ++dialogs, true);
    open = now;
  }, 100);
  // The page hands mouse and key events on separately: a key is typed only
  // once the click before it has come.
  let clicks = 0;
  document.addEventListener("click", (e) => {
    const on = e.target.closest("button");
    log("clicked" + ++clicks, on ? (on.getAttribute("aria-label") || on.textContent).trim() : null);
  }, true);
  // The first tab, once the meeting's data has chosen the tab shown.
  reportWhenStill("targets", "#/meetings/m00", () => {
    const tab = document.querySelector('[role="tab"]');
    const chosen = document.querySelector('[role="tab"][aria-selected="true"]');
    const exporting = [...document.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") || b.textContent.trim()) === "导出");
    const tabs = [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent);
    return tab && chosen && exporting ? {tab: centre(tab), export: centre(exporting), chosen: chosen.textContent, tabs} : null;
  });
})();
)js");
    Program program(sandbox, focus_ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    const std::optional<Pointed> p = pointed(sandbox, program, "targets");
    ASSERT_TRUE(p) << program.output();
    const std::string display = sandbox.display().name();
    const Window& w = p->window;
    // What each click landed on, as the page saw it.
    int clicks = 0;
    // Clicks a reported target and returns the label of the button the page says was hit. The
    // counter goes up only after the pointer click succeeds, which keeps it in step with the
    // script's own count. A failed click and a click that hit no button both give an empty string,
    // so comparing the result with a label catches either.
    const auto click = [&](const char* what) {
        if (!click_pointer(display, p->page.x(p->at[what]), p->page.y(p->at[what]))) return std::string();
        const json::Value on = reported(program, "clicked" + std::to_string(++clicks));
        return on.is_string() ? on.get<std::string>() : std::string();
    };
    // Checks one numbered ring report: the focus is on the element named on, its outline is
    // visible, and the page's data-input attribute says "keyboard" although the last pointer
    // action was a click.
    const auto expect_ring = [&](const char* what, const std::string& on, const char* after) {
        const json::Value ring = reported(program, what);
        EXPECT_EQ(ring["name"], on) << after << ": " << ring.dump();
        EXPECT_EQ(ring["ring"], true) << after << ": " << ring.dump();
        EXPECT_EQ(ring["input"], "keyboard") << after << ": " << ring.dump();
    };

    const std::string first = click("tab");
    ASSERT_FALSE(first.empty()) << program.output();
    ASSERT_TRUE(type_keys(display, w.id, "Right"));
    // Confirms that the click hit the first tab, which makes the second tab the right one to
    // expect after the arrow key.
    ASSERT_EQ(first, p->at["tabs"][0].get<std::string>());
    expect_ring("ring1", p->at["tabs"][1].get<std::string>(), "the arrow on a clicked tab");

    // Clicking again puts the focus back on the first tab and makes the pointer the latest input,
    // so the next ring has to be brought back by a key once more.
    ASSERT_EQ(click("tab"), first);
    ASSERT_TRUE(type_keys(display, w.id, "ctrl+k"));
    // The palette is the first dialog to take the focus and the export dialog below is the second,
    // hence dialog1 and dialog2.
    ASSERT_TRUE(program.wait_for_line("KELVARY-DRIVE dialog1", wait_limit)) << program.output();
    ASSERT_TRUE(type_keys(display, w.id, "Escape"));
    // Closing the palette must return the focus to the tab that had it before Ctrl+K, and not just
    // draw a ring somewhere.
    expect_ring("ring2", first, "Escape from the search palette");

    ASSERT_EQ(click("export"), "导出");
    ASSERT_TRUE(program.wait_for_line("KELVARY-DRIVE dialog2", wait_limit)) << program.output();
    ASSERT_TRUE(type_keys(display, w.id, "Escape"));
    expect_ring("ring3", "导出", "Escape from the export dialog");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

}  // namespace
}  // namespace shell::testing
