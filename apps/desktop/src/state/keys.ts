// Cache keys: arrays compared element by element; invalidating a key also
// invalidates every key that begins with it.

import type { MeetingFilter } from "../api/routes";

export interface MeetingListFilter {
  folderId: string | null;
  trashed: boolean;
}

export function normalizeFilter(filter: MeetingFilter = {}): MeetingListFilter {
  return { folderId: filter.folderId ?? null, trashed: filter.trashed ?? false };
}

export const queryKeys = {
  app: ["app"] as const,
  meetings: ["meetings"] as const,
  meetingLists: ["meetings", "list"] as const,
  meetingList: (filter?: MeetingFilter) => ["meetings", "list", normalizeFilter(filter)] as const,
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
