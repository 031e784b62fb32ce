// One function per route of the local API. Pages reach these only through the
// queries and mutations of the client state.

import { invoke, inShell, type PickedItem } from "../shell/bridge";
import { ApiError, apiJson, apiSend, apiText, mediaUrl, type RequestOptions } from "./client";
import type * as T from "./types";

const enc = encodeURIComponent;
type Signal = { signal?: AbortSignal };

export interface MeetingFilter {
  folderId?: string | null;
  trashed?: boolean | null;
}

/** The list filter with the server's own conditions, for windows and outlines. */
export interface MeetingWindowFilter extends MeetingFilter {
  openActions?: boolean;
  since?: number | null;
  /** Left out of the list and its counts (the meeting being recorded). */
  except?: string | null;
}

const windowQuery = (f: MeetingWindowFilter) => ({
  folderId: f.folderId,
  trashed: f.trashed,
  openActions: f.openActions || undefined,
  since: f.since ?? undefined,
  except: f.except ?? undefined,
});

export const api = {
  app: (o?: Signal) => apiJson<T.AppInfo>("GET", "/app", o),

  // Meetings
  meetings: (filter: MeetingFilter = {}, o?: Signal) =>
    apiJson<T.MeetingSummary[]>("GET", "/meetings", { ...o, query: { folderId: filter.folderId, trashed: filter.trashed } }),
  /**
   * At most `limit` rows after the row `cursor` names ("startedAt:id"). Asked
   * in a body at one address: the browser checks a cross-origin request once
   * per address, and a cursor in the address made each window wait for that.
   */
  meetingWindow: (filter: MeetingWindowFilter, limit: number, cursor: string | null, o?: Signal) =>
    apiJson<T.MeetingSummary[]>("POST", "/meetings/window", { ...o, reads: true, body: { ...windowQuery(filter), limit, cursor: cursor ?? undefined } }),
  meetingOutline: (filter: MeetingWindowFilter, o?: Signal) =>
    apiJson<T.MeetingOutline>("GET", "/meetings/outline", { ...o, query: windowQuery(filter) }),
  /** The latest meeting with minutes of this title started before `before`, or null. */
  previousMeeting: (title: string, before: number, o?: Signal) =>
    apiJson<T.MeetingSummary | null>("GET", "/meetings/previous", { ...o, query: { title, before } }),
  meeting: (id: string, o?: Signal) => apiJson<T.MeetingDetail>("GET", `/meetings/${enc(id)}`, o),
  updateMeeting: (id: string, body: T.UpdateMeeting) => apiJson<T.MeetingDetail>("PATCH", `/meetings/${enc(id)}`, { body }),
  /** Any number of meetings into a folder ("" for none) in one request. */
  moveMeetings: (ids: string[], folderId: string) => apiJson<T.MovedMeeting[]>("POST", "/meetings/move", { body: { ids, folderId } }),
  trashMeeting: (id: string) => apiSend("DELETE", `/meetings/${enc(id)}`),
  deleteMeeting: (id: string) => apiSend("DELETE", `/meetings/${enc(id)}`, { query: { permanent: true } }),
  restoreMeeting: (id: string) => apiSend("POST", `/meetings/${enc(id)}/restore`),
  transcript: (id: string, o?: Signal) => apiJson<T.TranscriptView>("GET", `/meetings/${enc(id)}/transcript`, o),
  editSegment: (id: string, segmentId: number, body: { versionId: string; text: string }) =>
    apiJson<unknown>("PUT", `/meetings/${enc(id)}/segments/${segmentId}`, { body }),
  revertCorrections: (
    id: string,
    body: { versionId: string; segmentId: number | null; corrected: string | null },
  ) => apiJson<T.TranscriptView>("POST", `/meetings/${enc(id)}/corrections/revert`, { body }),
  waveform: (id: string, o?: Signal) => apiJson<T.Waveform>("GET", `/meetings/${enc(id)}/waveform`, o),
  restoreTranscript: (id: string, versionId: string) =>
    apiJson<T.TranscriptView>("POST", `/meetings/${enc(id)}/transcript/${enc(versionId)}/restore`),
  transcribe: (id: string) => apiSend("POST", `/meetings/${enc(id)}/transcribe`),
  renameSpeaker: (id: string, body: { versionId: string; index: number; name: string }) =>
    apiJson<T.Speaker[]>("POST", `/meetings/${enc(id)}/speakers/rename`, { body }),
  mergeSpeakers: (id: string, body: { versionId: string; from: number; into: number }) =>
    apiJson<T.Speaker[]>("POST", `/meetings/${enc(id)}/speakers/merge`, { body }),
  guessSpeakers: (id: string) => apiJson<T.SpeakerGuess[]>("POST", `/meetings/${enc(id)}/speakers/guess`),
  generateMinutes: (id: string, body: T.GenerateMinutes = {}) =>
    apiSend("POST", `/meetings/${enc(id)}/minutes`, { body }),
  minutesVersion: (id: string, versionId: string, o?: Signal) =>
    apiJson<T.Minutes>("GET", `/meetings/${enc(id)}/minutes/${enc(versionId)}`, o),
  restoreMinutes: (id: string, versionId: string) =>
    apiJson<T.Minutes>("POST", `/meetings/${enc(id)}/minutes/${enc(versionId)}/restore`),
  markdown: (id: string) => apiText("GET", `/meetings/${enc(id)}/markdown`),
  exportMeeting: (id: string, body: T.ExportRequest) =>
    apiJson<{ path: string }>("POST", `/meetings/${enc(id)}/export`, { body }),
  audioUrl: (id: string) => mediaUrl(`/meetings/${enc(id)}/audio`),
  uploadImport: (file: Blob, name: string, title?: string, folderId?: string | null) => {
    const form = new FormData();
    if (title) form.append("title", title);
    if (folderId) form.append("folderId", folderId);
    form.append("file", file, name);
    return apiJson<T.NewMeeting>("POST", "/import", { body: form });
  },
  search: (q: string, o?: Signal) => apiJson<T.SearchHit[]>("GET", "/search", { ...o, query: { q } }),

  // Folders
  folders: (o?: Signal) => apiJson<T.Folder[]>("GET", "/folders", o),
  createFolder: (body: T.SaveFolder) => apiJson<T.Folder>("POST", "/folders", { body }),
  updateFolder: (id: string, body: T.SaveFolder) => apiJson<T.Folder>("PUT", `/folders/${enc(id)}`, { body }),
  deleteFolder: (id: string) => apiSend("DELETE", `/folders/${enc(id)}`),
  // The server reads the new order as a bare array of ids.
  reorderFolders: (ids: string[]) => apiSend("POST", "/folders/order", { body: ids }),

  // To-dos
  myActions: (o?: Signal) => apiJson<T.MeetingAction[]>("GET", "/actions", o),
  actionsDue: (from: string, to: string, o?: Signal) =>
    apiJson<T.MeetingAction[]>("GET", "/actions/due", { ...o, query: { from, to } }),
  updateAction: (id: string, body: T.UpdateAction) => apiSend("PUT", `/actions/${enc(id)}`, { body }),
  batchActions: (ids: string[], op: "done" | "delete") => apiSend("POST", "/actions/batch", { body: { ids, op } }),

  // Recording
  recording: (o?: Signal) => apiJson<T.CurrentRecording>("GET", "/recording", o),
  startRecording: (body: T.StartRecording) => apiJson<T.NewMeeting>("POST", "/recording/start", { body }),
  recordingControl: (action: "pause" | "resume" | "stop" | "mark" | "keep" | "discard") =>
    apiSend("POST", `/recording/${action}`),

  // Permissions
  permissions: (o?: Signal) => apiJson<T.Permissions>("GET", "/permissions", o),
  requestPermission: (kind: T.PermissionKind) =>
    apiJson<T.Permissions>("POST", "/permissions/request", { body: { kind } }),
  openPermissionSettings: (kind: T.PermissionKind) =>
    apiSend("POST", "/permissions/open-settings", { body: { kind } }),

  // Jobs
  jobs: (o?: Signal) => apiJson<T.Job[]>("GET", "/jobs", o),
  retryJob: (id: string) => apiSend("POST", `/jobs/${enc(id)}/retry`),
  cancelJob: (id: string) => apiSend("POST", `/jobs/${enc(id)}/cancel`),

  // Ask
  askThreads: (o?: Signal) => apiJson<T.AskThread[]>("GET", "/ask/threads", o),
  askMessages: (threadId: string, o?: Signal) => apiJson<T.AskMessage[]>("GET", `/ask/threads/${enc(threadId)}`, o),
  deleteAskThread: (threadId: string) => apiSend("DELETE", `/ask/threads/${enc(threadId)}`),
  ask: (body: T.AskRequest) => apiJson<T.AskExchange>("POST", "/ask", { body }),
  stopAsk: (messageId: string) => apiSend("POST", `/ask/messages/${enc(messageId)}/stop`),
  retryAsk: (messageId: string, body: { model?: T.ModelChoice | null } = {}) =>
    apiJson<T.AskMessage>("POST", `/ask/messages/${enc(messageId)}/retry`, { body }),

  // Assist
  changeSet: (meetingId: string, o?: Signal) =>
    apiJson<T.ChangeSet | null>("GET", `/assist/meetings/${enc(meetingId)}`, o),
  proposeChanges: (meetingId: string) => apiJson<T.ChangeSet>("POST", `/assist/meetings/${enc(meetingId)}`),
  applyChanges: (id: string, body: { accept: string[]; edits: { proposalId: string; op: unknown }[] }) =>
    apiJson<T.ChangeSet>("POST", `/assist/change-sets/${enc(id)}/apply`, { body }),
  rejectChanges: (id: string, ids: string[]) =>
    apiJson<T.ChangeSet>("POST", `/assist/change-sets/${enc(id)}/reject`, { body: { ids } }),
  undoChanges: (id: string) => apiJson<T.ChangeSet>("POST", `/assist/change-sets/${enc(id)}/undo`),
  stopChanges: (id: string) => apiSend("POST", `/assist/change-sets/${enc(id)}/stop`),

  // Calendar
  calendars: (o?: Signal) => apiJson<T.CalendarInfo[]>("GET", "/calendar/calendars", o),
  calendarEvents: (from: number, to: number, o?: Signal) =>
    apiJson<T.CalendarEvent[]>("GET", "/calendar/events", { ...o, query: { from, to } }),

  // Settings
  settings: (o?: Signal) => apiJson<T.Settings>("GET", "/settings", o),
  updateSettings: (body: T.UpdateSettings) => apiJson<T.Settings>("PATCH", "/settings", { body }),
  llmProviders: (o?: Signal) => apiJson<T.LlmProvider[]>("GET", "/settings/llm/providers", o),
  speechProviders: (o?: Signal) => apiJson<T.SpeechProvider[]>("GET", "/settings/speech/providers", o),
  storage: (o?: Signal) => apiJson<T.StorageReport>("GET", "/settings/storage", o),
  mcpClients: (o?: Signal) => apiJson<T.McpClientState[]>("GET", "/settings/mcp/clients", o),
  obsidianVaults: (o?: Signal) => apiJson<string[]>("GET", "/settings/obsidian/vaults", o),
  addLlmService: (body: object) => apiJson<T.Settings>("POST", "/settings/llm/services", { body }),
  updateLlmService: (id: string, body: object) =>
    apiJson<T.Settings>("PATCH", `/settings/llm/services/${enc(id)}`, { body }),
  deleteLlmService: (id: string) => apiJson<T.Settings>("DELETE", `/settings/llm/services/${enc(id)}`),
  listLlmModels: (body: object) => apiJson<T.LlmModel[]>("POST", "/settings/llm/models", { body }),
  addSpeechService: (body: object) => apiJson<T.Settings>("POST", "/settings/speech/services", { body }),
  updateSpeechService: (id: string, body: object) =>
    apiJson<T.Settings>("PATCH", `/settings/speech/services/${enc(id)}`, { body }),
  deleteSpeechService: (id: string) => apiJson<T.Settings>("DELETE", `/settings/speech/services/${enc(id)}`),
  linkMcpClient: (client: string) => apiJson<T.McpClientState>("PUT", `/settings/mcp/clients/${enc(client)}`),
  unlinkMcpClient: (client: string) => apiJson<T.McpClientState>("DELETE", `/settings/mcp/clients/${enc(client)}`),

  // Speech models
  speechModels: (o?: Signal) => apiJson<T.SpeechModel[]>("GET", "/speech/models", o),
  downloadModel: (id: string) => apiSend("POST", `/speech/models/${enc(id)}/download`),
  deleteModel: (id: string) => apiSend("DELETE", `/speech/models/${enc(id)}`),
  importModel: (path: string) => apiJson<T.SpeechModel>("POST", "/speech/models/import", { body: { path } }),
};

export type { RequestOptions };

/** A file the user picked: a shell-held item or a browser file. */
export type ImportSource = PickedItem | File;

export function isPickedItem(file: ImportSource): file is PickedItem {
  return typeof (file as PickedItem).rid === "number";
}

export const pickFailedMessage = "无法读取录音，请重新选择";

export async function importFile(input: {
  file: ImportSource;
  title?: string;
  folderId?: string | null;
}): Promise<T.NewMeeting> {
  const { file } = input;
  if (isPickedItem(file)) {
    try {
      return await invoke("import_recording", { rid: file.rid, folderId: input.folderId ?? null });
    } catch (error) {
      throw new ApiError("unavailable", typeof error === "string" ? error : pickFailedMessage);
    }
  }
  return api.uploadImport(file, file.name, input.title, input.folderId);
}

/** Releases picked items that will not be imported; failures are ignored. */
export function cancelRecordings(items: PickedItem[]): void {
  if (items.length === 0 || !inShell()) return;
  invoke("cancel_recordings", { ids: items.map((item) => item.rid) }).catch(() => undefined);
}
