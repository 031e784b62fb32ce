// Starting and steering a recording.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { api } from "../../api/routes";
import type { StartRecording } from "../../api/types";
import { invalidateMeeting } from "../../state/cache";

export const useStartRecordingRequest = () => {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (body: StartRecording) => api.startRecording(body),
    onSuccess: (result) => invalidateMeeting(client, result.meetingId),
  });
};

export const useRecordingControl = () =>
  useMutation({ mutationFn: (action: "pause" | "resume" | "stop" | "mark" | "keep" | "discard") => api.recordingControl(action) });
