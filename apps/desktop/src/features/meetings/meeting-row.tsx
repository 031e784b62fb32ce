// One meeting of a list: a link that can also be picked (selection), dragged
// onto a folder or the trash, renamed in place, retried, and given a menu.

import { useEffect, useMemo, useRef, useState, type ReactNode, type SyntheticEvent } from "react";
import { flushSync } from "react-dom";
import { useQuery } from "@tanstack/react-query";
import { useDraggable } from "@dnd-kit/core";
import type { Folder, Job, MeetingSummary } from "../../api/types";
import { Button } from "../../components/button";
import { FolderTag } from "../../components/folder";
import { Icon } from "../../components/icons";
import { ContextMenu, Menu, MenuItem, MenuSeparator, ProgressBar, Submenu, jobProgress } from "../../components/menu";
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

const focusable = "a, button, input, [tabindex]";

const onControl = (target: EventTarget | null) =>
  target instanceof Element && !!target.closest("button, input, [contenteditable='true'], [contenteditable='plaintext-only'], [role='checkbox'], [role='menuitem']");

export interface SelectableRowProps {
  meeting: MeetingSummary;
  /** The meetings a drag of this row carries. */
  dragged: MeetingSummary[];
  selected: boolean;
  selecting: boolean;
  mode: "open" | "select";
  onPick: (shift: boolean) => void;
  to?: string;
  children: ReactNode;
  trailing?: ReactNode;
  menu?: ReactNode;
  onMenuOpenChange?: (open: boolean) => void;
  /** Called, and drawn at once, when the pointer or the focus first reaches the row or a secondary press starts on it. */
  onApproach?: () => void;
}

/** A row that opens its meeting, or picks it while picking (or with ⌘, Ctrl or Shift). */
export function SelectableRow({ meeting, dragged, selected, selecting, mode, onPick, to, children, trailing, menu, onMenuOpenChange, onApproach }: SelectableRowProps) {
  const router = useRouter();
  const drag = useDraggable({ id: `meeting:${meeting.id}`, data: { type: "meetings", meetings: dragged }, disabled: mode === "select" });
  const title = meeting.title || untitled;
  const listeners = drag.listeners ?? {};
  const node = useRef<HTMLDivElement | null>(null);
  // Wrapping the row in its context menu draws the row anew, within this
  // event, so that the press or key that follows meets the new row; the
  // focus moves to the same control in it.
  // A press of the main button on a row the pointer rested over (drawn under
  // it by a scroll) is left to end in its click, which would miss a row drawn
  // anew in between: the row is set up after the click.
  const pressed = useRef(false);
  const approach = (e: SyntheticEvent) => {
    if (!onApproach) return;
    const before = node.current ? [...node.current.querySelectorAll(focusable)] : [];
    const at = e.target instanceof Element && document.activeElement === e.target ? before.indexOf(e.target) : -1;
    flushSync(onApproach);
    if (at >= 0) (node.current?.querySelectorAll<HTMLElement>(focusable)[at])?.focus({ preventScroll: true });
  };
  const row = (
    <div
      ref={(el) => {
        node.current = el;
        drag.setNodeRef(el);
      }}
      className={`meeting-row${selected ? " selected" : ""}${drag.isDragging ? " dragging" : ""}${selecting ? " selecting" : ""}`}
      data-meeting={meeting.id}
      onPointerEnter={onApproach ? approach : undefined}
      onFocus={onApproach ? (e) => !pressed.current && approach(e) : undefined}
      onPointerDown={(e) => {
        if (onApproach && e.button === 2) approach(e);
        pressed.current = !!onApproach && e.button === 0;
        if (!onControl(e.target)) listeners.onPointerDown?.(e);
      }}
      onClick={
        onApproach
          ? () => {
              pressed.current = false;
              onApproach();
            }
          : undefined
      }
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
  return editing ? <RowTitleEditor meeting={meeting} onEnd={onEnd} /> : <TruncatedText>{meeting.title || untitled}</TruncatedText>;
}

function RowTitleEditor({ meeting, onEnd }: { meeting: MeetingSummary; onEnd: () => void }) {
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

export interface MeetingRowProps {
  meeting: MeetingSummary;
  dragged: MeetingSummary[];
  folder: Folder | undefined;
  showFolder: boolean;
  selected: boolean;
  selecting: boolean;
  onPick: (shift: boolean) => void;
}

/** The items of a row's menus: their hooks are set up only while one is open. */
function RowMenuItems({ meeting, onRename }: { meeting: MeetingSummary; onRename: () => void }) {
  const { move, trash } = useMeetingMoves();
  return (
    <>
      <MenuItem icon={<Icon name="edit" size={14} />} onSelect={() => setTimeout(onRename, 0)}>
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

function RetryButton({ meeting, failedJob }: { meeting: MeetingSummary; failedJob: Job | undefined }) {
  const { retry, pending } = useRetryMeeting();
  return (
    <Button variant="outline" className="sm" loading={pending} onClick={() => retry(meeting, failedJob)}>
      {meeting.status === "failed" ? "重试" : "开始转写"}
    </Button>
  );
}

export function MeetingRow({ meeting, dragged, folder, showFolder, selected, selecting, onPick }: MeetingRowProps) {
  const job = useLive((s) => jobOfMeeting(s.jobs, meeting.id));
  const [renaming, setRenaming] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  // A list draws a screenful of new rows on a jump: a row's menus, their
  // positioning and focus machinery, are set up once the pointer or the
  // focus reaches it, before anything can open them.
  const [approached, setApproached] = useState(false);
  const line = statusLine(meeting, job);
  const failedJob = job?.state === "failed" ? job : undefined;
  const to = `/meetings/${encodeURIComponent(meeting.id)}`;
  const menu = <RowMenuItems meeting={meeting} onRename={() => setRenaming(true)} />;
  const trailing = (
    <div className="row-side">
      {meeting.status === "failed" || meeting.status === "interrupted" ? <RetryButton meeting={meeting} failedJob={failedJob} /> : null}
      {meeting.openActionCount > 0 ? <span className="row-todos">{meeting.openActionCount} 项待办</span> : null}
      {meeting.durationMs > 0 ? <span className={`row-duration tabular${menuOpen || selecting ? " hidden" : ""}`}>{formatDuration(meeting.durationMs)}</span> : null}
      <span className={`row-more${menuOpen ? " open" : ""}`}>
        {approached ? (
          <Menu label="更多" trigger={<Icon name="more" />} open={menuOpen} onOpenChange={setMenuOpen}>
            {menu}
          </Menu>
        ) : (
          <button
            type="button"
            tabIndex={0}
            aria-haspopup="menu"
            aria-expanded="false"
            aria-label="更多"
            className="btn btn-ghost icon-btn"
            onClick={() => {
              setApproached(true);
              setMenuOpen(true);
            }}
          >
            <Icon name="more" />
          </button>
        )}
      </span>
    </div>
  );
  return (
    <SelectableRow
      meeting={meeting}
      dragged={dragged}
      selected={selected}
      selecting={selecting}
      mode="open"
      onPick={onPick}
      to={to}
      trailing={trailing}
      menu={approached ? menu : undefined}
      onApproach={approached ? undefined : () => setApproached(true)}
    >
      <span className="row-time tabular">{formatTime(meeting.startedAt)}</span>
      <span className="row-main">
        <span className="row-title">
          <RowTitle meeting={meeting} editing={renaming} onEnd={() => setRenaming(false)} />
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
}

/** The folders by id, for the rows' tags. */
export function useFolderMap(): Map<string, Folder> {
  const folders = useQuery(queries.folders()).data;
  return useMemo(() => new Map((folders ?? []).map((f) => [f.id, f])), [folders]);
}
