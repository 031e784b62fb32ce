// The search palette: meetings (titles, sentences, minutes, notes), folders,
// commands and settings from one input, and a question turned into an ask.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { Icon } from "../components/icons";
import { Spinner } from "../components/button";
import { FolderIcon, FolderTag } from "../components/folder";
import { formatTime } from "../lib/format";
import { useNow } from "../lib/hooks";
import { useRouter } from "../router/router";
import { closeSearch, openCreateFolder, searchDialogStore, searchOriginElement, useTheme } from "../state/stores";
import { useModal } from "../components/modal";
import { queries } from "../state/queries";
import { selectRecording, useLive } from "../state/live";
import { useStartRecording } from "../features/recording/start";
import { updateSettingsOptions } from "../features/settings/mutations";
import { searchCatalog } from "../features/settings/catalog";
import { useAsk } from "../features/ask/state";
import {
  askSceneReady,
  commandList,
  defaultHighlight,
  looksLikeQuestion,
  matchLabel,
  matchingCommands,
  resultDay,
  resultGroups,
  resultLocation,
  snippetParts,
  type Command,
  type Item,
} from "./search-model";

function Snippet({ text }: { text: string }) {
  return (
    <>
      {snippetParts(text).map((part, i) => (part.hit ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}
    </>
  );
}

/** The query follows the input 80 ms after the last change, never during composition. */
function useQueryText(input: string, composing: boolean): string {
  const [query, setQuery] = useState(input.trim());
  useEffect(() => {
    if (composing) return;
    const next = input.trim();
    if (next === "") {
      setQuery("");
      return;
    }
    const id = setTimeout(() => setQuery(next), 80);
    return () => clearTimeout(id);
  }, [input, composing]);
  return query;
}

// The input takes the focus however the dialog was opened: a modal keeps it inside.
export default function SearchDialog({ open, onImport }: { open: boolean; onImport: () => void }) {
  const router = useRouter();
  const client = useQueryClient();
  const lastQuery = useStore(searchDialogStore, (s) => s.lastQuery);
  const [input, setInput] = useState(lastQuery);
  const [composing, setComposing] = useState(false);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const dialogRef = useRef<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const now = useNow();
  const recording = useLive(selectRecording);
  const dark = useTheme((s) => s.resolved) === "dark";
  const { start } = useStartRecording();
  const updateSettings = useMutation(updateSettingsOptions(client));
  const settings = useQuery({ ...queries.settings(), enabled: open }).data;
  const ask = useAsk({
    threadId: null,
    scope: { type: "all" },
    model: null,
    onStarted: (thread) => {
      close();
      router.navigate(`/ask/${encodeURIComponent(thread.id)}`);
    },
  });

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
  const search = useQuery({ ...queries.search(query), enabled: open && query !== "" });
  const meetings = useQuery({ ...queries.meetings(), enabled: open });
  const folders = useQuery({ ...queries.folders(), enabled: open });
  const question = looksLikeQuestion(query);
  const commands = useMemo(() => commandList(!!recording, dark), [recording, dark]);
  const showingOld = search.isPlaceholderData;

  const { items, sections } = useMemo(() => {
    const out: Item[] = [];
    const parts: { heading?: string; key: string; items: Item[]; extra?: ReactNode }[] = [];
    if (!query) {
      const recent: Item[] = (meetings.data ?? []).slice(0, 5).map((m) => ({ kind: "recent", value: `recent:${m.id}`, meetingId: m.id }));
      const common: Item[] = commands.filter((c) => !c.hidden).map((c) => ({ kind: "command", value: `command:${c.id}`, command: c }));
      if (recent.length) parts.push({ heading: "最近会议", key: "recent", items: recent });
      parts.push({ heading: "操作", key: "commands", items: common });
    } else {
      const ask: Item = { kind: "ask", value: "ask-question", question: query };
      if (question) parts.push({ key: "ask-first", items: [ask] });
      const found: Item[] = [
        ...(folders.data ?? [])
          .filter((f) => f.name.toLowerCase().includes(query.toLowerCase()))
          .map((f): Item => ({ kind: "folder", value: `folder:${f.id}`, folderId: f.id, name: f.name, color: f.color, icon: f.icon })),
        ...matchingCommands(commands, query).map((c): Item => ({ kind: "command", value: `command:${c.id}`, command: c })),
      ];
      if (found.length) parts.push({ key: "commands", items: found });
      for (const group of resultGroups(search.data ?? [])) {
        const rows: Item[] = [];
        if (group.titleHit) rows.push({ kind: "title", value: `title:${group.meetingId}`, group });
        group.rows.forEach((match, i) => rows.push({ kind: "match", value: `match:${group.meetingId}:${i}`, group, match }));
        if (rows.length === 0) rows.push({ kind: "title", value: `title:${group.meetingId}`, group });
        parts.push({ key: `meeting:${group.meetingId}`, heading: group.titleHit ? undefined : `${group.title}`, items: rows });
      }
      if (search.isError) parts.push({ key: "error", items: [] });
      const settings: Item[] = searchCatalog(query)
        .slice(0, 3)
        .map((hit) => ({ kind: "setting", value: `setting:${hit.id}`, item: hit.id, section: hit.section, title: hit.title }));
      const nothing = !search.isFetching && !showingOld && search.isSuccess && found.length === 0 && (search.data ?? []).length === 0;
      if (nothing && settings.length === 0 && !question) parts.push({ key: "empty", items: [] });
      if (settings.length) parts.push({ key: "settings", items: settings });
      if (!question) parts.push({ key: "ask-last", items: [ask] });
    }
    for (const part of parts) out.push(...part.items);
    return { items: out, sections: parts };
  }, [query, question, meetings.data, folders.data, commands, search.data, search.isFetching, search.isSuccess, search.isError, showingOld]);

  const [moved, setMoved] = useState<{ value: string; key: string } | null>(null);
  const highlightKey = `${query}\u0000${showingOld}`;
  const fallback = defaultHighlight(items, query !== "", question);
  const highlighted = moved && moved.key === highlightKey && items.some((i) => i.value === moved.value) ? moved.value : fallback;

  useEffect(() => {
    if (!highlighted) return;
    listRef.current?.querySelector(`[data-value="${CSS.escape(highlighted)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [highlighted]);

  const close = (keep = "") => closeSearch(keep);
  const runCommand = (command: Command) => {
    close();
    switch (command.id) {
      case "record":
        start();
        break;
      case "import":
        onImport();
        break;
      case "ask":
        router.navigate("/ask");
        break;
      case "new-folder":
        openCreateFolder((folder) => router.navigate(`/folders/${encodeURIComponent(folder.id)}`));
        break;
      case "appearance":
        updateSettings.mutate({ appearance: dark ? "light" : "dark" });
        break;
      case "settings":
        router.navigate("/settings");
        break;
      case "calendar":
        router.navigate("/calendar");
        break;
      case "trash":
        router.navigate("/trash");
        break;
    }
  };

  const choose = (item: Item) => {
    switch (item.kind) {
      case "ask": {
        const text = input.trim();
        if (askSceneReady(settings) && text) {
          // The dialog stays open while sending; a failure leaves the question in it.
          ask.ask(text);
          break;
        }
        // Without a usable model the ask page takes the question from its "q" parameter.
        close();
        router.navigate(text ? `/ask?q=${encodeURIComponent(text)}` : "/ask");
        break;
      }
      case "folder":
        close();
        router.navigate(`/folders/${encodeURIComponent(item.folderId)}`);
        break;
      case "command":
        runCommand(item.command);
        break;
      case "title":
        close(input);
        router.navigate(resultLocation(item.group.meetingId));
        break;
      case "match":
        close(input);
        router.navigate(resultLocation(item.group.meetingId, item.match));
        break;
      case "setting":
        close();
        router.navigate(`/settings/${item.section}?item=${encodeURIComponent(item.item)}`);
        break;
      case "recent":
        close();
        router.navigate(`/meetings/${encodeURIComponent(item.meetingId)}`);
        break;
    }
  };

  const move = (step: 1 | -1) => {
    if (items.length === 0) return;
    const at = items.findIndex((i) => i.value === highlighted);
    const next = at < 0 ? (step === 1 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
    setMoved({ value: items[next].value, key: highlightKey });
  };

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

  const meetingById = useMemo(() => new Map((meetings.data ?? []).map((m) => [m.id, m])), [meetings.data]);
  const folderById = useMemo(() => new Map((folders.data ?? []).map((f) => [f.id, f])), [folders.data]);

  const option = (item: Item, content: ReactNode, className = "") => (
    <div
      key={item.value}
      id={`search-${item.value}`}
      data-value={item.value}
      role="option"
      aria-selected={item.value === highlighted}
      className={`search-option${className ? ` ${className}` : ""}`}
      onPointerMove={() => item.value !== highlighted && setMoved({ value: item.value, key: highlightKey })}
      onPointerDown={(e) => e.preventDefault()}
      onClick={() => choose(item)}
    >
      {content}
    </div>
  );

  const render = (item: Item): ReactNode => {
    switch (item.kind) {
      case "ask":
        return option(item, (
          <>
            {ask.pending ? <Spinner /> : <Icon name="chat" size={15} />}
            <span className="truncate-1">开始对话（所有会议）：{item.question}</span>
          </>
        ), "ask");
      case "folder":
        return option(item, (
          <>
            <FolderIcon icon={item.icon} color={item.color} />
            <span className="truncate-1">{item.name}</span>
          </>
        ));
      case "command":
        return option(item, (
          <>
            <Icon name={item.command.icon} size={15} />
            <span>{item.command.label}</span>
          </>
        ));
      case "title":
        return option(item, (
          <>
            <Icon name="meetings" size={15} />
            <span className="truncate-1 search-title">
              <Snippet text={item.group.title} />
            </span>
            <span className="search-meta">{resultDay(item.group.startedAt, now)}</span>
          </>
        ));
      case "match":
        return option(item, (
          <>
            <span className="search-label tabular">{matchLabel(item.match)}</span>
            <span className="search-snippet">
              {item.match.speaker ? <span className="search-speaker">{item.match.speaker}：</span> : null}
              <Snippet text={item.match.snippet} />
            </span>
          </>
        ), "match");
      case "setting":
        return option(item, (
          <>
            <Icon name="settings" size={15} />
            <span className="truncate-1">设置：{item.title}</span>
          </>
        ));
      case "recent": {
        const meeting = meetingById.get(item.meetingId);
        const folder = meeting?.folderId ? folderById.get(meeting.folderId) : undefined;
        return option(item, (
          <>
            <Icon name="meetings" size={15} />
            <span className="truncate-1 search-title">{meeting?.title || "未命名会议"}</span>
            {folder ? <FolderTag name={folder.name} color={folder.color} maxWidth={120} /> : null}
            <span className="search-meta">
              {meeting ? `${resultDay(meeting.startedAt, now)} ${formatTime(meeting.startedAt)}` : ""}
            </span>
          </>
        ));
      }
    }
  };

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
          {sections.map((section) => {
            if (section.key === "error") {
              return (
                <div key="error" className="search-error" role="alert">
                  搜索失败：{search.error instanceof Error ? search.error.message : String(search.error)}
                </div>
              );
            }
            if (section.key === "empty") {
              return (
                <div key="empty" className="search-empty">
                  <div>未找到「{query}」</div>
                  <div className="muted">可换个关键词，或开始对话</div>
                </div>
              );
            }
            const meetingGroup = section.key.startsWith("meeting:") ? section.items[0] : undefined;
            const heading =
              meetingGroup && section.heading !== undefined && (meetingGroup.kind === "match" || meetingGroup.kind === "title") ? (
                <div className="search-heading" role="presentation">
                  <span className="truncate-1">
                    <Snippet text={section.heading} />
                  </span>
                  <span className="search-meta">{resultDay(meetingGroup.group.startedAt, now)}</span>
                </div>
              ) : section.heading ? (
                <div className="search-heading" role="presentation">
                  {section.heading}
                </div>
              ) : null;
            return (
              <div key={section.key} role="group" aria-label={section.heading ?? undefined} className="search-group">
                {heading}
                {section.items.map(render)}
              </div>
            );
          })}
        </div>
      </div>
    </div>,
    document.body,
  );
}
