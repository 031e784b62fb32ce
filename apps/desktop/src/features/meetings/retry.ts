// Retrying whatever step of a meeting failed.

import { useCallback } from "react";
import type { Job, MeetingSummary } from "../../api/types";
import { useRetryJob } from "../jobs/mutations";
import { useRegenerateMinutes, useTranscribeMeeting } from "./mutations";

/** Retries a meeting's failed step: its failed job, else its minutes, else its transcription. */
export function useRetryMeeting() {
  const retryJob = useRetryJob();
  const regenerate = useRegenerateMinutes();
  const transcribe = useTranscribeMeeting();
  const retry = useCallback(
    (meeting: MeetingSummary, failedJob?: Job) => {
      if (failedJob) retryJob.mutate(failedJob.id);
      else if (meeting.hasTranscript) regenerate.mutate({ meetingId: meeting.id, instruction: null });
      else transcribe.mutate({ meetingId: meeting.id });
    },
    [retryJob, regenerate, transcribe],
  );
  return { retry, pending: retryJob.isPending || regenerate.isPending || transcribe.isPending };
}
