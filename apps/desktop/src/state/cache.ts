// Cache helpers shared by pushed events and mutations.

import type { QueryClient, QueryKey } from "@tanstack/react-query";
import type { Folder, MeetingDetail, MeetingSummary, Minutes, Speaker, TranscriptView } from "../api/types";
import { queryKeys, type MeetingListFilter } from "./keys";

export const meetingMutationKey = ["meeting"] as const;
export const folderMutationKey = ["folder"] as const;
export const settingsMutationKey = ["settings"] as const;

function meetingIdOf(variables: unknown): string | undefined {
  if (variables && typeof variables === "object" && "meetingId" in variables) {
    const id = (variables as { meetingId: unknown }).meetingId;
    return typeof id === "string" ? id : undefined;
  }
  return undefined;
}

/** Meeting mutations that still run (or wait in the queue), optionally of one meeting. */
export function pendingMeetingMutations(client: QueryClient, meetingId?: string): number {
  return client
    .getMutationCache()
    .findAll({ mutationKey: meetingMutationKey, status: "pending" })
    .filter((m) => meetingId === undefined || meetingIdOf(m.state.variables) === meetingId).length;
}

export function settingsMutationRunning(client: QueryClient): boolean {
  return client.isMutating({ mutationKey: settingsMutationKey }) > 0;
}

export function invalidateMeeting(client: QueryClient, meetingId: string): Promise<void> {
  const tasks = [
    client.invalidateQueries({ queryKey: queryKeys.meeting(meetingId) }),
    client.invalidateQueries({ queryKey: queryKeys.transcript(meetingId) }),
    client.invalidateQueries({ queryKey: queryKeys.waveform(meetingId) }),
  ];
  const others = pendingMeetingMutations(client) - pendingMeetingMutations(client, meetingId);
  if (others <= 0) {
    for (const key of [queryKeys.meetingLists, queryKeys.actions, queryKeys.folders, queryKeys.search, queryKeys.calendar]) {
      tasks.push(client.invalidateQueries({ queryKey: key }));
    }
  }
  return Promise.all(tasks).then(() => undefined);
}

/** Cancels the loads of the keys and returns a function that puts their entries back. */
export async function snapshotForRollback(client: QueryClient, keys: QueryKey[]): Promise<() => void> {
  await Promise.all(keys.map((queryKey) => client.cancelQueries({ queryKey })));
  const saved: [QueryKey, unknown][] = [];
  for (const queryKey of keys) {
    for (const [key, data] of client.getQueriesData({ queryKey })) saved.push([key, data]);
  }
  return () => {
    for (const [key, data] of saved) client.setQueryData(key, data);
  };
}

// Meetings everywhere.

export function updateMeetingEverywhere(
  client: QueryClient,
  meetingId: string,
  update: (meeting: MeetingSummary) => MeetingSummary,
): void {
  client.setQueriesData<MeetingSummary[]>({ queryKey: queryKeys.meetingLists }, (list) =>
    list?.map((m) => (m.id === meetingId ? update(m) : m)),
  );
  client.setQueryData<MeetingDetail>(queryKeys.meeting(meetingId), (detail) =>
    detail ? { ...detail, meeting: update(detail.meeting) } : detail,
  );
}

export function findMeeting(client: QueryClient, meetingId: string): MeetingSummary | undefined {
  const detail = client.getQueryData<MeetingDetail>(queryKeys.meeting(meetingId));
  if (detail) return detail.meeting;
  for (const [, list] of client.getQueriesData<MeetingSummary[]>({ queryKey: queryKeys.meetingLists })) {
    const found = list?.find((m) => m.id === meetingId);
    if (found) return found;
  }
  return undefined;
}

/** Removes the meeting from every cached list and adds it back where its filter holds it. */
export function replaceInLists(client: QueryClient, meeting: MeetingSummary): void {
  for (const [key, list] of client.getQueriesData<MeetingSummary[]>({ queryKey: queryKeys.meetingLists })) {
    if (!list) continue;
    const filter = key[2] as MeetingListFilter | undefined;
    const rest = list.filter((m) => m.id !== meeting.id);
    const belongs =
      filter !== undefined &&
      filter.trashed === (meeting.trashedAt !== null) &&
      (filter.folderId === null || filter.folderId === meeting.folderId);
    if (belongs) {
      rest.push(meeting);
      rest.sort((a, b) => b.startedAt - a.startedAt);
    }
    client.setQueryData(key, rest);
  }
}

export function removeFromLists(client: QueryClient, meetingId: string): void {
  client.setQueriesData<MeetingSummary[]>({ queryKey: queryKeys.meetingLists }, (list) =>
    list?.filter((m) => m.id !== meetingId),
  );
}

export function shiftFolderCount(client: QueryClient, folderId: string | null, delta: 1 | -1): void {
  if (!folderId) return;
  client.setQueryData<Folder[]>(queryKeys.folders, (folders) =>
    folders?.map((f) => (f.id === folderId ? { ...f, meetingCount: Math.max(0, f.meetingCount + delta) } : f)),
  );
}

export function openActionCount(minutes: Pick<Minutes, "blocks">): number {
  let count = 0;
  for (const block of minutes.blocks) {
    if (block.type === "actions") count += block.items.filter((item) => !item.done).length;
  }
  return count;
}

export function setMeetingMinutes(client: QueryClient, meetingId: string, minutes: Minutes): void {
  client.setQueryData<MeetingDetail>(queryKeys.meeting(meetingId), (detail) =>
    detail ? { ...detail, minutes } : detail,
  );
  const tldr = minutes.tldr ? minutes.tldr : null;
  const count = openActionCount(minutes);
  client.setQueriesData<MeetingSummary[]>({ queryKey: queryKeys.meetingLists }, (list) =>
    list?.map((m) => (m.id === meetingId ? { ...m, tldr, openActionCount: count } : m)),
  );
}

export function setSpeakers(client: QueryClient, meetingId: string, speakers: Speaker[]): void {
  client.setQueriesData<MeetingSummary[]>({ queryKey: queryKeys.meetingLists }, (list) =>
    list?.map((m) => (m.id === meetingId ? { ...m, speakers } : m)),
  );
  client.setQueryData<TranscriptView>(queryKeys.transcript(meetingId), (t) => (t ? { ...t, speakers } : t));
}
