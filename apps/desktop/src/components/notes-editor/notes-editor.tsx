// The notes of a meeting as rich text, stored as Markdown: the editor, its
// slash menu, and saving 500 ms after the last change (or at once when the
// editor loses the focus, the page is hidden or the editor goes away).

import "./notes-editor.css";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { EditorContent, useEditor, type Editor } from "@tiptap/react";
import { Extension, InputRule, markInputRule } from "@tiptap/core";
import StarterKit from "@tiptap/starter-kit";
import Bold from "@tiptap/extension-bold";
import Text from "@tiptap/extension-text";
import { TaskItem, TaskList } from "@tiptap/extension-list";
import { Placeholder } from "@tiptap/extensions";
import { Markdown } from "tiptap-markdown";
import { api } from "../../api/routes";
import { openUrl } from "../../lib/shell-wrappers";
import { mergeTexts } from "../../lib/merge";
import { pendingNote, setPendingNote } from "../../state/notes";
import { finishMarkdown, notesMarkdownRules, protectPlainText } from "./markdown";

export const saveDelayMs = 500;
export const notesPlaceholder = "生成纪要时参考笔记。输入 / 插入标题、列表、待办";

// Slash menu.

export interface SlashItem {
  label: string;
  keywords: string;
  run: (editor: Editor) => void;
}

export const slashItems: SlashItem[] = [
  { label: "标题", keywords: "bt h1 biaoti heading", run: (e) => e.chain().focus().setHeading({ level: 1 }).run() },
  { label: "小标题", keywords: "xbt h2 xiaobiaoti heading", run: (e) => e.chain().focus().setHeading({ level: 2 }).run() },
  { label: "待办", keywords: "db daiban todo task", run: (e) => e.chain().focus().toggleTaskList().run() },
  { label: "列表", keywords: "lb liebiao ul list bullet", run: (e) => e.chain().focus().toggleBulletList().run() },
  { label: "编号列表", keywords: "bh bianhao ol number list", run: (e) => e.chain().focus().toggleOrderedList().run() },
  { label: "引用", keywords: "yy yinyong quote", run: (e) => e.chain().focus().toggleBlockquote().run() },
  { label: "分隔线", keywords: "fgx fengexian hr line", run: (e) => e.chain().focus().setHorizontalRule().run() },
];

export function filterSlashItems(query: string): SlashItem[] {
  const q = query.trim().toLowerCase();
  return slashItems.filter((item) => item.label.includes(q) || item.keywords.split(" ").some((k) => k.startsWith(q)));
}

export interface SlashState {
  from: number;
  to: number;
  query: string;
}

/** "/" after a space or at a line start, or "、" at a line start, up to the caret. */
export function slashAt(editor: Editor): SlashState | null {
  const { selection } = editor.state;
  if (!selection.empty) return null;
  const $from = selection.$from;
  if (!$from.parent.isTextblock || $from.parent.type.name === "codeBlock") return null;
  const before = $from.parent.textBetween(0, $from.parentOffset, "\n", "\n");
  const line = before.slice(before.lastIndexOf("\n") + 1);
  const match = /(?:^|\s)\/([^\s/]*)$/.exec(line) ?? /^、(\S*)$/.exec(line);
  if (!match) return null;
  const query = match[1];
  return { from: selection.from - query.length - 1, to: selection.from, query };
}

// Editor extensions.

const TightBold = Bold.extend({
  addInputRules() {
    return [markInputRule({ find: /(?<![*\\])\*\*(?![\s*])([^*]*?[^\s*])\*\*$/, type: this.type })];
  },
});

const escapeText = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// Text written with "&" escaped too, so that "&copy;" typed as text stays text.
const NotesText = Text.extend({
  addStorage() {
    return {
      markdown: {
        serialize(state: { text: (text: string) => void }, node: { text: string }) {
          state.text(escapeText(node.text));
        },
      },
    };
  },
});

const NotesMarkdown = Extension.create({
  name: "notesMarkdown",
  addStorage() {
    return { markdown: { parse: { setup: notesMarkdownRules } } };
  },
  // Task lists are written tight like the other lists.
  addGlobalAttributes() {
    return [
      {
        types: ["taskList"],
        attributes: {
          tight: {
            default: true,
            parseHTML: (element: HTMLElement) => element.getAttribute("data-tight") === "true" || !element.querySelector("p"),
            renderHTML: (attributes: Record<string, unknown>) => ({ "data-tight": attributes.tight ? "true" : null }),
          },
        },
      },
    ];
  },
  addInputRules() {
    return [
      new InputRule({
        find: /\[([^\]]+)\]\(([^)\s]+)\)$/,
        handler: ({ state, range, match }) => {
          const link = state.schema.marks.link;
          if (!link) return null;
          const href = /^[a-z][a-z0-9+.-]*:/i.test(match[2]) ? match[2] : `https://${match[2]}`;
          state.tr.replaceWith(range.from, range.to, state.schema.text(match[1], [link.create({ href })]));
        },
      }),
    ];
  },
});

export function notesExtensions() {
  return [
    StarterKit.configure({
      bold: false,
      text: false,
      underline: false,
      trailingNode: false,
      heading: { levels: [1, 2, 3] },
      link: { openOnClick: false, autolink: true, linkOnPaste: true, defaultProtocol: "https" },
      dropcursor: { width: 2, color: "var(--brand)" },
    }),
    TightBold,
    TaskList,
    TaskItem.configure({
      nested: true,
      a11y: { checkboxLabel: (node, checked) => `${checked ? "标为未完成" : "标为完成"}：${node.textContent}` },
    }),
    Placeholder.configure({ placeholder: notesPlaceholder }),
    Markdown.configure({ html: false, breaks: true, tightLists: true, bulletListMarker: "-", linkify: false, transformPastedText: true }),
    NotesMarkdown,
    NotesText,
  ];
}

/**
 * Only inline shortcuts convert as they are typed: "1. ", "# " or "- " typed
 * at a line start stay text (the slash menu makes blocks).
 */
export const notesInputRules = ["bold", "italic", "strike", "code", "notesMarkdown"];

/** The editor's document as the notes' Markdown. */
export function editorMarkdown(editor: Editor): string {
  const storage = (editor.storage as unknown as { markdown: { serializer: { serialize: (doc: unknown) => string } } }).markdown;
  return finishMarkdown(storage.serializer.serialize(protectPlainText(editor.state.doc)));
}

export interface NotesEditorProps {
  meetingId: string;
  notes: string;
  onSave: (markdown: string) => Promise<unknown>;
  compact?: boolean;
  className?: string;
}

/** Meetings whose notes are being sent: one request at a time per meeting. */
const sending = new Set<string>();

interface Instance {
  lastKnown: string;
  base: string;
  pending: (() => string) | null;
  timer: ReturnType<typeof setTimeout> | undefined;
}

export default function NotesEditor({ meetingId, notes, onSave, compact, className }: NotesEditorProps) {
  const onSaveRef = useRef(onSave);
  onSaveRef.current = onSave;
  const [startEntry] = useState(() => pendingNote(meetingId));
  const self = useRef<Instance>({
    lastKnown: startEntry ? startEntry.markdown : notes,
    base: startEntry ? startEntry.base : notes,
    pending: null,
    timer: undefined,
  });
  const editorRef = useRef<Editor | null>(null);
  const flushRef = useRef<() => Promise<void>>(async () => undefined);
  const slashRef = useRef<{ state: SlashState; items: SlashItem[]; index: number } | null>(null);
  const [slash, setSlash] = useState<{ state: SlashState; items: SlashItem[]; index: number } | null>(null);
  const dismissed = useRef<number | null>(null);

  const updateSlash = useCallback((editor: Editor) => {
    const found = slashAt(editor);
    if (!found || dismissed.current === found.from) {
      if (!found) dismissed.current = null;
      slashRef.current = null;
      setSlash(null);
      return;
    }
    const items = filterSlashItems(found.query);
    const previous = slashRef.current;
    const index = previous && previous.state.from === found.from && previous.state.query === found.query ? previous.index : 0;
    const next = items.length > 0 ? { state: found, items, index: Math.min(index, items.length - 1) } : null;
    slashRef.current = next;
    setSlash(next);
  }, []);

  const applySlash = useCallback((item: SlashItem) => {
    const editor = editorRef.current;
    const current = slashRef.current;
    if (!editor || !current) return;
    editor.chain().focus().deleteRange({ from: current.state.from, to: current.state.to }).run();
    item.run(editor);
    slashRef.current = null;
    setSlash(null);
  }, []);

  const editor = useEditor({
    extensions: notesExtensions(),
    enableInputRules: notesInputRules,
    content: startEntry ? startEntry.markdown : notes,
    immediatelyRender: true,
    shouldRerenderOnTransaction: false,
    editorProps: {
      attributes: {
        "aria-label": "笔记",
        "aria-multiline": "true",
        role: "textbox",
        spellcheck: "false",
        class: "notes-prose",
      },
      handleKeyDown: (view, event) => {
        const menu = slashRef.current;
        if (!menu || view.composing || event.isComposing || event.keyCode === 229) return false;
        if (event.key === "ArrowDown" || event.key === "ArrowUp") {
          const step = event.key === "ArrowDown" ? 1 : -1;
          const next = { ...menu, index: (menu.index + step + menu.items.length) % menu.items.length };
          slashRef.current = next;
          setSlash(next);
          return true;
        }
        if (event.key === "Enter" || event.key === "Tab") {
          applySlash(menu.items[menu.index]);
          return true;
        }
        if (event.key === "Escape") {
          dismissed.current = menu.state.from;
          slashRef.current = null;
          setSlash(null);
          return true;
        }
        return false;
      },
      handleClick: (view, pos, event) => {
        const link = view.state.schema.marks.link;
        if (!link || !view.state.selection.empty || event.button !== 0) return false;
        const $pos = view.state.doc.resolve(pos);
        const mark = link.isInSet($pos.marks()) ?? link.isInSet($pos.nodeAfter?.marks ?? []);
        // Only web and mail addresses leave the application.
        const href = String(mark?.attrs.href ?? "");
        if (/^(https?:|mailto:|tel:)/i.test(href)) void openUrl(href).catch(() => undefined);
        return false;
      },
    },
    onCreate: ({ editor }) => {
      editorRef.current = editor;
    },
    onUpdate: ({ editor }) => {
      const s = self.current;
      s.pending = () => editorMarkdown(editor);
      clearTimeout(s.timer);
      s.timer = setTimeout(() => void flushRef.current(), saveDelayMs);
    },
    onTransaction: ({ editor }) => updateSlash(editor),
    onBlur: () => {
      void flushRef.current();
    },
  });
  editorRef.current = editor;

  const flush = useCallback(async () => {
    const s = self.current;
    clearTimeout(s.timer);
    if (s.pending) {
      const markdown = s.pending();
      s.pending = null;
      if (markdown !== s.lastKnown) {
        s.lastKnown = markdown;
        setPendingNote(meetingId, { markdown, saving: false, base: pendingNote(meetingId)?.base ?? s.base });
      }
    }
    const entry = pendingNote(meetingId);
    if (!entry || entry.saving || sending.has(meetingId)) return;
    const saving = { ...entry, saving: true };
    setPendingNote(meetingId, saving);
    sending.add(meetingId);
    let saved = false;
    try {
      // Another window may have stored notes since: both sides are kept.
      const server = (await api.meeting(meetingId)).notes;
      const text = server !== entry.base && server !== entry.markdown ? mergeTexts(entry.base, entry.markdown, server) : entry.markdown;
      await onSaveRef.current(text);
      s.base = text;
      saved = true;
      if (pendingNote(meetingId) === saving) setPendingNote(meetingId, undefined);
      const live = editorRef.current;
      if (text !== entry.markdown && live && !live.isDestroyed && !s.pending && !pendingNote(meetingId)) {
        const { from } = live.state.selection;
        live.commands.setContent(text, { emitUpdate: false });
        live.commands.setTextSelection(Math.min(from, live.state.doc.content.size));
        s.lastKnown = text;
      }
    } catch {
      if (pendingNote(meetingId) === saving) setPendingNote(meetingId, { ...saving, saving: false });
    } finally {
      sending.delete(meetingId);
    }
    // Text typed while that save ran goes next; it grew from the text just sent.
    const newer = pendingNote(meetingId);
    if (saved && newer && !newer.saving) {
      setPendingNote(meetingId, { ...newer, base: entry.markdown });
      void flushRef.current();
    }
  }, [meetingId]);
  flushRef.current = flush;

  // Saved at once when the page goes away or hides, and when the editor does.
  useEffect(() => {
    const now = () => void flushRef.current();
    const onVisibility = () => {
      if (document.visibilityState === "hidden") now();
    };
    window.addEventListener("pagehide", now);
    window.addEventListener("beforeunload", now);
    document.addEventListener("visibilitychange", onVisibility);
    // Text left unsaved by an earlier editor is sent again.
    if (pendingNote(meetingId)) now();
    return () => {
      window.removeEventListener("pagehide", now);
      window.removeEventListener("beforeunload", now);
      document.removeEventListener("visibilitychange", onVisibility);
      now();
    };
  }, [meetingId]);

  // Notes from the server replace the content only while nothing here is unsaved.
  useEffect(() => {
    const s = self.current;
    if (!editor || editor.isDestroyed) return;
    if (editor.isFocused || s.pending || pendingNote(meetingId)) return;
    s.base = notes;
    if (notes === s.lastKnown) return;
    editor.commands.setContent(notes, { emitUpdate: false });
    s.lastKnown = notes;
  }, [notes, editor, meetingId]);

  useLayoutEffect(() => {
    if (!editor || editor.isDestroyed || !editor.isInitialized) return;
    const dom = editor.view.dom;
    if (slash) dom.setAttribute("aria-activedescendant", `slash-${slash.index}`);
    else dom.removeAttribute("aria-activedescendant");
  }, [slash, editor, editor?.isInitialized]);

  let menu = null;
  if (slash && editor && !editor.isDestroyed) {
    const coords = editor.view.coordsAtPos(slash.state.from);
    // Above the line when the list would not fit below it.
    const above = coords.bottom + 4 + slash.items.length * 30 + 8 > window.innerHeight && coords.top > window.innerHeight / 2;
    const place = above ? { left: coords.left, top: coords.top - 4, transform: "translateY(-100%)" } : { left: coords.left, top: coords.bottom + 4 };
    menu = createPortal(
      <div role="listbox" aria-label="插入" className="slash-menu" style={place}>
        {slash.items.map((item, i) => (
          <div
            key={item.label}
            id={`slash-${i}`}
            role="option"
            aria-selected={i === slash.index}
            className="slash-item"
            onPointerMove={() => {
              if (slashRef.current && slashRef.current.index !== i) {
                slashRef.current = { ...slashRef.current, index: i };
                setSlash(slashRef.current);
              }
            }}
            onPointerDown={(e) => {
              e.preventDefault();
              applySlash(item);
            }}
          >
            <span>{item.label}</span>
          </div>
        ))}
      </div>,
      document.body,
    );
  }

  return (
    <div className={`notes-editor-root${compact ? " compact" : ""}${className ? ` ${className}` : ""}`}>
      <EditorContent editor={editor} />
      {menu}
    </div>
  );
}
