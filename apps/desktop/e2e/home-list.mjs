// The home list over more meetings than one window of rows holds: it reads
// an outline and windows of rows, never the whole list, and still shows,
// counts, selects and trashes every meeting.
import { eventually, seedGenerated } from "./fixtures.mjs";

// Generated meetings are "例会 1" (the newest) to "例会 N", a third of a day apart.
export const homeListCount = 150;

export function prepareHomeList(serve, data) {
  seedGenerated(serve, data, homeListCount);
}

/** The list once its first rows are drawn and the whole of it is laid out (the header counts it). */
async function laidOut(page) {
  const list = page.getByRole("list", { name: "会议列表" });
  await list.getByRole("link", { name: /例会 1(\D|$)/ }).first().waitFor();
  await page.getByText(`${homeListCount} 场`, { exact: true }).waitFor();
  return list;
}

/** The list's scrolling box. */
const scrollList = (page, fraction) =>
  page.evaluate((fraction) => {
    const list = document.querySelector('[aria-label="会议列表"]');
    let scroller = list.parentElement;
    while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
    scroller.scrollTop = Math.round((scroller.scrollHeight - scroller.clientHeight) * fraction);
  }, fraction);

/**
 * The numbers of the meetings in view, in list order, once every row in view
 * is drawn (rows left from before a scroll are out of view and do not count).
 */
const drawnNumbers = (page) =>
  page.waitForFunction(() => {
    const list = document.querySelector('[aria-label="会议列表"]');
    if (!list) return null;
    let scroller = list.parentElement;
    while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
    const view = scroller.getBoundingClientRect();
    const inView = [...list.querySelectorAll('[role="listitem"]')]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom;
      })
      .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
    if (inView.some((el) => el.querySelector(".row-pending"))) return null;
    const titles = inView.filter((el) => el.querySelector("a")).map((el) => el.querySelector("a").textContent.match(/例会 (\d+)/)?.[1]);
    return titles.length > 0 && titles.every(Boolean) ? titles.map(Number) : null;
  }, null, { polling: "raf" }).then((h) => h.jsonValue());


/**
 * Counts, through React's developer-tools hook, how often each meeting row
 * element of the page is drawn: a row drawn again gets new props.
 */
const countRowDraws = () => {
  const draws = new Map();
  window.__rowDraws = draws;
  const visit = (root) => {
    const stack = [root.current];
    while (stack.length > 0) {
      const fiber = stack.pop();
      const el = fiber.stateNode;
      if (typeof fiber.type === "string" && el instanceof Element && el.classList.contains("meeting-row")) {
        const seen = draws.get(el);
        if (!seen) draws.set(el, { props: fiber.memoizedProps, count: 1, id: el.dataset.meeting });
        else if (seen.props !== fiber.memoizedProps) {
          seen.props = fiber.memoizedProps;
          seen.count++;
        }
      } else if (fiber.child) stack.push(fiber.child);
      if (fiber.sibling) stack.push(fiber.sibling);
    }
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => undefined,
    onScheduleFiberRoot: () => undefined,
    onCommitFiberRoot: (_id, root) => visit(root),
    onPostCommitFiberRoot: () => undefined,
    onCommitFiberUnmount: () => undefined,
  };
};

/** The meeting id of the row titled `title`. */
const rowId = (page, title) =>
  page.locator(".meeting-row", { has: page.getByRole("link", { name: new RegExp(`${title}(\\D|$)`) }) }).getAttribute("data-meeting");

export function homeListTests({ test, assert, openPage }) {
  test("the home list over more meetings than a window reads them in windows and still shows, counts, picks and trashes them all", async ({ backend }) => {
    const { page, context, errors } = await openPage({
      prepare: async (ctx) => {
        ctx.on("request", (request) => {
          const url = new URL(request.url());
          if (url.pathname === "/v1/meetings" && !url.searchParams.has("limit")) errors.push(`the page asked for the whole list: ${url.search}`);
        });
      },
    });
    const list = page.getByRole("list", { name: "会议列表" });
    await list.getByRole("link", { name: /例会 1(\D|$)/ }).first().waitFor();
    await page.getByText(`${homeListCount} 场`, { exact: true }).waitFor();

    // Every place in the list shows its own meetings in order, a jump to the middle and the end included.
    for (const fraction of [0.5, 1, 0]) {
      await scrollList(page, fraction);
      const numbers = await drawnNumbers(page);
      assert(numbers.every((n, i) => i === 0 || n === numbers[i - 1] + 1), `the rows at ${fraction} are out of order: ${numbers.join(",")}`);
      if (fraction === 1) assert(numbers.at(-1) === homeListCount, `the end shows ${numbers.at(-1)}, not the oldest meeting`);
      if (fraction === 0) assert(numbers[0] === 1, `the top shows ${numbers[0]}, not the newest meeting`);
    }
    // The last day's heading counts the rows under it.
    await scrollList(page, 1);
    const lastDay = await page.waitForFunction((oldest) => {
      const list = document.querySelector('[aria-label="会议列表"]');
      let scroller = list.parentElement;
      while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
      // At the end: every drawn item down to the last, the last day's heading among them.
      if (Math.abs(scroller.scrollTop + scroller.clientHeight - scroller.scrollHeight) > 2) return null;
      const items = [...list.querySelectorAll('[role="listitem"]')].sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
      const heading = items.findLastIndex((el) => el.querySelector("h2"));
      if (heading < 0 || items.some((el) => el.querySelector(".row-pending")) || !items.at(-1).textContent.includes(oldest)) return null;
      const count = Number(items[heading].textContent.match(/(\d+) 场/)?.[1]);
      return { count, rows: items.length - heading - 1 };
    }, `例会 ${homeListCount}`, { polling: "raf" }).then((h) => h.jsonValue());
    assert(lastDay.count === lastDay.rows, `the last day says ${lastDay.count} 场 over ${lastDay.rows} rows`);

    // Picking one and then all picks every listed meeting, those never drawn too.
    await scrollList(page, 0);
    await list.getByRole("link", { name: /例会 2(\D|$)/ }).click({ modifiers: ["Control"] });
    const bar = page.getByRole("toolbar", { name: "选中的会议" });
    await bar.getByText("已选 1 场").waitFor();
    await page.keyboard.press("Control+a");
    await bar.getByText(`已选 ${homeListCount} 场`).waitFor();
    await bar.getByRole("button", { name: "移到回收站" }).click();
    // Held under the pointer: on two busy processors the checks below can
    // outlast the toast's four seconds, and its undo is what comes next.
    await page.getByText(`${homeListCount} 场会议已移到回收站`).hover();
    await page.getByText("暂无会议").waitFor();
    assert(
      await eventually(async () => (await backend.api("GET", "/meetings?trashed=true")).length === homeListCount),
      "not every meeting reached the trash",
    );
    await page.getByRole("region", { name: "通知" }).getByRole("button", { name: "撤销" }).click();
    await page.getByText(`${homeListCount} 场`, { exact: true }).waitFor();
    assert(await eventually(async () => (await backend.api("GET", "/meetings?trashed=true")).length === 0), "undo left meetings in the trash");
    await scrollList(page, 1);
    const back = await drawnNumbers(page);
    assert(back.at(-1) === homeListCount, `after undo the end shows ${back.at(-1)}`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("the first rows are drawn from the first window before the outline answers, and stay where they are when it comes", async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let outline = "not asked";
    const { page, context, errors } = await openPage({
      prepare: (ctx) =>
        ctx.route("**/v1/meetings/outline*", async (route) => {
          if (route.request().method() !== "GET") return route.fallback();
          outline = "held";
          await held;
          await route.fallback();
          outline = "answered";
        }),
    });
    const list = page.getByRole("list", { name: "会议列表" });
    await list.getByRole("link", { name: /例会 1(\D|$)/ }).first().waitFor();
    assert(outline === "held", `the first row came with the outline ${outline}`);
    // What the first screen shows: each item's words and place.
    const screen = () =>
      page.evaluate(() => {
        const list = document.querySelector('[aria-label="会议列表"]');
        let scroller = list.parentElement;
        while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
        const view = scroller.getBoundingClientRect();
        return [...list.querySelectorAll('[role="listitem"]')]
          .map((el) => ({ text: el.textContent, top: Math.round(el.getBoundingClientRect().top) }))
          .filter((item) => item.top < view.bottom)
          .sort((a, b) => a.top - b.top);
      });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const before = await screen();
    assert(before.length > 10 && before.every((item) => !/^\s*$/.test(item.text)), `the first screen shows ${JSON.stringify(before)}`);
    // No count the outline has not told yet.
    assert((await page.locator(".page-header .meta").count()) === 0, "the header counts the list before its outline came");
    release();
    await page.getByText(`${homeListCount} 场`, { exact: true }).waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const after = await screen();
    assert(JSON.stringify(after.slice(0, before.length)) === JSON.stringify(before), `the first screen changed when the outline came:\n${JSON.stringify(before)}\n${JSON.stringify(after)}`);
    // And the rest of the list is there.
    await scrollList(page, 1);
    const end = await drawnNumbers(page);
    assert(end.at(-1) === homeListCount, `the end shows ${end.at(-1)}`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("a move of every meeting the list shows, picked with Ctrl+A, is one request that moves them all, and its undo puts them back", async ({ backend }) => {
    const folder = await backend.api("POST", "/folders", { name: "归档", icon: "", color: "" });
    const moves = [];
    const { page, context, errors } = await openPage({
      prepare: async (ctx) => {
        ctx.on("request", (request) => {
          const url = new URL(request.url());
          if (request.method() === "POST" && url.pathname === "/v1/meetings/move") moves.push(JSON.parse(request.postData()));
          else if (request.method() === "PATCH" && url.pathname.startsWith("/v1/meetings/")) errors.push(`a request per meeting: PATCH ${url.pathname}`);
        });
      },
    });
    const inFolder = async () => (await backend.api("GET", `/meetings/outline?folderId=${folder.id}`)).total;
    const list = await laidOut(page);
    await list.getByRole("link", { name: /例会 2(\D|$)/ }).click({ modifiers: ["Control"] });
    const bar = page.getByRole("toolbar", { name: "选中的会议" });
    await bar.getByText("已选 1 场").waitFor();
    await page.keyboard.press("Control+a");
    await bar.getByText(`已选 ${homeListCount} 场`).waitFor();
    await bar.getByRole("button", { name: "移到文件夹" }).click();
    await page.getByRole("menuitem", { name: "归档" }).click();
    await page.getByText(`${homeListCount} 场会议已移到「归档」`).waitFor();
    assert(moves.length === 1 && moves[0].ids.length === homeListCount && moves[0].folderId === folder.id, `the move was sent as ${moves.length} requests`);
    assert((await inFolder()) === homeListCount, "not every meeting reached the folder");
    await page.getByRole("region", { name: "通知" }).getByRole("button", { name: "撤销" }).click();
    assert(await eventually(async () => (await inFolder()) === 0), "undo left meetings in the folder");
    assert(moves.length === 2 && moves[1].folderId === "", `the undo was sent as ${moves.length - 1} requests`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("a jump in the home list asks for its rows before it draws the jump, and reads no layout of the list as it renders", async () => {
    const { page, context, errors } = await openPage({
      prepare: (ctx) =>
        ctx.addInitScript(() => {
          // For each window asked for: the first item the list had drawn at that moment.
          window.__windowAsks = [];
          const fetch = window.fetch;
          window.fetch = function (input, init) {
            const url = new URL(typeof input === "string" ? input : input.url);
            const cursor = url.pathname === "/v1/meetings/window" ? JSON.parse(init.body).cursor : undefined;
            if (cursor !== undefined) {
              const drawn = [...document.querySelectorAll('[aria-label="会议列表"] [role="listitem"]')].map((el) => Number(el.dataset.index));
              window.__windowAsks.push({ cursor, firstDrawn: Math.min(...drawn) });
            }
            return fetch.call(this, input, init);
          };
          window.__listTopReads = 0;
          const offsetTop = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetTop");
          Object.defineProperty(HTMLElement.prototype, "offsetTop", {
            configurable: true,
            get() {
              if (this.getAttribute("aria-label") === "会议列表") window.__listTopReads++;
              return offsetTop.get.call(this);
            },
          });
        }),
    });
    const list = await laidOut(page);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const readsBefore = await page.evaluate(() => window.__listTopReads);
    await scrollList(page, 1);
    await drawnNumbers(page);
    const asks = await page.evaluate(() => window.__windowAsks);
    assert(asks.length > 0, "no window was asked for");
    // Every window was asked for while the list still showed the top.
    for (const ask of asks) assert(ask.firstDrawn === 0, `the window after ${ask.cursor} was asked for once item ${ask.firstDrawn} was drawn`);
    const reads = (await page.evaluate(() => window.__listTopReads)) - readsBefore;
    assert(reads === 0, `the list's place was read ${reads} times while it scrolled`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });
  test("a jump takes the rows it scrolled away from out of the list only once it has drawn its own, whose menu buttons follow", async () => {
    const { page, context, errors } = await openPage();
    const list = await laidOut(page);
    // Every row drawn in the list (an item of its own, or in place of a
    // placeholder) and every item with a row taken out of it, in order.
    await page.evaluate(() => {
      window.__rowChanges = [];
      const list = document.querySelector('[aria-label="会议列表"]');
      const row = (node) => node instanceof Element && (node.matches("a.row-link") || node.querySelector("a.row-link") !== null);
      new MutationObserver((records) => {
        for (const record of records) {
          if (record.target === list) for (const node of record.removedNodes) if (row(node)) window.__rowChanges.push({ out: Number(node.dataset.index) });
          const item = record.target === list ? null : record.target.closest('[role="listitem"]');
          for (const node of record.addedNodes)
            if (row(node)) window.__rowChanges.push({ in: Number((item ?? node).dataset.index), button: (item ?? node).querySelector('[aria-label="更多"]') !== null });
        }
      }).observe(list, { childList: true, subtree: true });
    });
    const before = await page.evaluate(() => [...document.querySelectorAll('[aria-label="会议列表"] [role="listitem"]')].map((el) => Number(el.dataset.index)));
    await scrollList(page, 1);
    const numbers = await drawnNumbers(page);
    assert(numbers.at(-1) === homeListCount, `the end shows ${numbers.at(-1)}`);
    // The rows in view now, and the list once the rows from the top are gone.
    const shown = await page.evaluate(() => {
      const list = document.querySelector('[aria-label="会议列表"]');
      let scroller = list.parentElement;
      while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
      const view = scroller.getBoundingClientRect();
      return [...list.querySelectorAll('[role="listitem"]')]
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return el.querySelector("a.row-link") && r.bottom > view.top && r.top < view.bottom;
        })
        .map((el) => Number(el.dataset.index));
    });
    const top = Math.max(...before);
    await page.waitForFunction((top) => [...document.querySelectorAll('[aria-label="会议列表"] [role="listitem"]')].every((el) => Number(el.dataset.index) > top), top);
    const changes = await page.evaluate(() => window.__rowChanges);
    const firstOut = changes.findIndex((c) => "out" in c);
    assert(firstOut >= 0, "no row was taken out of the list");
    for (const index of shown) {
      const drawn = changes.findIndex((c) => c.in === index);
      assert(drawn >= 0 && drawn < firstOut, `row ${index} in view was drawn ${drawn < 0 ? "without being seen" : "only after the rows from the top began to go"}: ${JSON.stringify(changes.slice(0, 12))}`);
      // Its menu's button, a third of a row's drawing, comes after the rows.
      assert(!changes[drawn].button, `row ${index} was drawn with its menu button`);
    }
    // And it does come, and opens that row's menu.
    const last = page.locator(".meeting-row", { has: page.getByRole("link", { name: new RegExp(`例会 ${homeListCount}(\\D|$)`) }) });
    await last.getByRole("button", { name: "更多" }).click();
    await page.getByRole("menuitem", { name: "重命名" }).click();
    const editor = page.getByRole("textbox", { name: "会议名称" });
    await editor.waitFor();
    assert((await editor.textContent()) === `例会 ${homeListCount}`, `renaming opened ${await editor.textContent()}`);
    await page.keyboard.press("Escape");
    for (const index of shown)
      assert((await list.locator(`[data-index="${index}"]`).getByRole("button", { name: "更多" }).count()) === 1, `row ${index} has no menu button`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });
  test("rows already drawn are not drawn again as the list scrolls and windows of rows arrive", async () => {
    const { page, context, errors } = await openPage({ prepare: (ctx) => ctx.addInitScript(countRowDraws) });
    const list = await laidOut(page);
    // Down the whole list a little at a time: every frame a scroll
    // notification, and the next window read while the rows above it show.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const list = document.querySelector('[aria-label="会议列表"]');
          let scroller = list.parentElement;
          while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
          const step = () => {
            if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) return resolve();
            scroller.scrollTop += 90;
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    const numbers = await drawnNumbers(page);
    assert(numbers.at(-1) === homeListCount, `the end shows ${numbers.at(-1)}`);
    const draws = await page.evaluate(() => [...window.__rowDraws.values()].map(({ id, count }) => ({ id, count })));
    assert(draws.length > homeListCount / 2, `only ${draws.length} rows were drawn down the list`);
    const again = draws.filter((d) => d.count > 1);
    assert(again.length === 0, `${again.length} of ${draws.length} rows were drawn again, up to ${Math.max(...again.map((d) => d.count))} times`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });

  test("a row's menus open by its button, the keyboard and a right click, with the same items, and act on that row's meeting", async ({ backend }) => {
    const { page, context, errors } = await openPage();
    const list = page.getByRole("list", { name: "会议列表" });
    const link = (n) => list.getByRole("link", { name: new RegExp(`例会 ${n}(\\D|$)`) });
    const moreOf = (n) => page.locator(".meeting-row", { has: page.getByRole("link", { name: new RegExp(`例会 ${n}(\\D|$)`) }) }).getByRole("button", { name: "更多" });
    await link(1).waitFor();
    const items = async () => {
      const menu = page.getByRole("menu");
      await menu.getByRole("menuitem").first().waitFor();
      return (await menu.getByRole("menuitem").allTextContents()).map((t) => t.trim());
    };
    const expected = JSON.stringify(["重命名", "移到文件夹", "移到回收站"]);
    const closed = () => page.waitForFunction(() => document.querySelectorAll("[role=menu]").length === 0);

    // A right click on one row, then on another: each its own meeting's menu.
    await link(3).click({ button: "right" });
    assert(JSON.stringify(await items()) === expected, `the context menu holds ${JSON.stringify(await items())}`);
    await page.keyboard.press("Escape");
    await closed();
    const fourth = await rowId(page, "例会 4");
    await link(4).click({ button: "right" });
    await page.getByRole("menuitem", { name: "重命名" }).click();
    const editor = page.getByRole("textbox", { name: "会议名称" });
    await editor.waitFor();
    assert((await editor.textContent()) === "例会 4", `renaming opened ${await editor.textContent()}`);
    const editing = await page.locator(".meeting-row", { has: editor }).getAttribute("data-meeting");
    assert(editing === fourth, `the title of ${editing}, not of ${fourth}, opened to edit`);
    await page.keyboard.press("Escape");
    await link(4).waitFor();

    // By keyboard: the menu key on a focused row, then Enter on its button.
    await link(2).focus();
    await page.keyboard.press("Shift+F10");
    assert(JSON.stringify(await items()) === expected, `the menu key's menu holds ${JSON.stringify(await items())}`);
    await page.keyboard.press("Escape");
    await closed();
    const more = moreOf(2);
    await more.focus();
    await page.keyboard.press("Enter");
    assert(JSON.stringify(await items()) === expected, `the button's menu holds ${JSON.stringify(await items())}`);
    assert((await more.getAttribute("aria-expanded")) === "true", "the open menu's button does not say so");
    await page.keyboard.press("Escape");
    await closed();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "更多" && document.activeElement.closest(".meeting-row")?.textContent.includes("例会 2"));

    // A row scrolled out of the list takes its open menu with it, either menu.
    for (const open of [() => moreOf(1).click(), () => link(1).click({ button: "right" })]) {
      await scrollList(page, 0);
      await open();
      await page.getByRole("menuitem", { name: "重命名" }).waitFor();
      await scrollList(page, 1);
      await drawnNumbers(page);
      await closed();
    }
    // And a rename left by scrolling away is over: the row comes back as a title.
    await scrollList(page, 0);
    await link(1).click({ button: "right" });
    await page.getByRole("menuitem", { name: "重命名" }).click();
    await editor.waitFor();
    await scrollList(page, 1);
    await drawnNumbers(page);
    await scrollList(page, 0);
    await link(1).waitFor();
    assert((await page.getByRole("textbox", { name: "会议名称" }).count()) === 0, "the rename came back with its row");

    // The button's menu of one row trashes that row's meeting and no other.
    const fifth = await rowId(page, "例会 5");
    await moreOf(5).click();
    await page.getByRole("menuitem", { name: "移到回收站" }).click();
    await link(5).waitFor({ state: "detached" });
    assert(
      await eventually(async () => JSON.stringify((await backend.api("GET", "/meetings?trashed=true")).map((m) => m.id)) === JSON.stringify([fifth])),
      `the trash holds ${JSON.stringify((await backend.api("GET", "/meetings?trashed=true")).map((m) => m.title))}`,
    );
    const undo = page.getByRole("region", { name: "通知" }).getByRole("button", { name: "撤销" });
    await undo.hover();
    await undo.click();
    await link(5).waitFor();
    assert(await eventually(async () => (await backend.api("GET", "/meetings?trashed=true")).length === 0), "the undo left the meeting in the trash");
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
  });
  test("a row dragged onto a folder carries the picked meetings when it is picked, else itself alone", async ({ backend }) => {
    const folder = await backend.api("POST", "/folders", { name: "拖放目标", icon: "star", color: "violet" });
    const { page, context, errors } = await openPage();
    const list = page.getByRole("list", { name: "会议列表" });
    const link = (n) => list.getByRole("link", { name: new RegExp(`例会 ${n}(\\D|$)`) });
    const target = page.getByRole("navigation", { name: "导航" }).getByRole("link", { name: "拖放目标" });
    await link(1).waitFor();
    await target.waitFor();
    const drag = async (n) => {
      const from = await link(n).locator(".row-time").boundingBox();
      const to = await target.boundingBox();
      await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + from.width / 2 + 12, from.y + from.height / 2, { steps: 3 });
      await page.locator(".drag-label").getByText(n === 3 ? "2 场会议" : `例会 ${n}`).waitFor();
      await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 5 });
      // Dropped once the folder shows that it would take the drop.
      await page.locator(".folder-row.drop-over", { has: page.getByRole("link", { name: "拖放目标" }) }).waitFor();
      await page.mouse.up();
      await page.locator(".drag-label").waitFor({ state: "detached" });
    };
    const inFolder = async () => (await backend.api("GET", "/meetings")).filter((m) => m.folderId === folder.id).map((m) => m.title).sort();
    await link(2).click({ modifiers: ["Control"] });
    await link(3).click({ modifiers: ["Control"] });
    await page.getByRole("toolbar", { name: "选中的会议" }).getByText("已选 2 场").waitFor();
    await drag(3);
    assert(await eventually(async () => JSON.stringify(await inFolder()) === JSON.stringify(["例会 2", "例会 3"])), `the folder holds ${JSON.stringify(await inFolder())}`);
    await drag(6);
    assert(await eventually(async () => JSON.stringify(await inFolder()) === JSON.stringify(["例会 2", "例会 3", "例会 6"])), `the folder holds ${JSON.stringify(await inFolder())}`);
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
    for (const m of await backend.api("GET", "/meetings")) if (m.folderId === folder.id) await backend.api("PATCH", `/meetings/${m.id}`, { folderId: "" });
    await backend.api("DELETE", `/folders/${folder.id}`);
  });

  test("a row the keyboard reaches shows its menu button in place of its duration, a folder in place of its count", async ({ backend }) => {
    const folder = await backend.api("POST", "/folders", { name: "键盘文件夹", icon: "star", color: "teal" });
    const moved = (await backend.api("GET", "/meetings")).find((m) => m.title === "例会 5");
    await backend.api("PATCH", `/meetings/${moved.id}`, { folderId: folder.id });
    const { page, context, errors } = await openPage();
    const row = page.locator(".meeting-row", { has: page.getByRole("link", { name: /例会 2(\D|$)/ }) });
    const folderRow = page.locator(".folder-row", { has: page.getByRole("link", { name: "键盘文件夹" }) });
    await row.getByRole("button", { name: "更多" }).waitFor();
    await folderRow.locator(".count").waitFor();
    // What of the row's text shows where its shown menu button is drawn.
    const covered = (el) => {
      const button = el.querySelector(".row-more button, button.row-more, .row-more");
      const shown = (e) => getComputedStyle(e).visibility !== "hidden" && Number(getComputedStyle(e).opacity) > 0 && e.getClientRects().length > 0;
      if (!button || !shown(button)) return "the menu button is not shown";
      const b = button.getBoundingClientRect();
      const under = [...el.querySelectorAll(".row-duration, .count")].filter((t) => {
        const r = t.getBoundingClientRect();
        return shown(t) && r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top;
      });
      return under.map((t) => t.textContent).join(", ");
    };
    for (const [what, target] of [
      ["the row's link", row.getByRole("link")],
      ["the row's menu button", row.getByRole("button", { name: "更多" })],
      ["the folder's link", folderRow.getByRole("link")],
      ["the folder's menu button", folderRow.getByRole("button", { name: "更多" })],
    ]) {
      await target.focus();
      const owner = what.startsWith("the row") ? row : folderRow;
      const under = await owner.evaluate(covered);
      assert(under === "", `with ${what} focused, under the menu button: ${under}`);
    }
    assert(errors.length === 0, errors.join("\n"));
    await context.close();
    await backend.api("PATCH", `/meetings/${moved.id}`, { folderId: "" });
    await backend.api("DELETE", `/folders/${folder.id}`);
  });
}
