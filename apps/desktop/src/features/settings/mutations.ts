// Changes to the settings and to the model and speech services.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import type { MutationOptions, QueryClient } from "@tanstack/react-query";
import { api } from "../../api/routes";
import type { ModelService, Settings, UpdateSettings } from "../../api/types";
import { settingsMutationKey, snapshotForRollback } from "../../state/cache";
import { queryKeys } from "../../state/keys";
import type { MutationMeta, Rollback } from "../../state/mutations";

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
    onMutate: (patch) => {
      const rollback = snapshotForRollback(client, [queryKeys.settings]);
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
    onMutate: (vars) => {
      const rollback = snapshotForRollback(client, [queryKeys.settings]);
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
export const useDeleteLlmService = () =>
  useMutation(settingsMutationOptions(useQueryClient(), (id: string) => api.deleteLlmService(id), withoutLlmService));
export const useAddSpeechService = () => useMutation(settingsMutationOptions(useQueryClient(), (body: object) => api.addSpeechService(body)));
export const useUpdateSpeechService = () =>
  useMutation(settingsMutationOptions(useQueryClient(), ({ id, ...patch }: { id: string } & Record<string, unknown>) => api.updateSpeechService(id, patch)));
export const useDeleteSpeechService = () => useMutation(settingsMutationOptions(useQueryClient(), (id: string) => api.deleteSpeechService(id)));

/** The settings without a language-model service; the server moves the scenes that used it. */
export function withoutLlmService(settings: Settings, id: string): Settings {
  return { ...settings, llm: { ...settings.llm, services: settings.llm.services.filter((s) => s.id !== id) } };
}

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
