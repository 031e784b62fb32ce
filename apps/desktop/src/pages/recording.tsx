// The recording page of the main window: live captions, the live outline and
// notes beside them, the notice strip and the recorder's controls.

import { lazy, Suspense, useCallback, useState } from "react";
import { useMutation, useQuery } from "@tanstack/react-query";
import { api } from "../api/routes";
import type { MeetingDetail } from "../api/types";
import { Button, IconButton, Skeleton } from "../components/button";
import { ConfirmDialog } from "../components/dialog";
import { Icon } from "../components/icons";
import { Menu, MenuItem } from "../components/menu";
import { EmptyState, PageHeader } from "../components/page";
import { PanelSection, PanelToggle, SidePanel } from "../components/side-panel";
import { useDelayedFlag } from "../lib/hooks";
import { formatDuration } from "../lib/format";
import { useNavigate } from "../router/router";
import { queries } from "../state/queries";
import { selectRecording, useLive, type LiveRecording } from "../state/live";
import { shellLayoutStore, useShellLayout } from "../state/stores";
import { FolderPicker, MeetingTitle } from "../features/meetings/meeting-header";
import { useMeetingNotes } from "../features/meetings/mutations";
import { useStartRecording } from "../features/recording/start";
import { LiveCaptions, LiveOutline, openMiniWindow, useLiveOutlineEnabled } from "../features/recording/live-outline";
import { RecorderBar, RecordingNotice } from "../features/recording/recorder-bar";
import { discardFlag } from "../features/recording/recording-watcher";

/** The elapsed time in words for the discard text: whole seconds, at least one. */
export function elapsedInWords(elapsedMs: number): string {
  return formatDuration(Math.floor(elapsedMs / 1000) * 1000);
}

function NotRecording() {
  const shown = useDelayedFlag(true, 400);
  const navigate = useNavigate();
  const { start, startingId } = useStartRecording();
  if (!shown) return null;
  return (
    <>
      <PageHeader />
      <EmptyState
        icon={<Icon name="mic" size={28} />}
        title="未在录音"
        description="录音期间显示实时字幕和笔记"
        actions={
          <>
            <Button variant="primary" className="btn-lg" loading={startingId !== null} onClick={() => start()}>
              开始录音
            </Button>
            <Button variant="outline" className="btn-lg" onClick={() => navigate("/")}>
              返回会议列表
            </Button>
          </>
        }
      />
    </>
  );
}

// The rich editor loads on demand, as on the meeting page.
const NotesEditor = lazy(() => import("../components/notes-editor/notes-editor"));

function RecordingNotes({ detail }: { detail: MeetingDetail }) {
  const save = useMeetingNotes();
  const meetingId = detail.meeting.id;
  const onSave = useCallback((notes: string) => save.mutateAsync({ meetingId, notes }), [save, meetingId]);
  return (
    <Suspense fallback={null}>
      <NotesEditor key={meetingId} meetingId={meetingId} notes={detail.notes} onSave={onSave} compact className="selectable" />
    </Suspense>
  );
}

function DiscardDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const elapsed = useLive((s) => s.elapsedMs);
  const discard = useMutation({ mutationFn: () => api.recordingControl("discard") });
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={onOpenChange}
      title="丢弃录音"
      description={`已录制的 ${elapsedInWords(elapsed)}及笔记将被删除，无法恢复`}
      confirmLabel="丢弃录音"
      cancelLabel="继续录音"
      destructive
      loading={discard.isPending}
      onConfirm={() => {
        discardFlag.discarding = true;
        discard.mutate(undefined, {
          onSuccess: () => onOpenChange(false),
          onError: () => {
            discardFlag.discarding = false;
          },
        });
      }}
    />
  );
}

function Recording({ recording }: { recording: LiveRecording }) {
  const navigate = useNavigate();
  const detail = useQuery(queries.meeting(recording.meetingId)).data;
  const railOpen = useShellLayout((s) => s.recordingRailOpen);
  const outlineEnabled = useLiveOutlineEnabled();
  const [discarding, setDiscarding] = useState(false);
  const phase = recording.phase;
  const panel = (
    <div className="recording-rail">
      {outlineEnabled ? (
        <div className="recording-rail-outline">
          <LiveOutline />
        </div>
      ) : null}
      <PanelSection label="笔记">
        <div className="recording-rail-notes">
          <h3 className="rail-heading">笔记</h3>
          {detail ? <RecordingNotes detail={detail} /> : null}
        </div>
      </PanelSection>
    </div>
  );
  return (
    <div className="recording-page">
      <PageHeader
        divider
        lead={detail?.meeting.folderId ? <FolderPicker detail={detail} /> : undefined}
        actions={
          <>
            <IconButton label="切换到小窗" variant="outline" onClick={() => openMiniWindow(navigate)}>
              <Icon name="fit" />
            </IconButton>
            <Menu label="更多" trigger={<Icon name="more" />}>
              <MenuItem destructive disabled={phase === "starting" || phase === "saving"} onSelect={() => setDiscarding(true)}>
                丢弃录音
              </MenuItem>
            </Menu>
            <PanelToggle side="right" open={railOpen} name="要点和笔记" onToggle={() => shellLayoutStore.setState({ recordingRailOpen: !railOpen })} />
          </>
        }
      />
      <div className="recording-body">
        <SidePanel name="recording" label="要点和笔记" open={railOpen} onOpenChange={(open) => shellLayoutStore.setState({ recordingRailOpen: open })} panel={panel}>
          <div className="recording-main">
            <div className="recording-column">
              {detail ? <MeetingTitle detail={detail} /> : <Skeleton lines={2} />}
              <LiveCaptions meetingId={recording.meetingId} marks={recording.marks} empty={phase === "paused" ? "已暂停" : "等待发言"} />
            </div>
          </div>
        </SidePanel>
      </div>
      <RecordingNotice />
      <RecorderBar recording={recording} />
      <DiscardDialog open={discarding} onOpenChange={setDiscarding} />
    </div>
  );
}

export default function RecordingPage() {
  const recording = useLive(selectRecording);
  if (!recording) return <NotRecording />;
  return <Recording key={recording.meetingId} recording={recording} />;
}
