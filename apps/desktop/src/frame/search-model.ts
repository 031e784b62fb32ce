// What the search palette lists for a query: question detection, commands,
// result groups with their highlighted snippets, and the default highlight.

import type { SearchHit, Settings } from "../api/types";
import { calendarDaysBetween, formatShortDate } from "../lib/format";

const questionWords = ["为什么", "怎么", "如何", "多少", "什么", "谁", "哪个", "哪些", "哪天", "哪里", "有没有", "是不是", "几点"];

/**
 * At least five characters (code points of the trimmed query) and a question
 * mark at the end, 吗 or 呢 at the end, or a question word anywhere.
 */
export function looksLikeQuestion(query: string): boolean {
  const q = query.trim();
  if ([...q].length < 5) return false;
  return /[?？]$/.test(q) || /[吗呢]$/.test(q) || questionWords.some((w) => q.includes(w));
}

export type CommandId = "record" | "import" | "ask" | "new-folder" | "appearance" | "settings" | "calendar" | "trash";

export interface Command {
  id: CommandId;
  label: string;
  icon: string;
  keywords: string[];
  hidden: boolean;
}

export function commandList(recording: boolean, dark: boolean): Command[] {
  return [
    { id: "record", label: recording ? "返回录音" : "开始录音", icon: "mic", keywords: ["新录音", "录制", "会议"], hidden: false },
    { id: "import", label: "导入录音", icon: "upload", keywords: ["音频", "视频", "文件", "上传"], hidden: false },
    { id: "ask", label: "对话", icon: "chat", keywords: ["新对话", "会议", "AI"], hidden: false },
    { id: "new-folder", label: "新建文件夹", icon: "folder", keywords: [], hidden: false },
    {
      id: "appearance",
      label: dark ? "切换到浅色外观" : "切换到深色外观",
      icon: "palette",
      keywords: ["外观", "主题", "深色", "浅色", "夜间", "暗色"],
      hidden: false,
    },
    { id: "settings", label: "设置", icon: "settings", keywords: [], hidden: false },
    { id: "calendar", label: "日历", icon: "calendar", keywords: [], hidden: true },
    { id: "trash", label: "回收站", icon: "trash", keywords: [], hidden: true },
  ];
}

const contains = (text: string, query: string) => text.toLowerCase().includes(query.toLowerCase());

export function matchingCommands(commands: Command[], query: string): Command[] {
  return commands.filter((c) => contains(c.label, query) || c.keywords.some((k) => contains(k, query)));
}

// Snippets.

export interface SnippetPart {
  text: string;
  hit: boolean;
}

/** U+0001 opens a hit and U+0002 closes it; line breaks become spaces. */
export function snippetParts(snippet: string): SnippetPart[] {
  const parts: SnippetPart[] = [];
  let hit = false;
  let text = "";
  const push = () => {
    if (text) parts.push({ text, hit });
    text = "";
  };
  for (const ch of snippet.replace(/\r\n|\r|\n/g, " ")) {
    if (ch === "\u0001") {
      push();
      hit = true;
    } else if (ch === "\u0002") {
      push();
      hit = false;
    } else text += ch;
  }
  push();
  return parts;
}

export type Match = SearchHit["matches"][number];

export interface ResultGroup {
  meetingId: string;
  title: string;
  titleHit: boolean;
  startedAt: number;
  rows: Match[];
}

export function resultGroups(hits: SearchHit[]): ResultGroup[] {
  return hits.map((hit) => {
    const titleMatch = hit.matches.find((m) => m.field === "title");
    return {
      meetingId: hit.meetingId,
      title: titleMatch?.snippet || hit.meetingTitle || "未命名会议",
      titleHit: !!titleMatch,
      startedAt: hit.startedAt,
      rows: hit.matches.filter((m) => m.field !== "title"),
    };
  });
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

export function matchLabel(match: Match): string {
  if (match.field === "transcript") return match.startMs === null || match.startMs === undefined ? "原话" : clockText(match.startMs);
  if (match.field === "minutes") return "纪要";
  if (match.field === "notes") return "笔记";
  return "标题";
}

const weekdays = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];

/** Today, yesterday, tomorrow, a weekday within a week either way, else the date. */
export function resultDay(instant: number, now: number): string {
  const ago = calendarDaysBetween(instant, now);
  if (ago === 0) return "今天";
  if (ago === 1) return "昨天";
  if (ago === -1) return "明天";
  if (Math.abs(ago) < 7) return weekdays[new Date(instant).getDay()];
  return formatShortDate(instant, now);
}

/** Where a result opens: the meeting, its notes tab or the sentence. */
export function resultLocation(meetingId: string, match?: Match): string {
  const path = `/meetings/${encodeURIComponent(meetingId)}`;
  if (match?.field === "notes") return `${path}?tab=notes`;
  if (match && match.segmentId !== null && match.segmentId !== undefined) return `${path}?seg=${match.segmentId}`;
  return path;
}

// The list for a query, in order.

export type Item =
  | { kind: "ask"; value: "ask-question"; question: string }
  | { kind: "folder"; value: string; folderId: string; name: string; color: string; icon: string }
  | { kind: "command"; value: string; command: Command }
  | { kind: "title"; value: string; group: ResultGroup }
  | { kind: "match"; value: string; group: ResultGroup; match: Match }
  | { kind: "setting"; value: string; item: string; section: string; title: string }
  | { kind: "recent"; value: string; meetingId: string };

export function defaultHighlight(items: Item[], hasQuery: boolean, question: boolean): string | undefined {
  if (!hasQuery) return (items.find((i) => i.kind === "recent") ?? items.find((i) => i.kind === "command"))?.value;
  if (question) return "ask-question";
  const order: Item["kind"][][] = [["folder", "command"], ["title", "match"], ["setting"], ["ask"]];
  for (const kinds of order) {
    const found = items.find((i) => kinds.includes(i.kind));
    if (found) return found.value;
  }
  return undefined;
}

/**
 * Whether questions can go straight to the ask service: the "ask" scene names
 * a service that is usable (a command-line tool, or an address with a key or
 * on a local server).
 */
export function askSceneReady(settings: Settings | undefined): boolean {
  const choice = settings?.llm.scenes.ask;
  if (!choice) return false;
  const service = settings.llm.services.find((s) => s.id === choice.serviceId);
  if (!service) return false;
  if (choice.model && service.models.length > 0 && !service.models.some((m) => m.id === choice.model)) return false;
  if (service.cli) return true;
  return service.baseUrl.trim() !== "" && (service.hasKey || ["ollama", "lmstudio", "custom"].includes(service.provider));
}
