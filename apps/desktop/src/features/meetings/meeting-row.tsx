// One meeting of a list: a link that can also be picked (selection), dragged
// onto a folder or the trash, renamed in place, retried, and given a menu.
// A list draws many rows and shares one "更多" menu and one context menu among
// them; a row holds only what it shows, so drawing one stays cheap.

import { createContext, memo, useContext, useEffect, useMemo, useRef, useState, type ReactElement, type ReactNode, type RefObject } from "react";
import { useQuery } from "@tanstack/react-query";
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { useDraggable } from "@dnd-kit/core";
import type { Folder, Job, MeetingSummary } from "../../api/types";
import { Button } from "../../components/button";
import { FolderTag } from "../../components/folder";
import { Icon } from "../../components/icons";
import { ContextMenu, MenuButton, MenuItem, MenuSeparator, ProgressBar, SharedMenu, Submenu, createMenuHandle, jobProgress, type MenuHandle } from "../../components/menu";
import { TruncatedText } from "../../components/text";
import { formatDuration, formatTime } from "../../lib/format";
import { useInlineEdit } from "../../lib/hooks";
import { useRetryMeeting } from "./retry";
import { useRouter } from "../../router/router";
import { jobOfMeeting, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { useMeetingUpdate } from "./mutations";
import { MoveMenuItems, useMeetingMoves } from "./moves";

export const untitled = "未命名会议";

/** The status line of a row, and whether it carries a progress bar. */
export function statusLine(meeting: Pick<MeetingSummary, "status" | "hasTranscript" | "error" | "tldr">, job: Job | undefined): { text: string | null; tone?: "recording" | "destructive" | "warning"; progress: boolean } {
  const queued = job?.state === "queued";
  const stage = job?.stage ? ` · ${job.stage}` : "";
  switch (meeting.status) {
    case "recording":
      return { text: "正在录音", tone: "recording", progress: false };
    case "transcribing":
      return { text: queued ? "等待转写" : `正在转写${stage}`, progress: true };
    case "summarizing":
      return { text: queued ? "等待生成纪要" : `正在生成纪要${stage}`, progress: true };
    case "failed":
      return { text: `${meeting.hasTranscript ? "纪要生成失败" : "转写失败"}${meeting.error ? `：${meeting.error}` : ""}`, tone: "destructive", progress: false };
    case "interrupted":
      return { text: "待转写", tone: "warning", progress: false };
    default:
      return { text: meeting.tldr || null, progress: false };
  }
}

const onControl = (target: EventTarget | null) =>
  target instanceof Element && !!target.closest("button, input, [contenteditable='true'], [contenteditable='plaintext-only'], [role='checkbox'], [role='menuitem']");

export interface SelectableRowProps {
  meeting: MeetingSummary;
  /** The meetings a drag of this row carries (asked when a drag needs them). */
  dragged: MeetingSummary[] | (() => MeetingSummary[]);
  selected: boolean;
  selecting: boolean;
  mode: "open" | "select";
  onPick: (shift: boolean) => void;
  to?: string;
  children: ReactNode;
  trailing?: ReactNode;
  menu?: ReactNode;
  onMenuOpenChange?: (open: boolean) => void;
}

/** A row that opens its meeting, or picks it while picking (or with ⌘, Ctrl or Shift). */
export function SelectableRow({ meeting, dragged, selected, selecting, mode, onPick, to, children, trailing, menu, onMenuOpenChange }: SelectableRowProps) {
  const router = useRouter();
  const drag = useDraggable({
    id: `meeting:${meeting.id}`,
    data: {
      type: "meetings",
      get meetings() {
        return typeof dragged === "function" ? dragged() : dragged;
      },
    },
    disabled: mode === "select",
  });
  const title = meeting.title || untitled;
  const listeners = drag.listeners ?? {};
  const row = (
    <div
      ref={drag.setNodeRef}
      className={`meeting-row${selected ? " selected" : ""}${drag.isDragging ? " dragging" : ""}${selecting ? " selecting" : ""}`}
      data-meeting={meeting.id}
      onPointerDown={(e) => {
        if (!onControl(e.target)) listeners.onPointerDown?.(e);
      }}
    >
      <a
        href={to ? `#${to}` : undefined}
        className="row-link"
        tabIndex={0}
        onClick={(e) => {
          if (onControl(e.target)) {
            e.preventDefault();
            return;
          }
          e.preventDefault();
          if (mode === "select" || selecting || e.metaKey || e.ctrlKey || e.shiftKey) onPick(e.shiftKey);
          else if (to) router.navigate(to);
        }}
        onKeyDown={(e) => {
          if (e.key === " " && !e.metaKey && !e.ctrlKey && !e.altKey) {
            e.preventDefault();
            e.stopPropagation();
            if (!e.repeat) onPick(e.shiftKey);
          }
        }}
      >
        {children}
      </a>
      {trailing}
      <input
        type="checkbox"
        className="row-check"
        aria-label={`选择${title}`}
        checked={selected}
        tabIndex={mode === "select" ? 0 : -1}
        onChange={() => onPick(false)}
        onClick={(e) => {
          e.stopPropagation();
          if (e.shiftKey) {
            e.preventDefault();
            onPick(true);
          }
        }}
      />
    </div>
  );
  return menu ? (
    <ContextMenu menu={menu} onOpenChange={onMenuOpenChange}>
      {row}
    </ContextMenu>
  ) : (
    row
  );
}

function RowTitle({ meeting, editing, onEnd }: { meeting: MeetingSummary; editing: boolean; onEnd: () => void }) {
  if (!editing) return <TruncatedText>{meeting.title || untitled}</TruncatedText>;
  return <TitleEditor meeting={meeting} onEnd={onEnd} />;
}

function TitleEditor({ meeting, onEnd }: { meeting: MeetingSummary; onEnd: () => void }) {
  const update = useMeetingUpdate();
  const edit = useInlineEdit<HTMLSpanElement>({
    value: meeting.title,
    onCommit: (title) => update.mutate({ meetingId: meeting.id, title }),
    onEnd,
  });
  useEffect(() => {
    const el = edit.ref.current;
    if (!el) return;
    el.focus();
    const range = document.createRange();
    range.selectNodeContents(el);
    const sel = window.getSelection();
    sel?.removeAllRanges();
    sel?.addRange(range);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <span
      {...edit}
      role="textbox"
      aria-label="会议名称"
      spellCheck={false}
      className="inline-edit selectable"
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    />
  );
}

/** The row whose "更多" menu is open, the one the context menu was opened on, and the one being renamed. */
interface RowMenuState {
  open: string | null;
  context: string | null;
  contextOpen: boolean;
  renaming: string | null;
}

interface RowMenus extends RowListControl {
  handle: MenuHandle<string>;
  state: StoreApi<RowMenuState>;
  /** Whether rows drawn now show their "更多" button later, and the buttons waiting for it. */
  buttons: { later: boolean; waiting: Set<() => void> };
}

/** What the list around the rows tells their menus. */
export interface RowListControl {
  /** A row that goes (scrolled away, trashed elsewhere) takes its open menus and its rename with it. */
  leave: (id: string) => void;
  /** While on, rows drawn show their "更多" button once it is off again (a jump draws its rows first). */
  buttonsLater: (on: boolean) => void;
}

const RowMenusContext = createContext<RowMenus | null>(null);

const rowOf = (el: Element | null | undefined) => el?.closest<HTMLElement>("[data-meeting]")?.dataset.meeting ?? null;

/** What a row's menus offer, for the meeting they were opened on. */
function RowMenuItems({ meeting, state }: { meeting: MeetingSummary; state: StoreApi<RowMenuState> }) {
  const { move, trash } = useMeetingMoves();
  return (
    <>
      <MenuItem icon={<Icon name="edit" size={14} />} onSelect={() => setTimeout(() => state.setState({ renaming: meeting.id }), 0)}>
        重命名
      </MenuItem>
      <Submenu label="移到文件夹" icon={<Icon name="folder" size={14} />}>
        <MoveMenuItems current={meeting.folderId} onMove={(f) => move([meeting], f)} />
      </Submenu>
      <MenuSeparator />
      <MenuItem destructive icon={<Icon name="trash" size={14} />} onSelect={() => trash([meeting.id])}>
        移到回收站
      </MenuItem>
    </>
  );
}

/**
 * The menus of the rows in `children` (a list): the "更多" menu each row's
 * button opens, and the context menu a secondary click or the menu key opens
 * over a row. `meeting` finds a row's meeting by its id.
 */
export function MeetingRowMenus({ meeting, control, children }: { meeting: (id: string) => MeetingSummary | undefined; control?: RefObject<RowListControl | null>; children: ReactElement<Record<string, unknown>> }) {
  const contextMenu = useRef<{ close: () => void } | null>(null);
  const [menus] = useState<RowMenus>(() => {
    const handle = createMenuHandle<string>();
    const state = createStore<RowMenuState>(() => ({ open: null, context: null, contextOpen: false, renaming: null }));
    const leave = (id: string) => {
      const now = state.getState();
      if (now.open === id) handle.close();
      if (now.contextOpen && now.context === id) contextMenu.current?.close();
      // Its rename ends with it (the editor keeps what was typed), as the row's own state did.
      if (now.renaming === id) state.setState({ renaming: null });
    };
    const buttons = { later: false, waiting: new Set<() => void>() };
    const buttonsLater = (on: boolean) => {
      buttons.later = on;
      if (on) return;
      const waiting = [...buttons.waiting];
      buttons.waiting.clear();
      for (const show of waiting) show();
    };
    return { handle, state, leave, buttons, buttonsLater };
  });
  if (control) control.current = menus;
  const clicked = useStore(menus.state, (s) => s.context);
  const clickedMeeting = clicked === null ? undefined : meeting(clicked);
  return (
    <RowMenusContext.Provider value={menus}>
      <ContextMenu
        actionsRef={contextMenu}
        menu={clickedMeeting ? <RowMenuItems meeting={clickedMeeting} state={menus.state} /> : null}
        at={(target) => {
          const id = rowOf(target);
          if (id === null || !meeting(id)) return false;
          menus.state.setState({ context: id });
          return true;
        }}
        onOpenChange={(open) => menus.state.setState({ contextOpen: open })}
      >
        {children}
      </ContextMenu>
      <SharedMenu handle={menus.handle} onOpenChange={(open, trigger) => menus.state.setState({ open: open ? rowOf(trigger) : null })}>
        {(id) => {
          const m = meeting(id);
          return m ? <RowMenuItems meeting={m} state={menus.state} /> : null;
        }}
      </SharedMenu>
    </RowMenusContext.Provider>
  );
}

function RetryButton({ meeting, job }: { meeting: MeetingSummary; job: Job | undefined }) {
  const { retry, pending } = useRetryMeeting();
  const failedJob = job?.state === "failed" ? job : undefined;
  return (
    <Button variant="outline" className="sm" loading={pending} onClick={() => retry(meeting, failedJob)}>
      {meeting.status === "failed" ? "重试" : "开始转写"}
    </Button>
  );
}

/** A row's "更多" button: a menu trigger costs a third of a row's drawing, so a row drawn while buttons come later gets it a moment after. */
function RowMoreButton({ menus, id }: { menus: RowMenus; id: string }) {
  const [later, setLater] = useState(() => menus.buttons.later);
  useEffect(() => {
    if (!later) return;
    if (!menus.buttons.later) return setLater(false);
    const show = () => setLater(false);
    menus.buttons.waiting.add(show);
    return () => void menus.buttons.waiting.delete(show);
  }, [later, menus]);
  if (later) return null;
  return (
    <MenuButton handle={menus.handle} payload={id} label="更多">
      <Icon name="more" />
    </MenuButton>
  );
}

export interface MeetingRowProps {
  meeting: MeetingSummary;
  /** The meetings a drag of the row carries. */
  dragged: (meeting: MeetingSummary) => MeetingSummary[];
  folder: Folder | undefined;
  showFolder: boolean;
  selected: boolean;
  selecting: boolean;
  onPick: (id: string, shift: boolean) => void;
}

/**
 * A meeting of the home list, inside `MeetingRowMenus`. Drawn again only when
 * its own props change: the list's scrolling and arriving windows leave the
 * rows already drawn alone.
 */
export const MeetingRow = memo(function MeetingRow({ meeting, dragged, folder, showFolder, selected, selecting, onPick }: MeetingRowProps) {
  const menus = useContext(RowMenusContext);
  if (!menus) throw new Error("MeetingRow outside MeetingRowMenus");
  const job = useLive((s) => jobOfMeeting(s.jobs, meeting.id));
  const menuOpen = useStore(menus.state, (s) => s.open === meeting.id);
  const renaming = useStore(menus.state, (s) => s.renaming === meeting.id);
  const { leave } = menus;
  useEffect(() => () => leave(meeting.id), [leave, meeting.id]);
  const line = statusLine(meeting, job);
  const to = `/meetings/${encodeURIComponent(meeting.id)}`;
  const trailing = (
    <div className="row-side">
      {meeting.status === "failed" || meeting.status === "interrupted" ? <RetryButton meeting={meeting} job={job} /> : null}
      {meeting.openActionCount > 0 ? <span className="row-todos">{meeting.openActionCount} 项待办</span> : null}
      {meeting.durationMs > 0 ? <span className={`row-duration tabular${menuOpen || selecting ? " hidden" : ""}`}>{formatDuration(meeting.durationMs)}</span> : null}
      <span className={`row-more${menuOpen ? " open" : ""}`}>
        <RowMoreButton menus={menus} id={meeting.id} />
      </span>
    </div>
  );
  return (
    <SelectableRow
      meeting={meeting}
      dragged={() => dragged(meeting)}
      selected={selected}
      selecting={selecting}
      mode="open"
      onPick={(shift) => onPick(meeting.id, shift)}
      to={to}
      trailing={trailing}
    >
      <span className="row-time tabular">{formatTime(meeting.startedAt)}</span>
      <span className="row-main">
        <span className="row-title">
          <RowTitle meeting={meeting} editing={renaming} onEnd={() => menus.state.setState((s) => (s.renaming === meeting.id ? { renaming: null } : s))} />
          {showFolder && folder ? <FolderTag name={folder.name} color={folder.color} /> : null}
        </span>
        {line.text ? (
          <span className={`row-status${line.tone ? ` ${line.tone}` : ""}`}>
            {line.tone === "recording" ? <span className="rec-dot pulse" /> : null}
            <span className="truncate-1">{line.text}</span>
          </span>
        ) : null}
        {line.progress ? <ProgressBar value={jobProgress(job)} label={`${meeting.title || untitled}的处理进度`} /> : null}
      </span>
    </SelectableRow>
  );
});

/** The folders by id, for the rows' tags. */
export function useFolderMap(): Map<string, Folder> {
  const folders = useQuery(queries.folders()).data;
  return useMemo(() => new Map((folders ?? []).map((f) => [f.id, f])), [folders]);
}
