// What the ask pages compute from messages: turns, the visible answer text
// and its citation groups, step labels, durations, copy texts and the
// history grouping. Pure functions, tested on their own.

import type { AskMessage, AskScope, AskStep, AskThread, Citation, Folder, MeetingSummary } from "../../api/types";
import { calendarDaysBetween, formatClock } from "../../lib/format";
import type { SentenceInfo } from "../meetings/turn-view";

export const maxQuestionChars = 4000;

export interface Turn {
  question: AskMessage;
  answer: AskMessage | null;
}

/** Every question starts a turn; an answer joins the last turn that has none. */
export function pairTurns(messages: AskMessage[]): Turn[] {
  const turns: Turn[] = [];
  for (const m of messages) {
    if (m.role === "user") turns.push({ question: m, answer: null });
    else if (turns.length > 0 && turns[turns.length - 1].answer === null) turns[turns.length - 1].answer = m;
  }
  return turns;
}

/** While streaming, a trailing unfinished marker ("[", or "[[" digits and at most one "]") is cut. */
export function cutPartialMarker(text: string): string {
  const m = /\[(\[\d*\]?)?$/.exec(text);
  return m ? text.slice(0, m.index) : text;
}

/** A reveal cut never falls inside a marker nor between two halves of a surrogate pair. */
export function safeCut(text: string, at: number): number {
  if (at >= text.length) return text.length;
  const re = /\[\[\d+\]\]/g;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index < at && at < m.index + m[0].length) return m.index + m[0].length;
    if (m.index >= at) break;
  }
  const code = text.charCodeAt(at - 1);
  if (at > 0 && code >= 0xd800 && code <= 0xdbff) return at + 1;
  return at;
}

export type Piece = { kind: "text"; text: string } | { kind: "cite"; numbers: number[]; tight: boolean };

const closers = "。，；：！？、）」』】";

/** Splits text into plain runs and citation groups (adjacent markers, distinct numbers in order). */
export function citationPieces(text: string): Piece[] {
  const out: Piece[] = [];
  const re = /(\s*\[\[\d+\]\])+/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const before = text.slice(last, m.index);
    if (before) out.push({ kind: "text", text: before });
    const numbers: number[] = [];
    for (const n of m[0].matchAll(/\[\[(\d+)\]\]/g)) {
      const value = Number(n[1]);
      if (!numbers.includes(value)) numbers.push(value);
    }
    const prev = text.slice(0, m.index);
    out.push({ kind: "cite", numbers, tight: prev.length > 0 && closers.includes(prev[prev.length - 1]) });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ kind: "text", text: text.slice(last) });
  return out;
}

export function scopeLabel(scope: AskScope, folders: Folder[] | undefined, meetings: MeetingSummary[] | undefined): string {
  if (scope.type === "all") return "所有会议";
  if (scope.type === "folder") return folders?.find((f) => f.id === scope.folderId)?.name ?? "已删除的文件夹";
  const m = meetings?.find((x) => x.id === scope.meetingId);
  if (!m) return "已删除的会议";
  return m.title || "未命名会议";
}

export function waitingLabel(scope: AskScope, label: string): string {
  if (scope.type === "all") return "正在检索相关会议";
  if (scope.type === "folder") return `正在检索「${label}」`;
  return "正在读取会议";
}

export function stepLabel(step: AskStep): string {
  switch (step.type) {
    case "expand":
      return "补充检索词：" + step.keywords.join("、");
    case "gather":
      return `检索到 ${step.meetings} 场会议、${step.quotes} 段原话`;
    case "search":
      return step.query ? `搜索「${step.query}」，找到 ${step.meetings} 场会议` : `按日期找到 ${step.meetings} 场会议`;
    case "read":
      return step.title ? `阅读「${step.title}」` : "阅读会议";
    case "actions":
      return `找到 ${step.count} 条待办`;
  }
}

/** "不到 0.1 秒", "{x.y} 秒", "{m} 分钟 {s} 秒" or "{m} 分钟". */
export function durationText(ms: number): string {
  if (ms < 100) return "不到 0.1 秒";
  if (ms < 60_000) return `${(Math.floor(ms / 100) / 10).toFixed(1)} 秒`;
  const m = Math.floor(ms / 60_000);
  const s = Math.floor((ms % 60_000) / 1000);
  return s === 0 ? `${m} 分钟` : `${m} 分钟 ${s} 秒`;
}

/** mm:ss, or h:mm:ss from one hour. */
export function quoteTime(ms: number): string {
  return formatClock(ms);
}

export function copyAnswerText(text: string, citations: Citation[]): string {
  let out = text.replace(/\[\[(\d+)\]\]/g, "[$1]").trim();
  if (citations.length > 0) {
    out += "\n\n出处\n\n";
    out += citations
      .map((c, i) => `[${i + 1}] ${c.speaker}，「${c.meetingTitle}」${quoteTime(c.startMs)}：${c.quote}`)
      .join("\n");
  }
  return out;
}

/**
 * The quote card of a citation: the speaker, time and text it quotes; on its
 * own meeting's page the transcript adds the lines around it and the
 * speaker's colour.
 */
export function citationCard(c: Citation, found: SentenceInfo | undefined): SentenceInfo {
  const same = found !== undefined && found.segmentId === c.segmentId;
  return {
    segmentId: c.segmentId,
    speaker: c.speaker || found?.speaker || "说话人",
    speakerIndex: same ? found.speakerIndex : null,
    startMs: c.startMs,
    text: c.quote || (same ? found.text : ""),
    before: same ? found.before : null,
    after: same ? found.after : null,
  };
}

/**
 * What clicking a chip will do: locate it on the meeting page showing its
 * meeting, open the meeting of a single conversation, or open the named
 * meeting (with its date when it is still in the list).
 */
export function quoteFooter(c: Citation, where: { here: boolean; single: boolean }, meetings: MeetingSummary[] | undefined): string {
  if (where.here) return "点按定位并播放";
  if (where.single) return "点按打开会议并播放";
  const m = meetings?.find((x) => x.id === c.meetingId);
  const title = c.meetingTitle || m?.title || "未命名会议";
  if (!m) return `${title} · 点按打开并播放`;
  const d = new Date(m.startedAt);
  return `${title} · ${d.getMonth() + 1}月${d.getDate()}日 · 点按打开并播放`;
}

/** A conversation about one meeting whose citations all come from it. */
export function isSingle(scope: AskScope, citations: Citation[]): boolean {
  return scope.type === "meeting" && citations.every((c) => c.meetingId === scope.meetingId);
}

export function historyGroup(updatedAt: number, now: number): string {
  const days = calendarDaysBetween(updatedAt, now);
  if (days <= 0) return "今天";
  if (days === 1) return "昨天";
  if (days < 7) return "近 7 天";
  if (days < 30) return "近 30 天";
  return "更早";
}

export const historyPage = 20;

/** The threads to list: the first 20 unless filtering, showing all, or the open one is further down. */
export function visibleThreads(
  threads: AskThread[],
  filter: string,
  showAll: boolean,
  openId: string | undefined,
): { shown: AskThread[]; hidden: number } {
  const f = filter.trim().toLowerCase();
  const matching = f ? threads.filter((t) => t.title.toLowerCase().includes(f)) : threads;
  const openIndex = openId ? matching.findIndex((t) => t.id === openId) : -1;
  if (f || showAll || openIndex >= historyPage || matching.length <= historyPage) return { shown: matching, hidden: 0 };
  return { shown: matching.slice(0, historyPage), hidden: matching.length - historyPage };
}

/** The text shown for an answer while it streams or when finished. */
export function combinedText(message: AskMessage, live: string | undefined): string {
  if (message.state !== "streaming") return message.text;
  const text = message.text;
  if (!live || text.startsWith(live)) return text;
  if (live.startsWith(text)) return live;
  return text + live;
}

// ---- answer Markdown ------------------------------------------------------------

/** The blocks of an answer: paragraphs, lists, headings, quotes, fenced code, tables and rules. */
export type MdBlock =
  | { kind: "para"; lines: string[] }
  | { kind: "list"; ordered: boolean; items: string[] }
  | { kind: "heading"; text: string }
  | { kind: "quote"; lines: string[] }
  | { kind: "code"; text: string }
  | { kind: "table"; head: string[]; rows: string[][] }
  | { kind: "rule" };

const tableRow = /^\s*\|.*\|\s*$/;
const tableRule = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function tableCells(line: string): string[] {
  const cells = line.trim().replace(/^\|/, "").replace(/(?<!\\)\|$/, "").split(/(?<!\\)\|/);
  return cells.map((c) => c.trim().replace(/\\\|/g, "|"));
}

export function markdownBlocks(text: string): MdBlock[] {
  const blocks: MdBlock[] = [];
  const lines = text.split("\n");
  let i = 0;
  const last = () => blocks[blocks.length - 1];
  let open = false; // whether the last paragraph, list or quote may still grow
  while (i < lines.length) {
    const line = lines[i].trimEnd();
    const fence = /^\s*(`{3,}|~{3,})/.exec(line);
    if (fence) {
      // An unclosed fence (still streaming) runs to the end.
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
      i++;
      blocks.push({ kind: "code", text: body.join("\n") });
      open = false;
      continue;
    }
    const head = tableRow.test(line) && i + 1 < lines.length && tableRule.test(lines[i + 1]) ? tableCells(line) : null;
    if (head && tableCells(lines[i + 1]).length === head.length) {
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && tableRow.test(lines[i])) {
        const cells = tableCells(lines[i++]);
        rows.push(head.map((_, k) => cells[k] ?? ""));
      }
      blocks.push({ kind: "table", head, rows });
      open = false;
      continue;
    }
    i++;
    const bullet = /^\s*([-*+•]|\d+[.)])\s+(.*)$/.exec(line);
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    const prev = open ? last() : undefined;
    if (!line.trim()) open = false;
    else if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      blocks.push({ kind: "rule" });
      open = false;
    } else if (bullet) {
      const ordered = /\d/.test(bullet[1]);
      if (prev?.kind === "list" && prev.ordered === ordered) prev.items.push(bullet[2]);
      else blocks.push({ kind: "list", ordered, items: [bullet[2]] });
      open = true;
    } else if (heading) {
      blocks.push({ kind: "heading", text: heading[2] });
      open = false;
    } else if (line.trimStart().startsWith(">")) {
      const quoted = line.trimStart().replace(/^>\s?/, "");
      if (prev?.kind === "quote") prev.lines.push(quoted);
      else blocks.push({ kind: "quote", lines: [quoted] });
      open = true;
    } else if (prev?.kind === "para") prev.lines.push(line);
    else {
      blocks.push({ kind: "para", lines: [line] });
      open = true;
    }
  }
  return blocks;
}

/** Inline pieces: emphasis, code, struck text, links (written or bare) and images, which are never loaded. */
export type MdInline =
  | { kind: "text"; text: string }
  | { kind: "strong" | "em" | "del"; text: string }
  | { kind: "code"; text: string }
  | { kind: "link"; text: string; href: string }
  | { kind: "image"; alt: string };

// A bare address ends before white space, brackets, quotes or CJK punctuation, and not on a full stop or comma.
const bareUrl = String.raw`https?:\/\/[^\s<>"'()（）\[\]，。；：！？、」』】]*[^\s<>"'()（）\[\]，。；：！？、」』】.,;:!?]`;
const inlineRe = new RegExp(
  // Bounded lengths keep a run of unmatched brackets from costing quadratic time.
  String.raw`!\[([^\]]{0,300})\]\(([^()\s]{0,2000})(?:\s+"[^"]{0,300}")?\)|\[([^\]]{1,300})\]\(([^()\s]{1,2000})(?:\s+"[^"]{0,300}")?\)|\*\*([^*]+)\*\*|__([^_]+)__|~~([^~]+)~~|` +
    "`([^`]+)`" +
    String.raw`|\*([^*\s](?:[^*]*[^*\s])?)\*|<(https?:\/\/[^\s>]+)>|(${bareUrl})`,
  "g",
);

/** Only web and mail addresses are followed, and only outside the window. */
export function safeLink(href: string): boolean {
  return /^(https?:\/\/|mailto:)/i.test(href);
}

export function inlinePieces(text: string): MdInline[] {
  const out: MdInline[] = [];
  let last = 0;
  const push = (p: MdInline) => {
    if (p.kind === "text" && out.length > 0 && out[out.length - 1].kind === "text") (out[out.length - 1] as { text: string }).text += p.text;
    else out.push(p);
  };
  for (const m of text.matchAll(inlineRe)) {
    if (m.index! > last) push({ kind: "text", text: text.slice(last, m.index) });
    if (m[2] !== undefined) {
      if (m[1]) push({ kind: "image", alt: m[1] });
    } else if (m[4] !== undefined) push(safeLink(m[4]) ? { kind: "link", text: m[3], href: m[4] } : { kind: "text", text: m[3] });
    else if (m[5] !== undefined || m[6] !== undefined) push({ kind: "strong", text: m[5] ?? m[6] });
    else if (m[7] !== undefined) push({ kind: "del", text: m[7] });
    else if (m[8] !== undefined) push({ kind: "code", text: m[8] });
    else if (m[9] !== undefined) push({ kind: "em", text: m[9] });
    else {
      const href = m[10] ?? m[11];
      push({ kind: "link", text: href, href });
    }
    last = m.index! + m[0].length;
  }
  if (last < text.length) push({ kind: "text", text: text.slice(last) });
  return out;
}
