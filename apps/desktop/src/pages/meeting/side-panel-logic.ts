// What the meeting information panel shows, computed from the meeting, its
// transcript and the assistant's change set.

import type { ActionItem, AskStep, Block, ChangeSet, MeetingSummary, Proposal, Speaker, Segment } from "../../api/types";

export type Tone = "recording" | "active" | "done" | "idle" | "warn" | "failed";
export interface RowState {
  label: string;
  tone: Tone;
}

/** The states of the 录音, 转写 and 纪要 rows; none where a row is left out. */
export function rowStates(m: MeetingSummary, queued: boolean, hasMinutes: boolean): { recording?: RowState; transcript?: RowState; minutes?: RowState } {
  if (m.status === "recording") return { recording: { label: "正在录音", tone: "recording" } };
  let transcript: RowState;
  if (m.status === "transcribing") transcript = queued ? { label: "等待转写", tone: "active" } : { label: "正在转写", tone: "active" };
  else if (m.status === "interrupted") transcript = { label: "待转写", tone: "warn" };
  else if (m.status === "failed" && !m.hasTranscript) transcript = { label: "转写失败", tone: "failed" };
  else if (m.hasTranscript) transcript = { label: "已完成", tone: "done" };
  else transcript = { label: "未转写", tone: "idle" };
  let minutes: RowState | undefined;
  if (m.status === "summarizing") minutes = queued ? { label: "等待生成", tone: "active" } : { label: "正在生成", tone: "active" };
  else if (m.status === "failed" && m.hasTranscript) minutes = { label: "生成失败", tone: "failed" };
  else if (hasMinutes) minutes = { label: "已完成", tone: "done" };
  else if (m.status === "transcribing" || m.status === "interrupted") minutes = { label: "等待转写", tone: "idle" };
  else if (m.hasTranscript) minutes = { label: "未生成", tone: "idle" };
  return { transcript, minutes };
}

export interface Share {
  speaker: Speaker;
  share: number; // 0..1
}

/** Each listed speaker's share of speaking time, largest first, at most 6. */
export function speakingShares(speakers: Speaker[], segments: Segment[]): Share[] {
  const ms = new Map<number, number>();
  let total = 0;
  for (const s of segments) {
    if (s.speaker === null) continue;
    const d = Math.max(0, s.endMs - s.startMs);
    ms.set(s.speaker, (ms.get(s.speaker) ?? 0) + d);
    total += d;
  }
  if (total === 0) return [];
  return speakers
    .map((speaker) => ({ speaker, share: (ms.get(speaker.index) ?? 0) / total }))
    .filter((s) => s.share > 0)
    .sort((a, b) => b.share - a.share) // stable: equal shares keep the list order
    .slice(0, 6);
}

export const opLabels: Record<string, string> = { addAction: "新增", editAction: "修改", completeAction: "完成", deleteAction: "删除" };
export const statusTexts: Record<Proposal["status"], string> = { pending: "", applied: "已执行", rejected: "已拒绝", conflict: "待办已被修改，未执行", undone: "已撤销" };

export interface Fields {
  text: string;
  owner: string | null;
  due: string | null;
}

type Draft = { text: string; owner: string | null; due: string | null };

/** The fields a proposal shows; none for a completion or deletion without `before`. */
export function shownFields(p: Proposal): Fields | null {
  const op = p.op as Record<string, unknown> & { type: string };
  if (op.type === "addAction") {
    const d = op.draft as Draft;
    return { text: d.text, owner: d.owner ?? null, due: d.due ?? null };
  }
  if (op.type === "editAction") return { text: op.text as string, owner: (op.owner as string | null) ?? null, due: (op.due as string | null) ?? null };
  if (!p.before) return null;
  return { text: p.before.text, owner: p.before.owner, due: p.before.due };
}

export const editable = (p: Proposal) => p.status === "pending" && (p.op.type === "addAction" || p.op.type === "editAction");

export const reviewing = (set: ChangeSet | null | undefined) => !!set && set.status === "ready" && set.proposals.some((p) => p.status === "pending");

const sameFields = (a: Fields, b: Fields) => a.text === b.text && (a.owner ?? null) === (b.owner ?? null) && (a.due ?? null) === (b.due ?? null);

/** The apply body: checked pending proposals, with the edits that change something. */
export function applyBody(set: ChangeSet, unchecked: Set<string>, edits: Record<string, Fields>) {
  const accept: string[] = [];
  const out: { proposalId: string; op: unknown }[] = [];
  for (const p of set.proposals) {
    if (p.status !== "pending" || unchecked.has(p.id)) continue;
    accept.push(p.id);
    const edited = edits[p.id];
    const shown = shownFields(p);
    if (!edited || !shown || !editable(p) || sameFields(edited, shown)) continue;
    if (p.op.type === "addAction") {
      const draft = p.op.draft as Draft & { refs?: unknown };
      out.push({ proposalId: p.id, op: { ...p.op, draft: { ...draft, text: edited.text, owner: edited.owner, due: edited.due } } });
    } else {
      out.push({ proposalId: p.id, op: { ...p.op, text: edited.text, owner: edited.owner, due: edited.due } });
    }
  }
  return { accept, edits: out };
}

/** The pending proposals the user left unchecked. */
export const rejectIds = (set: ChangeSet, unchecked: Set<string>) => set.proposals.filter((p) => p.status === "pending" && unchecked.has(p.id)).map((p) => p.id);

/** White space collapsed and trimmed. */
export const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

export function stepText(step: AskStep): string {
  switch (step.type) {
    case "read":
      return `阅读「${step.title || "未命名会议"}」`;
    case "actions":
      return step.count > 0 ? `查看 ${step.count} 条待办` : "本场还没有待办";
    case "search":
      return step.query ? `搜索「${step.query}」，找到 ${step.meetings} 场会议` : `浏览会议列表，找到 ${step.meetings} 场`;
    case "expand":
      return `补充关键词：${step.keywords.join("、")}`;
    case "gather":
      return `汇集 ${step.meetings} 场会议的 ${step.quotes} 句原话`;
  }
}

type Chart = Extract<Block, { type: "chart" }>;

/** The first chart that is not a pie. */
export const firstChart = (blocks: Block[]): Chart | undefined =>
  blocks.find((b): b is Chart & Block => b.type === "chart" && (b as Chart).kind !== "pie") as Chart | undefined;

/** One polyline per series in a 240 × 72 box. */
export function linePoints(chart: Chart): { x: number; y: number }[][] {
  const n = chart.labels.length;
  const values = chart.series.flatMap((s) => s.values.filter((v): v is number => typeof v === "number"));
  const min = Math.min(...values);
  const max = Math.max(...values);
  const range = max === min ? 1 : max - min;
  const x = (i: number) => (n > 1 ? 5 + (i * 230) / (n - 1) : 0);
  return chart.series.map((s) =>
    s.values.flatMap((v, i) => (typeof v === "number" ? [{ x: x(i), y: 5 + (1 - (v - min) / range) * 62 }] : [])),
  );
}

export type { ActionItem };
