// End-to-end checks of the everyday pages against kelvary-serve on a data
// folder filled beforehand: the home page, a meeting with its transcript,
// minutes and recording, and the trash.
import { readFileSync } from "node:fs";
import path from "node:path";
import { contrastFailures } from "./contrast.mjs";
import { eventually, longMeeting, richMeeting, seed, speak } from "./fixtures.mjs";
import { settled } from "./settled.mjs";

const localNoon = (daysAgo) => {
  const d = new Date();
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - daysAgo, 12).getTime();
};
const plain = (id, title, startedAt) => ({ id, title, startedAt, durationMs: 1_800_000, status: "ready" });

export const pageMeetings = {
  rich: "0190a1b2-0000-7000-8000-00000000a001",
  standup: "0190a1b2-0000-7000-8000-00000000a002",
  review: "0190a1b2-0000-7000-8000-00000000a003",
  old: "0190a1b2-0000-7000-8000-00000000a004",
};

// Frames held back, as a busy machine draws them: what the page does after a
// frame has not happened yet when the next key comes.
const holdPageFrames = (page) =>
  page.evaluate(() => {
    const request = window.requestAnimationFrame.bind(window);
    const cancel = window.cancelAnimationFrame.bind(window);
    const held = new Map();
    let next = 1e9;
    window.requestAnimationFrame = (callback) => (held.set(++next, callback), next);
    window.cancelAnimationFrame = (id) => (held.has(id) ? held.delete(id) : cancel(id));
    window.__releaseFrames = () => {
      window.requestAnimationFrame = request;
      window.cancelAnimationFrame = cancel;
      for (const callback of held.values()) request(callback);
    };
  });
// The held frames drawn, and two more after them.
const releasePageFrames = (page) => page.evaluate(() => new Promise((done) => (window.__releaseFrames(), requestAnimationFrame(() => requestAnimationFrame(done)))));

/** Writes the meetings and the rich meeting's spoken recording into `data`. */
export function preparePages(serve, data) {
  const audio = path.join(data, "recordings", pageMeetings.rich, "audio.wav");
  // One sentence every 3 s, as the transcript has them.
  speak(audio, "大家好，今天我们讨论第三季度的产品计划。首先看一下用户增长。我觉得移动端的体验还需要优化。同意，登录流程太长了，需要简化。那我们定一下。预算方面。风险是人手不够。好的，今天就到这里。");
  seed(serve, data, [
    richMeeting(pageMeetings.rich, { startedAt: localNoon(0) - 3_600_000, audio: "audio.wav" }),
    plain(pageMeetings.standup, "每日站会", localNoon(0) - 7_200_000),
    plain(pageMeetings.review, "设计评审", localNoon(1)),
    plain(pageMeetings.old, "年度规划", localNoon(40)),
  ]);
}

/**
 * Renames a speaker from its button in the transcript (typing `typed`, then
 * picking `option`) and checks that the minutes' quotes now name `name`
 * instead of `old`.
 */
export async function renameSpeaker(page, assert, button, { old, typed, option, name }) {
  await button.click();
  await page.getByRole("textbox", { name: "输入姓名" }).fill(typed);
  await page.getByRole("listbox", { name: "说话人姓名" }).getByRole("option", { name: option }).click();
  await page.getByRole("button", { name: `${name}，重命名或合并` }).first().waitFor();
  await page.getByRole("tab", { name: "纪要" }).click();
  const quotes = page.locator(".quotes");
  await quotes.getByText(name).waitFor();
  assert((await quotes.getByText(old).count()) === 0, "the minutes kept the old name");
}

export function pageTests({ test, assert, openPage, out }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });
  const rowLink = (page, title) => page.getByRole("list", { name: "会议列表" }).getByRole("link", { name: new RegExp(title) });

  test("the home page groups meetings by day, filters them, and trashes a picked pair with undo", async ({ backend }) => {
    const { page, context, errors } = await openPage();
    const list = page.getByRole("list", { name: "会议列表" });
    await list.getByText("今天", { exact: true }).waitFor();
    await list.getByText("昨天", { exact: true }).waitFor();
    for (const title of ["产品周会", "每日站会", "设计评审", "年度规划"]) await rowLink(page, title).waitFor();
    await shot(page, "home");

    // The seeded minutes hold two open action items: only that meeting has to-dos.
    await page.getByRole("combobox", { name: "筛选会议" }).click();
    await page.getByRole("option", { name: "有待办" }).click();
    await rowLink(page, "每日站会").waitFor({ state: "detached" });
    assert((await list.getByRole("link").count()) === 1, "the filter kept more than the meeting with to-dos");
    await page.getByRole("combobox", { name: "筛选会议" }).click();
    await page.getByRole("option", { name: "全部会议" }).click();
    await rowLink(page, "年度规划").waitFor();

    await rowLink(page, "每日站会").click({ modifiers: ["Control"] });
    await rowLink(page, "设计评审").click({ modifiers: ["Control"] });
    const bar = page.getByRole("toolbar", { name: "选中的会议" });
    await bar.getByText("已选 2 场").waitFor();
    assert(new URL(page.url()).hash === "#/", "a picking click opened a meeting");
    await shot(page, "home-selection");
    await bar.getByRole("button", { name: "移到回收站" }).click();
    await rowLink(page, "设计评审").waitFor({ state: "detached" });
    await page.getByText("2 场会议已移到回收站").waitFor();
    // With the pointer on it the toast stays, however slow the machine.
    await page.getByRole("region", { name: "通知" }).getByRole("button", { name: "撤销" }).hover();
    assert(await eventually(async () => (await backend.api("GET", "/meetings?trashed=true")).length === 2), "the pair did not reach the trash");
    await page.getByRole("button", { name: "撤销" }).click();
    await rowLink(page, "设计评审").waitFor();
    await rowLink(page, "每日站会").waitFor();
    assert(await eventually(async () => (await backend.api("GET", "/meetings?trashed=true")).length === 0), "undo left meetings in the trash");
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("a meeting shows its minutes and transcript; a chip plays its sentence; a renamed speaker reaches the minutes", async () => {
    const { page, context, errors } = await openPage({ hash: `#/meetings/${pageMeetings.rich}` });
    await page.getByRole("heading", { name: "产品周会" }).waitFor();
    await page.getByText("核心结论").waitFor();
    for (const text of ["决议", "风险", "待定问题", "里程碑", "登录方案对比", "月度新增用户", "预算分配", "新登录流程", "原因分析"]) await page.getByText(text, { exact: true }).first().waitFor();
    await page.getByRole("img", { name: "议题导图" }).locator("text=第三季度计划").first().waitFor();
    assert((await page.getByText("此部分无法显示").count()) === 0, "a block failed to draw");
    await settled(page);
    await shot(page, "meeting-minutes");

    // The risk rests on the seventh sentence, 18 s in.
    await page.locator(".box-risks").getByRole("button", { name: /^原话，00:18/ }).click();
    await page.waitForFunction(() => window.__kelvaryAudio && window.__kelvaryAudio.currentTime >= 18 && window.__kelvaryAudio.currentTime < 19.5, null, { timeout: 10_000 });
    await page.locator("section.source-panel").getByText(/风险是人手不够/).first().waitFor();
    await page.getByRole("button", { name: "暂停" }).click();
    await shot(page, "meeting-chip-source");

    await page.getByRole("tab", { name: "转写" }).click();
    const unnamed = page.getByRole("region", { name: "未命名说话人" });
    await unnamed.waitFor();
    await page.getByRole("button", { name: "我觉得移动端的体验还需要优化。" }).waitFor();
    await shot(page, "meeting-transcript");
    await renameSpeaker(page, assert, unnamed.getByRole("button", { name: "说话人 2，重命名或合并" }), { old: "说话人 2", typed: "李", option: "李四", name: "李四" });
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("the export dialog writes a Word document of the meeting where the user chose", async ({ backend }) => {
    // As in a plain browser, the save location is asked with a prompt.
    const { page, context, errors } = await openPage({ hash: `#/meetings/${pageMeetings.rich}`, bridge: { plainBrowser: true } });
    await page.getByRole("heading", { name: "产品周会" }).waitFor();
    await page.getByRole("button", { name: "导出", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "导出" });
    await dialog.getByRole("radio", { name: /^Word/ }).click();
    await shot(page, "meeting-export-dialog");
    const target = path.join(backend.data, "导出的纪要.docx");
    page.once("dialog", (d) => void d.accept(target));
    await dialog.getByRole("button", { name: "选择位置" }).click();
    await page.getByText("已导出").waitFor();
    await page.getByText("导出的纪要.docx").waitFor();
    assert(readFileSync(target).subarray(0, 2).toString() === "PK", "no Word document at the chosen place");
    await shot(page, "meeting-exported");
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("the header counts the meetings the filter shows", async () => {
    const { page, context } = await openPage();
    const header = page.locator(".page-header");
    await header.getByText("4 场").waitFor();
    await page.getByRole("combobox", { name: "筛选会议" }).click();
    await page.getByRole("option", { name: "有待办" }).click();
    await header.getByText("1 场").waitFor();
    await context.close();
  });

  test("a right click on the folder whose page is open shows its context menu alone", async ({ backend }) => {
    const folder = await backend.api("POST", "/folders", { name: "周会归档", icon: "star", color: "violet" });
    const { page, context } = await openPage({ hash: `#/folders/${folder.id}` });
    const link = page.getByRole("navigation", { name: "导航" }).getByRole("link", { name: "周会归档" });
    await link.waitFor();
    await link.click({ button: "right" });
    await page.getByRole("menuitem", { name: "删除文件夹" }).first().waitFor();
    // A second menu would open on the same click: once the first has faded in and
    // two more frames are drawn, it would be there too.
    await settled(page);
    // By selector: a modal menu hides the rest of the page from the accessibility tree.
    const menus = await page.locator("[role=menu]").count();
    assert(menus === 1, `${menus} menus open`);
    await page.keyboard.press("Escape");
    await context.close();
    await backend.api("DELETE", `/folders/${folder.id}`);
  });

  test("in a narrow window the meeting's tab labels stay on one line", async () => {
    const { page, context } = await openPage({ size: { width: 900, height: 640 }, hash: `#/meetings/${pageMeetings.rich}` });
    await page.getByRole("tab", { name: "纪要" }).waitFor();
    for (const name of ["纪要", "转写", "笔记"]) {
      const lines = await page.getByRole("tab", { name }).evaluate((tab) => {
        const range = document.createRange();
        range.selectNodeContents(tab);
        return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
      });
      assert(lines === 1, `${name} takes ${lines} lines`);
    }
    await context.close();
  });

  test("the meeting's tabs move with the arrow keys, Home and End, and only the chosen one is in the tab order", async () => {
    const { page, context } = await openPage({ hash: `#/meetings/${pageMeetings.rich}` });
    const tab = (name) => page.getByRole("tab", { name });
    await tab("纪要").focus();
    for (const [key, want] of [["ArrowRight", "转写"], ["ArrowRight", "笔记"], ["ArrowRight", "纪要"], ["ArrowLeft", "笔记"], ["Home", "纪要"], ["End", "笔记"]]) {
      await page.keyboard.press(key);
      await page.waitForFunction((name) => document.activeElement?.textContent === name && document.activeElement.getAttribute("aria-selected") === "true", want);
    }
    await page.waitForFunction(() => location.hash.includes("tab=notes"));
    const order = await page.evaluate(() => [...document.querySelectorAll('[role="tab"]')].map((t) => t.tabIndex));
    assert(JSON.stringify(order) === "[-1,-1,0]", `tab order ${JSON.stringify(order)}`);
    await context.close();
  });

  test("the meeting's inspector and tab tools stay whole inside the window, sidebar open or closed, at two sizes", async ({ backend }) => {
    // Everything the inspector shows must lie within it, the inspector within the page's card,
    // and the tab bar's buttons whole beside it.
    const clipped = (page) =>
      page.evaluate(() => {
        const found = [];
        const edge = (r) => `${Math.round(r.left)}..${Math.round(r.right)}`;
        const card = document.querySelector(".main-card").getBoundingClientRect();
        const group = document.querySelector('.panel-group[data-panel="inspector"]');
        const panel = group.querySelector(":scope > .panel").getBoundingClientRect();
        const main = group.querySelector(":scope > .panel-main").getBoundingClientRect();
        const inspector = group.querySelector(".inspector");
        const box = inspector.getBoundingClientRect();
        if (panel.width < 1) found.push("the inspector is closed");
        if (box.right > window.innerWidth + 0.5) found.push(`inspector ${edge(box)} past the window's ${window.innerWidth}`);
        if (box.right > card.right + 0.5 || box.left < card.left - 0.5) found.push(`inspector ${edge(box)} outside the card ${edge(card)}`);
        if (box.width > panel.width + 0.5) found.push(`inspector content ${Math.round(box.width)} px in a panel of ${Math.round(panel.width)} px`);
        if (main.right > panel.left + 0.5) found.push(`main column ${edge(main)} runs under the inspector ${edge(panel)}`);
        for (const el of inspector.querySelectorAll("*")) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === "hidden") continue;
          if (r.right > box.right + 1) found.push(`${el.tagName.toLowerCase()}.${el.className} "${(el.textContent ?? "").slice(0, 12)}" ends at ${Math.round(r.right)}, past ${Math.round(box.right)}`);
          // Below the panel's edge is fine only where the user can scroll to it.
          if (r.bottom > box.bottom + 1 && el.children.length === 0) {
            let scrolls = false;
            for (let e = el.parentElement; e && !scrolls; e = e === inspector ? null : e.parentElement) {
              const y = getComputedStyle(e).overflowY;
              scrolls = (y === "auto" || y === "scroll") && e.scrollHeight > e.clientHeight;
            }
            if (!scrolls) found.push(`${el.tagName.toLowerCase()}.${el.className} "${(el.textContent ?? "").slice(0, 12)}" lies below the panel's edge ${Math.round(box.bottom)} where nothing scrolls`);
          }
        }
        const tools = document.querySelector(".tab-tools").getBoundingClientRect();
        for (const button of document.querySelectorAll(".tab-tools button")) {
          const r = button.getBoundingClientRect();
          if (r.right > tools.right + 0.5) found.push(`tab tool "${button.textContent || button.getAttribute("aria-label")}" ${edge(r)} cut off at ${Math.round(tools.right)}`);
        }
        return found.slice(0, 8);
      });
    const asks = await backend.serves("/ask/threads");
    const failures = [];
    for (const colorScheme of ["light", "dark"]) {
      for (const size of [{ width: 1280, height: 800 }, { width: 900, height: 640 }]) {
        const { page, context } = await openPage({ size, colorScheme, hash: `#/meetings/${pageMeetings.rich}` });
        await page.getByText("核心结论").first().waitFor();
        for (const sidebar of ["open", "closed"]) {
          if (sidebar === "closed") await page.getByRole("button", { name: "收起侧边栏" }).click();
          const views = [["info", null]];
          if (asks) views.push(["ask", "就本场会议对话"]);
          for (const [view, heading] of views) {
            if (heading) {
              await page.getByRole("button", { name: "对话", exact: true }).click();
              await page.getByRole("heading", { name: heading }).waitFor();
            } else {
              await page.getByRole("region", { name: "会议信息" }).waitFor();
            }
            await settled(page);
            const label = `inspector-${view}-sidebar-${sidebar}-${size.width}x${size.height}-${colorScheme}`;
            await shot(page, label);
            for (const failure of await clipped(page)) failures.push(`${label}: ${failure}`);
            if (heading) await page.getByRole("button", { name: "对话", exact: true }).click();
          }
        }
        if (size.width === 900) {
          // Widths remembered from a larger window, or edited by hand far past the limits.
          for (const [label, widths] of [["widest", { sidebar: 360, inspector: 480 }], ["oversized", { sidebar: 5000, inspector: 9000 }]]) {
            await page.evaluate((w) => {
              const stored = JSON.parse(localStorage.getItem("kelvary.shell") ?? '{"state":{},"version":0}');
              stored.state = { ...stored.state, panelWidths: w, sidebarCollapsed: false, inspectorOpen: true };
              localStorage.setItem("kelvary.shell", JSON.stringify(stored));
            }, widths);
            await page.reload();
            await page.getByRole("region", { name: "会议信息" }).waitFor();
            await settled(page);
            const name = `inspector-${label}-900x640-${colorScheme}`;
            await shot(page, name);
            for (const failure of await clipped(page)) failures.push(`${name}: ${failure}`);
          }
        }
        await context.close();
      }
    }
    assert(failures.length === 0, `clipped:\n${failures.join("\n")}`);
  });

  test("the transcript leaves no gap after a full stop, and unnamed speakers differ", async () => {
    const { page, context } = await openPage({ hash: `#/meetings/${pageMeetings.rich}?tab=transcript` });
    await page.getByRole("button", { name: "我觉得移动端的体验还需要优化。" }).waitFor();
    const gaps = await page.locator(".edit-sentence").evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect().width));
    assert(gaps.length > 0 && gaps.every((w) => w === 0), `edit buttons take ${JSON.stringify(gaps)} px`);
    const avatars = await page.locator(".turn .avatar, .avatar").evaluateAll((list) => [...new Set(list.map((a) => a.textContent))]);
    assert(!avatars.includes("说"), `avatars ${JSON.stringify(avatars)}`);
    await context.close();
  });

  test("a transcript line opens for editing holding its text, by double-click and by keyboard, and keeps the line with the typed letter", async ({ backend }) => {
    const original = "那我们定一下，下周五之前给出新的登录方案。";
    const segmentId = 5;
    const { page, context, errors } = await openPage({ hash: `#/meetings/${pageMeetings.rich}?tab=transcript` });
    const puts = [];
    page.on("request", (r) => {
      if (r.method() === "PUT" && r.url().includes("/segments/")) puts.push(r.postData());
    });
    const editor = page.locator(".sentence-editor");
    const editorState = () =>
      editor.evaluate((e) => {
        const sel = window.getSelection();
        const range = sel && sel.rangeCount > 0 ? sel.getRangeAt(0) : null;
        let caret = null;
        if (range && range.collapsed && e.contains(range.startContainer)) {
          const before = document.createRange();
          before.selectNodeContents(e);
          before.setEnd(range.startContainer, range.startOffset);
          caret = before.toString().length;
        }
        return { text: e.textContent, focused: document.activeElement === e, caret };
      });
    const savedText = async () => (await backend.api("GET", `/meetings/${pageMeetings.rich}/transcript`)).segments.find((s) => s.id === segmentId).text;
    const sentence = (text) => page.getByRole("button", { name: text, exact: true });
    await sentence(original).waitFor();

    // A double-click on the right part of "周", the ninth character: the caret lands after it.
    const at = 8;
    const point = await sentence(original).evaluate((e, at) => {
      const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      let node;
      let left = at;
      while ((node = walker.nextNode()) && node.length <= left) left -= node.length;
      const range = document.createRange();
      range.setStart(node, left);
      range.setEnd(node, left + 1);
      const r = range.getBoundingClientRect();
      return { x: r.left + r.width * 0.8, y: r.top + r.height / 2 };
    }, at);
    await page.mouse.dblclick(point.x, point.y);
    await editor.waitFor();
    let state = await editorState();
    assert(state.text === original && state.focused && state.caret === at + 1, `after a double-click the editor is ${JSON.stringify(state)}`);
    await page.keyboard.type("Q");
    const clicked = original.slice(0, at + 1) + "Q" + original.slice(at + 1);
    assert((await editorState()).text === clicked, `typing gave ${JSON.stringify(await editorState())}`);
    await page.keyboard.press("Enter");
    await sentence(clicked).waitFor();
    assert(await eventually(async () => (await savedText()) === clicked), `saved ${await savedText()}`);

    // By keyboard: the sentence, Tab to its edit button, Enter: the caret at the end.
    await sentence(clicked).focus();
    await page.keyboard.press("Tab");
    assert((await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) === "编辑此句", "Tab did not reach the edit button");
    await page.keyboard.press("Enter");
    await editor.waitFor();
    state = await editorState();
    assert(state.text === clicked && state.focused && state.caret === clicked.length, `opened by keyboard the editor is ${JSON.stringify(state)}`);
    await page.keyboard.type("W");
    await page.keyboard.press("Enter");
    const typed = clicked + "W";
    await sentence(typed).waitFor();
    assert(await eventually(async () => (await savedText()) === typed), `saved ${await savedText()}`);

    // Opened and left unchanged, or changed and escaped: nothing is sent.
    const sent = puts.length;
    await sentence(typed).dblclick();
    await editor.waitFor();
    await page.keyboard.press("Enter");
    await sentence(typed).waitFor();
    await sentence(typed).dblclick();
    await editor.waitFor();
    await page.keyboard.type("X");
    await page.keyboard.press("Escape");
    await sentence(typed).waitFor();
    assert(puts.length === sent, `unchanged or escaped edits sent ${JSON.stringify(puts.slice(sent))}`);

    // After a reload the line reads as saved.
    await page.reload();
    await sentence(typed).waitFor();
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
    // The other checks read the seeded line.
    const view = await backend.api("GET", `/meetings/${pageMeetings.rich}/transcript`);
    await backend.api("PUT", `/meetings/${pageMeetings.rich}/segments/${segmentId}`, { versionId: view.versionId, text: original });
  });

  test("a transcript line left by keyboard keeps the keyboard's place however late the next frame comes", async ({ backend }) => {
    const original = "那我们定一下，下周五之前给出新的登录方案。";
    const segmentId = 5;
    const { page, context, errors } = await openPage({ hash: `#/meetings/${pageMeetings.rich}?tab=transcript` });
    const editor = page.locator(".sentence-editor");
    const line = page.locator(`.sentence[data-segment="${segmentId}"]`);
    const savedText = async () => (await backend.api("GET", `/meetings/${pageMeetings.rich}/transcript`)).segments.find((s) => s.id === segmentId).text;
    // What holds the focus: the line itself, its own edit button, or something else by name.
    const focus = () =>
      page.evaluate((segmentId) => {
        const a = document.activeElement;
        if (!a || a === document.body) return "nothing";
        if (a.matches(`.sentence[data-segment="${segmentId}"]`)) return "the line";
        if (a.matches(".edit-sentence") && a.previousElementSibling?.matches(`.sentence[data-segment="${segmentId}"]`)) return "its edit button";
        return `${a.tagName} ${a.getAttribute("aria-label") ?? a.textContent.slice(0, 20)}`;
      }, segmentId);
    const holdFrames = () => holdPageFrames(page);
    const releaseFrames = () => releasePageFrames(page);
    const twoFrames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // Opened by keyboard: the line, Tab to its edit button, Enter; the caret at the end.
    const openEditor = async () => {
      await line.focus();
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await editor.waitFor();
    };
    try {
      // [case, typed in the editor, the key that leaves it, whether it saves, the line's text after]
      const cases = [
        ["saved by Enter", "Z", "Enter", true, original + "Z"],
        ["escaped", "Y", "Escape", false, original + "Z"],
      ];
      for (const [name, typed, leave, saves, after] of cases) {
        await openEditor();
        await page.keyboard.type(typed);
        // The save's answer and the transcript read again after it (a failed check closes the page: nothing waits on it then).
        const refetched = saves ? page.waitForResponse((r) => r.request().method() === "GET" && r.url().endsWith("/transcript")).catch(() => null) : null;
        await holdFrames();
        await page.keyboard.press(leave);
        assert((await focus()) === "the line", `${name}: at once the focus is on ${await focus()}`);
        const element = await line.elementHandle();
        await page.keyboard.press("Tab");
        await releaseFrames();
        await refetched;
        assert(await eventually(async () => (await line.textContent()) === after), `${name}: the line reads ${await line.textContent()}`);
        assert((await savedText()) === after, `${name}: saved ${await savedText()}`);
        await twoFrames();
        assert((await focus()) === "its edit button", `${name}: Tab, then a late frame, left the focus on ${await focus()}`);
        assert(await element.evaluate((e) => e.isConnected), `${name}: the line's element was replaced after the save`);
      }

      // Tab out of the editor goes on to the next control and stays there.
      await openEditor();
      await holdFrames();
      await page.keyboard.press("Tab");
      const reached = await focus();
      await releaseFrames();
      assert(reached !== "nothing" && reached !== "the line" && (await focus()) === reached, `Tab out of the editor reached ${reached}, then the focus went to ${await focus()}`);
      assert(errors.length === 0, errors.join("\n"));
    } finally {
      await context.close();
      // The other checks read the seeded line.
      const view = await backend.api("GET", `/meetings/${pageMeetings.rich}/transcript`);
      await backend.api("PUT", `/meetings/${pageMeetings.rich}/segments/${segmentId}`, { versionId: view.versionId, text: original });
    }
  });

  test("a transcript line reads its new text in every frame from Return on", async ({ backend }) => {
    const original = "风险是人手不够，测试可能来不及。";
    const segmentId = 7;
    const { page, context, errors } = await openPage({ hash: `#/meetings/${pageMeetings.rich}?tab=transcript` });
    const line = page.locator(`.sentence[data-segment="${segmentId}"]`);
    try {
      await line.waitFor();
      await line.focus();
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await page.locator(".sentence-editor").waitFor();
      await page.keyboard.type("M");
      // Every text the line holds from here on, and every text a change of it replaced.
      await page.evaluate((segmentId) => {
        const seen = (window.__lineTexts = []);
        const turn = document.querySelector(".sentence-editor").closest(".turn");
        const record = () => {
          const now = document.querySelector(`.sentence[data-segment="${segmentId}"]`);
          if (now) seen.push(now.textContent);
        };
        window.__lineObserver = new MutationObserver((changes) => {
          for (const change of changes) {
            if (change.type === "characterData" && change.target.parentElement?.closest(`.sentence[data-segment="${segmentId}"]`)) seen.push(change.oldValue);
          }
          record();
        });
        window.__lineObserver.observe(turn, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
      }, segmentId);
      const answered = page.waitForResponse((r) => r.request().method() === "GET" && r.url().endsWith("/transcript"));
      await page.keyboard.press("Enter");
      await answered;
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const seen = await page.evaluate(() => (window.__lineObserver.disconnect(), window.__lineTexts));
      assert(seen.length > 0 && seen.every((text) => text === `${original}M`), `after Return the line read ${JSON.stringify(seen)}`);
      assert(errors.length === 0, errors.join("\n"));
    } finally {
      await context.close();
      const view = await backend.api("GET", `/meetings/${pageMeetings.rich}/transcript`);
      await backend.api("PUT", `/meetings/${pageMeetings.rich}/segments/${segmentId}`, { versionId: view.versionId, text: original });
    }
  });

  test("a transcript line saved while the server is held, then the page reloaded or closed, is kept", async ({ backend }) => {
    const lines = [
      [5, "那我们定一下，下周五之前给出新的登录方案。"],
      [6, "预算方面，市场部希望增加百分之二十。"],
    ];
    const transcriptOf = () => backend.api("GET", `/meetings/${pageMeetings.rich}/transcript`);
    const savedText = async (id) => (await transcriptOf()).segments.find((s) => s.id === id).text;
    const reset = async () => {
      const view = await transcriptOf();
      for (const [id, text] of lines) await backend.api("PUT", `/meetings/${pageMeetings.rich}/segments/${id}`, { versionId: view.versionId, text });
    };
    // [case, how the page ends, how many lines are edited one after the other]
    // (A second line's save waits for the first's answer and goes out as the
    // page goes; chromium sends no request that needs a CORS preflight once
    // its page is gone, so that case is checked in the unit tests.)
    const cases = [
      ["reloaded", "reload", 1],
      ["closed", "close", 1],
    ];
    let held = false;
    // The server stopped: the first save is in flight and the next waits for its answer.
    const hold = (on) => {
      process.kill(backend.pid, on ? "SIGSTOP" : "SIGCONT");
      held = on;
    };
    try {
      for (const [name, end, count] of cases) {
        await reset();
        const { page, context, errors } = await openPage({ hash: `#/meetings/${pageMeetings.rich}?tab=transcript` });
        const typed = lines.slice(0, count).map(([id, text], i) => [id, `${text}${i}${end}`]);
        await page.locator(`.sentence[data-segment="${lines[0][0]}"]`).waitFor();
        await settled(page);
        hold(true);
        for (const [id, text] of typed) {
          const line = page.locator(`.sentence[data-segment="${id}"]`);
          await line.focus();
          await page.keyboard.press("Tab");
          await page.keyboard.press("Enter");
          await page.locator(".sentence-editor").waitFor();
          await page.keyboard.type(text.slice(-end.length - 1));
          const sent = count === 1 || id === typed[0][0] ? page.waitForRequest((r) => r.method() === "PUT" && r.url().includes(`/segments/${id}`)) : null;
          await page.keyboard.press("Enter");
          await line.filter({ hasText: text }).waitFor();
          await sent;
        }
        if (end === "reload") await page.reload({ waitUntil: "commit" });
        else await page.close();
        hold(false);
        for (const [id, text] of typed) assert(await eventually(async () => (await savedText(id)) === text), `${name}: line ${id} saved as ${await savedText(id)}`);
        if (end === "reload") {
          await page.reload();
          for (const [id, text] of typed) await page.locator(`.sentence[data-segment="${id}"]`).filter({ hasText: text }).waitFor();
          assert(errors.length === 0, errors.join("\n"));
        }
        await context.close();
      }
    } finally {
      if (held) hold(false);
      await reset();
    }
  });

  test("a secondary click on the home list opens the row's menu over a row, and elsewhere leaves the page's own menu as it was", async () => {
    // [case, a plain browser or the shell, what is clicked, whether some text is selected first, the page's own menu cancelled, the row's menu opened]
    const cases = [
      ["browser, day heading", true, "heading", false, false, false],
      ["browser, row", true, "row", false, true, true],
      ["shell, day heading", false, "heading", false, true, false],
      ["shell, day heading, text selected", false, "heading", true, false, false],
      ["shell, row", false, "row", false, true, true],
    ];
    for (const [name, plainBrowser, where, select, cancelled, menu] of cases) {
      const { page, context, errors } = await openPage({ bridge: { plainBrowser } });
      const list = page.getByRole("list", { name: "会议列表" });
      const heading = list.locator(".day-heading").filter({ hasText: "今天" });
      await heading.waitFor();
      await rowLink(page, "每日站会").waitFor();
      const target = where === "heading" ? heading : rowLink(page, "每日站会");
      if (select) {
        // Text selected elsewhere on the page (the list's own text is not selectable).
        await page.evaluate(() => {
          const text = document.body.appendChild(document.createElement("p"));
          text.className = "selectable";
          text.textContent = "选中的文字";
          window.getSelection().selectAllChildren(text);
        });
      }
      // Whether the click's event reached the window cancelled: the page's own menu then stays shut.
      await page.evaluate(() => window.addEventListener("contextmenu", (e) => setTimeout(() => (window.__menuCancelled = e.defaultPrevented)), { once: true, capture: true }));
      await target.click({ button: "right" });
      await page.waitForFunction(() => window.__menuCancelled !== undefined);
      const seen = await page.evaluate(() => window.__menuCancelled);
      const opened = await page.getByRole("menuitem", { name: "重命名" }).isVisible();
      assert(seen === cancelled && opened === menu, `${name}: the page's own menu cancelled ${seen}, the row's menu open ${opened}`);
      assert(errors.length === 0, errors.join("\n"));
      await context.close();
    }
  });

  test("renaming a meeting from its row opens the title to edit, and the meeting's heading edits its title", async ({ backend }) => {
    const { page, context, errors } = await openPage();
    const textOf = () => page.evaluate(() => ({ text: document.activeElement?.textContent, selected: window.getSelection()?.toString() }));
    await rowLink(page, "每日站会").click({ button: "right" });
    await page.getByRole("menuitem", { name: "重命名" }).click();
    const editor = page.getByRole("textbox", { name: "会议名称" });
    await editor.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "会议名称");
    const opened = await textOf();
    assert(opened.text === "每日站会" && opened.selected === "每日站会", `the row's editor opened with ${JSON.stringify(opened)}`);
    await page.keyboard.press("End");
    await page.keyboard.type("2");
    await page.keyboard.press("Enter");
    await rowLink(page, "每日站会2").waitFor();
    const meeting = async () => (await backend.api("GET", `/meetings/${pageMeetings.standup}`)).meeting.title;
    assert(await eventually(async () => (await meeting()) === "每日站会2"), `saved ${await meeting()}`);

    // The heading on the meeting's page: focused, it holds the title.
    await rowLink(page, "每日站会2").click();
    const heading = page.getByRole("heading", { name: "会议标题" });
    await page.waitForFunction(() => document.querySelector("h1.meeting-title")?.textContent === "每日站会2");
    await heading.click();
    assert((await textOf()).text === "每日站会2", `the heading holds ${JSON.stringify(await textOf())}`);
    await page.keyboard.press("End");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("h1.meeting-title")?.textContent === "每日站会" && document.activeElement?.tagName !== "H1");
    assert(await eventually(async () => (await meeting()) === "每日站会"), `saved ${await meeting()}`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("every text of the everyday pages meets AA contrast, light and dark, at two sizes", async ({ backend }) => {
    // A folder holding a meeting, open: its count sits on the highlighted row.
    const folder = await backend.api("POST", "/folders", { name: "季度会议", icon: "star", color: "violet" });
    await backend.api("PATCH", `/meetings/${pageMeetings.standup}`, { folderId: folder.id });
    const findInTranscript = async (page) => {
      await page.getByRole("button", { name: "在转写里查找" }).click();
      await page.getByRole("textbox", { name: "在转写里查找" }).fill("需要");
      await page.getByRole("textbox", { name: "在转写里查找" }).press("Enter");
      await page.locator(".sentence mark.current").waitFor();
    };
    const palette = async (page) => {
      await page.keyboard.press("Control+KeyK");
      await page.getByRole("combobox", { name: "搜索" }).fill("产品");
      await page.getByRole("listbox", { name: "搜索结果" }).locator("mark").first().waitFor();
    };
    const pages = [
      ["home", "#/", (page) => page.getByRole("list", { name: "会议列表" }).getByText("今天", { exact: true })],
      ["palette-empty", "#/", (page) => page.getByRole("list", { name: "会议列表" }).getByText("今天", { exact: true }), (page) => page.keyboard.press("Control+KeyK").then(() => page.getByText("最近会议").waitFor())],
      ["palette", "#/", (page) => page.getByRole("list", { name: "会议列表" }).getByText("今天", { exact: true }), palette],
      ["folder", `#/folders/${folder.id}`, (page) => page.getByRole("heading", { name: "季度会议" })],
      ["meeting-minutes", `#/meetings/${pageMeetings.rich}`, (page) => page.getByText("核心结论")],
      ["meeting-transcript", `#/meetings/${pageMeetings.rich}?tab=transcript`, (page) => page.getByRole("button", { name: "我觉得移动端的体验还需要优化。" })],
      ["meeting-find", `#/meetings/${pageMeetings.rich}?tab=transcript`, (page) => page.getByRole("button", { name: "我觉得移动端的体验还需要优化。" }), findInTranscript],
      ["meeting-export", `#/meetings/${pageMeetings.rich}`, (page) => page.getByText("核心结论"), (page) => page.getByRole("button", { name: "导出", exact: true }).click().then(() => page.getByRole("dialog", { name: "导出" }).waitFor())],
      ["new-folder", "#/", (page) => page.getByRole("list", { name: "会议列表" }).getByText("今天", { exact: true }), (page) => page.keyboard.press("Control+KeyK").then(() => page.getByRole("option", { name: "新建文件夹" }).click()).then(() => page.getByRole("dialog").waitFor())],
      ["trash", "#/trash", (page) => page.getByRole("heading", { name: "回收站" })],
    ];
    const failures = [];
    try {
      for (const colorScheme of ["light", "dark"]) {
        for (const size of [{ width: 1280, height: 800 }, { width: 1080, height: 600 }]) {
          const { page, context } = await openPage({ size, colorScheme });
          for (const [name, hash, ready, act] of pages) {
            await page.evaluate((h) => (location.hash = h), hash);
            await ready(page).first().waitFor();
            if (act) await act(page);
            await settled(page);
            const label = `${name}-${size.width}x${size.height}-${colorScheme}`;
            await shot(page, `look-${label}`);
            for (const failure of await contrastFailures(page)) failures.push(`${label}: ${failure}`);
            // Whatever was opened on top closes again.
            for (let open = await page.locator("[data-modal]").count(); open > 0; open -= 1) {
              await page.keyboard.press("Escape");
              await page.waitForFunction((n) => document.querySelectorAll("[data-modal]").length < n, open);
            }
          }
          await context.close();
        }
      }
    } finally {
      // Deleting the folder unfiles its meeting.
      await backend.api("DELETE", `/folders/${folder.id}`);
    }
    assert(failures.length === 0, `below AA:\n${failures.join("\n")}`);
  });

  test("a trashed meeting is listed in the trash and restored from there", async ({ backend }) => {
    await backend.api("DELETE", `/meetings/${pageMeetings.old}`);
    const { page, context, errors } = await openPage({ hash: "#/trash" });
    await page.getByRole("heading", { name: "回收站" }).waitFor();
    const row = page.getByRole("listitem").filter({ hasText: "年度规划" });
    await row.getByText("剩余 30 天").waitFor();
    await shot(page, "trash");
    await row.hover();
    await row.getByRole("button", { name: "恢复" }).click();
    await page.getByText("回收站为空").waitFor();
    assert(await eventually(async () => (await backend.api("GET", `/meetings/${pageMeetings.old}`)).meeting.trashedAt === null), "still trashed");
    await page.getByRole("link", { name: "会议", exact: true }).click();
    await rowLink(page, "年度规划").waitFor();
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });
}

// A transcript far longer than one view draws, on a data folder of its own.
const longTranscript = "0190a1b2-0000-7000-8000-00000000b001";

export function prepareLongTranscript(serve, data) {
  seed(serve, data, [longMeeting(longTranscript, { startedAt: localNoon(1) })]);
}

export function longTranscriptTests({ test, assert, openPage }) {
  test("moving by arrow onto a transcript line not drawn yet focuses it as it is drawn, and a late frame takes no focus back", async () => {
    const { page, context, errors } = await openPage({ hash: `#/meetings/${longTranscript}?tab=transcript` });
    const focused = () => page.evaluate(() => {
      const a = document.activeElement;
      if (a?.matches(".sentence")) return `line ${a.dataset.segment}`;
      if (a?.matches(".edit-sentence")) return `edit button of line ${a.previousElementSibling?.dataset.segment}`;
      return a?.tagName ?? "nothing";
    });
    await page.locator('.sentence[data-segment="1"]').waitFor();
    await settled(page);
    // The last line drawn, its next one not yet.
    const last = await page.evaluate(() => Math.max(...[...document.querySelectorAll(".sentence")].map((e) => Number(e.dataset.segment))));
    assert(last < 120, `every line is drawn (${last})`);
    await page.locator(`.sentence[data-segment="${last}"]`).evaluate((e) => e.focus({ preventScroll: true }));
    await holdPageFrames(page);
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction((n) => document.querySelector(`.sentence[data-segment="${n}"]`), last + 1, { polling: 50 });
    const moved = await focused();
    await page.keyboard.press("Tab");
    const tabbed = await focused();
    await releasePageFrames(page);
    const after = await focused();
    assert(moved === `line ${last + 1}` && tabbed === `edit button of line ${last + 1}` && after === tabbed, `ArrowDown focused ${moved}, Tab then ${tabbed}, the late frames left ${after}`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });
}
