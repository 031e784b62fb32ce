import { describe, expect, it } from "vitest";
import {
  attendeeSummary,
  dayLabel,
  dueLabel,
  eventPhase,
  eventTimeHint,
  formatBytes,
  formatClock,
  formatDay,
  formatDayTime,
  formatDuration,
  formatShortDate,
  formatShortDuration,
  formatTime,
  groupByDay,
  keyedItems,
  startsIn,
} from "../src/lib/format";

const at = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();
const MIN = 60_000;
const HOUR = 60 * MIN;

describe("formatClock", () => {
  it.each([
    [0, "00:00"],
    [-5000, "00:00"],
    [999, "00:00"],
    [61_000, "01:01"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [36_061_000, "10:01:01"],
  ])("%d ms reads %s", (ms, text) => expect(formatClock(ms)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [0, "1 秒"],
    [400, "1 秒"],
    [1_500, "2 秒"],
    [59_400, "59 秒"],
    [60_000, "1 分钟"],
    [89_000, "1 分钟"],
    [59 * MIN + 40_000, "1 小时"],
    [2 * HOUR + 5 * MIN, "2 小时 5 分"],
  ])("%d ms reads %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("formatShortDuration", () => {
  it.each([
    [99, "不到 0.1 秒"],
    [100, "0.1 秒"],
    [1_234, "1.2 秒"],
    [5_000, "5 秒"],
    [12_300, "12.3 秒"],
    [59_960, "1 分钟"],
    [61_000, "1 分钟 1 秒"],
    [125_000, "2 分钟 5 秒"],
  ])("%d ms reads %s", (ms, text) => expect(formatShortDuration(ms)).toBe(text));
});

describe("dates", () => {
  const ref = at(2025, 3, 5, 15, 0); // a Wednesday
  it.each([
    ["formatTime", formatTime(at(2025, 3, 5, 9, 7, 3)), "09:07"],
    ["formatTime with seconds", formatTime(at(2025, 3, 5, 21, 7, 3), true), "21:07:03"],
    ["formatDay this year", formatDay(at(2025, 3, 5), ref), "3月5日 星期三"],
    ["formatDay other year", formatDay(at(2024, 12, 29), ref), "2024年12月29日 星期日"],
    ["formatShortDate", formatShortDate(at(2025, 1, 9), ref), "1月9日"],
    ["formatShortDate other year", formatShortDate(at(2026, 1, 9), ref), "2026年1月9日"],
    ["formatDayTime same day", formatDayTime(at(2025, 3, 5, 8, 30), ref), "08:30"],
    ["formatDayTime yesterday", formatDayTime(at(2025, 3, 4, 23, 59), ref), "昨天 23:59"],
    ["formatDayTime older", formatDayTime(at(2025, 2, 28, 10, 0), ref), "2月28日 10:00"],
    ["dayLabel today", dayLabel(at(2025, 3, 5, 0, 1), ref), "今天"],
    ["dayLabel yesterday", dayLabel(at(2025, 3, 4, 12), ref), "昨天"],
    ["dayLabel tomorrow", dayLabel(at(2025, 3, 6, 12), ref), "明天"],
    ["dayLabel 2 days ago", dayLabel(at(2025, 3, 3, 12), ref), "星期一"],
    ["dayLabel 6 days ago", dayLabel(at(2025, 2, 27, 12), ref), "星期四"],
    ["dayLabel 7 days ago", dayLabel(at(2025, 2, 26, 12), ref), "2月26日 星期三"],
    ["dayLabel in 2 days", dayLabel(at(2025, 3, 7, 12), ref), "3月7日 星期五"],
  ])("%s", (_name, got, want) => expect(got).toBe(want));
});

describe("startsIn", () => {
  const now = at(2025, 3, 5, 15, 0);
  it.each([
    [20_000, "现在"],
    [-20_000, "现在"],
    [-3 * MIN, "已开始 3 分钟"],
    [-90_000, "已开始 1 分钟"],
    [5 * MIN, "5 分钟后"],
    [59 * MIN, "59 分钟后"],
    [2 * HOUR, "2 小时后"],
    [2 * HOUR + 15 * MIN, "2 小时 15 分后"],
  ])("%d ms ahead reads %s", (offset, text) => expect(startsIn(now + offset, now)).toBe(text));
});

describe("dueLabel", () => {
  const ref = at(2025, 3, 5, 15, 0); // Wednesday
  it.each([
    ["2025-03-05", "今天", false],
    ["2025-03-06", "明天", false],
    ["2025-03-04", "昨天", true],
    ["2025-03-08", "周六", false],
    ["2025-03-11", "周二", false],
    ["2025-03-12", "3月12日", false],
    ["2025-02-20", "2月20日", true],
    ["2026-01-02", "2026年1月2日", false],
    ["2024-02-30", "2024-02-30", false],
    ["next week", "next week", false],
  ])("%s reads %s", (due, label, overdue) => expect(dueLabel(due, ref)).toEqual({ label, overdue }));
});

describe("formatBytes", () => {
  it.each([
    [0, "1 KB"],
    [999, "1 KB"],
    [1_499, "1 KB"],
    [999_499, "999 KB"],
    [1_000_000, "1 MB"],
    [250_400_000, "250 MB"],
    [2_000_000_000, "2 GB"],
    [2_500_000_000, "2.5 GB"],
    [12_345_000_000, "12.3 GB"],
  ])("%d bytes reads %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("calendar wording", () => {
  const now = at(2025, 3, 5, 15, 0);
  const ev = (startMin: number, lengthMin: number, attendees: string[] = []) => ({
    start: now + startMin * MIN,
    end: now + (startMin + lengthMin) * MIN,
    attendees,
  });
  it.each([
    ["ended", ev(-60, 30), "past", undefined],
    ["running", ev(-10, 40), "live", "剩余 30 分钟"],
    ["within five minutes", ev(5, 30), "soon", "5 分钟后"],
    ["later today", ev(90, 30), "later", "1 小时 30 分后"],
    ["tomorrow", ev(20 * 60, 45), "later", "45 分钟"],
  ])("%s", (_name, event, phase, hint) => {
    expect(eventPhase(event, now)).toBe(phase);
    expect(eventTimeHint(event, now)).toBe(hint);
  });
  it.each([
    [[], ""],
    [["甲"], "甲"],
    [["甲", "乙", "丙"], "甲、乙、丙"],
    [["甲", "乙", "丙", "丁", "戊"], "甲、乙、丙 等 5 人"],
  ])("attendees %j", (names, text) => expect(attendeeSummary({ attendees: names })).toBe(text));
});

describe("grouping and keys", () => {
  it("groups runs of the same day; a day that comes back starts a new run", () => {
    const items = [at(2025, 3, 5, 9), at(2025, 3, 5, 8), at(2025, 3, 4, 20), at(2025, 3, 5, 7)];
    const groups = groupByDay(items, (t) => t);
    expect(groups.map((g) => [g.day.getDate(), g.items.length])).toEqual([
      [5, 2],
      [4, 1],
      [5, 1],
    ]);
  });
  it("keys repeated items with a counter", () => {
    expect(keyedItems(["a", "b", "a", "a"], (x) => x).map((k) => k.key)).toEqual(["a", "b", "a#1", "a#2"]);
  });
});
