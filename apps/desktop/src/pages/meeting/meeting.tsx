// One meeting: its minutes, transcript and notes as tabs, the player at the
// bottom, the inspector on the right, and the actions on the meeting with
// their dialogs. Links to a sentence (?seg= or ?at=) open it once.

import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { errorMessage } from "../../api/client";
import type { MeetingDetail } from "../../api/types";
import { Button, Skeleton } from "../../components/button";
import { Icon } from "../../components/icons";
import { focusPage } from "../../components/modal";
import { EmptyState, PageBody, PageHeader } from "../../components/page";
import { SidePanel } from "../../components/side-panel";
import { useScrollMemory } from "../../lib/hooks";
import { useGoBack } from "../../lib/navigation";
import { tabListKeyDown } from "../../lib/tabs";
import { useRouter, useRouterState } from "../../router/router";
import { useConnectionLost } from "../../state/live";
import { queries } from "../../state/queries";
import { shellLayoutStore, useShellLayout } from "../../state/stores";
import { useMeetingNotes } from "../../features/meetings/mutations";
import { FolderPicker, MeetingTitle } from "../../features/meetings/meeting-header";
import { SentenceContext } from "../../features/meetings/sentence";
import { stepMatch } from "../../features/meetings/turn-view";
import { ExportDialog, RegenerateDialog, RetranscribeDialog, StopJobButton } from "./dialogs";
import { HeaderActions } from "./header-actions";
import { MeetingInspector } from "./inspector";
import { MinutesTab, type DialogKind } from "./minutes/tab";
import { PlayerBar } from "./player-bar";
import { TabTools } from "./tab-tools";
import { tabKeys, tabs, type Tab } from "./tabs";
import { FindBar, TranscriptTab } from "./transcript";
import { useMeetingPlayer } from "./use-meeting-player";
import { useSentenceOpening } from "./use-sentence-opening";
import { useTranscriptFind } from "./use-transcript-find";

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
  const lost = useConnectionLost() || readFailed;
  const inspectorOpen = useShellLayout((s) => s.inspectorOpen);
  const sourceOpen = useShellLayout((s) => s.sourceOpen);
  const [asking, setAsking] = useState(false);
  const [dialog, setDialog] = useState<DialogKind | null>(null);
  const [shown, setShown] = useState<Set<Tab>>(() => new Set([tab]));
  const scroll = useRef<HTMLDivElement | null>(null);
  const opener = useRef<HTMLElement | null>(null);

  useEffect(() => setShown((s) => (s.has(tab) ? s : new Set(s).add(tab))), [tab]);
  // What opened the meeting (a search row, a list row) is gone with its page, and
  // WebKit leaves the focus on the body then: the keyboard starts at the meeting's heading.
  useEffect(() => {
    if (!document.activeElement || document.activeElement === document.body) focusPage();
  }, [id]);
  const firstTime = useRef<Set<Tab>>(new Set());
  const initial = firstTime.current.has(tab) ? undefined : Math.min(scroll.current?.scrollTop ?? 0, 150);
  firstTime.current.add(tab);
  useScrollMemory(scroll, { key: `meeting:${id}:${tab}`, initial });

  useMeetingPlayer(meeting, transcript?.segments);

  const setTab = (next: Tab) => router.navigate(`/meetings/${encodeURIComponent(id)}${next === "minutes" ? "" : `?tab=${next}`}`, { replace: true });
  const showSource = () => {
    setAsking(false);
    shellLayoutStore.setState({ sourceOpen: true, inspectorOpen: true });
  };
  const { sentences, focus } = useSentenceOpening({ meeting, transcript, tab, showSource, closeAsk: () => setAsking(false) });
  const { find, setFind, matches } = useTranscriptFind(transcript, scroll);

  const toggleInspector = () => {
    setAsking(false);
    shellLayoutStore.setState({ inspectorOpen: !inspectorOpen });
  };
  const backToOpener = () => opener.current?.focus();

  const busy = !["ready", "failed", "interrupted"].includes(meeting.status);
  const hasSegments = (transcript?.segments.length ?? 0) > 0;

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
          <HeaderActions
            meeting={meeting}
            tab={tab}
            asking={asking}
            onToggleAsk={(e) => {
              opener.current = e.currentTarget;
              setAsking((a) => !a);
              shellLayoutStore.setState({ inspectorOpen: true });
            }}
            sourceOpen={sourceOpen}
            showSource={showSource}
            inspectorOpen={inspectorOpen}
            toggleInspector={toggleInspector}
            openDialog={setDialog}
          />
        }
      />
      {lost ? (
        <div className="connection-notice" role="status">
          <Icon name="alert" size={14} />
          <span>与后台服务断开，正在重连。页面保留断开前的内容</span>
        </div>
      ) : null}
      <div className="meeting-body">
        <SidePanel
          name="inspector"
          label="检查器"
          open={inspectorOpen}
          onOpenChange={(open) => shellLayoutStore.setState({ inspectorOpen: open })}
          panel={
            <div className="inspector">
              <MeetingInspector
                detail={detail}
                transcript={transcript}
                tab={tab}
                asking={asking}
                sourceOpen={sourceOpen}
                focus={focus}
                onCloseAsk={() => {
                  setAsking(false);
                  backToOpener();
                }}
                onCloseSource={backToOpener}
              />
            </div>
          }
        >
          <PageBody width="reading" scrollRef={scroll}>
            <MeetingTitle detail={detail} />
            <div className="tab-bar" role="tablist" aria-label="会议内容" onKeyDown={(e) => tabListKeyDown(e, tabKeys, tab, setTab)}>
              {tabs.map(([key, label]) => (
                <button key={key} type="button" role="tab" aria-selected={tab === key} tabIndex={tab === key ? 0 : -1} className="tab" onClick={() => setTab(key)}>
                  {label}
                </button>
              ))}
              <span className="fill" />
              <span className="tab-tools">
                <TabTools
                  tab={tab}
                  detail={detail}
                  busy={busy}
                  hasSegments={hasSegments}
                  findOpen={find.open}
                  onFind={() => setFind({ open: true, query: "", current: -1 })}
                  openDialog={setDialog}
                />
              </span>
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
