// The search palette: meetings (titles, sentences, minutes, notes), folders,
// commands and settings from one input, and a question turned into an ask.

import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useStore } from "zustand";
import { Icon } from "../components/icons";
import { useModal } from "../components/modal";
import { useNow } from "../lib/hooks";
import { selectRecording, useLive } from "../state/live";
import { closeSearch, searchDialogStore, searchOriginElement, useTheme } from "../state/stores";
import { useSearchActions } from "./search-actions";
import { useHighlight } from "./search-highlight";
import { commandList } from "./search-model";
import { SearchGroup, type RowContext, type RowEvents } from "./search-rows";
import { useQueryText, useSearchSections } from "./search-sections";

// The input takes the focus however the dialog was opened: a modal keeps it inside.
export default function SearchDialog({ open, onImport }: { open: boolean; onImport: () => void }) {
  const lastQuery = useStore(searchDialogStore, (s) => s.lastQuery);
  const [input, setInput] = useState(lastQuery);
  const [composing, setComposing] = useState(false);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const dialogRef = useRef<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const now = useNow();
  const recording = useLive(selectRecording);
  const dark = useTheme((s) => s.resolved) === "dark";
  const { choose, close, asking } = useSearchActions({ open, input, dark, onImport });

  // Each opening starts from the query kept by the last close, or from what
  // was typed while the dialog's code was loading; the focus moves in at once
  // so that no key typed after opening goes elsewhere.
  useLayoutEffect(() => {
    const field = inputRef.current;
    if (!open || !field) return;
    const { typed, lastQuery: kept } = searchDialogStore.getState();
    const start = typed || kept;
    if (typed) searchDialogStore.setState({ typed: "" });
    setInput(start);
    field.value = start;
    field.focus();
    if (typed) field.setSelectionRange(start.length, start.length);
    else field.select();
  }, [open]);
  useModal(dialogRef, open, () => closeSearch(), searchOriginElement);

  const query = useQueryText(input, composing);
  const commands = useMemo(() => commandList(!!recording, dark), [recording, dark]);
  const { items, sections, question, showingOld, searchError, meetings, folders } = useSearchSections(query, input, open, commands);
  const { highlighted, move, point } = useHighlight(items, query, question, showingOld, listRef);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.nativeEvent.isComposing || composing) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      move(e.key === "ArrowDown" ? 1 : -1);
    } else if (e.key === "Enter") {
      e.preventDefault();
      const item = items.find((i) => i.value === highlighted);
      if (item) choose(item);
    }
  };

  const meetingById = useMemo(() => new Map((meetings ?? []).map((m) => [m.id, m])), [meetings]);
  const folderById = useMemo(() => new Map((folders ?? []).map((f) => [f.id, f])), [folders]);
  const context: RowContext = useMemo(() => ({ now, asking, meetingById, folderById }), [now, asking, meetingById, folderById]);
  // The rows call the latest handlers through one unchanging object.
  const handlers = useRef({ point, choose });
  useLayoutEffect(() => {
    handlers.current = { point, choose };
  });
  const events: RowEvents = useMemo(() => ({ onPoint: (value) => handlers.current.point(value), onChoose: (item) => handlers.current.choose(item) }), []);

  if (!open) return null;
  return createPortal(
    <div className="backdrop search-backdrop" onPointerDown={(e) => e.target === e.currentTarget && close()}>
      <div ref={dialogRef} role="dialog" aria-modal="true" aria-labelledby="search-title" aria-describedby="search-description" data-modal="" className="search-dialog">
        <h2 id="search-title" className="sr-only">
          搜索
        </h2>
        <p id="search-description" className="sr-only">
          搜索会议、原话、纪要和笔记
        </p>
        <div className="search-input-row">
          <Icon name="search" size={16} />
          <input
            ref={inputRef}
            role="combobox"
            aria-expanded="true"
            aria-controls="search-list"
            aria-autocomplete="list"
            aria-activedescendant={highlighted ? `search-${highlighted}` : undefined}
            aria-label="搜索"
            placeholder="搜索会议、原话、纪要和笔记"
            value={input}
            spellCheck={false}
            onChange={(e) => setInput(e.target.value)}
            onFocus={(e) => e.target.select()}
            onCompositionStart={() => setComposing(true)}
            onCompositionEnd={(e) => {
              setComposing(false);
              setInput((e.target as HTMLInputElement).value);
            }}
            onKeyDown={onKeyDown}
          />
        </div>
        <div id="search-list" role="listbox" aria-label="搜索结果" className="search-list" ref={listRef}>
          {sections.map((section) => (
            <SearchGroup
              key={section.key}
              section={section}
              selected={highlighted !== undefined && section.items.some((i) => i.value === highlighted) ? highlighted : undefined}
              query={section.key === "empty" ? query : undefined}
              error={section.key === "error" ? searchError : undefined}
              context={context}
              events={events}
            />
          ))}
        </div>
      </div>
    </div>,
    document.body,
  );
}
