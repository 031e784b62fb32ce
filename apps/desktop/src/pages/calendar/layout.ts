// Calendar geometry: week and month grids, bars in lanes for rows of days,
// timed segments per day and their overlap columns, colour slots and texts.
// Days are local midnights; weeks start on Monday.

import type { CalendarEvent } from "../../api/types";
import { formatDuration, startOfDay } from "../../lib/format";

export const dayMs = 86_400_000;
const pad2 = (n: number) => String(n).padStart(2, "0");
const hhmm = (t: number) => {
  const d = new Date(t);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
};

export const weekdayNames = ["周一", "周二", "周三", "周四", "周五", "周六", "周日"];
const fullWeekdays = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];

/** The day `n` days after `day`, as local midnight (summer time safe). */
export function addDays(day: number, n: number): number {
  const d = new Date(day);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n).getTime();
}

export function addMonths(day: number, n: number): number {
  const d = new Date(day);
  const target = new Date(d.getFullYear(), d.getMonth() + n, 1);
  const last = new Date(target.getFullYear(), target.getMonth() + 1, 0).getDate();
  return new Date(target.getFullYear(), target.getMonth(), Math.min(d.getDate(), last)).getTime();
}

export function mondayOf(instant: number): number {
  const day = startOfDay(instant).getTime();
  const weekday = (new Date(day).getDay() + 6) % 7;
  return addDays(day, -weekday);
}

export function weekDays(instant: number): number[] {
  const monday = mondayOf(instant);
  return Array.from({ length: 7 }, (_, i) => addDays(monday, i));
}

/** The weeks (Monday to Sunday) holding any day of the instant's month. */
export function monthWeeks(instant: number): number[][] {
  const d = new Date(instant);
  const first = new Date(d.getFullYear(), d.getMonth(), 1).getTime();
  const last = new Date(d.getFullYear(), d.getMonth() + 1, 0).getTime();
  const weeks: number[][] = [];
  for (let monday = mondayOf(first); monday <= last; monday = addDays(monday, 7)) weeks.push(weekDays(monday));
  return weeks;
}

export type CalendarView = "month" | "week";

export function viewDays(view: CalendarView, anchor: number): number[] {
  return view === "week" ? weekDays(anchor) : monthWeeks(anchor).flat();
}

export function rangeOf(days: number[]): { from: number; to: number } {
  return { from: days[0], to: addDays(days[days.length - 1], 1) };
}

export function monthTitle(anchor: number): string {
  const d = new Date(anchor);
  return `${d.getFullYear()}年${d.getMonth() + 1}月`;
}

export function weekTitle(anchor: number, now: number): string {
  const days = weekDays(anchor);
  const s = new Date(days[0]);
  const e = new Date(days[6]);
  const spansYears = s.getFullYear() !== e.getFullYear();
  const ymd = (d: Date) => `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日`;
  const md = (d: Date) => `${d.getMonth() + 1}月${d.getDate()}日`;
  const start = spansYears || s.getFullYear() !== new Date(now).getFullYear() ? ymd(s) : md(s);
  const end = spansYears ? ymd(e) : s.getMonth() === e.getMonth() ? `${e.getDate()}日` : md(e);
  return `${start} – ${end}`;
}

export function viewTitle(view: CalendarView, anchor: number, now: number): string {
  return view === "week" ? weekTitle(anchor, now) : monthTitle(anchor);
}

export function stepAnchor(view: CalendarView, anchor: number, direction: 1 | -1): number {
  return view === "week" ? addDays(anchor, 7 * direction) : addMonths(anchor, direction);
}

// Events.

export const isAllDayLike = (e: Pick<CalendarEvent, "allDay" | "start" | "end">) => e.allDay || e.end - e.start >= dayMs;
export const lastInstant = (e: Pick<CalendarEvent, "start" | "end">) => Math.max(e.start, e.end - 1);

export type EventStatus = "recording" | "recorded" | "past" | "open";
export function eventStatus(e: CalendarEvent, now: number, recordingMeetingId: string | null | undefined): EventStatus {
  if (e.meetingId && recordingMeetingId && e.meetingId === recordingMeetingId) return "recording";
  if (e.meetingId) return "recorded";
  if (e.end <= now) return "past";
  return "open";
}

// Colours.

export const slotHues = [230, 8, 262, 140, 330, 60, 190, 32];

/** Palette slot 1 to 8 of a calendar colour, or 0 for the neutral colours. */
export function colorSlot(color: string | null | undefined): number {
  const match = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec((color ?? "").trim());
  if (!match) return 0;
  let hex = match[1];
  if (hex.length === 3) hex = hex.split("").map((c) => c + c).join("");
  const r = parseInt(hex.slice(0, 2), 16) / 255;
  const g = parseInt(hex.slice(2, 4), 16) / 255;
  const b = parseInt(hex.slice(4, 6), 16) / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  if (max === 0 || (max - min) / max < 0.15) return 0;
  const delta = max - min;
  let hue: number;
  if (max === r) hue = 60 * (((g - b) / delta) % 6);
  else if (max === g) hue = 60 * ((b - r) / delta + 2);
  else hue = 60 * ((r - g) / delta + 4);
  if (hue < 0) hue += 360;
  let best = 0;
  let bestDistance = Infinity;
  slotHues.forEach((ref, i) => {
    const raw = Math.abs(hue - ref) % 360;
    const distance = Math.min(raw, 360 - raw);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  });
  return best + 1;
}

// Bars for a row of days.

export interface Bar {
  event: CalendarEvent;
  start: number;
  span: number;
  lane: number;
  continuesBefore: boolean;
  continuesAfter: boolean;
}

export function layoutBars(events: CalendarEvent[], days: number[]): Bar[] {
  const { from, to } = rangeOf(days);
  const lastDayAtOrBefore = (t: number) => {
    let index = 0;
    for (let i = 0; i < days.length; i++) if (days[i] <= t) index = i;
    return index;
  };
  const bars: Bar[] = events
    .filter((e) => e.start < to && lastInstant(e) >= from)
    .map((e) => {
      const start = lastDayAtOrBefore(e.start);
      return {
        event: e,
        start,
        span: lastDayAtOrBefore(lastInstant(e)) - start + 1,
        lane: 0,
        continuesBefore: e.start < from,
        continuesAfter: lastInstant(e) >= to,
      };
    });
  bars.sort(
    (a, b) =>
      a.start - b.start ||
      b.span - a.span ||
      Number(isAllDayLike(b.event)) - Number(isAllDayLike(a.event)) ||
      a.event.start - b.event.start ||
      (a.event.id < b.event.id ? -1 : a.event.id > b.event.id ? 1 : 0),
  );
  const laneEnds: number[] = [];
  for (const bar of bars) {
    let lane = laneEnds.findIndex((end) => end <= bar.start);
    if (lane < 0) lane = laneEnds.length;
    laneEnds[lane] = bar.start + bar.span;
    bar.lane = lane;
  }
  return bars;
}

/** Which bars fit in `lanes` lanes, and how many each column hides. */
export function limitLanes(bars: Bar[], columns: number, lanes: number): { shown: Bar[]; hidden: number[] } {
  const covering = new Array<number>(columns).fill(0);
  for (const bar of bars) for (let c = bar.start; c < bar.start + bar.span && c < columns; c++) covering[c]++;
  const overflows = covering.map((n) => n > lanes);
  const hidden = new Array<number>(columns).fill(0);
  const shown: Bar[] = [];
  for (const bar of bars) {
    let fits = bar.lane < lanes - 1;
    if (bar.lane === lanes - 1) {
      fits = true;
      for (let c = bar.start; c < bar.start + bar.span && c < columns; c++) if (overflows[c]) fits = false;
    }
    if (fits) shown.push(bar);
    else for (let c = bar.start; c < bar.start + bar.span && c < columns; c++) hidden[c]++;
  }
  return { shown, hidden };
}

export const lanesForHeight = (rowHeight: number | null | undefined) =>
  rowHeight ? Math.max(1, Math.floor((rowHeight - 34) / 22)) : 2;

// Timed segments of the week view.

export interface Segment {
  event: CalendarEvent;
  day: number;
  startMin: number;
  endMin: number;
  continuesBefore: boolean;
  continuesAfter: boolean;
  column: number;
  columns: number;
  span: number;
}

export const minVisualMinutes = 25;

export function daySegments(events: CalendarEvent[], day: number): Segment[] {
  const next = addDays(day, 1);
  const out: Segment[] = [];
  for (const e of events) {
    if (isAllDayLike(e) || e.start >= next || e.end <= day) continue;
    if (e.end === e.start && e.start < day) continue;
    const continuesBefore = e.start < day;
    const continuesAfter = e.end > next;
    const startMin = continuesBefore ? 0 : Math.round((e.start - day) / 60_000);
    const endMin = continuesAfter || e.end === next ? 1440 : Math.round((e.end - day) / 60_000);
    out.push({ event: e, day, startMin, endMin, continuesBefore, continuesAfter, column: 0, columns: 1, span: 1 });
  }
  return layoutOverlaps(out);
}

const visualEnd = (s: Segment) => Math.max(s.endMin, s.startMin + minVisualMinutes);

export function layoutOverlaps(segments: Segment[]): Segment[] {
  const sorted = [...segments].sort(
    (a, b) =>
      a.startMin - b.startMin ||
      b.endMin - a.endMin ||
      a.event.start - b.event.start ||
      (a.event.id < b.event.id ? -1 : a.event.id > b.event.id ? 1 : 0),
  );
  let cluster: Segment[] = [];
  let columnEnds: number[] = [];
  let clusterEnd = -Infinity;
  const close = () => {
    const count = columnEnds.length;
    for (const s of cluster) {
      s.columns = count;
      let span = 1;
      while (
        s.column + span < count &&
        !cluster.some((o) => o.column === s.column + span && o.startMin < visualEnd(s) && s.startMin < visualEnd(o))
      )
        span++;
      s.span = span;
    }
    cluster = [];
    columnEnds = [];
    clusterEnd = -Infinity;
  };
  for (const s of sorted) {
    if (cluster.length > 0 && s.startMin >= clusterEnd) close();
    let column = columnEnds.findIndex((end) => end <= s.startMin);
    if (column < 0) column = columnEnds.length;
    columnEnds[column] = visualEnd(s);
    s.column = column;
    cluster.push(s);
    clusterEnd = Math.max(clusterEnd, visualEnd(s));
  }
  if (cluster.length > 0) close();
  return sorted;
}

export interface Placement {
  left: number;
  width: number;
  cascaded: boolean;
}

/** Left and width as fractions of the day column. */
export function placeSegment(s: Segment, columnWidth: number): Placement {
  const inner = columnWidth - 6;
  if (s.columns === 1 || (s.columns <= 3 && inner / s.columns >= 52)) {
    return { left: s.column / s.columns, width: s.span / s.columns, cascaded: false };
  }
  return { left: (s.column * 0.4) / (s.columns - 1), width: 0.6, cascaded: true };
}

export const hourPx = 48;
export const segmentTop = (s: Segment) => (s.startMin * hourPx) / 60;
export const segmentHeight = (s: Segment) => Math.max(20, ((s.endMin - s.startMin) * hourPx) / 60) - 1;

/**
 * What a week block of this size shows. The title always shows: narrow blocks
 * take a smaller type and wrap it over the lines their height allows (the
 * tooltip and the details card give the rest).
 */
export function blockLines(height: number, width: number, cascaded: boolean) {
  const small = width < 64;
  const lineHeight = small ? 13 : 16;
  const time = height >= 36 && width >= 64;
  const detail = !cascaded && height >= 64 && width >= 64;
  const fit = Math.floor((height - 4) / lineHeight) - Number(time) - Number(detail);
  const title = Math.min(cascaded ? 2 : 3, Math.max(1, fit));
  return { title, time, detail, small };
}

// Texts.

function yearPrefix(t: number, now: number): string {
  const y = new Date(t).getFullYear();
  return y === new Date(now).getFullYear() ? "" : `${y}年`;
}
const md = (t: number, now: number) => {
  const d = new Date(t);
  return `${yearPrefix(t, now)}${d.getMonth() + 1}月${d.getDate()}日`;
};

export function eventTimeText(e: CalendarEvent, now: number): string {
  const last = lastInstant(e);
  const sameDay = startOfDay(e.start).getTime() === startOfDay(last).getTime();
  if (isAllDayLike(e) && e.allDay) {
    return sameDay ? `${md(e.start, now)} ${fullWeekdays[new Date(e.start).getDay()]} · 全天` : `${md(e.start, now)} – ${md(last, now)} · 全天`;
  }
  if (sameDay) return `${md(e.start, now)} ${fullWeekdays[new Date(e.start).getDay()]} · ${hhmm(e.start)} – ${hhmm(e.end)}`;
  return `${md(e.start, now)} ${hhmm(e.start)} – ${md(e.end, now)} ${hhmm(e.end)}`;
}

function startsInText(ms: number): string {
  const minutes = Math.round(ms / 60_000);
  if (minutes <= 0) return "现在";
  if (minutes < 60) return `${minutes} 分钟后`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h} 小时后` : `${h} 小时 ${m} 分后`;
}

/** The details card's relative time; undefined when the event is over. */
export function relativeTime(e: CalendarEvent, now: number): string | undefined {
  if (e.end <= now) return undefined;
  if (e.start <= now) return `进行中，剩余 ${formatDuration(e.end - now)}`;
  if (e.start - now > 8 * 3_600_000) return formatDuration(e.end - e.start);
  return startsInText(e.start - now);
}

export function dayNumberText(day: number): string {
  const d = new Date(day);
  return d.getDate() === 1 ? `${d.getMonth() + 1}月${d.getDate()}日` : String(d.getDate());
}

export const dayName = (day: number) => {
  const d = new Date(day);
  return `${d.getMonth() + 1}月${d.getDate()}日`;
};
export const dayWithWeekday = (day: number) => `${dayName(day)} ${fullWeekdays[new Date(day).getDay()]}`;

export const formatHhmm = hhmm;

export function dayKey(day: number): string {
  const d = new Date(day);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}
