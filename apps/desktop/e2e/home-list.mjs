// The home list over more meetings than one window of rows holds: it reads
// an outline and windows of rows, never the whole list, and still shows,
// counts, selects and trashes every meeting.
import { eventually, seedGenerated } from "./fixtures.mjs";

// Generated meetings are "例会 1" (the newest) to "例会 N", a third of a day apart.
export const homeListCount = 150;

export function prepareHomeList(serve, data) {
  seedGenerated(serve, data, homeListCount);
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
    const list = page.getByRole("list", { name: "会议列表" });
    await list.getByRole("link", { name: /例会 1(\D|$)/ }).first().waitFor();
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
            if (url.pathname === "/v1/meetings" && url.searchParams.has("cursor")) {
              const drawn = [...document.querySelectorAll('[aria-label="会议列表"] [role="listitem"]')].map((el) => Number(el.dataset.index));
              window.__windowAsks.push({ cursor: url.searchParams.get("cursor"), firstDrawn: Math.min(...drawn) });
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
    const list = page.getByRole("list", { name: "会议列表" });
    await list.getByRole("link", { name: /例会 1(\D|$)/ }).first().waitFor();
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
}
