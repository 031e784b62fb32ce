// Changes to a meeting, its transcript and its speakers, and the plain
// requests about one meeting.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import type { QueryClient } from "@tanstack/react-query";
import { api, importFile } from "../../api/routes";
import type { ImportSource } from "../../api/routes";
import type { ExportRequest, MeetingDetail, MovedMeeting, Settings, Speaker, TranscriptView, UpdateMeeting } from "../../api/types";
import { findMeeting, invalidateMeeting, meetingMutationKey, removeFromLists, replaceInLists, setMeetingMinutes, setSpeakers, shiftFolderCount, updateMeetingEverywhere } from "../../state/cache";
import { queryKeys } from "../../state/keys";
import type { MeetingVars, MutationMeta } from "../../state/mutations";
import { meetingMutationOptions, useMeetingMutation } from "../../state/mutations";

export function applyMeetingUpdate(client: QueryClient, vars: MeetingVars & UpdateMeeting): void {
  const { meetingId, title, folderId } = vars;
  if (title !== undefined) updateMeetingEverywhere(client, meetingId, (m) => ({ ...m, title }));
  if (folderId !== undefined) {
    const meeting = findMeeting(client, meetingId);
    const next = folderId === "" ? null : folderId;
    if (meeting && meeting.folderId !== next) {
      shiftFolderCount(client, meeting.folderId, -1);
      shiftFolderCount(client, next, 1);
      const moved = { ...meeting, folderId: next };
      updateMeetingEverywhere(client, meetingId, () => moved);
      replaceInLists(client, moved, meeting);
    }
  }
}

const setDetail = (client: QueryClient, detail: MeetingDetail) =>
  client.setQueryData(queryKeys.meeting(detail.meeting.id), detail);

export function meetingUpdateOptions(client: QueryClient) {
  return meetingMutationOptions<MeetingVars & { title?: string; folderId?: string }, MeetingDetail>(client, {
    send: ({ meetingId, title, folderId }) => api.updateMeeting(meetingId, { title, folderId }),
    apply: applyMeetingUpdate,
    confirm: (c, detail) => setDetail(c, detail),
  });
}

export const useMeetingUpdate = () => {
  const client = useQueryClient();
  return useMutation(meetingUpdateOptions(client));
};

export const useMeetingNotes = () =>
  useMeetingMutation<MeetingVars & { notes: string }, MeetingDetail>({
    send: ({ meetingId, notes }) => api.updateMeeting(meetingId, { notes }),
    apply: (c, { meetingId, notes }) =>
      c.setQueryData<MeetingDetail>(queryKeys.meeting(meetingId), (d) => (d ? { ...d, notes } : d)),
    confirm: (c, detail) => setDetail(c, detail),
    retryable: false,
  });

/**
 * Meetings moved by id in one request, however many and whether or not their
 * rows are loaded here; the lists are read again after it.
 */
export const useMoveMeetings = () => {
  const client = useQueryClient();
  return useMutation<MovedMeeting[], unknown, { ids: string[]; folderId: string }>({
    mutationKey: meetingMutationKey,
    scope: { id: "meeting" },
    meta: { retryable: true } satisfies MutationMeta,
    mutationFn: ({ ids, folderId }) => api.moveMeetings(ids, folderId),
    onSettled: () =>
      Promise.all([queryKeys.meetingLists, queryKeys.meetingWindows, ["meetings", "detail"], queryKeys.folders, queryKeys.search].map((queryKey) => client.invalidateQueries({ queryKey }))),
  });
};

export function trashMeetingOptions(client: QueryClient) {
  return meetingMutationOptions<MeetingVars, void>(client, {
    send: ({ meetingId }) => api.trashMeeting(meetingId),
    apply: (c, { meetingId }) => {
      const meeting = findMeeting(c, meetingId);
      if (!meeting || meeting.trashedAt !== null) return;
      shiftFolderCount(c, meeting.folderId, -1);
      const trashed = { ...meeting, trashedAt: Date.now() };
      updateMeetingEverywhere(c, meetingId, () => trashed);
      replaceInLists(c, trashed, meeting);
    },
  });
}
export const useTrashMeeting = () => useMutation(trashMeetingOptions(useQueryClient()));

export const useRestoreMeeting = () =>
  useMeetingMutation<MeetingVars, void>({
    send: ({ meetingId }) => api.restoreMeeting(meetingId),
    apply: (c, { meetingId }) => {
      const meeting = findMeeting(c, meetingId);
      if (!meeting || meeting.trashedAt === null) return;
      shiftFolderCount(c, meeting.folderId, 1);
      const restored = { ...meeting, trashedAt: null };
      updateMeetingEverywhere(c, meetingId, () => restored);
      replaceInLists(c, restored, meeting);
    },
  });

export const useDeleteMeeting = () =>
  useMeetingMutation<MeetingVars, void>({
    send: ({ meetingId }) => api.deleteMeeting(meetingId),
    apply: (c, { meetingId }) => removeFromLists(c, meetingId),
  });

const sameVersion = (c: QueryClient, meetingId: string, versionId: string) =>
  c.getQueryData<TranscriptView>(queryKeys.transcript(meetingId))?.versionId === versionId;

const patchTranscript = (c: QueryClient, meetingId: string, update: (t: TranscriptView) => TranscriptView) =>
  c.setQueryData<TranscriptView>(queryKeys.transcript(meetingId), (t) => (t ? update(t) : t));

export const useEditSegment = () =>
  useMeetingMutation<MeetingVars & { segmentId: number; versionId: string; text: string }, unknown>({
    send: ({ meetingId, segmentId, versionId, text }) => api.editSegment(meetingId, segmentId, { versionId, text }),
    canApply: (c, v) => sameVersion(c, v.meetingId, v.versionId),
    apply: (c, { meetingId, segmentId, text }) =>
      patchTranscript(c, meetingId, (t) => ({
        ...t,
        segments: t.segments.map((s) => (s.id === segmentId ? { ...s, text } : s)),
        corrections: t.corrections.filter((x) => x.segmentId !== segmentId),
      })),
    retryable: false,
  });

export const useRenameSpeaker = () =>
  useMeetingMutation<MeetingVars & { versionId: string; index: number; name: string }, Speaker[]>({
    send: ({ meetingId, versionId, index, name }) => api.renameSpeaker(meetingId, { versionId, index, name }),
    canApply: (c, v) => sameVersion(c, v.meetingId, v.versionId),
    apply: (c, { meetingId, index, name }) =>
      patchTranscript(c, meetingId, (t) => ({
        ...t,
        speakers: t.speakers.map((s) => (s.index === index ? { ...s, name, named: true } : s)),
      })),
    confirm: (c, speakers, v) => setSpeakers(c, v.meetingId, speakers),
    retryable: false,
  });

export const useMergeSpeakers = () =>
  useMeetingMutation<MeetingVars & { versionId: string; from: number; into: number }, Speaker[]>({
    send: ({ meetingId, versionId, from, into }) => api.mergeSpeakers(meetingId, { versionId, from, into }),
    canApply: (c, v) => sameVersion(c, v.meetingId, v.versionId),
    apply: (c, { meetingId, from, into }) =>
      patchTranscript(c, meetingId, (t) => ({
        ...t,
        segments: t.segments.map((s) => (s.speaker === from ? { ...s, speaker: into } : s)),
        speakers: t.speakers.filter((s) => s.index !== from),
      })),
    confirm: (c, speakers, v) => setSpeakers(c, v.meetingId, speakers),
    retryable: false,
  });

// Plain meeting requests.

export const useImportMeeting = () => {
  const client = useQueryClient();
  return useMutation({
    meta: { quiet: true } satisfies MutationMeta,
    mutationFn: (input: { file: ImportSource; title?: string; folderId?: string | null }) => importFile(input),
    onSuccess: (result) => invalidateMeeting(client, result.meetingId),
  });
};

export const useRevertCorrections = () =>
  useMeetingMutation<MeetingVars & { versionId: string; segmentId: number | null; corrected: string | null }, TranscriptView>({
    send: ({ meetingId, versionId, segmentId, corrected }) =>
      api.revertCorrections(meetingId, { versionId, segmentId, corrected }),
    confirm: (c, view, v) => c.setQueryData(queryKeys.transcript(v.meetingId), view),
    retryable: false,
  });

export const useRestoreTranscript = () => {
  const client = useQueryClient();
  return useMeetingMutation<MeetingVars & { versionId: string }, TranscriptView>({
    send: ({ meetingId, versionId }) => api.restoreTranscript(meetingId, versionId),
    confirm: (c, view, v) => {
      c.setQueryData(queryKeys.transcript(v.meetingId), view);
      void client.invalidateQueries({ queryKey: queryKeys.minutesVersions(v.meetingId) });
    },
    retryable: false,
  });
};

export const useTranscribeMeeting = () => {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ meetingId }: MeetingVars) => api.transcribe(meetingId),
    onSuccess: (_r, { meetingId }) => invalidateMeeting(client, meetingId),
  });
};

export const useRegenerateMinutes = () => {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ meetingId, instruction, model }: MeetingVars & { instruction?: string | null; model?: Settings["llm"]["scenes"]["minutes"] }) =>
      api.generateMinutes(meetingId, instruction === undefined && model === undefined ? {} : { instruction, model }),
    onSuccess: (_r, { meetingId }) => invalidateMeeting(client, meetingId),
  });
};

export const useRestoreMinutes = () => {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ meetingId, versionId }: MeetingVars & { versionId: string }) => api.restoreMinutes(meetingId, versionId),
    onSuccess: (minutes, { meetingId }) => {
      setMeetingMinutes(client, meetingId, minutes);
      return invalidateMeeting(client, meetingId);
    },
  });
};

export const useGuessSpeakers = () => useMutation({ mutationFn: ({ meetingId }: MeetingVars) => api.guessSpeakers(meetingId) });
export const useMeetingMarkdown = () => useMutation({ mutationFn: ({ meetingId }: MeetingVars) => api.markdown(meetingId) });
export const useExportMeeting = () =>
  useMutation({
    meta: { quiet: true } satisfies MutationMeta,
    mutationFn: ({ meetingId, ...body }: MeetingVars & ExportRequest) => api.exportMeeting(meetingId, body),
  });
