// Chinese formatting of clocks, durations, dates and sizes. Dates are local
// time; weeks start on Monday.

const weekdays = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];
const shortWeekdays = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Half values round up, also below zero (-1.5 → -1). */
const round = (x: number) => Math.floor(x + 0.5);

export function formatClock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

export function formatDuration(ms: number): string {
  if (ms < 60_000) return `${Math.max(1, round(ms / 1000))} 秒`;
  const minutes = round(ms / 60_000);
  if (minutes < 60) return `${minutes} 分钟`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h} 小时` : `${h} 小时 ${m} 分`;
}

export function formatShortDuration(ms: number): string {
  if (ms < 100) return "不到 0.1 秒";
  const tenths = round(ms / 100);
  if (tenths < 600) return `${tenths % 10 === 0 ? tenths / 10 : (tenths / 10).toFixed(1)} 秒`;
  const seconds = round(ms / 1000);
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return s === 0 ? `${m} 分钟` : `${m} 分钟 ${s} 秒`;
}

export function formatTime(instant: number | Date, withSeconds = false): string {
  const d = new Date(instant);
  const base = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  return withSeconds ? `${base}:${pad2(d.getSeconds())}` : base;
}

function yearPrefix(d: Date, reference: Date): string {
  return d.getFullYear() === reference.getFullYear() ? "" : `${d.getFullYear()}年`;
}

export function formatDay(instant: number | Date, reference: number | Date = Date.now()): string {
  const d = new Date(instant);
  return `${yearPrefix(d, new Date(reference))}${d.getMonth() + 1}月${d.getDate()}日 ${weekdays[d.getDay()]}`;
}

export function formatShortDate(instant: number | Date, reference: number | Date = Date.now()): string {
  const d = new Date(instant);
  return `${yearPrefix(d, new Date(reference))}${d.getMonth() + 1}月${d.getDate()}日`;
}

/** 00:00 local time of the instant's day. */
export function startOfDay(instant: number | Date): Date {
  const d = new Date(instant);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

/** Whole calendar days from a to b (positive when b is later). */
export function calendarDaysBetween(a: number | Date, b: number | Date): number {
  const da = startOfDay(a);
  const db = startOfDay(b);
  // Calendar arithmetic in UTC so that summer-time days still count as one.
  const ua = Date.UTC(da.getFullYear(), da.getMonth(), da.getDate());
  const ub = Date.UTC(db.getFullYear(), db.getMonth(), db.getDate());
  return Math.round((ub - ua) / 86_400_000);
}

export function formatDayTime(instant: number | Date, reference: number | Date = Date.now()): string {
  const days = calendarDaysBetween(instant, reference);
  if (days === 0) return formatTime(instant);
  if (days === 1) return `昨天 ${formatTime(instant)}`;
  return `${formatShortDate(instant, reference)} ${formatTime(instant)}`;
}

export function dayLabel(instant: number | Date, reference: number | Date = Date.now()): string {
  const days = calendarDaysBetween(instant, reference);
  if (days === 0) return "今天";
  if (days === 1) return "昨天";
  if (days === -1) return "明天";
  if (days >= 2 && days <= 6) return weekdays[new Date(instant).getDay()];
  return formatDay(instant, reference);
}

export function startsIn(instant: number | Date, reference: number | Date = Date.now()): string {
  const minutes = round((new Date(instant).getTime() - new Date(reference).getTime()) / 60_000);
  if (minutes === 0) return "现在";
  if (minutes < 0) return `已开始 ${formatDuration(-minutes * 60_000)}`;
  if (minutes < 60) return `${minutes} 分钟后`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h} 小时后` : `${h} 小时 ${m} 分后`;
}

/** Reads "YYYY-MM-DD" as a local date; undefined when no such day exists. */
export function parseDay(text: string): Date | undefined {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return undefined;
  const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(y, m - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== m - 1 || date.getDate() !== d) return undefined;
  return date;
}

export function dueLabel(due: string, reference: number | Date = Date.now()): { label: string; overdue: boolean } {
  const day = parseDay(due);
  if (!day) return { label: due, overdue: false };
  const d = calendarDaysBetween(reference, day);
  let label: string;
  if (d === 0) label = "今天";
  else if (d === 1) label = "明天";
  else if (d === -1) label = "昨天";
  else if (d >= 2 && d <= 6) label = shortWeekdays[day.getDay()];
  else label = formatShortDate(day, reference);
  return { label, overdue: d < 0 };
}

export function groupByDay<T>(items: T[], timeOf: (item: T) => number): { day: Date; items: T[] }[] {
  const groups: { day: Date; items: T[] }[] = [];
  for (const item of items) {
    const day = startOfDay(timeOf(item));
    const last = groups[groups.length - 1];
    if (last && last.day.getTime() === day.getTime()) last.items.push(item);
    else groups.push({ day, items: [item] });
  }
  return groups;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1_000_000) return `${Math.max(1, round(bytes / 1000))} KB`;
  if (bytes < 1_000_000_000) return `${round(bytes / 1_000_000)} MB`;
  const g = (round(bytes / 100_000_000) / 10).toFixed(1).replace(/\.0$/, "");
  return `${g} GB`;
}

// Calendar-event wording.

export interface TimedEvent {
  start: number;
  end: number;
  attendees: string[];
}

export type EventPhase = "past" | "live" | "soon" | "later";

export function eventPhase(event: TimedEvent, now: number): EventPhase {
  if (event.end <= now) return "past";
  if (event.start <= now) return "live";
  if (event.start - now <= 300_000) return "soon";
  return "later";
}

export function eventTimeHint(event: TimedEvent, now: number): string | undefined {
  const phase = eventPhase(event, now);
  if (phase === "past") return undefined;
  if (phase === "live") return `剩余 ${formatDuration(event.end - now)}`;
  if (event.start - now > 28_800_000) return formatDuration(event.end - event.start);
  return startsIn(event.start, now);
}

export function attendeeSummary(event: Pick<TimedEvent, "attendees">): string {
  const names = event.attendees;
  if (names.length <= 3) return names.join("、");
  return `${names.slice(0, 3).join("、")} 等 ${names.length} 人`;
}

/** Pairs each item with a key; repeated keys get "#1", "#2", … */
export function keyedItems<T>(items: T[], keyOf: (item: T) => string): { key: string; item: T }[] {
  const seen = new Map<string, number>();
  return items.map((item) => {
    const key = keyOf(item);
    const count = seen.get(key) ?? 0;
    seen.set(key, count + 1);
    return { key: count === 0 ? key : `${key}#${count}`, item };
  });
}
