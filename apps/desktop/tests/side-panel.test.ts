import { describe, expect, it } from "vitest";
import type { ChangeSet, MeetingSummary, Proposal } from "../src/api/types";
import { meeting as helperMeeting } from "./helpers";
import { applyBody, linePoints, rejectIds, reviewing, rowStates, shownFields, speakingShares } from "../src/pages/meeting/side-panel-logic";

const meeting = (patch: Partial<MeetingSummary>) => helperMeeting("m1", { title: "周会", startedAt: 0, ...patch });

const add: Proposal = {
  id: "p1",
  op: { type: "addAction", meetingId: "m1", draft: { text: "发邮件", owner: null, due: null, refs: [] } },
  reason: "r",
  refs: [],
  before: null,
  status: "pending",
};
const edit: Proposal = {
  id: "p2",
  op: { type: "editAction", actionId: "a1", text: "写周报", owner: "李四", due: null },
  reason: "r",
  refs: [],
  before: { id: "a1", text: "写周报", owner: null, due: null, done: false, refs: [] },
  status: "pending",
};
const complete: Proposal = { ...edit, id: "p3", op: { type: "completeAction", actionId: "a1" } };
const set = (proposals: Proposal[], status: ChangeSet["status"] = "ready"): ChangeSet => ({
  id: "c1",
  meetingId: "m1",
  status,
  createdAt: 0,
  model: "m",
  steps: [],
  proposals,
  note: null,
  error: null,
  undoable: false,
});

describe("meeting side panel", () => {
  it("states of the status rows", () => {
    const cases: [Partial<MeetingSummary>, boolean, boolean, string | undefined, string | undefined][] = [
      [{ status: "transcribing", hasTranscript: false }, true, false, "等待转写", "等待转写"],
      [{ status: "transcribing", hasTranscript: false }, false, false, "正在转写", "等待转写"],
      [{ status: "interrupted", hasTranscript: false }, false, false, "待转写", "等待转写"],
      [{ status: "failed", hasTranscript: false }, false, false, "转写失败", undefined],
      [{ status: "failed" }, false, false, "已完成", "生成失败"],
      [{ status: "summarizing" }, true, false, "已完成", "等待生成"],
      [{}, false, true, "已完成", "已完成"],
      [{}, false, false, "已完成", "未生成"],
      [{ hasTranscript: false }, false, false, "未转写", undefined],
    ];
    for (const [patch, queued, minutes, transcript, minutesLabel] of cases) {
      const s = rowStates(meeting(patch), queued, minutes);
      expect([s.transcript?.label, s.minutes?.label]).toEqual([transcript, minutesLabel]);
    }
    expect(rowStates(meeting({ status: "recording" }), false, false)).toEqual({ recording: { label: "正在录音", tone: "recording" } });
  });

  it("speaking shares: listed speakers above zero, largest first, ties in list order, at most six", () => {
    const speakers = Array.from({ length: 8 }, (_, i) => ({ index: i, name: `说话人 ${i + 1}`, named: false }));
    const segments = [
      { id: 1, speaker: 2, startMs: 0, endMs: 1000, text: "" },
      { id: 2, speaker: 1, startMs: 1000, endMs: 2000, text: "" },
      { id: 3, speaker: 0, startMs: 2000, endMs: 5000, text: "" },
      { id: 4, speaker: 9, startMs: 5000, endMs: 9000, text: "" },
      { id: 5, speaker: 3, startMs: 5000, endMs: 4000, text: "" },
    ];
    const shares = speakingShares(speakers, segments);
    expect(shares.map((s) => s.speaker.index)).toEqual([0, 1, 2]);
    expect(shares[0].share).toBeCloseTo(3 / 9);
  });

  it("fields, review state and the apply body", () => {
    expect(shownFields(complete)).toEqual({ text: "写周报", owner: null, due: null });
    expect(shownFields({ ...complete, before: null })).toBeNull();
    expect(reviewing(set([add]))).toBe(true);
    expect(reviewing(set([{ ...add, status: "applied" }]))).toBe(false);
    expect(reviewing(set([add], "running"))).toBe(false);

    const s = set([add, edit, complete]);
    // An unchanged edit of the addition sends nothing for it; a changed one sends the whole op.
    expect(applyBody(s, new Set(), { p1: { text: "发邮件", owner: null, due: null } })).toEqual({ accept: ["p1", "p2", "p3"], edits: [] });
    expect(applyBody(s, new Set(["p3"]), { p1: { text: "发邮件给财务", owner: "王五", due: "2025-03-01" }, p2: { text: "写月报", owner: "李四", due: null } })).toEqual({
      accept: ["p1", "p2"],
      edits: [
        { proposalId: "p1", op: { type: "addAction", meetingId: "m1", draft: { text: "发邮件给财务", owner: "王五", due: "2025-03-01", refs: [] } } },
        { proposalId: "p2", op: { type: "editAction", actionId: "a1", text: "写月报", owner: "李四", due: null } },
      ],
    });
    expect(rejectIds(s, new Set(["p3", "gone"]))).toEqual(["p3"]);
  });

  it("line preview points", () => {
    const chart = { id: "b", type: "chart" as const, title: "t", kind: "line" as const, unit: null, labels: ["a", "b", "c"], series: [{ name: "s", values: [1, null, 3] }], note: null, refs: [] };
    expect(linePoints(chart)).toEqual([[{ x: 5, y: 67 }, { x: 235, y: 5 }]]);
    expect(linePoints({ ...chart, labels: ["a"], series: [{ name: "s", values: [2] }] })).toEqual([[{ x: 0, y: 67 }]]);
  });
});
