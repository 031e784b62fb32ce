import { describe, expect, it } from "vitest";
import type { MeetingAction, MeetingSummary } from "../src/api/types";
import { dayHeading, filterMeetings, firstWindowOutline, groupMeetings, groupStarts, groupTodos, pageMeetings, startOfWeek, todaysEvents, windowCursor, windowRows } from "../src/pages/home/listing";
import { placeInOutline } from "../src/state/cache";
import { normalizeWindowFilter, type MeetingWindowKey } from "../src/state/keys";
import { meeting as summary } from "./helpers";
import { emptySelection, extend, pick, selectedIds, toggle, type SelectionState } from "../src/lib/selection";

// Local times, so the rules hold in any time zone the tests run in.
const at = (y: number, m: number, d: number, h = 10, min = 0) => new Date(y, m - 1, d, h, min).getTime();
// Thursday 17 December 2026, 15:00.
const now = at(2026, 12, 17, 15);

const meeting = (id: string, startedAt: number, extra: Partial<MeetingSummary> = {}) => summary(id, { startedAt, ...extra });

describe("the home page's meetings", () => {
  // Newest first, as the server lists them.
  const list = [
    meeting("a", at(2026, 12, 17, 23, 59), { openActionCount: 2 }),
    meeting("b", at(2026, 12, 17, 0, 0), { folderId: "f1" }),
    meeting("c", at(2026, 12, 16, 23, 59), { folderId: "f1", openActionCount: 1 }),
    meeting("d", at(2026, 12, 14, 0, 0)),
    meeting("e", at(2026, 12, 13, 23, 59), { openActionCount: 5 }),
    meeting("f", at(2025, 12, 17, 9)),
  ];

  it("groups runs of the same local day, the edges of midnight included", () => {
    const groups = groupMeetings(list);
    expect(groups.map((g) => g.items.map((m) => m.id).join(""))).toEqual(["ab", "c", "d", "e", "f"]);
    expect(groups.map((g) => g.day.getTime())).toEqual([at(2026, 12, 17, 0), at(2026, 12, 16, 0), at(2026, 12, 14, 0), at(2026, 12, 13, 0), at(2025, 12, 17, 0)]);
    expect(groupMeetings([])).toEqual([]);
  });

  it("keeps a day split when another day comes between (the list order wins)", () => {
    const groups = groupMeetings([meeting("x", at(2026, 12, 17)), meeting("y", at(2026, 12, 16)), meeting("z", at(2026, 12, 17, 8))]);
    expect(groups.map((g) => g.items.length)).toEqual([1, 1, 1]);
  });

  it.each([
    ["all", "abcdef"],
    ["actions", "ace"],
    // Monday 14 December 00:00 is in the week; Sunday 23:59 before it is not.
    ["week", "abcd"],
  ] as const)("filter %s", (filter, ids) => {
    expect(filterMeetings(list, filter, now).map((m) => m.id).join("")).toBe(ids);
  });

  it("lays out the same day runs from the outline's start times alone", () => {
    for (const l of [list, [meeting("x", at(2026, 12, 17)), meeting("y", at(2026, 12, 16)), meeting("z", at(2026, 12, 17, 8))], []]) {
      const runs = groupStarts(l.map((m) => m.startedAt));
      const groups = groupMeetings(l);
      expect(runs.map((r) => r.day.getTime())).toEqual(groups.map((g) => g.day.getTime()));
      expect(runs.map((r) => l.slice(r.from, r.to))).toEqual(groups.map((g) => g.items));
    }
  });

  it.each([
    // The list ends inside the window: all of it.
    ["a list shorter than the window", 7, 10, "zabcdef"],
    // The window is full: its last day may go on after it, and is left for the outline.
    ["a window that ends inside a day", 2, 2, "z"],
    ["a window that ends on a day's last row", 4, 4, "zab"],
    ["a window of one day", 3, 3, "z"],
    ["a window inside its first day", 1, 1, null],
  ] as const)("lays out %s before its outline as the outline will", (_name, rows, limit, ids) => {
    const whole = [meeting("z", at(2026, 12, 18, 9), { tldr: "要点" }), ...list];
    const laid = firstWindowOutline(whole.slice(0, rows), limit);
    if (ids === null) return expect(laid).toBeNull();
    const outline = outlineOf(whole, normalizeWindowFilter({}));
    const n = ids.length;
    expect(laid).toEqual({ total: n, withActions: whole.slice(0, n).filter((m) => m.openActionCount > 0).length, ids: [...ids], startedAt: outline.startedAt.slice(0, n), lined: outline.lined.slice(0, n) });
    // Its days are the outline's first days, each whole.
    const runs = (starts: number[]) => groupStarts(starts).map((g) => [g.day.getTime(), g.to - g.from]);
    expect(runs(outline.startedAt).slice(0, runs(laid!.startedAt).length)).toEqual(runs(laid!.startedAt));
  });

  it("names each window by the row before it", () => {
    const ids = Array.from({ length: 2 * windowRows + 5 }, (_, i) => `m${i}`);
    const starts = ids.map((_, i) => 1000 - i);
    expect(windowCursor(ids, starts, 0)).toBeNull();
    expect(windowCursor(ids, starts, 1)).toBe(`${1000 - windowRows + 1}:m${windowRows - 1}`);
    expect(windowCursor(ids, starts, 2)).toBe(`${1000 - 2 * windowRows + 1}:m${2 * windowRows - 1}`);
    expect(windowCursor(ids, starts, 3)).toBeNull();
  });

  // What the server's outline holds for a filter, by the page's own rules.
  const outlineOf = (l: MeetingSummary[], f: MeetingWindowKey) => {
    const live = l.filter((m) => (m.trashedAt !== null) === f.trashed);
    const set = pageMeetings(live, f.folderId ?? undefined, f.except);
    const listed = set.filter((m) => (!f.openActions || m.openActionCount > 0) && (f.since === null || m.startedAt >= f.since));
    return { total: set.length, withActions: set.filter((m) => m.openActionCount > 0).length, ids: listed.map((m) => m.id), startedAt: listed.map((m) => m.startedAt), lined: listed.map((m) => m.status !== "ready" || m.tldr !== null) };
  };
  const sorted = (l: MeetingSummary[]) => [...l].sort((x, y) => y.startedAt - x.startedAt || (x.id < y.id ? 1 : -1));

  it.each([
    ["moved into the folder", "d", { folderId: "f1" }],
    ["moved out of the folder", "c", { folderId: null }],
    ["trashed", "a", { trashedAt: 5 }],
    ["trashed from the folder", "b", { trashedAt: 5 }],
    ["restored", "t", { trashedAt: null }],
    ["deleted", "e", null],
  ] as const)("an outline changed in place matches the server's after a meeting is %s", (_name, id, change) => {
    const before = [...list, meeting("t", at(2026, 12, 15), { trashedAt: 3, openActionCount: 1, tldr: "要点" })];
    const was = before.find((m) => m.id === id)!;
    const now2 = change === null ? null : { ...was, ...change };
    const after = sorted(before.filter((m) => m.id !== id).concat(now2 ? [now2] : []));
    const filters = [
      normalizeWindowFilter({}),
      normalizeWindowFilter({ folderId: "f1" }),
      normalizeWindowFilter({ trashed: true }),
      normalizeWindowFilter({ openActions: true }),
      normalizeWindowFilter({ since: startOfWeek(now).getTime(), except: "b" }),
      normalizeWindowFilter({ folderId: "f1", openActions: true }),
    ];
    for (const f of filters) {
      expect(placeInOutline(outlineOf(before, f), f, now2, id, was), JSON.stringify(f)).toEqual(outlineOf(after, f));
    }
  });

  it.each([
    ["a Thursday", at(2026, 12, 17, 15), at(2026, 12, 14, 0)],
    ["a Monday at midnight", at(2026, 12, 14, 0), at(2026, 12, 14, 0)],
    ["a Sunday night", at(2026, 12, 20, 23, 59), at(2026, 12, 14, 0)],
    ["a week across the new year", at(2027, 1, 2, 12), at(2026, 12, 28, 0)],
  ])("the week starts on Monday: %s", (_name, when, monday) => {
    expect(startOfWeek(when).getTime()).toBe(monday);
  });

  it("lists one folder's meetings and never the one being recorded", () => {
    expect(pageMeetings(list, "f1", null).map((m) => m.id)).toEqual(["b", "c"]);
    expect(pageMeetings(list, "f1", "b").map((m) => m.id)).toEqual(["c"]);
    expect(pageMeetings(list, undefined, "a").map((m) => m.id)).toEqual(["b", "c", "d", "e", "f"]);
  });

  it.each([
    ["today", at(2026, 12, 17), 3, "今天", true],
    ["yesterday", at(2026, 12, 16), 1, "昨天", true],
    ["a weekday this week", at(2026, 12, 14), 2, "星期一", true],
    ["a year ago", at(2025, 12, 17), 1, null, false],
  ])("day heading of %s", (_name, day, count, label, withDate) => {
    const heading = dayHeading(new Date(day), count, now);
    if (label) expect(heading.label).toBe(label);
    expect(heading.meta.endsWith(`${count} 场`)).toBe(true);
    // Relative labels carry the date after them; a full date carries only the count.
    expect(heading.meta.includes(" · ")).toBe(withDate);
  });
});

describe("picking several meetings", () => {
  const listed = ["m1", "m2", "m3", "m4", "m5"];
  const run = (steps: [string, boolean][], from: SelectionState = emptySelection) =>
    steps.reduce((s, [id, shift]) => pick(s, id, shift, listed), from);

  it.each([
    ["one click picks one", [["m2", false]], ["m2"], "m2"],
    ["a second click drops it again and keeps the anchor", [["m2", false], ["m2", false]], [], "m2"],
    ["shift extends from the anchor, inclusive", [["m2", false], ["m4", true]], ["m2", "m3", "m4"], "m2"],
    ["shift upwards from the anchor", [["m4", false], ["m1", true]], ["m1", "m2", "m3", "m4"], "m4"],
    ["shift without an anchor picks the one and anchors it", [["m3", true]], ["m3"], "m3"],
    ["a toggle moves the anchor for the next range", [["m1", false], ["m5", false], ["m3", true]], ["m1", "m3", "m4", "m5"], "m5"],
    ["ranges add to what is picked", [["m1", false], ["m2", true], ["m5", false], ["m4", true]], ["m1", "m2", "m4", "m5"], "m5"],
  ] as [string, [string, boolean][], string[], string][])("%s", (_name, steps, picked, anchor) => {
    const state = run(steps);
    expect(selectedIds(state, listed)).toEqual(picked);
    expect(state.anchor).toBe(anchor);
  });

  it("extends only to the given id when the anchor is no longer listed", () => {
    const state = toggle(emptySelection, "gone");
    const next = extend(state, "m3", listed);
    expect(selectedIds(next, listed)).toEqual(["m3"]);
    expect(next.anchor).toBe("gone");
  });

  it("counts only the picked ids that are still listed, in list order", () => {
    const state = { picked: ["m4", "gone", "m1"], anchor: "m4" };
    expect(selectedIds(state, listed)).toEqual(["m1", "m4"]);
    expect(extend(state, "nope", listed)).toBe(state);
  });
});

describe("the to-do rail", () => {
  const todo = (id: string, due: string | null): MeetingAction =>
    ({ meetingId: "m", meetingTitle: "周会", startedAt: 0, item: { id, text: id, owner: "我", due, done: false, refs: [] } });

  it("groups by the current week, overdue first and the undated last", () => {
    const groups = groupTodos([todo("n", null), todo("later", "2026-12-21"), todo("sun", "2026-12-20"), todo("y", "2026-12-16"), todo("old", "2026-12-13"), todo("mon", "2026-12-14")], now);
    expect(groups.map((g) => [g.id, g.entries.map((e) => e.item.id)])).toEqual([
      ["overdue", ["old"]],
      ["week", ["mon", "y", "sun"]],
      ["later", ["later"]],
      ["undated", ["n"]],
    ]);
    expect(groupTodos([], now)).toEqual([]);
  });

  it("shows at most three timed events of today that are not over and have no meeting", () => {
    const event = (id: string, start: number, end: number, extra = {}) =>
      ({ id, title: id, start, end, allDay: false, meetingId: null, location: null, attendees: [], joinUrl: null, color: null, ...extra }) as never;
    const events = [
      event("over", at(2026, 12, 17, 9), at(2026, 12, 17, 10)),
      event("late", at(2026, 12, 17, 20), at(2026, 12, 17, 21)),
      event("now", at(2026, 12, 17, 14, 30), at(2026, 12, 17, 15, 30)),
      event("allday", at(2026, 12, 17, 0), at(2026, 12, 18, 0), { allDay: true }),
      event("recorded", at(2026, 12, 17, 16), at(2026, 12, 17, 17), { meetingId: "m" }),
      event("soon", at(2026, 12, 17, 15, 10), at(2026, 12, 17, 16)),
      event("evening", at(2026, 12, 17, 19), at(2026, 12, 17, 20)),
    ];
    expect(todaysEvents(events, now).map((e: { id: string }) => e.id)).toEqual(["now", "soon", "evening"]);
  });
});
