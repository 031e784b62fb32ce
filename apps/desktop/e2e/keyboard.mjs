// End-to-end walks with the keyboard alone (Tab, Shift+Tab, Escape, Enter,
// arrows) through the frame, the palette, the dialogs and the meeting page:
// the focus never leaves an open dialog and never falls to the page's body.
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

export function keyboardTests({ test, assert, openPage }) {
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
