// Every query of the client: its key, how it loads and its own freshness rules.

import { keepPreviousData, queryOptions } from "@tanstack/react-query";
import { api, type MeetingFilter } from "../api/routes";
import { queryKeys, type MeetingWindowKey } from "./keys";
import { hasDraft, startDraft } from "./live";

export const queries = {
  app: () => queryOptions({ queryKey: queryKeys.app, queryFn: ({ signal }) => api.app({ signal }) }),
  meetings: (filter: MeetingFilter = {}) =>
    queryOptions({
      queryKey: queryKeys.meetingList(filter),
      queryFn: ({ signal }) => api.meetings(filter, { signal }),
    }),
  /** The list's order and counts; the previous filter's stays shown while a new one loads. */
  meetingOutline: (filter: MeetingWindowKey) =>
    queryOptions({
      queryKey: queryKeys.meetingOutline(filter),
      queryFn: ({ signal }) => api.meetingOutline(filter, { signal }),
      placeholderData: keepPreviousData,
    }),
  /** The rows after the row `cursor` names ("startedAt:id"; null for the first). */
  meetingRows: (filter: MeetingWindowKey, cursor: string | null, limit: number) =>
    queryOptions({
      queryKey: queryKeys.meetingRows(filter, cursor, limit),
      queryFn: ({ signal }) => api.meetingWindow(filter, limit, cursor, { signal }),
      placeholderData: keepPreviousData,
    }),
  /** An event's earlier meeting: the latest with minutes of its trimmed title before it starts. */
  previousMeeting: (title: string, before: number) =>
    queryOptions({
      queryKey: queryKeys.previousMeeting(title.trim(), before),
      queryFn: ({ signal }) => api.previousMeeting(title.trim(), before, { signal }),
      enabled: title.trim() !== "",
    }),
  myActions: () => queryOptions({ queryKey: queryKeys.myActions, queryFn: ({ signal }) => api.myActions({ signal }) }),
  actionsDue: (from: string, to: string) =>
    queryOptions({
      queryKey: queryKeys.actionsDue(from, to),
      queryFn: ({ signal }) => api.actionsDue(from, to, { signal }),
      placeholderData: keepPreviousData,
    }),
  meeting: (id: string) =>
    queryOptions({
      queryKey: queryKeys.meeting(id),
      queryFn: async ({ signal }) => {
        const detail = await api.meeting(id, { signal });
        if (detail.draft && !hasDraft(id)) startDraft(id, detail.draft);
        return detail;
      },
    }),
  transcript: (id: string) =>
    queryOptions({ queryKey: queryKeys.transcript(id), queryFn: ({ signal }) => api.transcript(id, { signal }) }),
  waveform: (id: string) =>
    queryOptions({ queryKey: queryKeys.waveform(id), queryFn: ({ signal }) => api.waveform(id, { signal }) }),
  minutesVersion: (id: string, versionId: string) =>
    queryOptions({
      queryKey: queryKeys.minutesVersion(id, versionId),
      queryFn: ({ signal }) => api.minutesVersion(id, versionId, { signal }),
    }),
  search: (text: string) => {
    const q = text.trim();
    return queryOptions({
      queryKey: queryKeys.searchFor(q),
      queryFn: ({ signal }) => api.search(q, { signal }),
      enabled: q !== "",
      placeholderData: keepPreviousData,
      gcTime: 60_000,
    });
  },
  folders: () => queryOptions({ queryKey: queryKeys.folders, queryFn: ({ signal }) => api.folders({ signal }) }),
  permissions: () =>
    queryOptions({
      queryKey: queryKeys.permissions,
      queryFn: ({ signal }) => api.permissions({ signal }),
      refetchOnWindowFocus: "always",
      retryOnMount: false,
    }),
  askThreads: () =>
    queryOptions({ queryKey: queryKeys.askThreads, queryFn: ({ signal }) => api.askThreads({ signal }) }),
  askMessages: (threadId: string) =>
    queryOptions({
      queryKey: queryKeys.askMessages(threadId),
      queryFn: ({ signal }) => api.askMessages(threadId, { signal }),
    }),
  changeSet: (meetingId: string) =>
    queryOptions({
      queryKey: queryKeys.changeSet(meetingId),
      queryFn: ({ signal }) => api.changeSet(meetingId, { signal }),
    }),
  calendars: () =>
    queryOptions({
      queryKey: queryKeys.calendars,
      queryFn: ({ signal }) => api.calendars({ signal }),
      staleTime: 0,
      refetchOnWindowFocus: true,
      refetchInterval: 60_000,
    }),
  calendarEvents: (from: number, to: number) =>
    queryOptions({
      queryKey: queryKeys.calendarEvents(from, to),
      queryFn: ({ signal }) => api.calendarEvents(from, to, { signal }),
      staleTime: 0,
      refetchOnWindowFocus: true,
      refetchInterval: 60_000,
    }),
  settings: () => queryOptions({ queryKey: queryKeys.settings, queryFn: ({ signal }) => api.settings({ signal }) }),
  llmProviders: () =>
    queryOptions({
      queryKey: queryKeys.llmProviders,
      queryFn: ({ signal }) => api.llmProviders({ signal }),
      staleTime: 0,
      refetchOnWindowFocus: true,
    }),
  speechProviders: () =>
    queryOptions({
      queryKey: queryKeys.speechProviders,
      queryFn: ({ signal }) => api.speechProviders({ signal }),
      staleTime: Infinity,
    }),
  storage: () =>
    queryOptions({ queryKey: queryKeys.storage, queryFn: ({ signal }) => api.storage({ signal }), staleTime: 0 }),
  obsidianVaults: () =>
    queryOptions({
      queryKey: queryKeys.obsidianVaults,
      queryFn: ({ signal }) => api.obsidianVaults({ signal }),
      staleTime: 0,
    }),
  mcpClients: () =>
    queryOptions({
      queryKey: queryKeys.mcpClients,
      queryFn: ({ signal }) => api.mcpClients({ signal }),
      staleTime: 0,
      refetchOnWindowFocus: true,
    }),
  speechModels: () =>
    queryOptions({ queryKey: queryKeys.speechModels, queryFn: ({ signal }) => api.speechModels({ signal }) }),
};
