// The archive: the meetings of all folders (/) or of one, grouped by day,
// filtered, picked several at a time, moved and trashed; beside them today's
// events and the user's to-dos. The list lays itself out from the server's
// outline of it (order, start times, counts) and reads and draws only the rows
// in view, so a long archive opens as fast as a short one.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import type { Folder, MeetingOutline, MeetingSummary } from "../../api/types";
import { Button, Skeleton } from "../../components/button";
import { FolderIcon } from "../../components/folder";
import { Icon } from "../../components/icons";
import { Menu, Select } from "../../components/menu";
import { EmptyState, PageBody, PageHeader } from "../../components/page";
import { PanelToggle, SidePanel } from "../../components/side-panel";
import { formatClock } from "../../lib/format";
import { useNow, useScrollMemory, useToday } from "../../lib/hooks";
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
import { firstWindowOutline, startOfWeek, todaysEvents, windowRows, type MeetingFilterId } from "./listing";
import { MeetingRowMenus, useFolderMap, type RowListControl } from "../../features/meetings/meeting-row";
import { HomeList } from "./meeting-list";
import { commonFolder, MoveMenuItems, useMeetingMoves } from "../../features/meetings/moves";
import { SelectionBar } from "../../features/meetings/selection-bar";
import { TodayEvents } from "./today-events";
import { TodoPanel } from "./todo-panel";

const filterOptions = [
  { value: "all" as const, label: "全部会议", icon: <Icon name="list" size={14} /> },
  { value: "actions" as const, label: "有待办", icon: <Icon name="check-square" size={14} /> },
  { value: "week" as const, label: "本周", icon: <Icon name="calendar" size={14} /> },
];

// Its props are stable: the page drawn again (the clock, the rail) leaves it alone.
const FilterSelect = memo(Select<MeetingFilterId>);

const noIds: string[] = [];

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
  // The first window is asked for before the outlines (a layout effect runs
  // before the queries' own reads start): the server reads them in turn, and
  // the first rows need no more.
  const client = useQueryClient();
  useLayoutEffect(() => void client.prefetchQuery(queries.meetingRows(listFilter, null, windowRows)), [client, listFilter]);
  const pageQuery = useQuery(queries.meetingOutline(pageFilter));
  const listQuery = useQuery(queries.meetingOutline(listFilter));
  // While the outline without a new recording is read, the one shown still
  // leaves that recording out.
  const pageOutline = useWithout(pageQuery.data, pageFilter, recordingId);
  const known = useWithout(listQuery.data, listFilter, recordingId);
  // Until the outline of a long list comes, the first window's whole days
  // are laid out as it will lay them out: the first rows need no more. It is
  // read beside the outline (the list reads the same window).
  const firstRows = useQuery({ ...queries.meetingRows(listFilter, null, windowRows), placeholderData: undefined }).data;
  const early = useMemo(
    () => (known === undefined && listFilter === pageFilter && firstRows ? firstWindowOutline(firstRows, windowRows) : null),
    [known, listFilter, pageFilter, firstRows],
  );
  const outline = known ?? early ?? undefined;
  const pageCount = pageOutline?.total ?? early?.total ?? 0;
  const listedCount = outline?.ids.length ?? 0;
  // Picking all picks what the outline lists: before it comes, nothing.
  const selection = useSelection(known?.ids ?? noIds);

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
  const recordingShown = folderId === undefined && recording !== null;
  const { location } = useRouterState();
  useScrollMemory(scroll, { key: location });
  // The list tells the page its rows (for the rows' menus) and the picked
  // ones it has read (for the selection bar).
  const rowControl = useRef<RowListControl | null>(null);
  const rows = useRef(new Map<string, MeetingSummary>());
  const meetingOf = useCallback((id: string) => rows.current.get(id), []);
  const [selectedMeetings, setSelectedMeetings] = useState<MeetingSummary[]>([]);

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
      <HomeList
        scroll={scroll}
        outline={outline!}
        filter={listFilter}
        selection={selection}
        showFolder={folderId === undefined}
        recordingShown={recordingShown}
        now={now}
        control={rowControl}
        rowsOut={rows}
        onPickedRows={setSelectedMeetings}
      />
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

