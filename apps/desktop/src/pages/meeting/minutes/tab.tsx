// The minutes tab: the live draft while minutes are written, else the
// minutes, else what state the meeting is in with the action that fits.

import type { Job, MeetingDetail } from "../../../api/types";
import { Button } from "../../../components/button";
import { ProgressBar, jobProgress } from "../../../components/menu";
import { EmptyState } from "../../../components/page";
import { useRetryMeeting } from "../../../features/meetings/retry";
import { useRouter } from "../../../router/router";
import { modelMissingFailure } from "../../../features/settings/speech-helpers";
import { jobOfMeeting, selectDraft, useLive } from "../../../state/live";
import { useUpdateAction } from "../../../features/meetings/action-mutations";
import type { Person } from "./action-controls";
import { MinutesDocument } from "./document";

/** The named speakers, then the attendees, each name once. */
export function peopleOf(detail: MeetingDetail): Person[] {
  const out: Person[] = [];
  const seen = new Set<string>();
  for (const s of detail.meeting.speakers) {
    if (s.named && !seen.has(s.name)) {
      seen.add(s.name);
      out.push({ name: s.name, index: s.index });
    }
  }
  for (const name of detail.attendees) {
    if (!seen.has(name)) {
      seen.add(name);
      out.push({ name, index: null });
    }
  }
  return out;
}

export type DialogKind = "export" | "regenerate" | "retranscribe";

export function MinutesTab({ detail, openDialog, stopButton }: { detail: MeetingDetail; openDialog: (kind: DialogKind) => void; stopButton: (job: Job) => React.ReactNode }) {
  const meeting = detail.meeting;
  const draft = useLive(selectDraft(meeting.id));
  const job = useLive((s) => jobOfMeeting(s.jobs, meeting.id));
  const updateAction = useUpdateAction();
  const { retry, pending } = useRetryMeeting();
  const router = useRouter();
  const people = peopleOf(detail);

  if (draft || meeting.status === "summarizing") {
    const source = draft ?? { tldr: "", keywords: [], blocks: [] };
    return <MinutesDocument tldr={source.tldr} keywords={source.keywords} blocks={source.blocks} writing people={people} hasAudio={meeting.hasAudio} />;
  }
  if (detail.minutes) {
    return (
      <MinutesDocument
        tldr={detail.minutes.tldr}
        keywords={detail.minutes.keywords}
        blocks={detail.minutes.blocks}
        writing={false}
        people={people}
        hasAudio={meeting.hasAudio}
        onActionChange={(item, patch) => updateAction.mutate({ meetingId: meeting.id, actionId: item.id, patch })}
      />
    );
  }
  const failedJob = job?.state === "failed" ? job : undefined;
  const modelMissing = modelMissingFailure(meeting.error || failedJob?.error);
  switch (meeting.status) {
    case "recording":
      return (
        <EmptyState
          live
          title="正在录音"
          description="录音结束后自动转写并生成纪要"
          actions={
            <Button variant="outline" onClick={() => router.navigate("/recording")}>
              返回录音
            </Button>
          }
        />
      );
    case "transcribing":
      return (
        <EmptyState
          live
          title="正在转写"
          description={job?.state === "queued" ? "排队中，前序会议处理完后开始" : job?.stage || "转写完成后生成纪要"}
          actions={job && (job.kind === "transcribe" || job.kind === "import") ? stopButton(job) : undefined}
        >
          <div className="placeholder-progress">
            <ProgressBar value={jobProgress(job)} />
          </div>
        </EmptyState>
      );
    case "failed":
      return (
        <EmptyState
          live
          title={meeting.hasTranscript ? "纪要生成失败" : "转写失败"}
          description={meeting.error || failedJob?.error || "录音和已有结果均已保留"}
          actions={
            <>
              <Button variant="primary" loading={pending} onClick={() => retry(meeting, failedJob)}>
                重试
              </Button>
              <Button variant="outline" onClick={() => openDialog(meeting.hasTranscript ? "regenerate" : "retranscribe")}>
                {meeting.hasTranscript ? "更换模型" : "更换转写模型"}
              </Button>
              {modelMissing ? (
                <Button variant="outline" onClick={() => router.navigate("/settings/speech?item=speech.model")}>
                  前往设置
                </Button>
              ) : null}
            </>
          }
        />
      );
    case "interrupted":
      return (
        <EmptyState
          live
          title="尚未转写"
          description="录音已保存。转写被停止，或 Kelvary 上次意外退出"
          actions={
            <Button variant="primary" onClick={() => openDialog("retranscribe")}>
              开始转写
            </Button>
          }
        />
      );
    default:
      return (
        <EmptyState
          live
          title="暂无纪要"
          description={meeting.hasTranscript ? "转写已完成" : "转写无内容"}
          actions={
            meeting.hasTranscript ? (
              <Button variant="primary" onClick={() => openDialog("regenerate")}>
                生成纪要
              </Button>
            ) : undefined
          }
        />
      );
  }
}
