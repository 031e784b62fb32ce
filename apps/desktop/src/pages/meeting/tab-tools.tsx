// The tools at the end of the tab bar: for the minutes their versions, copy
// and (re)generation; for the transcript find, its versions and retranscribing.

import { ApiError } from "../../api/client";
import type { MeetingDetail } from "../../api/types";
import { Button, IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import { toast } from "../../state/toasts";
import { VersionsMenu } from "../../features/meetings/meeting-header";
import { useMeetingMarkdown, useRestoreMinutes, useRestoreTranscript } from "../../features/meetings/mutations";
import { jobOfMeeting, useLive } from "../../state/live";
import { StopJobButton } from "./dialogs";
import type { DialogKind } from "./minutes/tab";
import type { Tab } from "./tabs";

function MinutesTools({ detail, busy, openDialog }: { detail: MeetingDetail; busy: boolean; openDialog: (kind: DialogKind) => void }) {
  const meeting = detail.meeting;
  const id = meeting.id;
  const job = useLive((s) => jobOfMeeting(s.jobs, id));
  const markdown = useMeetingMarkdown();
  const restoreMinutes = useRestoreMinutes();
  const summarizeJob = job && job.kind === "summarize" && job.state !== "failed" ? job : undefined;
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
  if (!meeting.hasTranscript) return null;
  return (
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
        <Button variant="ghost" className="sm" disabled={busy} onClick={() => openDialog("regenerate")}>
          {meeting.hasMinutes ? "重新生成" : "生成纪要"}
        </Button>
      )}
    </>
  );
}

interface TranscriptToolsProps {
  detail: MeetingDetail;
  busy: boolean;
  hasSegments: boolean;
  findOpen: boolean;
  onFind: () => void;
  openDialog: (kind: DialogKind) => void;
}

function TranscriptTools({ detail, busy, hasSegments, findOpen, onFind, openDialog }: TranscriptToolsProps) {
  const meeting = detail.meeting;
  const id = meeting.id;
  const job = useLive((s) => jobOfMeeting(s.jobs, id));
  const restoreTranscript = useRestoreTranscript();
  const transcribeJob = job && (job.kind === "transcribe" || job.kind === "import") && job.state !== "failed" ? job : undefined;
  return (
    <>
      {hasSegments && !findOpen ? (
        <IconButton label="在转写里查找" onClick={onFind}>
          <Icon name="search" size={15} />
        </IconButton>
      ) : null}
      {findOpen ? null : (
        <>
          {meeting.hasTranscript ? <VersionsMenu versions={detail.transcriptVersions} onRestore={(v) => restoreTranscript.mutate({ meetingId: id, versionId: v })} /> : null}
          {transcribeJob ? (
            <StopJobButton job={transcribeJob} detail={detail} />
          ) : meeting.hasAudio ? (
            <Button variant="ghost" className="sm" disabled={busy} onClick={() => openDialog("retranscribe")}>
              重新转写
            </Button>
          ) : null}
        </>
      )}
    </>
  );
}

export function TabTools({ tab, ...rest }: TranscriptToolsProps & { tab: Tab }) {
  if (tab === "minutes") return <MinutesTools detail={rest.detail} busy={rest.busy} openDialog={rest.openDialog} />;
  if (tab === "transcript") return <TranscriptTools {...rest} />;
  return null;
}
