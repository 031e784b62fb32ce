// The archive: the meetings of all folders (/) or of one, grouped by day,
// filtered, picked several at a time, moved and trashed; beside them today's
// events and the user's to-dos. The list lays itself out from the server's
// outline of it (order, start times, counts) and reads and draws only the rows
// in view, so a long archive opens as fast as a short one.

import { memo, startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useVirtualizer, type Range } from "@tanstack/react-virtual";
import type { Folder, MeetingOutline, MeetingSummary } from "../../api/types";
import { Button, Skeleton } from "../../components/button";
import { FolderIcon } from "../../components/folder";
import { Icon } from "../../components/icons";
import { Menu, Select } from "../../components/menu";
import { EmptyState, PageBody, PageHeader } from "../../components/page";
import { PanelToggle, SidePanel } from "../../components/side-panel";
import { formatClock } from "../../lib/format";
import { useLatest, useNow, useScrollMemory, useToday } from "../../lib/hooks";
import { useSelection } from "../../lib/selection";
import { Link } from "../../router/link";
import { useRouter, useRouterState } from "../../router/router";
import { selectRecording, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { normalizeWindowFilter, type MeetingWindowKey } from "../../state/keys";
import { placeInOutline } from "../../state/cache";
import { shellLayoutStore, useShellLayout } from "../../state/stores";
import { ImportButton } from "../../features/recording/import";
import { useNewMeetingTrigger, useStartState } from "../../features/recording/start";
import { FolderMenuItems, DeleteFolderDialog } from "../../features/folders/folders";
import { dayHeading, firstWindowOutline, groupStarts, startOfWeek, todaysEvents, windowRows, type MeetingFilterId } from "./listing";
import { readWindows, useOutlineRows, windowsRead } from "./windowed";
import { Jumps, placeholderDelay, settleLimit } from "./jumps";
import { MeetingRow, MeetingRowMenus, useFolderMap, type RowListControl } from "../../features/meetings/meeting-row";
import { commonFolder, MoveMenuItems, useMeetingMoves } from "../../features/meetings/moves";
import { SelectionBar } from "../../features/meetings/selection-bar";
import { TodayEvents } from "./today-events";
import { TodoPanel } from "./todo-panel";

const filterOptions = [
  { value: "all" as const, label: "全部会议", icon: <Icon name="list" size={14} /> },
  { value: "actions" as const, label: "有待办", icon: <Icon name="check-square" size={14} /> },
  { value: "week" as const, label: "本周", icon: <Icon name="calendar" size={14} /> },
];

// Its props are stable: the list's scrolling redraws the page, not the filter.
const FilterSelect = memo(Select<MeetingFilterId>);

// A heading's words are made as it is drawn: a long list has thousands of days.
type Item = { kind: "heading"; key: string; day: Date; count: number } | { kind: "row"; key: string; at: number; lined: boolean };

const noIds: string[] = [];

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

function DayHeading({ day, count, now }: { day: Date; count: number; now: number }) {
  const { label, meta } = dayHeading(day, count, now);
  return (
    <h2 className="day-heading">
      <b>{label}</b>
      <span className="muted"> {meta}</span>
    </h2>
  );
}

export function HomePage() {
  const { match } = useRouterState();
  const folderId = match?.id === "folder" ? match.params.folderId : undefined;
  // A new page state (filter, selection, to-do panel) for every folder.
  return <HomeView key={folderId ?? ""} folderId={folderId} />;
}

function RecordingRow() {
  const recording = useLive(selectRecording);
  const elapsed = useLive((s) => s.elapsedMs);
  if (!recording) return null;
  const paused = recording.phase === "paused";
  return (
    <Link to="/recording" className="recording-row">
      <span className={`rec-dot${paused ? "" : " pulse"}`} />
      <span className="truncate-1">{recording.title || "新录音"}</span>
      <span className="muted">{paused ? "已暂停" : "正在录音"}</span>
      <span className="tabular time">{formatClock(elapsed)}</span>
    </Link>
  );
}

function useTodayEvents(enabled: boolean) {
  const today = useToday();
  const settings = useQuery(queries.settings()).data;
  const permissions = useQuery({ ...queries.permissions(), enabled: enabled && !!settings?.calendar.enabled });
  const on = enabled && !!settings?.calendar.enabled && permissions.data?.calendar === "granted";
  const events = useQuery({ ...queries.calendarEvents(today, today + 86_400_000), enabled: on });
  // Unknown until the settings and, for a calendar in use, today's events have answered.
  const settled = settings !== undefined && (!on || !events.isPending) && (!settings.calendar.enabled || !enabled || !permissions.isPending);
  return { events: on ? (events.data ?? []) : [], settled };
}

function useWithout(outline: MeetingOutline | undefined, filter: MeetingWindowKey, id: string | null): MeetingOutline | undefined {
  return useMemo(() => (outline && id !== null && outline.ids.includes(id) ? placeInOutline(outline, filter, null, id) : outline), [outline, filter, id]);
}

function HomeView({ folderId }: { folderId: string | undefined }) {
  const router = useRouter();
  const now = useNow();
  const settings = useQuery(queries.settings()).data;
  const userName = (settings?.userName ?? "").trim();
  const actions = useQuery({ ...queries.myActions(), enabled: userName !== "" });
  const recording = useLive(selectRecording);
  const folderMap = useFolderMap();
  const folder: Folder | undefined = folderId ? folderMap.get(folderId) : undefined;
  const { moveIds, trash } = useMeetingMoves();
  const newMeeting = useNewMeetingTrigger();
  const startingNew = useStartState((s) => s.startingId === "new");
  const [filter, setFilter] = useState<MeetingFilterId>("all");
  const [deleting, setDeleting] = useState<Folder | null>(null);
  const railOpen = useShellLayout((s) => s.homeRailOpen);

  // The page's meetings (never the one being recorded) and, through the
  // filter, the listed ones: the server answers both, counts included.
  const recordingId = recording?.meetingId ?? null;
  const pageFilter = useMemo(() => normalizeWindowFilter({ folderId: folderId ?? null, except: recordingId }), [folderId, recordingId]);
  const monday = startOfWeek(now).getTime();
  const listFilter = useMemo<MeetingWindowKey>(
    () => (filter === "all" ? pageFilter : { ...pageFilter, openActions: filter === "actions", since: filter === "week" ? monday : null }),
    [pageFilter, filter, monday],
  );
  const pageQuery = useQuery(queries.meetingOutline(pageFilter));
  const listQuery = useQuery(queries.meetingOutline(listFilter));
  // While the outline without a new recording is read, the one shown still
  // leaves that recording out.
  const pageOutline = useWithout(pageQuery.data, pageFilter, recordingId);
  const known = useWithout(listQuery.data, listFilter, recordingId);
  // Until the outline of a long list comes, the first window's whole days
  // are laid out as it will lay them out: the first rows need no more. The
  // window is read all the same (useOutlineRows); this only looks at it.
  const firstRows = useQuery({ ...queries.meetingRows(listFilter, null, windowRows), enabled: false, placeholderData: undefined }).data;
  const early = useMemo(
    () => (known === undefined && listFilter === pageFilter && firstRows ? firstWindowOutline(firstRows, windowRows) : null),
    [known, listFilter, pageFilter, firstRows],
  );
  const outline = known ?? early ?? undefined;
  const pageCount = pageOutline?.total ?? early?.total ?? 0;
  const listedIds = outline?.ids ?? noIds;
  const listedCount = listedIds.length;
  // Picking all picks what the outline lists: before it comes, nothing.
  const selection = useSelection(known?.ids ?? noIds);
  const selectedSet = useMemo(() => new Set(selection.ids), [selection.ids]);

  const items = useMemo<Item[]>(() => {
    const out: Item[] = [];
    if (!outline) return out;
    for (const group of groupStarts(outline.startedAt)) {
      out.push({ kind: "heading", key: `d${group.day.getTime()}`, day: group.day, count: group.to - group.from });
      for (let at = group.from; at < group.to; at++) out.push({ kind: "row", key: outline.ids[at], at, lined: outline.lined[at] });
    }
    return out;
  }, [outline]);

  // The to-dos: the user's, or on a folder page those of its meetings.
  const pageIds = useMemo(() => new Set(folderId === undefined ? [] : (pageOutline?.ids ?? [])), [folderId, pageOutline]);
  const todos = useMemo(
    () => (actions.data ?? []).filter((a) => folderId === undefined || pageIds.has(a.meetingId)),
    [actions.data, folderId, pageIds],
  );
  const [hadTodos, setHadTodos] = useState(false);
  useEffect(() => {
    if (todos.length > 0) setHadTodos(true);
  }, [todos.length]);
  const { events, settled: eventsSettled } = useTodayEvents(folderId === undefined);
  const showEvents = folderId === undefined && todaysEvents(events, now).length > 0;
  const namePrompt = userName === "" && (pageOutline?.withActions ?? 0) > 0;
  const showTodos = hadTodos && userName !== "";
  const railLabel = folderId === undefined ? "日程和待办" : "待办";
  // Until the meetings, the to-dos and today's events have answered, whether
  // there is anything beside the list is unknown: its place (and its toggle
  // in the header) is kept meanwhile as it was last time, so that a slow
  // answer moves nothing.
  const railSettled = eventsSettled && !pageQuery.isPending && !(userName !== "" && actions.isPending);
  const railKey = folderId ?? "";
  const railBefore = useShellLayout((s) => s.homeRails[railKey]) ?? true;
  const hasRail = showEvents || showTodos || namePrompt;
  useEffect(() => {
    const rails = shellLayoutStore.getState().homeRails;
    if (railSettled && rails[railKey] !== hasRail) shellLayoutStore.setState({ homeRails: { ...rails, [railKey]: hasRail } });
  }, [railSettled, hasRail, railKey]);
  const rail =
    (!railSettled && railBefore) || hasRail ? (
      <div className="home-rail">
        {/* The to-dos wait for today's events, which come first: a card arriving above them would move them. */}
        {!eventsSettled ? <Skeleton lines={3} /> : null}
        {showEvents ? <TodayEvents events={events} /> : null}
        {!railSettled ? (eventsSettled ? <Skeleton lines={3} /> : null) : namePrompt ? (
          <section className="todo-panel" aria-label="待办">
            <h3 className="section-heading">待办</h3>
            <p className="muted">
              <Link to="/settings/speech?item=speech.user-name" className="text-link">
                填写本人姓名
              </Link>
              后，这里显示你负责的待办
            </p>
          </section>
        ) : showTodos ? (
          <TodoPanel entries={todos} />
        ) : null}
      </div>
    ) : null;

  const scroll = useRef<HTMLDivElement | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const [listTop, setListTop] = useState(0);
  // Where the list starts moves only when what is above it changes (the
  // recording row, the body's kind) or the window's width: reading it after
  // every render would lay the page out once more in each scroll's frame.
  const recordingShown = folderId === undefined && recording !== null;
  const listShown = outline !== undefined && listedCount > 0;
  const placeList = useCallback(() => {
    if (list.current) setListTop(list.current.offsetTop);
  }, []);
  useLayoutEffect(placeList, [placeList, recordingShown, listShown, pageCount === 0]);
  useEffect(() => {
    window.addEventListener("resize", placeList);
    return () => window.removeEventListener("resize", placeList);
  }, [placeList]);
  const { location } = useRouterState();
  useScrollMemory(scroll, { key: location });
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
        rowControl.current?.buttonsLater(false);
        redraw((n) => n + 1);
      });
    },
    [jumps],
  );
  const client = useQueryClient();
  const rangeExtractor = useCallback((range: Range) => jumps.extract(range, itemsRef.current), [jumps]);
  const viewRead = (first: number, last: number) => windowsRead(client, listFilter, outline, viewPositions(items, first, last));
  // The range in view as the last scroll left it (the virtualizer is the same from render to render).
  const inView = useRef<{ range: { startIndex: number; endIndex: number } | null } | null>(null);
  const range = inView.current?.range;
  if (jumps.holding && range && viewRead(range.startIndex, range.endIndex)) jumps.release();
  const virtual = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroll.current,
    estimateSize,
    overscan: jumps.overscan(),
    rangeExtractor,
    getItemKey,
    paddingEnd: selection.ids.length > 0 ? 48 : 0,
    scrollMargin: listTop,
  });
  inView.current = virtual;
  // A jump's windows are asked for in its scroll event, before the frame
  // that draws it is rendered (the list's own listener comes after this one).
  const rowControl = useRef<RowListControl | null>(null);
  useEffect(() => {
    const el = scroll.current;
    if (!el || !outline) return;
    const ask = () => {
      const first = virtual.getVirtualItemForOffset(el.scrollTop);
      const last = virtual.getVirtualItemForOffset(el.scrollTop + el.clientHeight);
      if (!first || !last) return;
      const positions = viewPositions(itemsRef.current, first.index, last.index);
      readWindows(client, listFilter, outline, positions);
      const away = jumps.scrolled(first.index, last.index, itemsRef.current, windowsRead(client, listFilter, outline, positions));
      if (!away) return;
      // Out of the list for what they showed: their menus and renames end.
      for (const j of away) {
        const item = itemsRef.current[j];
        if (item?.kind === "row") rowControl.current?.leave(item.key);
      }
      rowControl.current?.buttonsLater(true);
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
  }, [client, listFilter, outline, virtual, jumps, settle]);
  const selecting = selection.ids.length > 0;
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
  const rows = useOutlineRows(listFilter, outline, wanted);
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
  const selectedMeetings = useMemo(
    () => selection.ids.map((id) => rows.get(id)).filter((m): m is MeetingSummary => m !== undefined),
    [selection.ids, rows],
  );
  // The rows' callbacks stay the same from render to render, so that rows
  // already drawn are not drawn again as the list scrolls or windows arrive.
  const latest = useLatest({ rows, selectedSet, selectedMeetings, pick: selection.pick });
  const pickRow = useCallback((id: string, shift: boolean) => latest.current.pick(id, shift), [latest]);
  const draggedWith = useCallback((m: MeetingSummary) => (latest.current.selectedSet.has(m.id) ? latest.current.selectedMeetings : [m]), [latest]);
  const meetingOf = useCallback((id: string) => latest.current.rows.get(id), [latest]);
  const wasSelecting = useRef(false);
  useEffect(() => {
    if (selecting && !wasSelecting.current) {
      const at = items.findIndex((it) => it.kind === "row" && it.key === selection.ids[0]);
      if (at >= 0) virtual.scrollToIndex(at, { align: "auto" });
    }
    wasSelecting.current = selecting;
  }, [selecting]); // eslint-disable-line react-hooks/exhaustive-deps

  const headerTitle = folderId === undefined ? "会议" : (folder?.name ?? "文件夹");
  const header = (
    <PageHeader
      divider
      primary={folderId === undefined}
      title={headerTitle}
      lead={folder ? <FolderIcon icon={folder.icon} color={folder.color} size="medium" /> : undefined}
      meta={pageCount > 0 && known ? `${listedCount} 场` : undefined}
      actions={
        <>
          {pageCount > 0 ? <FilterSelect label="筛选会议" value={filter} onChange={setFilter} options={filterOptions} /> : null}
          {folderId !== undefined && pageCount > 0 ? (
            <Button variant="outline" icon={<Icon name="chat" size={14} />} title="就此文件夹中的会议对话" onClick={() => router.navigate(`/ask?folder=${encodeURIComponent(folderId)}`)}>
              对话
            </Button>
          ) : null}
          <ImportButton folderId={folderId} variant="outline" />
          {folder ? (
            <Menu label="更多" trigger={<Icon name="more" />}>
              <FolderMenuItems folder={folder} onDelete={() => setDeleting(folder)} />
            </Menu>
          ) : null}
          {rail ? <PanelToggle side="right" open={railOpen} name={railLabel} onToggle={() => shellLayoutStore.setState({ homeRailOpen: !railOpen })} /> : null}
        </>
      }
    />
  );

  let body: React.ReactNode;
  if (!early && (pageQuery.isPending || listQuery.isPending)) {
    body = (
      <div className="row-skeletons">
        {[0, 1, 2, 3].map((i) => (
          <Skeleton key={i} className="row-skeleton" />
        ))}
      </div>
    );
  } else if ((pageQuery.isError && !pageOutline) || (listQuery.isError && !known)) {
    body = (
      <EmptyState
        title="会议列表加载失败"
        description="后台服务无响应"
        actions={
          <Button
            variant="outline"
            onClick={() => {
              void pageQuery.refetch();
              if (listQuery.isError) void listQuery.refetch();
            }}
          >
            重试
          </Button>
        }
      />
    );
  } else if (pageCount === 0 && !recording) {
    body =
      folderId !== undefined ? (
        <EmptyState icon={<Icon name="folder" size={28} />} title="文件夹为空" description="将会议拖到侧边栏的文件夹，或在会议的「更多」菜单中移入" />
      ) : (
        <EmptyState
          icon={<Icon name="meetings" size={28} />}
          title="暂无会议"
          description="录音或导入后，在本机转写并生成纪要，每条结论可追溯至原话"
          actions={
            <>
              <Button variant="primary" icon={<span className="rec-dot" />} loading={startingNew} onClick={() => newMeeting(null)}>
                新建会议
              </Button>
              <ImportButton variant="outline" />
            </>
          }
        />
      );
  } else if (listedCount === 0) {
    body = (
      <EmptyState
        title="无符合条件的会议"
        actions={
          <Button variant="outline" onClick={() => setFilter("all")}>
            显示全部
          </Button>
        }
      />
    );
  } else {
    const listed = (
      <div ref={list} className={`meeting-list${selecting ? " selecting" : ""}`} style={{ height: virtual.getTotalSize(), position: "relative" }} role="list" aria-label="会议列表">
        {virtual.getVirtualItems().map((v) => {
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
                  showFolder={folderId === undefined}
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
    body = (
      <MeetingRowMenus meeting={meetingOf} control={rowControl}>
        {listed}
      </MeetingRowMenus>
    );
  }

  return (
    <>
      {header}
      <SidePanel name="home" label={railLabel} open={railOpen} onOpenChange={(open) => shellLayoutStore.setState({ homeRailOpen: open })} panel={rail}>
        <div className="home-main">
          <PageBody width="list" scrollRef={scroll}>
            {folderId === undefined ? <RecordingRow /> : null}
            {body}
          </PageBody>
          <SelectionBar
            selection={selection}
            actions={
              <>
                <Menu label="移到文件夹" trigger={<><Icon name="folder" size={14} /> 移到文件夹</>} triggerClassName="btn btn-ghost" side="top" align="center">
                  <MoveMenuItems
                    current={selectedMeetings.length === selection.ids.length ? commonFolder(selectedMeetings) : undefined}
                    onMove={(f) => {
                      moveIds(selection.ids, f);
                      selection.clear();
                    }}
                  />
                </Menu>
                <Button
                  variant="ghost"
                  icon={<Icon name="trash" size={14} />}
                  onClick={() => {
                    trash(selection.ids);
                    selection.clear();
                  }}
                >
                  移到回收站
                </Button>
              </>
            }
          />
        </div>
      </SidePanel>
      <DeleteFolderDialog folder={deleting} onClose={() => setDeleting(null)} />
    </>
  );
}

