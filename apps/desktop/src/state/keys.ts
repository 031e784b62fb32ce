// Cache keys: arrays compared element by element; invalidating a key also
// invalidates every key that begins with it.

import type { MeetingFilter, MeetingWindowFilter } from "../api/routes";

export interface MeetingListFilter {
  folderId: string | null;
  trashed: boolean;
}

export function normalizeFilter(filter: MeetingFilter = {}): MeetingListFilter {
  return { folderId: filter.folderId ?? null, trashed: filter.trashed ?? false };
}

/** The filter of a list's outline and windows, with every member spelled out. */
export interface MeetingWindowKey extends MeetingListFilter {
  openActions: boolean;
  since: number | null;
  except: string | null;
}

export function normalizeWindowFilter(filter: MeetingWindowFilter & { except?: string | null } = {}): MeetingWindowKey {
  return { ...normalizeFilter(filter), openActions: filter.openActions ?? false, since: filter.since ?? null, except: filter.except ?? null };
}

export const queryKeys = {
  app: ["app"] as const,
  meetings: ["meetings"] as const,
  meetingLists: ["meetings", "list"] as const,
  meetingList: (filter?: MeetingFilter) => ["meetings", "list", normalizeFilter(filter)] as const,
  // A long list read in parts: its outline (order and counts) and windows of rows.
  meetingWindows: ["meetings", "window"] as const,
  meetingOutlines: ["meetings", "window", "outline"] as const,
  meetingOutline: (filter: MeetingWindowKey) => ["meetings", "window", "outline", filter] as const,
  meetingRowWindows: ["meetings", "window", "rows"] as const,
  meetingRows: (filter: MeetingWindowKey, cursor: string | null, limit: number) => ["meetings", "window", "rows", filter, cursor, limit] as const,
  previousMeetings: ["meetings", "previous"] as const,
  previousMeeting: (title: string, before: number) => ["meetings", "previous", title, before] as const,
  meeting: (id: string) => ["meetings", "detail", id] as const,
  transcript: (id: string) => ["meetings", "transcript", id] as const,
  waveform: (id: string) => ["meetings", "waveform", id] as const,
  minutesVersions: (id: string) => ["meetings", "version", id] as const,
  minutesVersion: (id: string, versionId: string) => ["meetings", "version", id, versionId] as const,
  actions: ["actions"] as const,
  myActions: ["actions", "mine"] as const,
  actionsDue: (from: string, to: string) => ["actions", "due", from, to] as const,
  search: ["search"] as const,
  searchFor: (q: string) => ["search", q] as const,
  folders: ["folders"] as const,
  permissions: ["permissions"] as const,
  askThreads: ["ask", "threads"] as const,
  askMessages: (threadId: string) => ["ask", "messages", threadId] as const,
  changeSet: (meetingId: string) => ["assist", meetingId] as const,
  calendar: ["calendar"] as const,
  calendars: ["calendar", "list"] as const,
  calendarEventRanges: ["calendar", "events"] as const,
  calendarEvents: (from: number, to: number) => ["calendar", "events", from, to] as const,
  settings: ["settings"] as const,
  llmProviders: ["llm-providers"] as const,
  speechProviders: ["speech-providers"] as const,
  storage: ["storage"] as const,
  obsidianVaults: ["obsidian-vaults"] as const,
  mcpClients: ["mcp-clients"] as const,
  speechModels: ["speech-models"] as const,
};
