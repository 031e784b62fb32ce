// Cache helpers shared by pushed events and mutations.

import type { QueryClient, QueryKey } from "@tanstack/react-query";
import type { Folder, MeetingDetail, MeetingOutline, MeetingSummary, Minutes, Speaker, TranscriptView } from "../api/types";
import { queryKeys, type MeetingListFilter, type MeetingWindowKey } from "./keys";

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
    for (const key of [queryKeys.meetingLists, queryKeys.meetingWindows, queryKeys.previousMeetings, queryKeys.actions, queryKeys.folders, queryKeys.search, queryKeys.calendar]) {
      tasks.push(client.invalidateQueries({ queryKey: key }));
    }
  }
  return Promise.all(tasks).then(() => undefined);
}

/** Cancels the loads of the keys and returns a function that puts their entries back. */
export function snapshotForRollback(client: QueryClient, keys: QueryKey[]): () => void {
  // A read under way is dropped at once, its query put back as it was before
  // the read began, so the early copy written next is not overwritten by an
  // answer asked before the change; nothing needs waiting for.
  for (const queryKey of keys) void client.cancelQueries({ queryKey });
  const saved: [QueryKey, unknown][] = [];
  for (const queryKey of keys) {
    for (const [key, data] of client.getQueriesData({ queryKey })) saved.push([key, data]);
  }
  return () => {
    for (const [key, data] of saved) client.setQueryData(key, data);
  };
}

// Meetings everywhere: whole lists, and the windows of rows of long ones.

function mapSummaries(client: QueryClient, update: (list: MeetingSummary[]) => MeetingSummary[]): void {
  for (const queryKey of [queryKeys.meetingLists, queryKeys.meetingRowWindows]) {
    client.setQueriesData<MeetingSummary[]>({ queryKey }, (list) => (list ? update(list) : list));
  }
}

function cachedSummaries(client: QueryClient): (MeetingSummary[] | undefined)[] {
  return [queryKeys.meetingLists, queryKeys.meetingRowWindows].flatMap((queryKey) =>
    client.getQueriesData<MeetingSummary[]>({ queryKey }).map(([, list]) => list),
  );
}

/** Whether the outline's list holds the meeting: its folder and trash state, and then its other conditions. */
export function inOutlineSet(filter: MeetingWindowKey, m: MeetingSummary): boolean {
  return filter.trashed === (m.trashedAt !== null) && (filter.folderId === null || filter.folderId === m.folderId) && filter.except !== m.id;
}
export function listedInOutline(filter: MeetingWindowKey, m: MeetingSummary): boolean {
  return inOutlineSet(filter, m) && (!filter.openActions || m.openActionCount > 0) && (filter.since === null || m.startedAt >= filter.since);
}

/** Whether the meeting's row has a line under its title, as the outline tells it. */
export const rowLined = (m: MeetingSummary) => m.status !== "ready" || m.tldr !== null;

/** The outline with the meeting placed where its filter puts it now (`previous`: as it was counted before). */
export function placeInOutline(outline: MeetingOutline, filter: MeetingWindowKey, meeting: MeetingSummary | null, id: string, previous?: MeetingSummary): MeetingOutline {
  const at = outline.ids.indexOf(id);
  const ids = [...outline.ids];
  const startedAt = [...outline.startedAt];
  const lined = [...outline.lined];
  if (at >= 0) {
    ids.splice(at, 1);
    startedAt.splice(at, 1);
    lined.splice(at, 1);
  }
  if (meeting && listedInOutline(filter, meeting)) {
    let i = 0;
    while (i < ids.length && (startedAt[i] > meeting.startedAt || (startedAt[i] === meeting.startedAt && ids[i] > meeting.id))) i++;
    ids.splice(i, 0, meeting.id);
    startedAt.splice(i, 0, meeting.startedAt);
    lined.splice(i, 0, rowLined(meeting));
  }
  const counted = (m: MeetingSummary | null | undefined) => (m ? inOutlineSet(filter, m) : false);
  const before = previous ? counted(previous) : at >= 0;
  const beforeActions = previous ? counted(previous) && previous.openActionCount > 0 : false;
  const after = counted(meeting);
  const afterActions = after && meeting!.openActionCount > 0;
  return {
    total: Math.max(0, outline.total + Number(after) - Number(before)),
    withActions: Math.max(0, outline.withActions + Number(afterActions) - Number(beforeActions)),
    ids,
    startedAt,
    lined,
  };
}

function placeInOutlines(client: QueryClient, meeting: MeetingSummary | null, id: string, previous?: MeetingSummary): void {
  for (const [key, outline] of client.getQueriesData<MeetingOutline>({ queryKey: queryKeys.meetingOutlines })) {
    if (!outline) continue;
    client.setQueryData(key, placeInOutline(outline, key[3] as MeetingWindowKey, meeting, id, previous));
  }
}

export function updateMeetingEverywhere(
  client: QueryClient,
  meetingId: string,
  update: (meeting: MeetingSummary) => MeetingSummary,
): void {
  mapSummaries(client, (list) => list.map((m) => (m.id === meetingId ? update(m) : m)));
  client.setQueryData<MeetingDetail>(queryKeys.meeting(meetingId), (detail) =>
    detail ? { ...detail, meeting: update(detail.meeting) } : detail,
  );
}

export function findMeeting(client: QueryClient, meetingId: string): MeetingSummary | undefined {
  const detail = client.getQueryData<MeetingDetail>(queryKeys.meeting(meetingId));
  if (detail) return detail.meeting;
  for (const list of cachedSummaries(client)) {
    const found = list?.find((m) => m.id === meetingId);
    if (found) return found;
  }
  return undefined;
}

/**
 * Removes the meeting from every cached list and adds it back where its filter
 * holds it; outlines count it again (`previous`: the meeting as they counted it).
 */
export function replaceInLists(client: QueryClient, meeting: MeetingSummary, previous?: MeetingSummary): void {
  // A window's rows are found by id; which of them a list shows is its outline's.
  client.setQueriesData<MeetingSummary[]>({ queryKey: queryKeys.meetingRowWindows }, (list) => list?.map((m) => (m.id === meeting.id ? meeting : m)));
  placeInOutlines(client, meeting, meeting.id, previous);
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
  placeInOutlines(client, null, meetingId, findMeeting(client, meetingId));
  mapSummaries(client, (list) => list.filter((m) => m.id !== meetingId));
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
  mapSummaries(client, (list) => list.map((m) => (m.id === meetingId ? { ...m, tldr, openActionCount: count } : m)));
}

export function setSpeakers(client: QueryClient, meetingId: string, speakers: Speaker[]): void {
  mapSummaries(client, (list) => list.map((m) => (m.id === meetingId ? { ...m, speakers } : m)));
  client.setQueryData<TranscriptView>(queryKeys.transcript(meetingId), (t) => (t ? { ...t, speakers } : t));
}
