// The notes' Markdown rules on top of the editor's reader and writer: tight
// bold, tables and images read as plain lines, and the clean-up of what the
// writer escapes but the text does not need.

import type MarkdownIt from "markdown-it";
import type Token from "markdown-it/lib/token";
import type StateInline from "markdown-it/lib/rules_inline/state_inline";
import type StateCore from "markdown-it/lib/rules_core/state_core";
import { Fragment, type Node as PmNode } from "@tiptap/pm/model";

/** Bold as two asterisks around text with no space right inside, also between CJK letters. */
function tightStrong(state: StateInline, silent: boolean): boolean {
  const start = state.pos;
  const src = state.src;
  if (src.charCodeAt(start) !== 0x2a || src.charCodeAt(start + 1) !== 0x2a || src.charCodeAt(start + 2) === 0x2a) return false;
  if (start > 0 && src.charCodeAt(start - 1) === 0x2a) return false;
  const match = /^\*\*(?![\s*])([^*\n]*?[^\s*\\])\*\*(?!\*)/.exec(src.slice(start, state.posMax));
  if (!match) return false;
  if (!silent) {
    const max = state.posMax;
    state.push("strong_open", "strong", 1).markup = "**";
    state.pos = start + 2;
    state.posMax = start + 2 + match[1].length;
    state.md.inline.tokenize(state);
    state.push("strong_close", "strong", -1).markup = "**";
    state.posMax = max;
  }
  state.pos = start + match[0].length;
  return true;
}

/** A table becomes one paragraph of its source lines joined by hard breaks. */
function tablesAsLines(state: StateCore): void {
  const tokens = state.tokens;
  const lines = state.src.split("\n");
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i].type !== "table_open") continue;
    let end = i;
    while (end < tokens.length && tokens[end].type !== "table_close") end++;
    const [from, to] = tokens[i].map ?? [0, 0];
    const source = lines.slice(from, to).map((line) => line.trim()).filter(Boolean);
    const open = new state.Token("paragraph_open", "p", 1);
    const inline = new state.Token("inline", "", 0);
    inline.children = [];
    source.forEach((line, n) => {
      if (n > 0) inline.children!.push(new state.Token("hardbreak", "br", 0));
      const text = new state.Token("text", "", 0);
      text.content = line;
      inline.children!.push(text);
    });
    inline.content = source.join("\n");
    const close = new state.Token("paragraph_close", "p", -1);
    tokens.splice(i, end - i + 1, open, inline, close);
    i += 2;
  }
}

export function notesMarkdownRules(md: MarkdownIt): void {
  if ((md as unknown as { kelvaryNotes?: boolean }).kelvaryNotes) return;
  (md as unknown as { kelvaryNotes?: boolean }).kelvaryNotes = true;
  md.inline.ruler.before("emphasis", "tight_strong", tightStrong);
  md.core.ruler.after("inline", "tables_as_lines", tablesAsLines);
  // An image shows as its alternative text linked to its address.
  md.renderer.rules.image = (tokens: Token[], idx: number) => {
    const token = tokens[idx];
    const src = token.attrGet("src") ?? "";
    const alt = token.children?.map((c) => c.content).join("") || token.content || "图片";
    return `<a href="${md.utils.escapeHtml(src)}">${md.utils.escapeHtml(alt)}</a>`;
  };
}

// Writing.

/** Stands for an escaping backslash until the writer is done. */
export const escapeMark = "\uE000";

const structureAt = (text: string): number | undefined => {
  const m = /^(\d+)[.)]\s/.exec(text);
  if (m) return m[1].length;
  if (/^#{1,6}\s/.test(text)) return 0;
  if (/^[-+*]\s/.test(text)) return 0;
  if (/^-{3,}\s*$/.test(text)) return 0;
  if (text.startsWith(">")) return 0;
  return undefined;
};

/**
 * Marks plain text at the start of a paragraph or after a hard break that
 * would read back as a list, heading, rule or quote.
 */
export function protectPlainText(node: PmNode): PmNode {
  if (node.type.name === "paragraph") {
    const schema = node.type.schema;
    const children: PmNode[] = [];
    let lineStart = true;
    node.forEach((child) => {
      const at = child.isText && lineStart && child.marks.length === 0 ? structureAt(child.text!) : undefined;
      // The writer escapes every "*" itself.
      if (at !== undefined && child.text![at] !== "*") {
        children.push(schema.text(child.text!.slice(0, at) + escapeMark + child.text!.slice(at)));
      } else children.push(child);
      lineStart = child.type.name === "hardBreak";
    });
    return node.copy(Fragment.from(children));
  }
  if (node.isLeaf || node.isTextblock) return node;
  const children: PmNode[] = [];
  node.forEach((child) => children.push(protectPlainText(child)));
  return node.copy(Fragment.from(children));
}

const entity = /^(#\d+|#x[0-9a-f]+|[a-z][a-z0-9]*);/i;

function tidyProse(text: string): string {
  let out = text
    .replace(/&gt;/g, ">")
    .replace(/&lt;(?![A-Za-z/!?])/g, "<")
    .replace(/&amp;/g, (m, offset: number, all: string) => (entity.test(all.slice(offset + 5)) ? m : "&"))
    .replace(/([\p{L}\p{N}])\\_(?=[\p{L}\p{N}])/gu, "$1_");
  out = out.replace(/\[((?:[^\]\\]|\\.)+)\]\((https?:\/\/[^)\s]+)\)/g, (m, label: string, href: string) =>
    label.replace(/\\/g, "") === href ? `<${href}>` : m,
  );
  return out;
}

/** Undoes escapes outside inline and fenced code. */
function tidyOutsideCode(markdown: string): string {
  const lines = markdown.split("\n");
  let fence: string | null = null;
  return lines
    .map((line) => {
      const opener = /^\s*(`{3,}|~{3,})/.exec(line);
      if (fence) {
        if (opener && opener[1][0] === fence[0] && opener[1].length >= fence.length && line.trim() === opener[1]) fence = null;
        return line;
      }
      if (opener) {
        fence = opener[1];
        return line;
      }
      // Inline code spans stay as written.
      const parts = line.split(/(`+[^`]*?`+)/);
      return parts.map((part, i) => (i % 2 === 1 ? part : tidyProse(part))).join("");
    })
    .join("\n");
}

export function finishMarkdown(serialized: string): string {
  let out = serialized.split(escapeMark).join("\\");
  out = tidyOutsideCode(out);
  out = out.replace(/\n[ \t]*\n(?=&nbsp;[ \t]*(?:\n|$))/g, "\n");
  return out.replace(/\s+$/, "");
}
