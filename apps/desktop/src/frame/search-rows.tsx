// The rows of the search palette, one look per kind, and the groups they sit in.

import { memo, type ReactNode } from "react";
import type { Folder, MeetingSummary } from "../api/types";
import { Spinner } from "../components/button";
import { FolderIcon, FolderTag } from "../components/folder";
import { Icon } from "../components/icons";
import { formatTime } from "../lib/format";
import { matchLabel, resultDay, snippetParts, type Item } from "./search-model";
import type { SearchSection } from "./search-sections";

function Snippet({ text }: { text: string }) {
  return (
    <>
      {snippetParts(text).map((part, i) => (part.hit ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}
    </>
  );
}

export interface RowContext {
  now: number;
  asking: boolean;
  meetingById: Map<string, MeetingSummary>;
  folderById: Map<string, Folder>;
}

const rowClass: Partial<Record<Item["kind"], string>> = { ask: "ask", match: "match" };

function RowContent({ item, context }: { item: Item; context: RowContext }): ReactNode {
  const { now } = context;
  switch (item.kind) {
    case "ask":
      return (
        <>
          {context.asking ? <Spinner /> : <Icon name="chat" size={15} />}
          <span className="truncate-1">开始对话（所有会议）：{item.question}</span>
        </>
      );
    case "folder":
      return (
        <>
          <FolderIcon icon={item.icon} color={item.color} />
          <span className="truncate-1">{item.name}</span>
        </>
      );
    case "command":
      return (
        <>
          <Icon name={item.command.icon} size={15} />
          <span>{item.command.label}</span>
        </>
      );
    case "title":
      return (
        <>
          <Icon name="meetings" size={15} />
          <span className="truncate-1 search-title">
            <Snippet text={item.group.title} />
          </span>
          <span className="search-meta">{resultDay(item.group.startedAt, now)}</span>
        </>
      );
    case "match":
      return (
        <>
          <span className="search-label tabular">{matchLabel(item.match)}</span>
          <span className="search-snippet">
            {item.match.speaker ? <span className="search-speaker">{item.match.speaker}：</span> : null}
            <Snippet text={item.match.snippet} />
          </span>
        </>
      );
    case "setting":
      return (
        <>
          <Icon name="settings" size={15} />
          <span className="truncate-1">设置：{item.title}</span>
        </>
      );
    case "recent": {
      const meeting = context.meetingById.get(item.meetingId);
      const folder = meeting?.folderId ? context.folderById.get(meeting.folderId) : undefined;
      return (
        <>
          <Icon name="meetings" size={15} />
          <span className="truncate-1 search-title">{meeting?.title || "未命名会议"}</span>
          {folder ? <FolderTag name={folder.name} color={folder.color} maxWidth={120} /> : null}
          <span className="search-meta">{meeting ? `${resultDay(meeting.startedAt, now)} ${formatTime(meeting.startedAt)}` : ""}</span>
        </>
      );
    }
  }
}

/** What the rows call back; kept the same object while the dialog is open, so a key or a move redraws no other row. */
export interface RowEvents {
  onPoint: (value: string) => void;
  onChoose: (item: Item) => void;
}

// Rows and groups are drawn again only when their own props change: a key
// typed while the text rests, or the highlight moving, leaves the other rows
// of a long result list alone.
const SearchRow = memo(function SearchRow({ item, selected, context, events }: { item: Item; selected: boolean; context: RowContext; events: RowEvents }) {
  const className = rowClass[item.kind];
  return (
    <div
      id={`search-${item.value}`}
      data-value={item.value}
      role="option"
      aria-selected={selected}
      className={`search-option${className ? ` ${className}` : ""}`}
      onPointerMove={() => events.onPoint(item.value)}
      onPointerDown={(e) => e.preventDefault()}
      onClick={() => events.onChoose(item)}
    >
      <RowContent item={item} context={context} />
    </div>
  );
});

/**
 * A group of rows under its heading; a meeting's heading has its day, and the
 * error and empty notes stand alone. `selected` is the highlighted row's value
 * when it is in this group; `query` and `error` are read by the notes alone.
 */
export const SearchGroup = memo(function SearchGroup({
  section,
  selected,
  query,
  error,
  context,
  events,
}: {
  section: SearchSection;
  selected: string | undefined;
  query?: string;
  error?: unknown;
  context: RowContext;
  events: RowEvents;
}) {
  if (section.key === "error") {
    return (
      <div className="search-error" role="alert">
        搜索失败：{error instanceof Error ? error.message : String(error)}
      </div>
    );
  }
  if (section.key === "empty") {
    return (
      <div className="search-empty">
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
        <span className="search-meta">{resultDay(meetingGroup.group.startedAt, context.now)}</span>
      </div>
    ) : section.heading ? (
      <div className="search-heading" role="presentation">
        {section.heading}
      </div>
    ) : null;
  return (
    <div role="group" aria-label={section.heading ?? undefined} className="search-group">
      {heading}
      {section.items.map((item) => (
        <SearchRow key={item.value} item={item} selected={item.value === selected} context={context} events={events} />
      ))}
    </div>
  );
});
