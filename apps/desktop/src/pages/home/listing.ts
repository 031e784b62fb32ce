// What the home page lists and how: the page's meeting set, the filter, the
// day headings, and the to-do panel's working list and groups. Pure.

import type { CalendarEvent, MeetingAction, MeetingOutline, MeetingSummary } from "../../api/types";
import { rowLined } from "../../state/cache";
import { calendarDaysBetween, dayLabel, formatDay, formatShortDate, groupByDay, startOfDay } from "../../lib/format";

export type MeetingFilterId = "all" | "actions" | "week";

/** Monday 00:00 of the week that holds `now`. */
export function startOfWeek(now: number | Date): Date {
  const day = startOfDay(now);
  const back = (day.getDay() + 6) % 7;
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() - back);
}

/** The meetings of the page: all, or one folder's, never the one being recorded. */
export function pageMeetings(all: MeetingSummary[], folderId: string | undefined, recordingId: string | null | undefined): MeetingSummary[] {
  return all.filter((m) => m.id !== recordingId && (folderId === undefined || m.folderId === folderId));
}

export function filterMeetings(list: MeetingSummary[], filter: MeetingFilterId, now: number | Date): MeetingSummary[] {
  if (filter === "actions") return list.filter((m) => m.openActionCount > 0);
  if (filter === "week") {
    const monday = startOfWeek(now).getTime();
    return list.filter((m) => m.startedAt >= monday);
  }
  return list;
}

export function groupMeetings(list: MeetingSummary[]) {
  return groupByDay(list, (m) => m.startedAt);
}

/** The bold label of a day heading and the muted parts after it. */
export function dayHeading(day: Date, count: number, reference: number | Date): { label: string; meta: string } {
  const label = dayLabel(day, reference);
  const parts: string[] = [];
  const days = calendarDaysBetween(day, reference);
  if (days >= 2 && days <= 6) parts.push(formatShortDate(day, reference));
  else if (days >= -1 && days <= 1) parts.push(formatDay(day, reference));
  parts.push(`${count} 场`);
  return { label, meta: parts.join(" · ") };
}

// The to-do panel.

export const todoKey = (entry: MeetingAction) => `${entry.meetingId}/${entry.item.id}`;

/**
 * Before the first tick the server list; afterwards the frozen entries still
 * on the server or ticked here (with their local `done`), then the new ones.
 */
export function workingList(server: MeetingAction[], frozen: MeetingAction[] | null, ticked: ReadonlyMap<string, boolean>): MeetingAction[] {
  if (frozen === null) return server;
  const onServer = new Map(server.map((e) => [todoKey(e), e]));
  const out: MeetingAction[] = [];
  const seen = new Set<string>();
  for (const entry of frozen) {
    const key = todoKey(entry);
    const live = onServer.get(key);
    if (!live && !ticked.has(key)) continue;
    const base = live ?? entry;
    out.push(ticked.has(key) ? { ...base, item: { ...base.item, done: ticked.get(key)! } } : base);
    seen.add(key);
  }
  for (const entry of server) if (!seen.has(todoKey(entry))) out.push(entry);
  return out;
}

export type TodoGroupId = "overdue" | "week" | "later" | "undated";
export const todoGroupLabels: Record<TodoGroupId, string> = { overdue: "已过期", week: "本周", later: "以后", undated: "无日期" };

const ymd = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

/** Sorted by due date (none last, ties in place) and grouped against the current week. */
export function groupTodos(entries: MeetingAction[], now: number | Date): { id: TodoGroupId; entries: MeetingAction[] }[] {
  const sorted = entries
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => {
      const da = a.entry.item.due;
      const db = b.entry.item.due;
      if (da === db) return a.index - b.index;
      if (da === null) return 1;
      if (db === null) return -1;
      return da < db ? -1 : da > db ? 1 : a.index - b.index;
    })
    .map((x) => x.entry);
  const monday = startOfWeek(now);
  const sunday = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + 6);
  const from = ymd(monday);
  const to = ymd(sunday);
  const groups: Record<TodoGroupId, MeetingAction[]> = { overdue: [], week: [], later: [], undated: [] };
  for (const entry of sorted) {
    const due = entry.item.due;
    if (due === null) groups.undated.push(entry);
    else if (due < from) groups.overdue.push(entry);
    else if (due <= to) groups.week.push(entry);
    else groups.later.push(entry);
  }
  return (["overdue", "week", "later", "undated"] as TodoGroupId[])
    .filter((id) => groups[id].length > 0)
    .map((id) => ({ id, entries: groups[id] }));
}

// Today's events of the rail.

/** Not all-day, no meeting yet, not over; by start, at most three. */
export function todaysEvents(events: CalendarEvent[], now: number): CalendarEvent[] {
  return events
    .filter((e) => !e.allDay && e.meetingId === null && e.end > now)
    .sort((a, b) => a.start - b.start)
    .slice(0, 3);
}

// A long list read in parts: its outline lays it out, windows of rows fill it.

/** Runs of the same local day over start times given newest first, as positions [from, to). */
export function groupStarts(startedAt: readonly number[]): { day: Date; from: number; to: number }[] {
  const groups: { day: Date; from: number; to: number }[] = [];
  let lo = Infinity; // the current day's [lo, hi) in Unix ms
  let hi = -Infinity;
  for (let i = 0; i < startedAt.length; i++) {
    const t = startedAt[i];
    if (t >= lo && t < hi) {
      groups[groups.length - 1].to = i + 1;
      continue;
    }
    const day = startOfDay(t);
    lo = day.getTime();
    hi = new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1).getTime();
    groups.push({ day, from: i, to: i + 1 });
  }
  return groups;
}

/**
 * What the list's first window (its rows in list order, `limit` asked) lays
 * out before the outline comes: its whole days, as the outline will lay them
 * out, with the counts of those rows alone. Null when the window ends inside
 * its first day, whose length only the outline tells.
 */
export function firstWindowOutline(rows: readonly MeetingSummary[], limit: number): MeetingOutline | null {
  let end = rows.length;
  if (end >= limit) {
    // The list goes on past the window: its last day may too.
    const last = startOfDay(rows[end - 1].startedAt).getTime();
    while (end > 0 && startOfDay(rows[end - 1].startedAt).getTime() === last) end--;
  }
  if (end === 0) return null;
  const kept = rows.slice(0, end);
  return {
    total: kept.length,
    withActions: kept.filter((m) => m.openActionCount > 0).length,
    ids: kept.map((m) => m.id),
    startedAt: kept.map((m) => m.startedAt),
    lined: kept.map(rowLined),
  };
}

/** Rows a window of the list holds. */
export const windowRows = 100;

/** The cursor of the window that begins at `page` × windowRows: the row before it. */
/** The list route's cursor for the rows after this one. */
export const rowCursor = (startedAt: number, id: string) => `${startedAt}:${id}`;

export function windowCursor(ids: readonly string[], startedAt: readonly number[], page: number): string | null {
  if (page <= 0) return null;
  const i = page * windowRows - 1;
  return i < ids.length ? rowCursor(startedAt[i], ids[i]) : null;
}
