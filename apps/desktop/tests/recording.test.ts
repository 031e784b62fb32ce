import { describe, expect, it } from "vitest";
import type { Job, LiveLine } from "../src/api/types";
import { markedLines, turnStarts } from "../src/features/recording/caption-list";
import { catchUpBehavior, followAfterScroll } from "../src/features/recording/live-outline";
import { chooseNotice, markLabel, meterBars, meterState } from "../src/features/recording/recorder-bar";
import { speakerInitial, speakerSlot } from "../src/features/recording/speaker";
import { bannerShown, popoverJobs, sourcesText } from "../src/pages/mini";
import { elapsedInWords } from "../src/pages/recording";
import type { LiveRecording } from "../src/state/live";

const line = (id: number, speaker: number | null, startMs: number): LiveLine => ({ id, speaker, startMs, text: `第${id}句` });

describe("speakers", () => {
  it.each([
    [0, 1], [7, 8], [8, 1], [-1, 8], [-9, 8], [13, 6],
  ])("index %i takes colour slot %i", (index, slot) => expect(speakerSlot(index)).toBe(slot));

  it.each([
    ["", "?"], ["  ", "?"], ["alice", "A"], ["说话人 3", "3"], ["说话人 12", "12"], ["张三", "三"], [" bob ", "B"],
  ])("%j shows %j", (name, initial) => expect(speakerInitial(name)).toBe(initial));
});

describe("captions", () => {
  it("starts a turn at the first line and at each change of known speaker", () => {
    const lines = [line(1, null, 0), line(2, 0, 1000), line(3, null, 2000), line(4, 0, 3000), line(5, 1, 4000), line(6, 0, 5000)];
    expect(turnStarts(lines)).toEqual([true, false, false, false, true, true]);
    expect(turnStarts([])).toEqual([]);
  });

  it("marks the last line started at or before each mark, once", () => {
    const lines = [line(1, 0, 1000), line(2, 0, 5000), line(3, 1, 9000)];
    expect([...markedLines(lines, [0])]).toEqual([0]);
    expect([...markedLines(lines, [5000, 6000, 8999])]).toEqual([1]);
    expect([...markedLines(lines, [20000, 1000])].sort()).toEqual([0, 2]);
    expect(markedLines([], [1]).size).toBe(0);
  });
});

describe("following the newest", () => {
  const at = (top: number) => ({ top, height: 1000, viewport: 300 });
  it.each([
    ["near the bottom follows", false, at(600), at(680), true],
    ["scrolling up stops", true, at(600), at(500), false],
    ["scrolling down keeps the mode", false, at(100), at(200), false],
    ["first scroll keeps the mode", true, null, at(100), true],
  ])("%s", (_name, following, previous, next, expected) =>
    expect(followAfterScroll(following as boolean, previous as never, next as never)).toBe(expected));

  it("catches up smoothly only when close", () => {
    expect(catchUpBehavior({ top: 650, height: 1000, viewport: 300 })).toBe("smooth");
    expect(catchUpBehavior({ top: 0, height: 1000, viewport: 300 })).toBe("instant");
  });
});

describe("recorder bar", () => {
  it("draws 28 bars (14 compact), newest right, at least 2 px", () => {
    const bars = meterBars([1, 0.25, 0.01], {});
    expect(bars).toHaveLength(28);
    expect(bars.map((b) => b.x).slice(0, 3)).toEqual([0, 4, 8]);
    expect(bars.slice(-3).map((b) => b.height)).toEqual([18, 9, 2]);
    expect(bars.slice(-3).map((b) => b.loud)).toEqual([true, true, false]);
    expect(bars[0].height).toBe(2);
    expect(meterBars(Array(40).fill(0.5), { compact: true })).toHaveLength(14);
    expect(meterBars([1], { paused: true }).at(-1)!.loud).toBe(false);
    expect(meterBars([1], { enabled: false }).every((b) => b.height === 2 && !b.loud)).toBe(true);
  });

  it("names the meter's state", () => {
    expect(meterState(false, true)).toBe("未录制");
    expect(meterState(true, false)).toBe("无声音");
    expect(meterState(true, true)).toBe("有声音");
  });

  it("labels the mark button with its count", () => {
    expect(markLabel(0, false)).toBe("标记重点");
    expect(markLabel(3, false)).toBe("标记重点，共 3 处");
    expect(markLabel(4, true)).toBe("已标记，共 4 处");
  });

  const rec = (over: Partial<LiveRecording>): LiveRecording => ({
    meetingId: "m", title: "", phase: "recording", marks: [], system: true, mic: true, autoStopInS: null, notice: null, ...over,
  });
  it.each([
    ["saving hides everything", rec({ phase: "saving", notice: "x", autoStopInS: 5 }), "offline", null],
    ["offline first", rec({ autoStopInS: 5 }), "offline", { kind: "offline" }],
    ["then the automatic stop", rec({ autoStopInS: 5, notice: "x" }), "online", { kind: "autoStop", seconds: 5 }],
    ["then the notice", rec({ notice: "麦克风没有声音" }), "online", { kind: "notice", text: "麦克风没有声音" }],
    ["else nothing", rec({}), "online", null],
  ])("%s", (_name, recording, connection, expected) => expect(chooseNotice(recording, connection)).toEqual(expected));

  it("says the elapsed time in words", () => {
    expect(elapsedInWords(400)).toBe("1 秒");
    expect(elapsedInWords(59_400)).toBe("59 秒");
    expect(elapsedInWords(150_000)).toBe("3 分钟");
    expect(elapsedInWords(3_600_000 + 30 * 60_000)).toBe("1 小时 30 分");
  });
});

describe("mini and popover", () => {
  it("shows the outline banner for a new update with a topic", () => {
    expect(bannerShown(null, null, 1)).toBe(false);
    expect(bannerShown(5, 5, 1)).toBe(false);
    expect(bannerShown(6, 5, 0)).toBe(false);
    expect(bannerShown(6, 5, 1)).toBe(true);
  });

  const job = (id: string, over: Partial<Job>): Job => ({
    id, kind: "transcribe", state: "running", meetingId: `m-${id}`, modelId: null, stage: "转写", progress: null, error: null, startedAt: 0, ...over,
  });
  it("lists three meeting jobs, oldest first, and counts the rest", () => {
    const jobs = [
      job("d", { startedAt: 4 }), job("a", { startedAt: 1 }), job("c", { startedAt: 3 }), job("b", { startedAt: 2 }),
      job("x", { state: "failed", startedAt: 0 }), job("y", { kind: "modelDownload", meetingId: null, startedAt: 0 }),
    ];
    const { shown, more } = popoverJobs(jobs);
    expect(shown.map((j) => j.id)).toEqual(["a", "b", "c"]);
    expect(more).toBe(1);
  });

  it("names the default sources", () => {
    expect(sourcesText(true, true)).toBe("系统声音和麦克风");
    expect(sourcesText(false, true)).toBe("麦克风");
    expect(sourcesText(false, false)).toBe("");
  });
});
