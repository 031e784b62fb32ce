// The home page's list of meetings: laid out from the outline (day headings
// and rows), drawn a screen at a time, its rows read a window at a time as
// they come into view. A component of its own, so that a scroll or a window
// of rows arriving draws the list again and nothing else of the page.

import { memo, startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type HTMLAttributes, type RefObject } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { useVirtualizer, type Range } from "@tanstack/react-virtual";
import type { MeetingOutline, MeetingSummary } from "../../api/types";
import { Skeleton } from "../../components/button";
import { useLatest } from "../../lib/hooks";
import type { Selection } from "../../lib/selection";
import type { MeetingWindowKey } from "../../state/keys";
import { MeetingRow, useFolderMap, type RowListControl } from "../../features/meetings/meeting-row";
import { dayHeading, groupStarts } from "./listing";
import { readWindows, useOutlineRows, windowsRead } from "./windowed";
import { Jumps, placeholderDelay, settleLimit } from "./jumps";

// A heading's words are made as it is drawn: a long list has thousands of days.
type Item = { kind: "heading"; key: string; day: Date; count: number } | { kind: "row"; key: string; at: number; lined: boolean };

/** The list positions that stand for the items first..last in view: a heading has none, the row after it (or before it, at the end) stands in. */
function viewPositions(items: Item[], first: number, last: number): number[] {
  return [first, first + 1, last, last - 1].map((i) => {
    const item = items[i];
    return item?.kind === "row" ? item.at : -1;
  });
}

// The heights of a day heading and of a row without and with a line under its title (styles.css).
const headingHeight = 40;
const plainRowHeight = 40;
const lineRowHeight = 60;

const DayHeading = memo(function DayHeading({ day, count, now }: { day: Date; count: number; now: number }) {
  const { label, meta } = dayHeading(day, count, now);
  return (
    <h2 className="day-heading">
      <b>{label}</b>
      <span className="muted"> {meta}</span>
    </h2>
  );
});

/** The list element's own attributes (a context menu's trigger gives its handlers) and the list's. */
export interface HomeListProps extends Omit<HTMLAttributes<HTMLDivElement>, "role"> {
  /** The page's scrolling box, which holds the list. */
  scroll: RefObject<HTMLDivElement | null>;
  /** The list's order, start times and heights; its windows are read under `filter`. */
  outline: MeetingOutline;
  filter: MeetingWindowKey;
  selection: Selection;
  showFolder: boolean;
  /** Whether the recording's row stands above the list (where the list starts moves with it). */
  recordingShown: boolean;
  now: number;
  /** Filled with what the list tells the rows' menus. */
  control: RefObject<RowListControl | null>;
  /** Filled with the rows read so far, by id. */
  rowsOut: RefObject<Map<string, MeetingSummary>>;
  /** Told the picked meetings whose rows have been read, in picking order, as they change. */
  onPickedRows: (rows: MeetingSummary[]) => void;
}

export const HomeList = memo(function HomeList({ scroll, outline, filter, selection, showFolder, recordingShown, now, control, rowsOut, onPickedRows, className, style, ...element }: HomeListProps) {
  const folderMap = useFolderMap();
  const listedIds = outline.ids;
  const selectedSet = useMemo(() => new Set(selection.ids), [selection.ids]);
  const items = useMemo<Item[]>(() => {
    const out: Item[] = [];
    for (const group of groupStarts(outline.startedAt)) {
      out.push({ kind: "heading", key: `d${group.day.getTime()}`, day: group.day, count: group.to - group.from });
      for (let at = group.from; at < group.to; at++) out.push({ kind: "row", key: outline.ids[at], at, lined: outline.lined[at] });
    }
    return out;
  }, [outline]);

  const list = useRef<HTMLDivElement | null>(null);
  const [listTop, setListTop] = useState(0);
  // Where the list starts moves only when what is above it changes (the
  // recording row) or the window's width: reading it after every render
  // would lay the page out once more in each scroll's frame.
  const placeList = useCallback(() => {
    if (list.current) setListTop(list.current.offsetTop);
  }, []);
  useLayoutEffect(placeList, [placeList, recordingShown]);
  useEffect(() => {
    window.addEventListener("resize", placeList);
    return () => window.removeEventListener("resize", placeList);
  }, [placeList]);
  // Stable while the items are: the virtualizer lays out every item again
  // whenever these change, which costs a long list a frame. The heights are
  // the rows' own, so that a row drawn for the first time (after a jump)
  // moves nothing and lays out nothing again.
  const estimateSize = useCallback((i: number) => {
    const item = items[i];
    return item?.kind === "row" ? (item.lined ? lineRowHeight : plainRowHeight) : headingHeight;
  }, [items]);
  const getItemKey = useCallback((i: number) => items[i].key, [items]);
  // Jumps draw what they show first (jumps.ts).
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const [jumps] = useState(() => new Jumps());
  const [, redraw] = useState(0);
  const settle = useCallback(
    (count: number) => {
      if (!jumps.settled(count)) return;
      startTransition(() => {
        control.current?.buttonsLater(false);
        redraw((n) => n + 1);
      });
    },
    [jumps, control],
  );
  const client = useQueryClient();
  const rangeExtractor = useCallback((range: Range) => jumps.extract(range, itemsRef.current), [jumps]);
  const viewRead = (first: number, last: number) => windowsRead(client, filter, outline, viewPositions(items, first, last));
  // The range in view as the last scroll left it (the virtualizer is the same from render to render).
  const inView = useRef<{ range: { startIndex: number; endIndex: number } | null } | null>(null);
  const range = inView.current?.range;
  if (jumps.holding && range && viewRead(range.startIndex, range.endIndex)) jumps.release();
  const selecting = selection.ids.length > 0;
  const virtual = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroll.current,
    estimateSize,
    overscan: jumps.overscan(),
    rangeExtractor,
    getItemKey,
    paddingEnd: selecting ? 48 : 0,
    scrollMargin: listTop,
  });
  inView.current = virtual;
  // A jump's windows are asked for in its scroll event, before the frame
  // that draws it is rendered (the list's own listener comes after this one).
  useEffect(() => {
    const el = scroll.current;
    if (!el) return;
    const ask = () => {
      const first = virtual.getVirtualItemForOffset(el.scrollTop);
      const last = virtual.getVirtualItemForOffset(el.scrollTop + el.clientHeight);
      if (!first || !last) return;
      const positions = viewPositions(itemsRef.current, first.index, last.index);
      readWindows(client, filter, outline, positions);
      const away = jumps.scrolled(first.index, last.index, itemsRef.current, windowsRead(client, filter, outline, positions));
      if (!away) return;
      // Out of the list for what they showed: their menus and renames end.
      for (const j of away) {
        const item = itemsRef.current[j];
        if (item?.kind === "row") control.current?.leave(item.key);
      }
      control.current?.buttonsLater(true);
      const count = jumps.count;
      if (jumps.holding)
        setTimeout(() => {
          if (jumps.timeOut(count)) redraw((n) => n + 1);
        }, placeholderDelay);
      // Rows that never come (a failed read) leave the list drawing as usual all the same.
      setTimeout(() => settle(count), settleLimit);
    };
    el.addEventListener("scroll", ask, { capture: true, passive: true });
    return () => el.removeEventListener("scroll", ask, { capture: true });
  }, [client, filter, outline, virtual, jumps, settle, scroll, control]);
  // The rows in view, and the picked ones (the selection bar and dragging need them).
  const positionOf = useMemo(() => (selecting ? new Map(listedIds.map((id, i) => [id, i])) : null), [selecting, listedIds]);
  const wanted: number[] = [];
  const drawnItems = virtual.getVirtualItems();
  jumps.drawn = drawnItems.map((v) => v.index);
  for (const v of drawnItems) {
    const item = items[v.index];
    if (item?.kind === "row") wanted.push(item.at);
  }
  // While a jump holds, its rows are read all the same: their arrival draws them.
  if (jumps.holding && virtual.range) wanted.push(...viewPositions(items, virtual.range.startIndex, virtual.range.endIndex));
  if (positionOf) for (const id of selection.ids) wanted.push(positionOf.get(id) ?? -1);
  const rows = useOutlineRows(filter, outline, wanted);
  // Told once drawn: a render that is thrown away tells nothing.
  useLayoutEffect(() => {
    rowsOut.current = rows;
  }, [rows, rowsOut]);
  // Once the jump's rows in view are drawn, the frame after shows them and
  // then the list settles.
  useLayoutEffect(() => {
    const range = virtual.range;
    if (!jumps.on || jumps.holding || !range) return;
    for (let i = range.startIndex; i <= range.endIndex; i++) {
      const item = items[i];
      if (item?.kind === "row" && !rows.has(item.key)) return;
    }
    const count = jumps.settle();
    if (count === null) return;
    requestAnimationFrame(() => setTimeout(() => settle(count), 0));
  });
  const pickedRows = useMemo(
    () => selection.ids.map((id) => rows.get(id)).filter((m): m is MeetingSummary => m !== undefined),
    [selection.ids, rows],
  );
  const told = useRef<MeetingSummary[]>([]);
  useEffect(() => {
    const last = told.current;
    if (pickedRows.length === last.length && pickedRows.every((m, i) => m === last[i])) return;
    told.current = pickedRows;
    onPickedRows(pickedRows);
  }, [pickedRows, onPickedRows]);
  // The rows' callbacks stay the same from render to render, so that rows
  // already drawn are not drawn again as the list scrolls or windows arrive.
  const latest = useLatest({ selectedSet, pickedRows, pick: selection.pick });
  const pickRow = useCallback((id: string, shift: boolean) => latest.current.pick(id, shift), [latest]);
  const draggedWith = useCallback((m: MeetingSummary) => (latest.current.selectedSet.has(m.id) ? latest.current.pickedRows : [m]), [latest]);
  const wasSelecting = useRef(false);
  useEffect(() => {
    if (selecting && !wasSelecting.current) {
      const at = items.findIndex((it) => it.kind === "row" && it.key === selection.ids[0]);
      if (at >= 0) virtual.scrollToIndex(at, { align: "auto" });
    }
    wasSelecting.current = selecting;
  }, [selecting]); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <div
      {...element}
      ref={list}
      className={`meeting-list${selecting ? " selecting" : ""}${className ? ` ${className}` : ""}`}
      style={{ ...style, height: virtual.getTotalSize(), position: "relative" }}
      role="list"
      aria-label="会议列表"
    >
      {drawnItems.map((v) => {
        const item = items[v.index];
        const meeting = item.kind === "row" ? rows.get(item.key) : undefined;
        return (
          <div key={v.key} data-index={v.index} ref={virtual.measureElement} role="listitem" className="virtual-item" style={{ transform: `translateY(${v.start - listTop}px)` }}>
            {item.kind === "heading" ? (
              <DayHeading day={item.day} count={item.count} now={now} />
            ) : meeting ? (
              <MeetingRow
                meeting={meeting}
                dragged={draggedWith}
                folder={meeting.folderId ? folderMap.get(meeting.folderId) : undefined}
                showFolder={showFolder}
                selected={selectedSet.has(meeting.id)}
                selecting={selecting}
                onPick={pickRow}
              />
            ) : (
              <div className={`row-pending${item.lined ? " lined" : ""}${jumps.late ? " late" : ""}`}>
                <Skeleton className="row-skeleton" />
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
});
