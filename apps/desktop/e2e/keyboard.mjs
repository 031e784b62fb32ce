// End-to-end walks with the keyboard alone (Tab, Shift+Tab, Escape, Enter,
// arrows) through the frame, the palette, the dialogs and the meeting page:
// the focus never leaves an open dialog and never falls to the page's body.
import path from "node:path";
import { pageMeetings } from "./pages.mjs";

/** What has the focus: its role or tag, its accessible name, and where it sits. */
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return { body: true };
    return {
      body: false,
      tag: e.tagName.toLowerCase(),
      name: (e.getAttribute("aria-label") ?? e.textContent ?? "").trim().slice(0, 40),
      inDialog: !!e.closest('[role="dialog"]'),
      dialog: e.closest('[role="dialog"]')?.getAttribute("aria-label") ?? null,
      inTitleBar: !!e.closest(".titlebar-controls"),
      inMain: !!e.closest("main"),
      heading: /^H[1-6]$/.test(e.tagName),
    };
  });

/** The ring drawn for the focused meeting row, the row, the visible part of the list, and the row's to-do count. */
const rowRing = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    const row = a?.closest(".meeting-row");
    if (!row) return null;
    const drawn = (e) => {
      const cs = getComputedStyle(e);
      return (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0) || cs.boxShadow.includes("inset");
    };
    const target = [a, row].find(drawn);
    if (!target) return { ring: null };
    const cs = getComputedStyle(target);
    const grow = cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0 ? parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth) : 0;
    const r = target.getBoundingClientRect();
    const box = (b) => (b ? { left: b.left, top: b.top, right: b.right, bottom: b.bottom } : null);
    const body = row.closest(".page-body").getBoundingClientRect();
    const card = document.querySelector("main").getBoundingClientRect();
    return {
      title: row.querySelector(".row-title")?.textContent ?? "",
      ring: { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow },
      row: box(row.getBoundingClientRect()),
      area: { left: Math.max(body.left, card.left), top: Math.max(body.top, card.top), right: Math.min(body.right, card.right), bottom: Math.min(body.bottom, card.bottom) },
      todos: box(row.querySelector(".row-todos")?.getBoundingClientRect()),
    };
  });
const inside = (a, b) => a.left >= b.left - 0.5 && a.top >= b.top - 0.5 && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;

/** WCAG contrast of two computed colours. */
const contrastOf = (page, pairs) =>
  page.evaluate((pairs) => {
    const lum = (c) => {
      const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
        const x = Number(v) / 255;
        return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    return pairs.map(([a, b]) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    });
  }, pairs);

export function keyboardTests({ test, assert, openPage, out }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });
  test("keyboard alone: a focused meeting row's ring lies whole inside the row and the list, clear of its to-do count, down to the last row", async () => {
    const { page, context, errors } = await openPage();
    await page.getByRole("list", { name: "会议列表" }).getByText("今天", { exact: true }).waitFor();
    const seen = [];
    for (let i = 0; i < 60 && !seen.some((s) => s.title.includes("年度规划")); i += 1) {
      await page.keyboard.press("Tab");
      const at = await rowRing(page);
      if (at && !seen.some((s) => s.title === at.title)) {
        // Its list scrolls it into view first.
        await page.waitForFunction(() => {
          const row = document.activeElement.closest(".meeting-row").getBoundingClientRect();
          const body = document.activeElement.closest(".page-body").getBoundingClientRect();
          return row.top >= body.top && row.bottom <= body.bottom;
        });
        seen.push(await rowRing(page));
      }
    }
    await shot(page, "home-last-row-focused");
    assert(seen.some((s) => s.title.includes("年度规划")), `Tab reached the rows ${JSON.stringify(seen.map((s) => s.title))}`);
    assert(seen.some((s) => s.todos), "no focused row showed a to-do count");
    for (const s of seen) {
      assert(s.ring, `no ring on the focused row ${s.title}`);
      assert(inside(s.ring, s.row) && inside(s.ring, s.area), `the ring of ${s.title} ${JSON.stringify(s.ring)} leaves the row ${JSON.stringify(s.row)} or the list ${JSON.stringify(s.area)}`);
      const inner = { left: s.ring.left + 2, top: s.ring.top + 2, right: s.ring.right - 2, bottom: s.ring.bottom - 2 };
      assert(!s.todos || inside(s.todos, inner) || apart(s.todos, s.ring), `the ring of ${s.title} crosses its to-do count ${JSON.stringify(s.todos)}`);
    }
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  for (const colorScheme of ["light", "dark"]) {
    test(`keyboard alone: the export dialog's formats are one Tab stop, the arrows change the choice, and each card's edge shows (${colorScheme})`, async () => {
      const { page, context, errors } = await openPage({ hash: `#/meetings/${pageMeetings.rich}`, colorScheme });
      await page.getByRole("heading", { name: "产品周会" }).waitFor();
      await page.getByRole("button", { name: "导出", exact: true }).focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog", { name: "导出" });
      await dialog.waitFor();
      const group = dialog.getByRole("radiogroup", { name: "格式" });
      const checked = () => group.evaluate((g) => g.querySelector('[role="radio"][aria-checked="true"] b')?.textContent ?? null);
      const focusedRadio = () => page.evaluate(() => (document.activeElement?.getAttribute("role") === "radio" ? document.activeElement.querySelector("b").textContent : null));
      // A whole round of Tab: the group is one stop, on the chosen format.
      const stops = [];
      for (let i = 0; i < 12; i += 1) {
        await page.keyboard.press("Tab");
        const radio = await focusedRadio();
        if (radio) stops.push(radio);
      }
      const first = await checked();
      assert(stops.length > 0 && stops.every((s) => s === first), `Tab stopped on the formats ${JSON.stringify(stops)} (chosen ${first})`);
      await group.locator('[role="radio"][aria-checked="true"]').focus();
      const enabled = await group.evaluate((g) => [...g.querySelectorAll('[role="radio"]')].filter((r) => !r.disabled).map((r) => r.querySelector("b").textContent));
      const at = enabled.indexOf(first);
      await page.keyboard.press("ArrowRight");
      const next = enabled[(at + 1) % enabled.length];
      assert((await checked()) === next && (await focusedRadio()) === next, `ArrowRight chose ${await checked()}, focused ${await focusedRadio()}, wanted ${next}`);
      await page.keyboard.press("ArrowLeft");
      assert((await checked()) === first && (await focusedRadio()) === first, `ArrowLeft chose ${await checked()}, wanted ${first}`);
      await page.keyboard.press("ArrowUp");
      const before = enabled[(at - 1 + enabled.length) % enabled.length];
      assert((await checked()) === before, `ArrowUp chose ${await checked()}, wanted ${before}`);
      await page.keyboard.press("ArrowDown");
      assert((await checked()) === first, `ArrowDown chose ${await checked()}, wanted ${first}`);
      // An unchosen card's edge: 3:1 against the dialog.
      const colours = await dialog.evaluate((d) => {
        const card = d.querySelector('[role="radio"][aria-checked="false"]:not(:disabled)');
        return [getComputedStyle(card).borderTopColor, getComputedStyle(d).backgroundColor];
      });
      const [ratio] = await contrastOf(page, [colours]);
      assert(ratio >= 3, `an unchosen card's edge ${colours[0]} on ${colours[1]} is ${ratio.toFixed(2)}:1`);
      await shot(page, `export-formats-${colorScheme}`);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert(errors.length === 0, errors.join("\n"));
      await context.close();
    });
  }

  test("keyboard alone: the title bar comes first, Enter on a meeting row puts the focus on the meeting's heading", async () => {
    const { page, context, errors } = await openPage();
    await page.getByRole("list", { name: "会议列表" }).getByText("今天", { exact: true }).waitFor();
    await page.keyboard.press("Tab");
    const first = await focused(page);
    assert(first.inTitleBar, `the first Tab stop is ${JSON.stringify(first)}`);
    // On to the first meeting row, by Tab alone.
    let row = null;
    for (let i = 0; i < 40 && !row; i += 1) {
      await page.keyboard.press("Tab");
      const at = await page.evaluate(() => document.activeElement?.closest('[aria-label="会议列表"] a')?.textContent ?? null);
      if (at) row = at;
    }
    assert(row, "Tab never reached a meeting row");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash.startsWith("#/meetings/"));
    await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
    const landed = await focused(page);
    assert(landed.inMain && (landed.heading || landed.tag === "main"), `after opening the meeting the focus is on ${JSON.stringify(landed)}`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("keyboard alone: the palette keeps the keys typed while its code loads, stays closed to Tab, and gives the focus back", async () => {
    // The palette's code arrives only when the test lets it.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let asked = false;
    const { page, context, errors } = await openPage({
      prepare: (ctx) =>
        ctx.route(/\/assets\/search-dialog-[^/]*\.js$/, async (route) => {
          asked = true;
          await held;
          await route.fallback();
        }),
    });
    await page.getByRole("list", { name: "会议列表" }).getByText("今天", { exact: true }).waitFor();
    const calendar = page.getByRole("navigation", { name: "导航" }).getByRole("link", { name: "日历" });
    await calendar.focus();
    await page.keyboard.press("Control+KeyK");
    await page.keyboard.type("返点");
    await page.keyboard.press("KeyA");
    release();
    const input = page.getByRole("combobox", { name: "搜索" });
    await page.getByText("开始对话（所有会议）").first().waitFor();
    const typed = await input.inputValue();
    assert(asked, "the palette's code was loaded before the test held it");
    assert(typed === "返点a", `typed "返点a", the palette holds "${typed}"`);
    // Tab and Shift+Tab stay in the palette; arrows move the highlight.
    for (const key of ["Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      const at = await focused(page);
      assert(at.inDialog, `${key} left the palette for ${JSON.stringify(at)}`);
    }
    await input.fill("");
    await page.getByText("最近会议").waitFor();
    const before = await input.getAttribute("aria-activedescendant");
    await page.keyboard.press("ArrowDown");
    assert((await input.getAttribute("aria-activedescendant")) !== before, "ArrowDown did not move the highlight");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "搜索" }).waitFor({ state: "detached" });
    const back = await focused(page);
    assert(back.name === "日历", `after Escape the focus is on ${JSON.stringify(back)}`);

    // Enter on a found meeting opens it with the focus on its heading.
    await page.keyboard.press("Control+KeyK");
    await page.keyboard.type("产品周会");
    await page.getByRole("option", { name: /产品周会/ }).first().waitFor();
    // The meeting's title row is highlighted once the results are in.
    await page.waitForFunction(() => document.querySelector('[role="option"][aria-selected="true"]')?.getAttribute("data-value")?.startsWith("title:"));
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "产品周会" }).waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
    const opened = await focused(page);
    assert(opened.inMain, `after opening a result the focus is on ${JSON.stringify(opened)}`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("keyboard alone: a dialog keeps Tab inside, closes on Escape from anywhere, and hands the focus back; the transcript answers to arrows", async () => {
    const { page, context, errors } = await openPage({ hash: `#/meetings/${pageMeetings.rich}` });
    await page.getByRole("heading", { name: "产品周会" }).waitFor();
    const exportButton = page.getByRole("button", { name: "导出", exact: true });
    await exportButton.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "导出" });
    await dialog.waitFor();
    for (const key of [...Array(12).fill("Tab"), ...Array(12).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      const at = await focused(page);
      assert(at.dialog === "导出", `${key} left the dialog for ${JSON.stringify(at)}`);
    }
    // The page behind takes no focus, not even when asked by a script.
    const behind = await page.evaluate(() => {
      const link = document.querySelector("nav a");
      link.focus();
      return document.activeElement === link;
    });
    assert(!behind, "a link behind the dialog took the focus");
    // Escape with the focus on the dialog's body, not on one of its controls.
    await dialog.evaluate((d) => d.focus());
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    const back = await focused(page);
    assert(back.name === "导出", `after Escape the focus is on ${JSON.stringify(back)}`);

    // The transcript: arrows move between sentences.
    await page.getByRole("tab", { name: "转写" }).focus();
    await page.keyboard.press("Enter");
    const sentence = page.getByRole("button", { name: "我觉得移动端的体验还需要优化。" });
    await sentence.waitFor();
    await sentence.focus();
    await page.keyboard.press("ArrowDown");
    const next = await focused(page);
    assert(next.name !== "" && !next.name.startsWith("我觉得"), `ArrowDown left the focus on ${JSON.stringify(next)}`);
    await page.keyboard.press("ArrowUp");
    assert((await focused(page)).name.startsWith("我觉得"), "ArrowUp did not come back to the sentence");
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });
}
