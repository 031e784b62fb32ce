import { describe, expect, it } from "vitest";
import type { CalendarEvent } from "../src/api/types";
import {
  blockLines,
  colorSlot,
  daySegments,
  eventTimeText,
  layoutBars,
  limitLanes,
  monthWeeks,
  placeSegment,
  relativeTime,
  weekDays,
  weekTitle,
} from "../src/pages/calendar/layout";

const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const ev = (id: string, start: number, end: number, extra: Partial<CalendarEvent> = {}): CalendarEvent => ({
  id,
  title: id,
  start,
  end,
  allDay: false,
  color: "#3366ff",
  calendarId: "c",
  attendees: [],
  location: null,
  joinUrl: null,
  meetingId: null,
  ...extra,
});

describe("grids and titles", () => {
  it("weeks start on Monday and a month holds the weeks touching it", () => {
    expect(new Date(weekDays(at(2026, 12, 18))[0]).getDate()).toBe(14);
    const weeks = monthWeeks(at(2026, 2, 10));
    expect(weeks.length).toBe(5); // 1 February 2026 is a Sunday
    expect(new Date(weeks[0][0]).getDate()).toBe(26);
    expect(monthWeeks(at(2026, 3, 1)).length).toBe(6);
  });

  it.each([
    [at(2026, 12, 16), at(2026, 6, 1), "12月14日 – 20日"],
    [at(2026, 12, 30), at(2026, 6, 1), "2026年12月28日 – 2027年1月3日"],
    [at(2026, 11, 30), at(2026, 6, 1), "11月30日 – 12月6日"],
    [at(2025, 3, 5), at(2026, 6, 1), "2025年3月3日 – 9日"],
  ])("week title of %s", (anchor, now, title) => {
    expect(weekTitle(anchor, now)).toBe(title);
  });
});

describe("timed segments", () => {
  const day = at(2026, 12, 14);
  it("an event across midnight gives two segments with continuation flags", () => {
    const e = ev("x", at(2026, 12, 14, 23), at(2026, 12, 15, 1));
    const [first] = daySegments([e], day);
    expect(first).toMatchObject({ startMin: 1380, endMin: 1440, continuesAfter: true, continuesBefore: false });
    const [second] = daySegments([e], at(2026, 12, 15));
    expect(second).toMatchObject({ startMin: 0, endMin: 60, continuesBefore: true, continuesAfter: false });
  });

  it("an event ending exactly at midnight stays on its own day", () => {
    const e = ev("x", at(2026, 12, 14, 22), at(2026, 12, 15));
    expect(daySegments([e], day)[0].endMin).toBe(1440);
    expect(daySegments([e], at(2026, 12, 15))).toEqual([]);
  });

  it.each([
    [
      "three overlapping events share two columns",
      [[10, 0, 10, 30], [10, 15, 10, 45], [10, 40, 11, 0]],
      { a: [0, 2, 1], b: [1, 2, 1], c: [0, 2, 1] },
    ],
    [
      "the 25-minute minimum pushes the third into a third column",
      [[10, 0, 10, 10], [10, 5, 10, 30], [10, 20, 11, 0]],
      { a: [0, 3, 1], b: [1, 3, 1], c: [2, 3, 1] },
    ],
    ["separate events are clusters of one", [[9, 0, 9, 30], [10, 0, 10, 30], [11, 0, 12, 0]], { a: [0, 1, 1], b: [0, 1, 1], c: [0, 1, 1] }],
    ["a short event beside a long one widens", [[9, 0, 12, 0], [9, 0, 9, 30], [10, 0, 10, 30], [10, 0, 11, 0]], { b: [1, 3, 2], c: [2, 3, 1], d: [1, 3, 1] }],
  ])("%s", (_name, times, want) => {
    const ids = "abcd";
    const events = times.map(([h1, m1, h2, m2], i) => ev(ids[i], at(2026, 12, 14, h1, m1), at(2026, 12, 14, h2, m2)));
    const segments = daySegments(events, day);
    for (const [id, [column, columns, span]] of Object.entries(want)) {
      expect(segments.find((s) => s.event.id === id), id).toMatchObject({ column, columns, span });
    }
  });

  it("a 25-hour event is a bar, not a block", () => {
    const e = ev("long", at(2026, 12, 14, 9), at(2026, 12, 15, 10));
    expect(daySegments([e], day)).toEqual([]);
    const bars = layoutBars([e], weekDays(day));
    expect(bars[0]).toMatchObject({ start: 0, span: 2 });
  });

  it("cascades narrow or crowded clusters", () => {
    const base = { column: 1, columns: 4, span: 1 } as const;
    expect(placeSegment({ ...base } as never, 200)).toMatchObject({ cascaded: true, width: 0.6 });
    expect(placeSegment({ column: 1, columns: 3, span: 1 } as never, 300)).toMatchObject({ cascaded: false, left: 1 / 3 });
    expect(placeSegment({ column: 1, columns: 2, span: 1 } as never, 90)).toMatchObject({ cascaded: true, left: 0.4 });
    // A narrow block still shows its title, in the smaller type, over the lines it has.
    expect(blockLines(40, 40, false)).toMatchObject({ title: 2, time: false, small: true });
    expect(blockLines(23, 30, true)).toMatchObject({ title: 1, small: true });
    expect(blockLines(96, 150, false)).toMatchObject({ title: 3, time: true, detail: true });
  });
});

describe("bars in lanes", () => {
  const days = weekDays(at(2026, 12, 14));
  it("sorts longer and all-day first, takes the first free lane and flags continuations", () => {
    const events = [
      ev("short", at(2026, 12, 15, 9), at(2026, 12, 15, 10)),
      ev("trip", at(2026, 12, 10), at(2026, 12, 16), { allDay: true }),
      ev("conf", at(2026, 12, 15), at(2026, 12, 22), { allDay: true }),
      ev("late", at(2026, 12, 17, 9), at(2026, 12, 17, 10)),
    ];
    const bars = layoutBars(events, days);
    const by = Object.fromEntries(bars.map((b) => [b.event.id, b]));
    expect(by.trip).toMatchObject({ start: 0, span: 2, lane: 0, continuesBefore: true, continuesAfter: false });
    expect(by.conf).toMatchObject({ start: 1, span: 6, lane: 1, continuesAfter: true });
    expect(by.short).toMatchObject({ start: 1, lane: 2 });
    expect(by.late).toMatchObject({ start: 3, lane: 0 });
  });

  it("hides bars past the lane limit and counts them per column", () => {
    const events = ["a", "b", "c", "d"].map((id, i) => ev(id, at(2026, 12, 14, 9 + i), at(2026, 12, 14, 10 + i)));
    events.push(ev("e", at(2026, 12, 16, 9), at(2026, 12, 16, 10)));
    const bars = layoutBars(events, days);
    const { shown, hidden } = limitLanes(bars, 7, 3);
    expect(shown.map((b) => b.event.id).sort()).toEqual(["a", "b", "e"]);
    expect(hidden[0]).toBe(2);
    expect(hidden[2]).toBe(0);
  });
});

describe("colours and texts", () => {
  it.each([
    ["#3366ff", 1],
    ["f00", 2],
    ["#8e44ad", 3],
    ["2ecc71", 4],
    ["#888888", 0],
    ["#000", 0],
    ["blue", 0],
    ["#ff8000", 8],
    ["#e0e0ff", 0],
  ])("colour %s is slot %i", (color, slot) => {
    expect(colorSlot(color)).toBe(slot);
  });

  it("writes event times and relative times", () => {
    const now = at(2026, 12, 14, 9);
    expect(eventTimeText(ev("a", at(2026, 12, 14, 10), at(2026, 12, 14, 11)), now)).toBe("12月14日 星期一 · 10:00 – 11:00");
    expect(eventTimeText(ev("b", at(2026, 12, 14), at(2026, 12, 16), { allDay: true }), now)).toBe("12月14日 – 12月15日 · 全天");
    expect(eventTimeText(ev("c", at(2026, 12, 14, 23), at(2026, 12, 15, 1)), now)).toBe("12月14日 23:00 – 12月15日 01:00");
    expect(relativeTime(ev("d", at(2026, 12, 14, 9, 30), at(2026, 12, 14, 10)), now)).toBe("30 分钟后");
    expect(relativeTime(ev("e", at(2026, 12, 14, 8), at(2026, 12, 14, 10)), now)).toBe("进行中，剩余 1 小时");
    expect(relativeTime(ev("f", at(2026, 12, 15, 9), at(2026, 12, 15, 10, 30)), now)).toBe("1 小时 30 分");
    expect(relativeTime(ev("g", at(2026, 12, 14, 7), at(2026, 12, 14, 8)), now)).toBeUndefined();
  });
});
