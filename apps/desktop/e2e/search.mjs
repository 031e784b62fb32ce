// End-to-end checks of the search palette on a 10,000-meeting archive:
// keyboard-only use, grouped results, commands and settings, a long answer
// laid out as it scrolls into view, and the time
// from the last key to the first results on screen (reported, not asserted).
import path from "node:path";
import { contrastFailures } from "./contrast.mjs";
import { richMeeting, seed, seedGenerated } from "./fixtures.mjs";

export const searchMeeting = "0190a1b2-0000-7000-8000-00000000d001";

export function prepareSearch(serve, data) {
  seedGenerated(serve, data, 10_000);
  seed(serve, data, [richMeeting(searchMeeting, { startedAt: Date.now() - 3_600_000, title: "季度产品规划" })]);
}

export function searchTests({ test, assert, openPage, out }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });

  test("the palette works by keyboard alone over 10,000 meetings and reports time to first results", async () => {
    const timings = [];
    const contrast = [];
    for (const [size, scheme, suffix] of [
      [{ width: 1280, height: 800 }, "light", "1280x800"],
      [{ width: 1280, height: 800 }, "dark", "1280x800-dark"],
      [{ width: 1080, height: 600 }, "light", "1080x600"],
      [{ width: 1080, height: 600 }, "dark", "1080x600-dark"],
    ]) {
      const { page, context } = await openPage({ size, colorScheme: scheme });
      await page.getByRole("navigation", { name: "导航" }).waitFor();
      await page.keyboard.press("Control+k");
      const input = page.getByRole("combobox", { name: "搜索" });
      await input.waitFor();
      assert(await input.evaluate((el) => el === document.activeElement), "the input has no focus after Ctrl+K");
      const list = page.getByRole("listbox", { name: "搜索结果" });
      await list.getByRole("group", { name: "最近会议" }).waitFor();
      await list.getByRole("group", { name: "操作" }).getByRole("option", { name: "开始录音" }).waitFor();
      await shot(page, `search-empty-${suffix}`);

      // Typing a word found in titles and sentences; time from the last key to the first meeting row.
      const typed = await page.evaluate(() => performance.now());
      await page.keyboard.type("产品", { delay: 30 });
      const lastKey = await page.evaluate(() => performance.now());
      await list.locator('[data-value^="title:"], [data-value^="match:"]').first().waitFor();
      const shown = await page.evaluate(() => performance.now());
      timings.push(Math.round(shown - lastKey));
      void typed;
      await list.getByText("季度产品规划").first().waitFor();
      const marks = await list.locator("mark").count();
      assert(marks > 0, "no highlighted hit");
      await shot(page, `search-results-${suffix}`);
      for (const failure of await contrastFailures(page)) contrast.push(`results-${suffix}: ${failure}`);

      // Down moves the highlight; Enter opens the sentence; Ctrl+K again shows the query.
      const active = () => input.getAttribute("aria-activedescendant");
      const first = await active();
      await page.keyboard.press("ArrowDown");
      const second = await active();
      assert(first !== second, "ArrowDown did not move the highlight");
      await page.keyboard.press("ArrowUp");
      assert((await active()) === first, "ArrowUp did not move back");
      // Highlight the first sentence match.
      for (let i = 0; i < 20 && !(await active())?.startsWith("search-match:"); i++) await page.keyboard.press("ArrowDown");
      assert((await active())?.startsWith("search-match:"), "no sentence match reachable by keyboard");
      await page.keyboard.press("Enter");
      await page.waitForFunction((id) => location.hash.startsWith(`#/meetings/${id}`), searchMeeting);
      await input.waitFor({ state: "detached" });
      await page.keyboard.press("Control+k");
      await page.waitForFunction(() => document.querySelector('[role="combobox"]')?.value === "产品");
      await list.getByText("季度产品规划").first().waitFor();
      await page.keyboard.press("Escape");
      await input.waitFor({ state: "detached" });

      // A question puts the ask item first; a four-character query does not.
      await page.keyboard.press("Control+k");
      await input.waitFor();
      await input.fill("预算多少");
      await list.getByRole("option", { name: /^开始对话（所有会议）：预算多少/ }).waitFor();
      const options = list.getByRole("option");
      assert((await options.last().getAttribute("data-value")) === "ask-question", "a four-character query did not put the ask item last");
      await input.fill("预算是多少");
      await page.waitForFunction(() => document.querySelector('[role="combobox"]').getAttribute("aria-activedescendant") === "search-ask-question");
      assert((await options.first().getAttribute("data-value")) === "ask-question", "a question did not put the ask item first");
      await shot(page, `search-question-${suffix}`);
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => location.hash.startsWith("#/ask?q="));
      assert(decodeURIComponent(new URL(page.url()).hash.split("q=")[1]) === "预算是多少", "the question was not handed to the ask page");

      // Commands and settings by keyboard: 日历 offers the hidden command and the setting.
      await page.keyboard.press("Control+k");
      await input.waitFor();
      await input.fill("日历");
      await list.getByRole("option", { name: "日历", exact: true }).waitFor();
      await list.getByRole("option", { name: "设置：读取系统日历" }).waitFor();
      await page.waitForFunction(() => document.querySelector('[role="combobox"]').getAttribute("aria-activedescendant") === "search-command:calendar");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => location.hash === "#/calendar");

      await page.keyboard.press("Control+k");
      await input.waitFor();
      await input.fill("深色");
      await list.getByRole("option", { name: /切换到(深|浅)色外观/ }).waitFor();
      await input.fill("qzxjv不存在的词");
      await list.getByText("未找到「qzxjv不存在的词」").waitFor();
      await shot(page, `search-none-${suffix}`);
      await page.keyboard.press("Escape");
      await context.close();
    }
    assert(contrast.length === 0, `below AA:\n${contrast.join("\n")}`);
    console.log(`  palette: first results ${timings.join(" ms, ")} ms after the last key (10,000 meetings)`);
  });

  // Fifty meetings titled 例会 answer the word; the list shows a dozen of them.
  test("a long answer's first frame draws the groups in view and lays out only those near it, and the arrows bring every row into view", async () => {
    const { page, context } = await openPage({ size: { width: 1080, height: 600 } });
    await page.getByRole("navigation", { name: "导航" }).waitFor();
    await page.keyboard.press("Control+k");
    const input = page.getByRole("combobox", { name: "搜索" });
    await input.waitFor();
    // The groups in the list's view as the answer's first frame drew them: one
    // frame's update runs between the two animation frames.
    await page.evaluate(() => {
      const answer = new MutationObserver(() => {
        if (document.querySelectorAll('#search-list [data-value^="title:"] mark').length < 50) return;
        answer.disconnect();
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const list = document.getElementById("search-list").getBoundingClientRect();
            const inView = [...document.querySelectorAll("#search-list .search-group")].filter((g) => {
              const r = g.getBoundingClientRect();
              return r.bottom > list.top && r.top < list.bottom;
            });
            window.__firstFrame = { inView: inView.length, drawn: inView.filter((g) => g.firstElementChild.checkVisibility({ contentVisibilityAuto: true })).length };
          }),
        );
      });
      answer.observe(document, { childList: true, subtree: true });
    });
    await input.fill("例会");
    const list = page.getByRole("listbox", { name: "搜索结果" });
    const first = await page.waitForFunction(() => window.__firstFrame).then((h) => h.jsonValue());
    assert(first.inView > 5 && first.drawn === first.inView, `the answer's first frame drew ${first.drawn} of the ${first.inView} groups in view`);
    const skipped = () => list.evaluate((el) => [...el.querySelectorAll(".search-group")].filter((g) => !g.firstElementChild.checkVisibility({ contentVisibilityAuto: true })).length);
    assert((await skipped()) > 0, "every group of the answer was laid out before it came near the view");
    await shot(page, "search-long-answer-1080x600");
    // The highlighted row lies wholly inside the list's box, and it is drawn.
    const highlightedInView = async () =>
      list.evaluate((el, id) => {
        const row = id && document.getElementById(id);
        if (!row) return `no row for ${id}`;
        const box = el.getBoundingClientRect();
        const r = row.getBoundingClientRect();
        const inside = r.height > 0 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
        return inside && row.textContent.trim() !== "" ? null : `${id} at ${r.top}-${r.bottom}, list ${box.top}-${box.bottom}`;
      }, await input.getAttribute("aria-activedescendant"));
    const rows = await list.getByRole("option").count();
    for (let i = 0; i < rows; i++) {
      await page.keyboard.press("ArrowDown");
      const wrong = await highlightedInView();
      assert(wrong === null, `after ${i + 1} ArrowDown: ${wrong}`);
    }
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("ArrowUp");
      const wrong = await highlightedInView();
      assert(wrong === null, `after ${i + 1} ArrowUp: ${wrong}`);
    }
    await page.keyboard.press("Escape");
    await context.close();
  });

  // The page's clock stands still between keys, so "before the text rested"
  // is a state of the page, not a race: each key must abort the request of
  // the text it types past at once, and a rest (the clock run on) asks for
  // the new text. Requests are held until the test lets the last one through
  // to the server; the rows shown must be that answer's meetings.
  test("typing a word key by key aborts each text's request at the next key; the results shown are the last text's, also after deleting back", async () => {
    const { page, context } = await openPage();
    await page.getByRole("navigation", { name: "导航" }).waitFor();
    await page.keyboard.press("Control+k");
    const input = page.getByRole("combobox", { name: "搜索" });
    await input.waitFor();
    await page.getByRole("listbox", { name: "搜索结果" }).getByRole("group", { name: "最近会议" }).waitFor();
    const sent = [];
    page.on("requestfailed", (request) => {
      const held = sent.find((s) => s.request === request);
      if (held) held.aborted = true;
    });
    await page.route(/\/v1\/search\?/, (route) => {
      sent.push({ q: new URL(route.request().url()).searchParams.get("q"), route, request: route.request(), aborted: false, answered: false });
    });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    // Waits on the page without moving its clock (its frames stand still too).
    const until = async (what, ok) => {
      for (let i = 0; i < 2000 && !(await ok()); i++) await page.evaluate(() => 0);
      assert(await ok(), what);
    };
    const rest = async (text) => {
      const count = sent.length;
      await page.clock.runFor(100);
      await until(`no request for "${text}" after it rested`, () => sent.length === count + 1);
      assert(sent[count].q === text, `asked for "${sent[count].q}" instead of "${text}"`);
    };
    // Lets the open request through to the server and waits for its meetings on screen.
    const answer = async () => {
      const last = sent[sent.length - 1];
      const response = await last.route.fetch();
      const hits = await response.json();
      await last.route.fulfill({ response, json: hits });
      last.answered = true;
      const want = hits.map((h) => h.meetingId);
      assert(want.length > 0, `"${last.q}" found nothing in the archive`);
      const shown = () =>
        page.evaluate(() => [...new Set([...document.querySelectorAll('#search-list [data-value^="title:"], #search-list [data-value^="match:"]')].map((el) => el.dataset.value.split(":")[1]))]);
      // The query library hands results on through zero-delay timers: the clock moves on only
      // by a few milliseconds at a time, the text having rested already.
      let got = [];
      for (let i = 0; i < 1000 && JSON.stringify(got) !== JSON.stringify(want); i++) {
        await page.clock.runFor(5);
        got = await shown();
      }
      assert(JSON.stringify(got) === JSON.stringify(want), `the rows shown for "${last.q}" are not its answer's meetings`);
    };
    const open = () => sent.filter((s) => !s.aborted && !s.answered).map((s) => s.q);

    const word = "产品规划";
    for (let i = 1; i <= word.length; i++) {
      await page.keyboard.type(word[i - 1]);
      if (i > 1) await until(`the request for "${word.slice(0, i - 1)}" was not aborted by the next key`, () => sent[i - 2].aborted);
      assert(sent.length === i - 1, "a request went out before the text rested");
      await rest(word.slice(0, i));
      assert(JSON.stringify(open()) === JSON.stringify([word.slice(0, i)]), `open requests: ${open().join(", ")}`);
    }
    await answer();
    // Back to a text whose request was aborted: it is asked again and its answer shown.
    await page.keyboard.press("Backspace");
    await rest("产品规");
    await answer();
    assert(sent.slice(0, word.length - 1).every((s) => s.aborted), "a request for a text typed past was left open");
    assert(open().length === 0, `open requests: ${open().join(", ")}`);
    await context.close();
  });
}
