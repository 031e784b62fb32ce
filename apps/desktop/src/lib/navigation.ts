import { useCallback } from "react";
import { backTargets } from "../router/memory";
import { useRouter } from "../router/router";
import { splitLocation } from "../router/routes";
import type { Job, MeetingSummary } from "../api/types";
import { useRegenerateMinutes, useTranscribeMeeting } from "../pages/meeting/mutations";
import { useRetryJob } from "../pages/new-meeting/mutations";

/** Goes back to where the current meeting or thread page was opened from. */
export function useGoBack(fallback = "/"): () => void {
  const router = useRouter();
  return useCallback(() => {
    const path = splitLocation(router.state.location).path;
    router.navigate(backTargets.get(path) ?? fallback);
  }, [router, fallback]);
}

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
