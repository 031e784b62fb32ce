// One meeting: its minutes, transcript and notes as tabs, the player at the
// bottom, the inspector on the right, and the actions on the meeting with
// their dialogs. Links to a sentence (?seg= or ?at=) open it once.

import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { api } from "../../api/routes";
import { ApiError, errorMessage } from "../../api/client";
import type { MeetingDetail, Ref } from "../../api/types";
import { Button, IconButton, Skeleton } from "../../components/button";
import { Icon } from "../../components/icons";
import { Menu, MenuItem, MenuSeparator } from "../../components/menu";
import { EmptyState, PageBody, PageHeader } from "../../components/page";
import { PanelSection, PanelToggle, SidePanel } from "../../components/side-panel";
import { toast } from "../../components/toast-store";
import { useHotkey } from "../../frame/hotkeys";
import { useScrollMemory } from "../../lib/hooks";
import { useGoBack } from "../../lib/navigation";
import { tabListKeyDown } from "../../lib/tabs";
import { useRouter, useRouterState } from "../../router/router";
import { jobOfMeeting, useConnectionLost, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { shellLayoutStore, useShellLayout } from "../../state/stores";
import { useMeetingMarkdown, useMeetingNotes, useRestoreMeeting, useRestoreMinutes, useRestoreTranscript, useTrashMeeting } from "../../features/meetings/mutations";
import { ExportDialog, RegenerateDialog, RetranscribeDialog, StopJobButton } from "./dialogs";
import { FolderPicker, MeetingTitle, VersionsMenu } from "../../features/meetings/meeting-header";
import { MinutesTab, type DialogKind } from "./minutes/tab";
import { PlayerBar } from "./player-bar";
import { MeetingInfoPanel } from "./side-panel";
import { AskPanel } from "../../features/ask/panel";
import { SentenceContext, type SentenceOpening } from "../../features/meetings/sentence";
import { FindBar, SourcePanel, TranscriptTab, type FindState, type FocusRequest } from "./transcript";
import { findMatches, firstMatchFrom, loadPlayer, playFrom, sentenceLookup, skip, stepMatch, togglePlay, unloadPlayer } from "../../features/meetings/turn-view";

type Tab = "minutes" | "transcript" | "notes";
const tabs: [Tab, string][] = [
  ["minutes", "纪要"],
  ["transcript", "转写"],
  ["notes", "笔记"],
];
const tabKeys = tabs.map(([key]) => key);

export default function MeetingPage() {
  const { match } = useRouterState();
  const id = match?.params.meetingId ?? "";
  const goBack = useGoBack("/");
  const detail = useQuery(queries.meeting(id));
  if (detail.isPending) {
    return (
      <>
        <PageHeader onBack={goBack} divider />
        <PageBody width="reading">
          <Skeleton style={{ height: 28, width: "60%", marginBottom: 10 }} />
          <Skeleton style={{ height: 14, width: "40%", marginBottom: 24 }} />
          <Skeleton lines={4} />
        </PageBody>
      </>
    );
  }
  // A meeting already shown stays when a later read fails: the view says
  // that the connection is lost, and the next read after it returns refreshes it.
  if (!detail.data?.meeting) {
    return (
      <>
        <PageHeader onBack={goBack} divider />
        <EmptyState
          title="会议无法打开"
          description={detail.error ? errorMessage(detail.error) : "会议可能已被删除"}
          actions={
            <Button variant="outline" onClick={goBack}>
              返回会议列表
            </Button>
          }
        />
      </>
    );
  }
  return <MeetingView detail={detail.data} readFailed={detail.isError} />;
}

const NotesEditor = lazy(() => import("../../components/notes-editor/notes-editor"));

function NotesPane({ detail }: { detail: MeetingDetail }) {
  const save = useMeetingNotes();
  const meetingId = detail.meeting.id;
  const onSave = useCallback((notes: string) => save.mutateAsync({ meetingId, notes }), [save, meetingId]);
  return (
    <Suspense fallback={null}>
      <NotesEditor key={meetingId} meetingId={meetingId} notes={detail.notes} onSave={onSave} className="selectable" />
    </Suspense>
  );
}

function MeetingView({ detail, readFailed }: { detail: MeetingDetail; readFailed: boolean }) {
  const meeting = detail.meeting;
  const id = meeting.id;
  const router = useRouter();
  const { match } = useRouterState();
  const search = match?.search ?? {};
  const tab: Tab = search.tab === "transcript" || search.tab === "notes" ? search.tab : "minutes";
  const goBack = useGoBack("/");
  const transcriptQuery = useQuery({ ...queries.transcript(id), enabled: meeting.hasTranscript });
  const waveform = useQuery({ ...queries.waveform(id), enabled: meeting.hasAudio });
  const transcript = transcriptQuery.data;
  const job = useLive((s) => jobOfMeeting(s.jobs, id));
  const lost = useConnectionLost() || readFailed;
  const inspectorOpen = useShellLayout((s) => s.inspectorOpen);
  const sourceOpen = useShellLayout((s) => s.sourceOpen);
  const [asking, setAsking] = useState(false);
  const [dialog, setDialog] = useState<DialogKind | null>(null);
  const [focus, setFocus] = useState<FocusRequest | null>(null);
  const [find, setFind] = useState<FindState>({ open: false, query: "", current: -1 });
  const [shown, setShown] = useState<Set<Tab>>(() => new Set([tab]));
  const trash = useTrashMeeting();
  const restore = useRestoreMeeting();
  const markdown = useMeetingMarkdown();
  const restoreMinutes = useRestoreMinutes();
  const restoreTranscript = useRestoreTranscript();
  const scroll = useRef<HTMLDivElement | null>(null);
  const opener = useRef<HTMLElement | null>(null);
  const nonce = useRef(0);

  useEffect(() => setShown((s) => (s.has(tab) ? s : new Set(s).add(tab))), [tab]);
  const firstTime = useRef<Set<Tab>>(new Set());
  const initial = firstTime.current.has(tab) ? undefined : Math.min(scroll.current?.scrollTop ?? 0, 150);
  firstTime.current.add(tab);
  useScrollMemory(scroll, { key: `meeting:${id}:${tab}`, initial });

  // The player follows the meeting while the page lives.
  const segments = transcript?.segments;
  useEffect(() => {
    if (meeting.hasAudio) loadPlayer(id, api.audioUrl(id), meeting.durationMs, segments ?? []);
  }, [id, meeting.hasAudio, meeting.durationMs, segments]);
  useEffect(() => () => unloadPlayer(), []);
  useHotkey("space", () => togglePlay(), { shortcut: "play", enabled: meeting.hasAudio });
  useHotkey("arrowleft", () => skip(-5000), { shortcut: "seek", enabled: meeting.hasAudio });
  useHotkey("arrowright", () => skip(5000), { shortcut: "seek", enabled: meeting.hasAudio });

  const setTab = (next: Tab) => router.navigate(`/meetings/${encodeURIComponent(id)}${next === "minutes" ? "" : `?tab=${next}`}`, { replace: true });
  const focusSentence = (segmentId: number) => setFocus({ segmentId, nonce: ++nonce.current });
  const showSource = () => {
    setAsking(false);
    shellLayoutStore.setState({ sourceOpen: true, inspectorOpen: true });
  };

  const sentences: SentenceOpening = useMemo(
    () => ({
      meetingId: id,
      lookup: (ref) => sentenceLookup(transcript, ref),
      open: (ref: Ref) => {
        focusSentence(ref.segmentId);
        if (tab === "minutes") showSource();
        if (meeting.hasAudio) playFrom(ref.startMs);
      },
    }),
    [id, transcript, tab, meeting.hasAudio], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // A link to a sentence: opened once the transcript is there, then dropped from the address.
  const linkSeg = search.seg as number | undefined;
  const linkAt = search.at as number | undefined;
  useEffect(() => {
    if ((linkSeg === undefined && linkAt === undefined) || !transcript) return;
    const info = linkAt !== undefined ? sentenceLookup(transcript, { startMs: linkAt }) : sentenceLookup(transcript, { segmentId: linkSeg, startMs: 0 });
    if (info) focusSentence(info.segmentId);
    setAsking(false);
    if (tab === "minutes") shellLayoutStore.setState({ sourceOpen: true, inspectorOpen: true });
    if (meeting.hasAudio) playFrom(linkAt ?? info?.startMs ?? 0);
    router.navigate(`/meetings/${encodeURIComponent(id)}${tab === "minutes" ? "" : `?tab=${tab}`}`, { replace: true });
  }, [linkSeg, linkAt, transcript]); // eslint-disable-line react-hooks/exhaustive-deps

  // Find.
  const matches = useMemo(() => (find.open ? findMatches(transcript?.segments ?? [], find.query) : []), [find.open, find.query, transcript?.segments]);
  const lastQuery = useRef("");
  useEffect(() => {
    if (find.query === lastQuery.current) return;
    lastQuery.current = find.query;
    const area = scroll.current;
    let top: number | null = null;
    if (area) {
      const limit = area.getBoundingClientRect().top + 40;
      for (const el of area.querySelectorAll<HTMLElement>("[data-segment]")) {
        if (el.getBoundingClientRect().bottom > limit) {
          top = Number(el.dataset.segment);
          break;
        }
      }
    }
    setFind((f) => ({ ...f, current: firstMatchFrom(matches, transcript?.segments ?? [], top) }));
  }, [find.query, matches, transcript?.segments]);

  const trashMeeting = () => {
    trash.mutate({ meetingId: id });
    router.navigate("/");
    toast.success("已移到回收站", { action: { label: "撤销", run: () => restore.mutate({ meetingId: id }) } });
  };
  const copyMinutes = () =>
    markdown.mutate(
      { meetingId: id },
      {
        onSuccess: async (text) => {
          try {
            await navigator.clipboard.writeText(text);
            toast.success("已复制纪要");
          } catch {
            toast.error("复制失败");
          }
        },
        onError: (e) => {
          if (!(e instanceof ApiError)) toast.error("复制失败");
        },
      },
    );
  const toggleInspector = () => {
    setAsking(false);
    shellLayoutStore.setState({ inspectorOpen: !inspectorOpen });
  };

  const busy = !["ready", "failed", "interrupted"].includes(meeting.status);
  const summarizeJob = job && job.kind === "summarize" && job.state !== "failed" ? job : undefined;
  const transcribeJob = job && (job.kind === "transcribe" || job.kind === "import") && job.state !== "failed" ? job : undefined;
  const hasSegments = (transcript?.segments.length ?? 0) > 0;

  const tools =
    tab === "minutes" ? (
      meeting.hasTranscript ? (
        <>
          {meeting.hasMinutes ? <VersionsMenu versions={detail.minutesVersions} onRestore={(v) => restoreMinutes.mutate({ meetingId: id, versionId: v })} /> : null}
          {meeting.hasMinutes ? (
            <IconButton label="复制纪要" onClick={copyMinutes} loading={markdown.isPending}>
              <Icon name="copy" size={15} />
            </IconButton>
          ) : null}
          {summarizeJob ? (
            <StopJobButton job={summarizeJob} detail={detail} />
          ) : (
            <Button variant="ghost" className="sm" disabled={busy} onClick={() => setDialog("regenerate")}>
              {meeting.hasMinutes ? "重新生成" : "生成纪要"}
            </Button>
          )}
        </>
      ) : null
    ) : tab === "transcript" ? (
      <>
        {hasSegments && !find.open ? (
          <IconButton label="在转写里查找" onClick={() => setFind({ open: true, query: "", current: -1 })}>
            <Icon name="search" size={15} />
          </IconButton>
        ) : null}
        {find.open ? null : (
          <>
            {meeting.hasTranscript ? <VersionsMenu versions={detail.transcriptVersions} onRestore={(v) => restoreTranscript.mutate({ meetingId: id, versionId: v })} /> : null}
            {transcribeJob ? (
              <StopJobButton job={transcribeJob} detail={detail} />
            ) : meeting.hasAudio ? (
              <Button variant="ghost" className="sm" disabled={busy} onClick={() => setDialog("retranscribe")}>
                重新转写
              </Button>
            ) : null}
          </>
        )}
      </>
    ) : null;

  let inspector: React.ReactNode;
  if (asking && meeting.hasTranscript) {
    inspector = (
      <AskPanel
        meetingId={id}
        onCite={(t) =>
          // The sentence link does the rest: focus, the source beside the minutes, playback.
          router.navigate(`/meetings/${encodeURIComponent(t.meetingId)}?${tab === "minutes" ? "" : `tab=${tab}&`}at=${t.startMs}`, {
            replace: t.meetingId === id,
          })
        }
        onClose={() => {
          setAsking(false);
          opener.current?.focus();
        }}
      />
    );
  } else if (sourceOpen && tab !== "transcript" && meeting.hasTranscript) {
    inspector = (
      <PanelSection label="原话">
        <SourcePanel
          detail={detail}
          transcript={transcript}
          focus={focus}
          onClose={() => {
            shellLayoutStore.setState({ sourceOpen: false });
            opener.current?.focus();
          }}
        />
      </PanelSection>
    );
  } else {
    inspector = (
      <PanelSection label="会议信息">
        <MeetingInfoPanel
          detail={detail}
          transcript={transcript}
          onOpenChart={tab === "minutes" ? (blockId) => document.getElementById(`block-${blockId}`)?.scrollIntoView({ behavior: "smooth", block: "start" }) : undefined}
        />
      </PanelSection>
    );
  }

  const inFolder = meeting.folderId !== null;
  return (
    <SentenceContext.Provider value={sentences}>
      <PageHeader
        divider
        onBack={goBack}
        lead={inFolder ? (
          <span className="crumb">
            <FolderPicker detail={detail} />
            <span className="muted">/</span>
          </span>
        ) : undefined}
        title={
          <span className="header-title">
            <span className="truncate-1">{meeting.title || "未命名会议"}</span>
            {inFolder ? null : <FolderPicker detail={detail} />}
          </span>
        }
        actions={
          <>
            {meeting.hasTranscript ? (
              <Button
                variant="ghost"
                className="soft"
                aria-pressed={asking}
                title={asking ? "收起对话" : "就本场会议对话"}
                icon={<Icon name="chat" size={14} />}
                onClick={(e) => {
                  opener.current = e.currentTarget;
                  setAsking((a) => !a);
                  shellLayoutStore.setState({ inspectorOpen: true });
                }}
              >
                对话
              </Button>
            ) : null}
            {meeting.hasMinutes || meeting.hasTranscript ? (
              <Button variant="outline" onClick={() => setDialog("export")}>
                导出
              </Button>
            ) : null}
            <Menu label="更多" trigger={<Icon name="more" />}>
              {tab !== "transcript" && meeting.hasTranscript ? (
                <MenuItem
                  icon={<Icon name="quote" size={14} />}
                  onSelect={() => {
                    if (sourceOpen) shellLayoutStore.setState({ sourceOpen: false });
                    else showSource();
                  }}
                >
                  {sourceOpen ? "收起原话" : "并排显示原话"}
                </MenuItem>
              ) : null}
              {tab !== "transcript" && meeting.hasTranscript ? <MenuSeparator /> : null}
              <MenuItem destructive icon={<Icon name="trash" size={14} />} onSelect={trashMeeting}>
                移到回收站
              </MenuItem>
            </Menu>
            <PanelToggle side="right" open={inspectorOpen} name="右侧面板" onToggle={toggleInspector} />
          </>
        }
      />
      {lost ? (
        <div className="connection-notice" role="status">
          <Icon name="alert" size={14} />
          <span>与后台服务断开，正在重连。页面保留断开前的内容</span>
        </div>
      ) : null}
      <div className="meeting-body">
        <SidePanel name="inspector" label="检查器" open={inspectorOpen} onOpenChange={(open) => shellLayoutStore.setState({ inspectorOpen: open })} panel={<div className="inspector">{inspector}</div>}>
          <PageBody width="reading" scrollRef={scroll}>
            <MeetingTitle detail={detail} />
            <div className="tab-bar" role="tablist" aria-label="会议内容" onKeyDown={(e) => tabListKeyDown(e, tabKeys, tab, setTab)}>
              {tabs.map(([key, label]) => (
                <button key={key} type="button" role="tab" aria-selected={tab === key} tabIndex={tab === key ? 0 : -1} className="tab" onClick={() => setTab(key)}>
                  {label}
                </button>
              ))}
              <span className="fill" />
              <span className="tab-tools">{tools}</span>
            </div>
            {tab === "transcript" && find.open ? (
              <FindBar find={find} setFind={setFind} matches={matches} onStep={(d) => setFind((f) => ({ ...f, current: stepMatch(f.current, matches.length, d) }))} />
            ) : null}
            {shown.has("minutes") ? (
              <div role="tabpanel" hidden={tab !== "minutes"} inert={tab !== "minutes" ? true : undefined}>
                <MinutesTab detail={detail} openDialog={setDialog} stopButton={(j) => <StopJobButton job={j} detail={detail} />} />
              </div>
            ) : null}
            {tab === "transcript" ? (
              <div role="tabpanel">
                <TranscriptTab detail={detail} transcript={transcript} transcriptLoading={transcriptQuery.isPending} scrollRef={scroll} focus={focus} find={find} matches={matches} />
              </div>
            ) : null}
            {shown.has("notes") ? (
              <div role="tabpanel" hidden={tab !== "notes"} inert={tab !== "notes" ? true : undefined}>
                <NotesPane detail={detail} />
              </div>
            ) : null}
          </PageBody>
        </SidePanel>
      </div>
      {meeting.hasAudio ? <PlayerBar peaks={waveform.data} marks={detail.marks} /> : null}
      {dialog === "export" ? <ExportDialog detail={detail} onClose={() => setDialog(null)} /> : null}
      {dialog === "regenerate" ? <RegenerateDialog detail={detail} onClose={() => setDialog(null)} /> : null}
      {dialog === "retranscribe" ? <RetranscribeDialog detail={detail} onClose={() => setDialog(null)} /> : null}
    </SentenceContext.Provider>
  );
}
