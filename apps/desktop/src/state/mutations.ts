// Every change the front end makes: optimistic in the cache, sent in order
// within its queue, rolled back and reported when it fails.

import {
  useMutation,
  useQueryClient,
  type Mutation,
  type MutationOptions,
  type QueryClient,
  type QueryKey,
} from "@tanstack/react-query";
import { ApiError, errorMessage } from "../api/client";
import { api, importFile, type ImportSource } from "../api/routes";
import type {
  ActionItem,
  ChangeSet,
  ExportRequest,
  Folder,
  MeetingAction,
  MeetingDetail,
  Minutes,
  ModelService,
  PermissionKind,
  SaveFolder,
  Settings,
  Speaker,
  StartRecording,
  TranscriptView,
  UpdateMeeting,
  UpdateSettings,
} from "../api/types";
import { toast } from "../components/toast-store";
import {
  findMeeting,
  folderMutationKey,
  invalidateMeeting,
  meetingMutationKey,
  openActionCount,
  pendingMeetingMutations,
  removeFromLists,
  replaceInLists,
  setMeetingMinutes,
  setSpeakers,
  settingsMutationKey,
  shiftFolderCount,
  snapshotForRollback,
  updateMeetingEverywhere,
} from "./cache";
import { queryKeys } from "./keys";

export interface MutationMeta extends Record<string, unknown> {
  quiet?: boolean;
  retryable?: boolean;
}

/** Shows the error toast of a failed mutation that is not quiet. */
export function reportMutationError(
  client: QueryClient,
  error: unknown,
  variables: unknown,
  mutation: Mutation<unknown, unknown, unknown, unknown>,
): void {
  const meta = (mutation.options.meta ?? {}) as MutationMeta;
  if (meta.quiet) return;
  const text = errorMessage(error);
  if (!meta.retryable) {
    toast.error(text, { id: text });
    return;
  }
  toast.error(text, {
    id: text,
    duration: 10_000,
    action: {
      label: "重试",
      run: () => {
        const again = client
          .getMutationCache()
          .build(client, { ...mutation.options, meta: { ...meta, quiet: true } } as MutationOptions<unknown, unknown, unknown, unknown>);
        again.execute(variables).catch(() => undefined);
      },
    },
  });
}

// Meeting mutations.

export interface MeetingVars {
  meetingId: string;
}

interface MeetingChange<V extends MeetingVars, R> {
  send: (vars: V) => Promise<R>;
  apply?: (client: QueryClient, vars: V) => void;
  canApply?: (client: QueryClient, vars: V) => boolean;
  confirm?: (client: QueryClient, result: R, vars: V) => void;
  retryable?: boolean;
}

interface Rollback {
  rollback: () => void;
}

export function meetingMutationOptions<V extends MeetingVars, R>(
  client: QueryClient,
  change: MeetingChange<V, R>,
): MutationOptions<R, unknown, V, Rollback> {
  const canApply = change.canApply ?? (() => true);
  const onlyPending = (vars: V) => pendingMeetingMutations(client, vars.meetingId) <= 1;
  return {
    mutationKey: meetingMutationKey,
    scope: { id: "meeting" },
    meta: { retryable: change.retryable ?? true } satisfies MutationMeta,
    mutationFn: change.send,
    onMutate: async (vars) => {
      const id = vars.meetingId;
      const rollback = await snapshotForRollback(client, [
        queryKeys.meetingLists,
        queryKeys.meeting(id),
        queryKeys.transcript(id),
        queryKeys.folders,
        queryKeys.actions,
      ]);
      if (canApply(client, vars)) change.apply?.(client, vars);
      return { rollback };
    },
    onSuccess: (result, vars) => {
      if (onlyPending(vars) && canApply(client, vars)) change.confirm?.(client, result, vars);
    },
    onError: (_error, vars, context) => {
      if (context && onlyPending(vars) && canApply(client, vars)) context.rollback();
    },
    onSettled: async (_result, _error, vars) => {
      if (onlyPending(vars)) await invalidateMeeting(client, vars.meetingId);
    },
  };
}

function useMeetingMutation<V extends MeetingVars, R>(change: MeetingChange<V, R>) {
  const client = useQueryClient();
  return useMutation(meetingMutationOptions(client, change));
}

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
      replaceInLists(client, moved);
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

export function trashMeetingOptions(client: QueryClient) {
  return meetingMutationOptions<MeetingVars, void>(client, {
    send: ({ meetingId }) => api.trashMeeting(meetingId),
    apply: (c, { meetingId }) => {
      const meeting = findMeeting(c, meetingId);
      if (!meeting || meeting.trashedAt !== null) return;
      shiftFolderCount(c, meeting.folderId, -1);
      const trashed = { ...meeting, trashedAt: Date.now() };
      updateMeetingEverywhere(c, meetingId, () => trashed);
      replaceInLists(c, trashed);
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
      replaceInLists(c, restored);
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

// Action items.

export type ActionPatch = Partial<Pick<ActionItem, "owner" | "due" | "done" | "text">>;

function patchActionInMinutes(minutes: Minutes, actionId: string, patch: ActionPatch): Minutes {
  const blocks = minutes.blocks
    .map((block) =>
      block.type === "actions"
        ? { ...block, items: block.items.map((item) => (item.id === actionId ? { ...item, ...patch } : item)) }
        : block,
    )
    .filter((block) => block.type !== "actions" || block.items.length > 0);
  return { ...minutes, blocks };
}

function findAction(c: QueryClient, meetingId: string, actionId: string): ActionItem | undefined {
  const detail = c.getQueryData<MeetingDetail>(queryKeys.meeting(meetingId));
  for (const block of detail?.minutes?.blocks ?? []) {
    if (block.type === "actions") {
      const item = block.items.find((i) => i.id === actionId);
      if (item) return item;
    }
  }
  for (const [, list] of c.getQueriesData<MeetingAction[]>({ queryKey: queryKeys.actions })) {
    const found = list?.find((a) => a.item.id === actionId);
    if (found) return found.item;
  }
  return undefined;
}

function editActions(c: QueryClient, edit: (minutes: Minutes, meetingId: string) => Minutes, listEdit: (list: MeetingAction[]) => MeetingAction[]) {
  for (const [key, detail] of c.getQueriesData<MeetingDetail>({ queryKey: ["meetings", "detail"] })) {
    if (!detail?.minutes) continue;
    const minutes = edit(detail.minutes, detail.meeting.id);
    c.setQueryData(key, { ...detail, minutes });
    setMeetingMinutes(c, detail.meeting.id, minutes);
  }
  c.setQueriesData<MeetingAction[]>({ queryKey: queryKeys.actions }, (list) => (list ? listEdit(list) : list));
}

export function updateActionOptions(client: QueryClient) {
  return meetingMutationOptions<MeetingVars & { actionId: string; patch: ActionPatch }, void>(client, {
    send: async ({ meetingId, actionId, patch }) => {
      const item = findAction(client, meetingId, actionId);
      if (!item) throw new ApiError("not_found", "待办不存在");
      const after = { ...item, ...patch };
      return api.updateAction(actionId, { owner: after.owner, due: after.due, done: after.done });
    },
    apply: (c, { actionId, patch }) =>
      editActions(
        c,
        (minutes) => patchActionInMinutes(minutes, actionId, patch),
        (list) => list.map((a) => (a.item.id === actionId ? { ...a, item: { ...a.item, ...patch } } : a)),
      ),
  });
}
export const useUpdateAction = () => useMutation(updateActionOptions(useQueryClient()));

export const useBatchActions = () => {
  const client = useQueryClient();
  return useMutation<void, unknown, { ids: string[]; op: "done" | "delete" }, Rollback>({
    mutationFn: ({ ids, op }) => api.batchActions(ids, op),
    onMutate: async ({ ids, op }) => {
      const rollback = await snapshotForRollback(client, [queryKeys.meetings, queryKeys.actions]);
      const set = new Set(ids);
      editActions(
        client,
        (minutes) => ({
          ...minutes,
          blocks: minutes.blocks
            .map((block) =>
              block.type !== "actions"
                ? block
                : {
                    ...block,
                    items:
                      op === "delete"
                        ? block.items.filter((i) => !set.has(i.id))
                        : block.items.map((i) => (set.has(i.id) ? { ...i, done: true } : i)),
                  },
            )
            .filter((block) => block.type !== "actions" || block.items.length > 0),
        }),
        (list) =>
          op === "delete"
            ? list.filter((a) => !set.has(a.item.id))
            : list.map((a) => (set.has(a.item.id) ? { ...a, item: { ...a.item, done: true } } : a)),
      );
      return { rollback };
    },
    onError: (_e, _v, context) => context?.rollback(),
    onSettled: async () => {
      await client.invalidateQueries({ queryKey: queryKeys.meetings });
      await client.invalidateQueries({ queryKey: queryKeys.actions });
    },
  });
};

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

// Folders.

export function folderMutationOptions<V, R>(
  client: QueryClient,
  send: (vars: V) => Promise<R>,
  apply: (folders: Folder[], vars: V) => Folder[],
): MutationOptions<R, unknown, V, Rollback> {
  const onlyPending = () => client.isMutating({ mutationKey: folderMutationKey }) <= 1;
  return {
    mutationKey: folderMutationKey,
    scope: { id: "folder" },
    mutationFn: send,
    onMutate: async (vars) => {
      const rollback = await snapshotForRollback(client, [queryKeys.folders]);
      client.setQueryData<Folder[]>(queryKeys.folders, (folders) => (folders ? apply(folders, vars) : folders));
      return { rollback };
    },
    onError: (_e, _v, context) => {
      if (context && onlyPending()) context.rollback();
    },
    onSettled: async () => {
      if (!onlyPending()) return;
      await client.invalidateQueries({ queryKey: queryKeys.folders });
      await client.invalidateQueries({ queryKey: queryKeys.meetings });
    },
  };
}

export const useCreateFolder = () => {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (body: SaveFolder) => api.createFolder(body),
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.folders }),
  });
};

export const useUpdateFolder = () => {
  const client = useQueryClient();
  return useMutation(
    folderMutationOptions(client, ({ id, ...body }: SaveFolder & { id: string }) => api.updateFolder(id, body), (folders, { id, ...body }) =>
      folders.map((f) => (f.id === id ? { ...f, ...body } : f)),
    ),
  );
};

export const useDeleteFolder = () => {
  const client = useQueryClient();
  return useMutation(
    folderMutationOptions(client, ({ id }: { id: string }) => api.deleteFolder(id), (folders, { id }) =>
      folders.filter((f) => f.id !== id),
    ),
  );
};

export function reorderFolders(folders: Folder[], ids: string[]): Folder[] {
  const position = new Map(ids.map((id, index) => [id, index]));
  return folders
    .map((f) => (position.has(f.id) ? { ...f, position: position.get(f.id)! } : f))
    .sort((a, b) => a.position - b.position);
}

export const useReorderFolders = () => {
  const client = useQueryClient();
  return useMutation(folderMutationOptions(client, ({ ids }: { ids: string[] }) => api.reorderFolders(ids), (folders, { ids }) => reorderFolders(folders, ids)));
};

// Settings.

export function applySettingsPatch(settings: Settings, patch: UpdateSettings): Settings {
  const next: Settings = { ...settings };
  for (const [key, value] of Object.entries(patch) as [keyof UpdateSettings, unknown][]) {
    if (value === null || value === undefined) continue;
    if (key === "llmScenes") next.llm = { ...next.llm, scenes: value as Settings["llm"]["scenes"] };
    else if (key === "speech") next.speech = applySpeechPatch(next.speech, value as NonNullable<UpdateSettings["speech"]>);
    else (next as unknown as Record<string, unknown>)[key] = value;
  }
  return next;
}

export function applySpeechPatch(speech: Settings["speech"], patch: NonNullable<UpdateSettings["speech"]>): Settings["speech"] {
  const kept = patch.cloudService !== null && speech.services.some((s) => s.id === patch.cloudService) ? patch.cloudService : null;
  const engine = patch.engine === "cloud" && kept === null ? "local" : patch.engine;
  return { ...speech, engine, localModel: patch.localModel, language: patch.language, cloudService: kept ?? speech.cloudService };
}

export function updateSettingsOptions(client: QueryClient): MutationOptions<Settings, unknown, UpdateSettings, Rollback> {
  const isLast = () => client.isMutating({ mutationKey: settingsMutationKey }) <= 1;
  return {
    mutationKey: settingsMutationKey,
    scope: { id: "settings" },
    mutationFn: (patch) => api.updateSettings(patch),
    onMutate: async (patch) => {
      const rollback = await snapshotForRollback(client, [queryKeys.settings]);
      client.setQueryData<Settings>(queryKeys.settings, (s) => (s ? applySettingsPatch(s, patch) : s));
      return { rollback };
    },
    onSuccess: (settings, patch) => {
      if (isLast()) client.setQueryData(queryKeys.settings, settings);
      if (patch.userName !== undefined) void client.invalidateQueries({ queryKey: queryKeys.actions });
    },
    onError: (_e, _p, context) => {
      if (!isLast()) return;
      context?.rollback();
      void client.invalidateQueries({ queryKey: queryKeys.settings });
    },
  };
}

export const useUpdateSettings = () => useMutation(updateSettingsOptions(useQueryClient()));

function settingsMutationOptions<V>(
  client: QueryClient,
  send: (vars: V) => Promise<Settings>,
  apply?: (settings: Settings, vars: V) => Settings,
): MutationOptions<Settings, unknown, V, Rollback> {
  return {
    mutationKey: settingsMutationKey,
    scope: { id: "settings" },
    mutationFn: send,
    onMutate: async (vars) => {
      const rollback = await snapshotForRollback(client, [queryKeys.settings]);
      if (apply) client.setQueryData<Settings>(queryKeys.settings, (s) => (s ? apply(s, vars) : s));
      return { rollback };
    },
    onSuccess: (settings) => {
      client.setQueryData(queryKeys.settings, settings);
    },
    onError: (_e, _v, context) => {
      context?.rollback();
      void client.invalidateQueries({ queryKey: queryKeys.settings });
    },
  };
}

export const useAddLlmService = () => useMutation(settingsMutationOptions(useQueryClient(), (body: object) => api.addLlmService(body)));
export const useDeleteLlmService = () => useMutation(settingsMutationOptions(useQueryClient(), (id: string) => api.deleteLlmService(id)));
export const useAddSpeechService = () => useMutation(settingsMutationOptions(useQueryClient(), (body: object) => api.addSpeechService(body)));
export const useUpdateSpeechService = () =>
  useMutation(settingsMutationOptions(useQueryClient(), ({ id, ...patch }: { id: string } & Record<string, unknown>) => api.updateSpeechService(id, patch)));
export const useDeleteSpeechService = () => useMutation(settingsMutationOptions(useQueryClient(), (id: string) => api.deleteSpeechService(id)));

const trimUrl = (url: string) => url.trim().replace(/\/+$/, "");

export interface LlmServicePatch {
  name?: string;
  models?: ModelService["models"];
  baseUrl?: string | null;
  protocol?: ModelService["protocol"];
  apiKey?: string;
  command?: string | null;
}

export function applyLlmServicePatch(service: ModelService, patch: LlmServicePatch): ModelService {
  const next = { ...service };
  if (patch.name !== undefined) next.name = patch.name;
  if (patch.models !== undefined) next.models = patch.models;
  if (patch.protocol !== undefined) next.protocol = patch.protocol;
  if (patch.baseUrl !== undefined && patch.baseUrl !== null) next.baseUrl = patch.baseUrl;
  if (patch.apiKey === undefined) {
    if (trimUrl(next.baseUrl) !== trimUrl(service.baseUrl)) {
      next.hasKey = false;
      next.keyHint = null;
    }
  } else {
    const key = patch.apiKey.trim();
    next.hasKey = key !== "";
    next.keyHint = key.length >= 12 ? key.slice(-4) : null;
  }
  return next;
}

export const useUpdateLlmService = () =>
  useMutation(
    settingsMutationOptions(
      useQueryClient(),
      ({ id, ...patch }: { id: string } & LlmServicePatch) => api.updateLlmService(id, patch),
      (settings, { id, ...patch }) => ({
        ...settings,
        llm: { ...settings.llm, services: settings.llm.services.map((s) => (s.id === id ? applyLlmServicePatch(s, patch) : s)) },
      }),
    ),
  );

export const useListLlmModels = () =>
  useMutation({ meta: { quiet: true } satisfies MutationMeta, mutationFn: (body: object) => api.listLlmModels(body) });

export const useDownloadModel = () => useMutation({ mutationFn: (id: string) => api.downloadModel(id) });

const invalidateModels = (client: QueryClient) =>
  Promise.all([
    client.invalidateQueries({ queryKey: queryKeys.storage }),
    client.invalidateQueries({ queryKey: queryKeys.speechModels }),
  ]);

export const useDeleteModel = () => {
  const client = useQueryClient();
  return useMutation({ mutationFn: (id: string) => api.deleteModel(id), onSuccess: () => invalidateModels(client) });
};

export const useImportModel = () => {
  const client = useQueryClient();
  return useMutation({ mutationFn: (path: string) => api.importModel(path), onSuccess: () => invalidateModels(client) });
};

export const useMcpClientLink = (clientName: string) => {
  const client = useQueryClient();
  return useMutation({
    meta: { quiet: true } satisfies MutationMeta,
    mutationFn: (connect: boolean) => (connect ? api.linkMcpClient(clientName) : api.unlinkMcpClient(clientName)),
    onSuccess: (state) =>
      client.setQueryData<typeof state[]>(queryKeys.mcpClients, (list) =>
        list?.map((entry) => (entry.client === state.client ? state : entry)),
      ),
    onError: () => client.invalidateQueries({ queryKey: queryKeys.mcpClients }),
  });
};

// Recording, permissions and jobs.

export const useStartRecordingRequest = () => {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (body: StartRecording) => api.startRecording(body),
    onSuccess: (result) => invalidateMeeting(client, result.meetingId),
  });
};

export const useRecordingControl = () =>
  useMutation({ mutationFn: (action: "pause" | "resume" | "stop" | "mark" | "keep" | "discard") => api.recordingControl(action) });

export function requestPermissionOptions(client: QueryClient): MutationOptions<Awaited<ReturnType<typeof api.requestPermission>>, unknown, PermissionKind> {
  return {
    mutationFn: (kind) => api.requestPermission(kind),
    onSuccess: async (map, kind) => {
      await client.cancelQueries({ queryKey: queryKeys.permissions });
      client.setQueryData(queryKeys.permissions, map);
      if (kind === "calendar") await client.invalidateQueries({ queryKey: queryKeys.calendar });
    },
  };
}
export const useRequestPermission = () => useMutation(requestPermissionOptions(useQueryClient()));

export function openPermissionSettingsOptions(client: QueryClient): MutationOptions<void, unknown, PermissionKind> {
  return {
    mutationFn: (kind) => api.openPermissionSettings(kind),
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.permissions }),
  };
}
export const useOpenPermissionSettings = () => useMutation(openPermissionSettingsOptions(useQueryClient()));

export const useRetryJob = () => useMutation({ mutationFn: (id: string) => api.retryJob(id) });
export const useCancelJob = () => useMutation({ mutationFn: (id: string) => api.cancelJob(id) });

// Assistant change sets.

const setChangeSet = async (client: QueryClient, set: ChangeSet) => {
  await client.cancelQueries({ queryKey: queryKeys.changeSet(set.meetingId) });
  client.setQueryData(queryKeys.changeSet(set.meetingId), set);
};

export const useProposeChanges = () => {
  const client = useQueryClient();
  return useMutation({
    meta: { quiet: true } satisfies MutationMeta,
    mutationFn: (meetingId: string) => api.proposeChanges(meetingId),
    onSuccess: (set) => setChangeSet(client, set),
  });
};

export const useStopChanges = () => {
  const client = useQueryClient();
  return useMutation({
    meta: { quiet: true } satisfies MutationMeta,
    mutationFn: ({ id }: { id: string; meetingId: string }) => api.stopChanges(id),
    onSettled: (_r, _e, { meetingId }) => client.invalidateQueries({ queryKey: queryKeys.changeSet(meetingId) }),
  });
};

/** Applying and undoing change the minutes too: the change set, then the meeting. */
function useChangeSetEdit<V>(send: (vars: V) => Promise<ChangeSet>) {
  const client = useQueryClient();
  return useMutation({
    meta: { quiet: true } satisfies MutationMeta,
    mutationFn: send,
    onSuccess: async (set) => {
      await setChangeSet(client, set);
      await invalidateMeeting(client, set.meetingId);
    },
  });
}

export const useApplyChanges = () =>
  useChangeSetEdit(({ id, body }: { id: string; body: { accept: string[]; edits: { proposalId: string; op: unknown }[] } }) =>
    api.applyChanges(id, body),
  );

export const useUndoChanges = () => useChangeSetEdit((id: string) => api.undoChanges(id));

export const useRejectChanges = () => {
  const client = useQueryClient();
  return useMutation({
    meta: { quiet: true } satisfies MutationMeta,
    mutationFn: ({ id, ids }: { id: string; ids: string[] }) => api.rejectChanges(id, ids),
    onSuccess: (set) => setChangeSet(client, set),
  });
};

export { openActionCount };
export type { QueryKey };
