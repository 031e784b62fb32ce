// End-to-end checks of the calendar page against kelvary-serve reading a vdir
// calendar folder through the helper: recurring, all-day, overlapping and
// cross-midnight events in the month and week views, and a meeting recorded
// during an event.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { contrastFailures } from "./contrast.mjs";
import { eventually, richMeeting, seed } from "./fixtures.mjs";
import { settled } from "./settled.mjs";

// Past events included as they are shown: their look must hold AA too.
async function checkContrast(page, label, into) {
  for (const failure of await contrastFailures(page)) into.push(`${label}: ${failure}`);
}

const pad = (n) => String(n).padStart(2, "0");
const stamp = (t) => {
  const d = new Date(t);
  return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}T${pad(d.getHours())}${pad(d.getMinutes())}00`;
};
const dateOnly = (t) => {
  const d = new Date(t);
  return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}`;
};
const monday = () => {
  const d = new Date();
  const day = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() - ((day.getDay() + 6) % 7));
};
const at = (dayOffset, h, m = 0) => {
  const mon = monday();
  return new Date(mon.getFullYear(), mon.getMonth(), mon.getDate() + dayOffset, h, m).getTime();
};

export const calendarMeeting = "0190a1b2-0000-7000-8000-00000000c001";
const recordedUid = "recorded-review";

function ics(calendarName, color, events) {
  const lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//kelvary e2e//EN", `X-WR-CALNAME:${calendarName}`, `X-APPLE-CALENDAR-COLOR:${color}`];
  for (const e of events) {
    lines.push("BEGIN:VEVENT", `UID:${e.uid}`, `DTSTAMP:${stamp(Date.now())}`, `SUMMARY:${e.title}`);
    if (e.allDay) lines.push(`DTSTART;VALUE=DATE:${dateOnly(e.start)}`, `DTEND;VALUE=DATE:${dateOnly(e.end)}`);
    else lines.push(`DTSTART:${stamp(e.start)}`, `DTEND:${stamp(e.end)}`);
    if (e.rrule) lines.push(`RRULE:${e.rrule}`);
    if (e.location) lines.push(`LOCATION:${e.location}`);
    for (const name of e.attendees ?? []) lines.push(`ATTENDEE;CN=${name}:mailto:${encodeURIComponent(name)}@example.com`);
    lines.push("END:VEVENT");
  }
  lines.push("END:VCALENDAR");
  return lines.join("\r\n") + "\r\n";
}

function writeCalendar(folder, name, color, events) {
  const dir = path.join(folder, name);
  mkdirSync(dir, { recursive: true });
  for (const e of events) writeFileSync(path.join(dir, `${e.uid}.ics`), ics(name, color, [e]));
}

/** The vdir folder and the meeting recorded during one of its events. */
export function prepareCalendar(serve, data) {
  const vdir = path.join(data, "vdir");
  writeCalendar(vdir, "工作", "#3366FF", [
    { uid: "standup", title: "每周例会", start: at(-14, 9), end: at(-14, 9, 30), rrule: "FREQ=WEEKLY;COUNT=8", attendees: ["张三", "李四"] },
    { uid: "overlap-a", title: "需求评审", start: at(1, 10), end: at(1, 10, 30), location: "三楼会议室", attendees: ["张三", "李四", "王五"] },
    { uid: "overlap-b", title: "接口对齐", start: at(1, 10, 15), end: at(1, 10, 45) },
    { uid: "overlap-c", title: "快速同步", start: at(1, 10, 40), end: at(1, 11) },
    { uid: recordedUid, title: "设计评审", start: at(2, 14), end: at(2, 15), attendees: ["王五"] },
    { uid: "late-deploy", title: "夜间发布", start: at(4, 23), end: at(5, 1) },
  ]);
  writeCalendar(vdir, "个人", "#E74C3C", [
    { uid: "holiday", title: "团建", start: at(3, 0), end: at(5, 0), allDay: true },
    { uid: "birthday", title: "生日", start: at(2, 0), end: at(3, 0), allDay: true },
    { uid: "long-trip", title: "出差上海", start: at(5, 8), end: at(6, 9) },
  ]);
  writeCalendar(vdir, "共享", "#888888", [{ uid: "shared", title: "共享日程", start: at(0, 14), end: at(0, 15) }]);
  // The user's to-dos: one due this Wednesday, one overdue since Monday.
  const todoMeeting = richMeeting("0190a1b2-0000-7000-8000-00000000c002", { startedAt: at(0, 11), title: "周一例会" });
  const actions = todoMeeting.minutes.blocks.find((b) => b.type === "actions");
  const dayText = (t) => {
    const d = new Date(t);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  };
  actions.items = [
    { ...actions.items[0], text: "给出新的登录方案", owner: "张三", due: dayText(at(2, 0)) },
    { ...actions.items[1], text: "确认测试排期", owner: "张三", due: dayText(at(0, 0)) },
  ];
  seed(serve, data, [
    todoMeeting,
    {
      id: calendarMeeting,
      title: "设计评审",
      startedAt: at(2, 14, 2),
      durationMs: 3_000_000,
      status: "ready",
      calendarEventId: `${recordedUid}@${at(2, 14)}`,
    },
  ]);
  return { KELVARY_CALENDAR_DIR: vdir };
}

export function calendarTests({ test, assert, openPage, out }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });

  test("the calendar shows the vdir events in month and week views, overlaps in columns and the recorded meeting", async ({ backend }) => {
    const contrast = [];
    // Not connected yet: the page offers to connect, and connecting shows the calendar.
    {
      const { page, context } = await openPage({ hash: "#/calendar" });
      await page.getByText("系统日历未连接").waitFor();
      await shot(page, "calendar-not-connected");
      await backend.api("PATCH", "/settings", { userName: "张三" });
      await page.getByRole("button", { name: "连接日历" }).click();
      await page.getByRole("grid", { name: "月视图" }).waitFor();
      // The page may draw the calendar before the switch is saved.
      assert(
        await eventually(async () => (await backend.api("GET", "/settings")).calendar.enabled === true),
        "connecting did not switch the calendar on",
      );
      await context.close();
    }
    for (const [size, scheme, suffix] of [
      [{ width: 1280, height: 800 }, "light", "1280x800"],
      [{ width: 1280, height: 800 }, "dark", "1280x800-dark"],
      [{ width: 1080, height: 600 }, "light", "1080x600"],
      [{ width: 1080, height: 600 }, "dark", "1080x600-dark"],
    ]) {
      // The page's clock at 09:11 today: the line at the present minute then
      // crosses the weekly meeting's title, whatever the hour of the run.
      const nineEleven = new Date();
      nineEleven.setHours(9, 11, 0, 0);
      const { page, context } = await openPage({ size, hash: "#/calendar", colorScheme: scheme, prepare: (ctx) => ctx.clock.setFixedTime(nineEleven) });
      const month = page.getByRole("grid", { name: "月视图" });
      await month.waitFor();
      // The recurring event shows in every week of the month it touches.
      await page.locator('[data-event^="standup@"]').first().waitFor();
      const recurring = await page.locator('[data-event^="standup@"]').count();
      assert(recurring >= 2, `recurring event shown ${recurring} times`);
      await month.getByRole("button", { name: /^团建，/ }).first().waitFor();
      await month.getByRole("button", { name: /有 1 项待办，查看这一周$/ }).first().waitFor();
      await settled(page);
      await shot(page, `calendar-month-${suffix}`);
      await checkContrast(page, `month-${suffix}`, contrast);
      // Past occurrences of the weekly meeting step back from the coming ones, by colour rather than by fading.
      const looks = await page.evaluate(() => {
        const look = (sel) => {
          const e = document.querySelector(sel);
          return e && { colour: getComputedStyle(e).color, opacity: getComputedStyle(e).opacity };
        };
        return { past: look('[data-event^="standup@"].ev-past'), coming: look('[data-event^="standup@"]:not(.ev-past)') };
      });
      assert(looks.past && looks.coming && looks.past.colour !== looks.coming.colour, `past and coming events look alike: ${JSON.stringify(looks)}`);

      await page.getByRole("radio", { name: "周" }).click();
      const block = (name) => page.getByRole("button", { name: new RegExp(`^${name}，`) });
      await block("需求评审").waitFor();
      await page.getByRole("checkbox", { name: "标为完成：给出新的登录方案" }).waitFor();
      const boxes = await Promise.all(["需求评审", "接口对齐", "快速同步"].map((n) => block(n).boundingBox()));
      assert(Math.abs(boxes[0].x - boxes[2].x) < 2, "the first and third overlapping events do not share a column");
      assert(boxes[1].x > boxes[0].x + 10, "the second overlapping event is not beside the first");
      // Cross-midnight: one block ends the day, the other starts the next.
      assert((await page.locator('[data-event^="late-deploy@"]').count()) === 2, "the cross-midnight event is not split in two");
      // The 25-hour event is a bar in the all-day row, not a block.
      assert((await page.locator('.cal-allday [data-event^="long-trip@"]').count()) === 1, "the long event is not in the all-day row");
      // Grey calendars take the neutral colours; coloured ones their slot.
      const colours = await page.evaluate(() => {
        const of = (sel) => document.querySelector(sel).getAttribute("data-slot");
        return { shared: of('[data-event^="shared@"]'), work: of('[data-event^="overlap-a@"]'), personal: of('[data-event^="holiday@"]') };
      });
      assert(colours.shared === "0" && colours.work === "1" && colours.personal === "2", JSON.stringify(colours));
      await block("设计评审").filter({ hasText: "" }).first().waitFor();
      const recorded = page.getByRole("button", { name: /^设计评审，.*，已录音$/ });
      await recorded.waitFor();
      await shot(page, `calendar-week-${suffix}`);
      await checkContrast(page, `week-${suffix}`, contrast);

      // An open event shows its details card.
      await block("需求评审").click();
      await page.getByText("三楼会议室").waitFor();
      await shot(page, `calendar-details-${suffix}`);
      await page.keyboard.press("Escape");

      // Ticking a to-do marks it done.
      if (suffix === "1280x800") {
        await page.getByRole("checkbox", { name: "标为完成：确认测试排期" }).click();
        await page.getByRole("checkbox", { name: "标为未完成：确认测试排期" }).waitFor();
      }

      // A recorded event opens its meeting.
      await recorded.click();
      await page.waitForFunction((id) => location.hash === `#/meetings/${id}`, calendarMeeting);
      await context.close();
    }
    assert(contrast.length === 0, `below AA:\n${contrast.join("\n")}`);
  });

  test("today's event card arriving on the home page moves no to-do under the pointer", async ({ backend }) => {
    await backend.api("PATCH", "/settings", { userName: "张三", calendar: { enabled: true, hiddenCalendarIds: [] } });
    // An event later today, whatever the day of the week and the hour of the
    // run: the page's clock stands at 09:11 (two hours on from a real late
    // evening would be tomorrow).
    const nineEleven = new Date();
    nineEleven.setHours(9, 11, 0, 0);
    const soon = nineEleven.getTime() + 2 * 3_600_000;
    writeCalendar(path.join(backend.data, "vdir"), "工作", "#3366FF", [{ uid: "home-rail-card", title: "今天稍后的评审", start: soon, end: soon + 1_800_000 }]);
    for (const [size, scheme] of [[{ width: 1280, height: 800 }, "light"], [{ width: 1080, height: 600 }, "dark"]]) {
      // From another page, so that the home page's reads all start after the watch does.
      const { page, context } = await openPage({ size, colorScheme: scheme, hash: "#/calendar", prepare: (ctx) => ctx.clock.setFixedTime(nineEleven) });
      await page.getByRole("navigation", { name: "导航" }).waitFor();
      // Every frame: where the to-do panel first stood and whether it moved since.
      await page.evaluate(() => {
        window.__railMoves = [];
        const watch = () => {
          const panel = document.querySelector('.home-rail [aria-label="待办"]');
          if (panel) {
            const top = Math.round(panel.getBoundingClientRect().top);
            if (window.__railMoves.at(-1) !== top) window.__railMoves.push(top);
          }
          requestAnimationFrame(watch);
        };
        watch();
        location.hash = "#/";
      });
      await page.locator(".today-events").getByText("今天稍后的评审").waitFor();
      await page.locator('.home-rail [aria-label="待办"]').waitFor();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const moves = await page.evaluate(() => window.__railMoves);
      assert(moves.length === 1, `the to-dos stood at ${JSON.stringify(moves)}`);
      await shot(page, `home-rail-${size.width}x${size.height}-${scheme}`);
      await context.close();
    }
  });

  test("today's event links the last meeting of its title with minutes, found without reading the whole meeting list", async ({ backend }) => {
    await backend.api("PATCH", "/settings", { calendar: { enabled: true, hiddenCalendarIds: [] } });
    const nineEleven = new Date();
    nineEleven.setHours(9, 11, 0, 0);
    const soon = nineEleven.getTime() + 2 * 3_600_000;
    // The to-do meeting "周一例会" (with minutes) started earlier this week.
    const file = path.join(backend.data, "vdir", "工作", "home-rail-again.ics");
    writeFileSync(file, ics("工作", "#3366FF", [{ uid: "home-rail-again", title: " 周一例会 ", start: soon, end: soon + 1_800_000 }]));
    try {
      for (const [size, scheme] of [[{ width: 1280, height: 800 }, "light"], [{ width: 1080, height: 600 }, "dark"]]) {
        const { page, context, errors } = await openPage({
          size,
          colorScheme: scheme,
          prepare: async (ctx) => {
            await ctx.clock.setFixedTime(nineEleven);
            ctx.on("request", (request) => {
              const url = new URL(request.url());
              if (url.pathname === "/v1/meetings" && !url.searchParams.has("limit")) errors.push(`the page asked for the whole list: ${url.search}`);
            });
          },
        });
        const card = page.locator(".today-events");
        await card.getByText("周一例会").first().waitFor();
        const link = card.getByRole("link", { name: "上次纪要" }).first();
        await link.waitFor();
        await shot(page, `home-last-minutes-${size.width}x${size.height}-${scheme}`);
        // By keyboard: the link takes the focus and Enter opens the meeting.
        await link.focus();
        await page.keyboard.press("Enter");
        await page.waitForURL((url) => url.hash === "#/meetings/0190a1b2-0000-7000-8000-00000000c002");
        assert(errors.length === 0, errors.join("\n"));
        await context.close();
      }
    } finally {
      rmSync(file, { force: true });
    }
  });

  test("every week block shows its title, also in narrow windows", async ({ backend }) => {
    await backend.api("PATCH", "/settings", { calendar: { enabled: true, hiddenCalendarIds: [] } });
    for (const [size, scheme] of [[{ width: 1080, height: 600 }, "light"], [{ width: 1080, height: 600 }, "dark"], [{ width: 760, height: 600 }, "light"]]) {
      const { page, context } = await openPage({ size, colorScheme: scheme, hash: "#/calendar" });
      await page.getByRole("grid", { name: "月视图" }).waitFor();
      await page.getByRole("radio", { name: "周" }).click();
      const block = (name) => page.getByRole("button", { name: new RegExp(`^${name}，`) });
      await block("需求评审").waitFor();
      const blank = await page.evaluate(() =>
        [...document.querySelectorAll(".cal-block")]
          .map((b) => {
            const title = b.querySelector(".cal-block-title");
            const want = b.getAttribute("aria-label").split("，")[0];
            const box = title?.getBoundingClientRect();
            const shown = title && title.textContent === want && box.width > 8 && box.height >= 10;
            return shown ? null : want;
          })
          .filter(Boolean),
      );
      assert(blank.length === 0, `${size.width}px: blocks without their title: ${blank.join("、")}`);
      // A title cut short shows whole in the tooltip.
      await block("需求评审").hover();
      const cut = await block("需求评审").evaluate((b) => {
        const t = b.querySelector(".cal-block-title");
        return t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.clientHeight + 1;
      });
      if (cut) await page.locator(".tooltip").getByText(/需求评审/).waitFor();
      await shot(page, `calendar-week-${size.width}x${size.height}-${scheme}`);
      await context.close();
    }
  });
}

