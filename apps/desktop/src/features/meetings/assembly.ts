// How minutes become one document: which blocks are empty, their order and
// grouping, topic numbers, the summary and keywords lines; the numbers,
// colours and spoken text of charts; flow columns; the mind map's tree. Pure.

import type { Block, MindNode, Ref } from "../../api/types";
import { unhandled } from "../../lib/exhaustive";

type Of<T extends Block["type"]> = Extract<Block, { type: T }>;

export function isEmptyBlock(block: Block): boolean {
  switch (block.type) {
    case "topic":
      return !block.title && !block.summary && block.points.length === 0 && (block.groups ?? []).length === 0;
    case "conclusions":
    case "decisions":
    case "actions":
    case "risks":
    case "questions":
    case "quotes":
    case "timeline":
      return block.items.length === 0;
    case "comparison":
      return block.rows.length === 0 || block.columns.length === 0;
    case "chart": {
      if (block.labels.length === 0) return true;
      const values = block.series.flatMap((s) => s.values).filter((v): v is number => typeof v === "number");
      return block.kind === "pie" ? !values.some((v) => v > 0) : values.length === 0;
    }
    case "flow":
      return block.steps.length === 0;
    case "mindmap":
      return !block.root.label && block.root.children.length === 0;
    case "fishbone":
      return block.branches.length === 0;
    default:
      unhandled(block);
      return false;
  }
}

/** Non-empty blocks: conclusions, then mind maps, then the rest in order. */
export function orderBlocks(blocks: Block[]): Block[] {
  const kept = blocks.filter((b) => !isEmptyBlock(b));
  return [
    ...kept.filter((b) => b.type === "conclusions"),
    ...kept.filter((b) => b.type === "mindmap"),
    ...kept.filter((b) => b.type !== "conclusions" && b.type !== "mindmap"),
  ];
}

const sideBySide = new Set(["decisions", "risks", "questions"]);

export interface BlockGroup {
  key: string;
  blocks: Block[];
  /** Decisions, risks and questions that follow one another. */
  boxes: boolean;
}

export function groupBlocks(blocks: Block[]): BlockGroup[] {
  const groups: BlockGroup[] = [];
  for (const block of blocks) {
    const last = groups[groups.length - 1];
    if (last && last.boxes && sideBySide.has(block.type)) last.blocks.push(block);
    else groups.push({ key: block.id, blocks: [block], boxes: sideBySide.has(block.type) });
  }
  return groups;
}

/** "01", "02", … in document order. */
export function topicNumbers(blocks: Block[]): Map<string, string> {
  const out = new Map<string, string>();
  let n = 0;
  for (const block of blocks) if (block.type === "topic") out.set(block.id, String(++n).padStart(2, "0"));
  return out;
}

export function documentHead(tldr: string, keywords: string[], ordered: Block[]): { summary: string | null; keywords: string | null } {
  const summary = tldr && ordered[0]?.type !== "conclusions" ? tldr : null;
  const line = tldr && keywords.length > 0 ? keywords.join(" · ") : null;
  return { summary, keywords: line };
}

/** The space above a group. */
export function groupSpacing(group: BlockGroup, index: number, head: { summary: string | null; keywords: string | null }): string {
  if (index === 0 && !head.summary && !head.keywords) return "0";
  if (group.blocks[0].type === "topic") return "2rem";
  if (index === 0 && head.keywords) return "1rem";
  return "1.5rem";
}

// ---- references --------------------------------------------------------------

/** One chip per sentence, in order of first mention. */
export function uniqueRefs(refs: Ref[]): Ref[] {
  const seen = new Set<number>();
  return refs.filter((r) => (seen.has(r.segmentId) ? false : (seen.add(r.segmentId), true)));
}

/** The text before its last word and the last word that stays with the chips. */
export function splitLastWord(text: string): [string, string] {
  const match = /([0-9A-Za-z.%]+ ?)?\S{1,3}$/u.exec(text);
  if (!match) return [text, ""];
  return [text.slice(0, match.index), text.slice(match.index)];
}

// ---- charts ---------------------------------------------------------------------

export const suffixUnits = new Set(["%", "‰", "°", "×", "x", "X"]);
const grouping = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 2 });

export function formatChartNumber(value: number): string {
  return grouping.format(value);
}

/** A value with its unit: signs right after the number, words after a space. */
export function withUnit(value: number, unit: string | null | undefined): string {
  const text = formatChartNumber(value);
  if (!unit) return text;
  return suffixUnits.has(unit) ? `${text}${unit}` : `${text} ${unit}`;
}

/** What labels on bars and points show: the unit only when it is a sign. */
export function valueLabel(value: number, unit: string | null | undefined): string {
  return unit && suffixUnits.has(unit) ? `${formatChartNumber(value)}${unit}` : formatChartNumber(value);
}

export const speakerColors = Array.from({ length: 8 }, (_, i) => `var(--spot${i + 1}-ink)`);
export const speakerSoftColors = Array.from({ length: 8 }, (_, i) => `var(--spot${i + 1}-bg)`);
export const speakerColor = (index: number) => speakerColors[((index % 8) + 8) % 8];

export function seriesColors(count: number, kind: "bar" | "line" | "pie"): string[] {
  if (count === 1) return ["var(--brand)"];
  if (count === 2) return [kind === "line" ? "var(--faint-fg)" : "var(--border-strong)", "var(--brand)"];
  return Array.from({ length: count }, (_, i) => speakerColor(i));
}

export function chartCaption(block: Of<"chart">): string {
  const parts: string[] = [];
  if (block.note) parts.push(block.note);
  if (block.kind !== "pie" && block.unit && !suffixUnits.has(block.unit)) parts.push(`单位：${block.unit}`);
  return parts.join(" ");
}

/** What a screen reader hears of a chart. */
export function chartSpoken(block: Of<"chart">): string {
  return block.series
    .map((series) => {
      const pairs = block.labels.map((label, i) => {
        const v = series.values[i];
        return `${label} ${typeof v === "number" ? withUnit(v, block.unit) : "—"}`;
      });
      return `${series.name} ${pairs.join("、")}`;
    })
    .join("；");
}

/** Rows of a bar or line chart: one per label, one value per series. */
export function chartRows(block: Of<"chart">): Record<string, string | number | null>[] {
  return block.labels.map((label, i) => {
    const row: Record<string, string | number | null> = { label };
    block.series.forEach((series, s) => {
      const v = series.values[i];
      row[`s${s}`] = typeof v === "number" ? v : null;
    });
    return row;
  });
}

export function showValueLabels(block: Of<"chart">): boolean {
  return block.labels.length * block.series.length <= 14;
}

export interface Slice {
  label: string;
  value: number;
  color: string;
  share: number;
}

/** Pie slices of the first series; zero slices left out, colours by label position. */
export function pieSlices(block: Of<"chart">): Slice[] {
  const values = block.labels.map((_, i) => {
    const v = block.series[0]?.values[i];
    return typeof v === "number" ? v : 0;
  });
  const total = values.reduce((a, b) => a + b, 0);
  return block.labels
    .map((label, i) => ({ label, value: values[i], color: speakerColor(i), share: total > 0 ? Math.round((values[i] / total) * 100) : 0 }))
    .filter((s) => s.value !== 0);
}

// ---- flows and mind maps ---------------------------------------------------------

export function flowColumns(steps: number): number {
  return steps <= 5 ? steps : Math.min(4, Math.ceil(steps / 2));
}

export function escapeLabel(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/"/g, "&quot;");
}

export interface MarkmapNode {
  content: string;
  children: MarkmapNode[];
  payload: { branch: number | null };
}

/** The tree for the mind-map renderer: escaped labels, branch numbers from the first level down. */
export function mindTree(node: MindNode, branch: number | null = null, depth = 0): MarkmapNode {
  return {
    content: escapeLabel(node.label),
    payload: { branch },
    children: node.children.map((child, i) => mindTree(child, depth === 0 ? i : branch, depth + 1)),
  };
}

export function leafCount(node: MindNode): number {
  return node.children.length === 0 ? 1 : node.children.reduce((n, c) => n + leafCount(c), 0);
}

export function mindMapHeight(node: MindNode): number {
  return Math.min(480, Math.max(220, leafCount(node) * 30));
}
