// The client side of asking: unsent drafts, the one ask operation (for a
// conversation and the search palette), stop, retry and delete, and whether
// the "ask" scene has a model that can be called.

import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { createStore, useStore } from "zustand";
import { api } from "../../api/routes";
import type { AskExchange, AskMessage, AskScope, AskThread, ModelChoice, Settings } from "../../api/types";
import { queryKeys } from "../../state/keys";
import { dropMessageStreams, dropPrediction, liveStore } from "../../state/live";
import { queries } from "../../state/queries";
import { sceneChoice, sceneReady } from "../settings/models";

// ---- drafts ----------------------------------------------------------------------

/** Draft keys: "new" (new conversation and search palette), a thread id, "meeting:" + meeting id. */
const draftStore = createStore<{ drafts: Record<string, string> }>(() => ({ drafts: {} }));

export function getDraft(key: string): string {
  return draftStore.getState().drafts[key] ?? "";
}

/** An empty text removes the draft. */
export function setDraft(key: string, text: string): void {
  draftStore.setState((s) => {
    const drafts = { ...s.drafts };
    if (text) drafts[key] = text;
    else delete drafts[key];
    return { drafts };
  });
}

export function useDraft(key: string): [string, (text: string) => void] {
  const text = useStore(draftStore, (s) => s.drafts[key] ?? "");
  return [text, (next: string) => setDraft(key, next)];
}

// ---- the model of the ask scene ----------------------------------------------------

/** Whether the "ask" scene leads to a service that can be called. */
export function askReady(settings: Settings | undefined): boolean {
  return settings !== undefined && sceneReady(settings.llm, "ask");
}

/** The model a conversation shows: the user's pick, else the thread's, else the "ask" scene's. */
export function shownModel(picked: ModelChoice | null, thread: Pick<AskThread, "model"> | undefined, settings: Settings | undefined): ModelChoice | null {
  return picked ?? thread?.model ?? (settings ? sceneChoice(settings.llm, "ask") : null);
}

export function useAskReady(): { ready: boolean; loading: boolean; settings: Settings | undefined } {
  const q = useQuery(queries.settings());
  return { ready: askReady(q.data), loading: q.isPending, settings: q.data };
}

// ---- operations ----------------------------------------------------------------------

export interface AskOptions {
  threadId: string | null;
  scope: AskScope;
  /** The draft cleared once the question is sent; none for the search palette. */
  draftKey?: string;
  model: ModelChoice | null;
  onStarted?: (thread: AskThread) => void;
}

/**
 * Puts a sent question into the cache at once: its thread first in the list and,
 * unless an earlier question was edited, the question and its answer after the
 * thread's messages. Messages already there are kept, since the event stream
 * may have updated them before this reply. Both lists are then fetched again:
 * a fetch that was already under way answered from before the question and
 * would otherwise overwrite what was put here.
 */
export function applyExchange(client: QueryClient, got: AskExchange, edited: boolean): void {
  client.setQueryData<AskThread[]>(queryKeys.askThreads, (list) => [got.thread, ...(list ?? []).filter((t) => t.id !== got.thread.id)]);
  void client.invalidateQueries({ queryKey: queryKeys.askThreads });
  if (!edited) {
    client.setQueryData<AskMessage[]>(queryKeys.askMessages(got.thread.id), (list) => {
      const have = new Set((list ?? []).map((m) => m.id));
      return [...(list ?? []), ...[got.question, got.answer].filter((m) => !have.has(m.id))];
    });
    void client.invalidateQueries({ queryKey: queryKeys.askMessages(got.thread.id) });
  }
}

/**
 * The one way to send a question, from a conversation or from the search palette.
 * `ask(text)` trims the text, does nothing when it is empty or a send is pending,
 * and clears the draft on success.
 */
export function useAsk({ threadId, scope, draftKey, model, onStarted }: AskOptions) {
  const client = useQueryClient();
  const mutation = useMutation({
    mutationFn: (vars: { question: string; editMessageId?: string }) =>
      api.ask({ threadId, scope, question: vars.question, model, ...(vars.editMessageId ? { editMessageId: vars.editMessageId } : {}) }),
    onSuccess: (got, vars) => {
      applyExchange(client, got, vars.editMessageId !== undefined);
      if (!vars.editMessageId && draftKey !== undefined) setDraft(draftKey, "");
      onStarted?.(got.thread);
    },
  });
  const ask = (text: string, editMessageId?: string) => {
    const question = text.trim();
    if (!question || mutation.isPending) return;
    mutation.mutate({ question, editMessageId });
  };
  return { ask, pending: mutation.isPending };
}

export function useStopAnswer() {
  return useMutation({ mutationFn: (messageId: string) => api.stopAsk(messageId) });
}

export function useRetryAnswer(threadId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ message, model }: { message: AskMessage; model: ModelChoice | null }) => api.retryAsk(message.id, { model }),
    onMutate: async ({ message }) => {
      dropPrediction(threadId);
      await client.cancelQueries({ queryKey: queryKeys.askMessages(threadId) });
      const snapshot = client.getQueryData<AskMessage[]>(queryKeys.askMessages(threadId));
      dropMessageStreams(message.id);
      const reset: AskMessage = {
        ...message,
        text: "",
        citations: [],
        searched: [],
        steps: [],
        error: null,
        durationMs: null,
        reasoning: null,
        thoughtMs: null,
        state: "streaming",
        createdAt: Date.now(),
      };
      client.setQueryData<AskMessage[]>(queryKeys.askMessages(threadId), (list) => list?.map((m) => (m.id === message.id ? reset : m)));
      return { snapshot };
    },
    onError: (_e, _v, context) => {
      if (context?.snapshot) client.setQueryData(queryKeys.askMessages(threadId), context.snapshot);
    },
    onSuccess: (_m, { model }) => {
      if (model) void client.invalidateQueries({ queryKey: queryKeys.askThreads });
      void client.invalidateQueries({ queryKey: queryKeys.askMessages(threadId) });
    },
  });
}

export function useDeleteThread() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (threadId: string) => api.deleteAskThread(threadId),
    onMutate: (threadId) => {
      const before = client.getQueryData<AskThread[]>(queryKeys.askThreads);
      client.setQueryData<AskThread[]>(queryKeys.askThreads, (list) => list?.filter((t) => t.id !== threadId));
      return { before };
    },
    onError: (_e, _id, context) => {
      if (context?.before) client.setQueryData(queryKeys.askThreads, context.before);
    },
    onSuccess: (_r, threadId) => client.removeQueries({ queryKey: queryKeys.askMessages(threadId) }),
    onSettled: () => void client.invalidateQueries({ queryKey: queryKeys.askThreads }),
  });
}

export function clearPrediction(threadId: string): void {
  if (liveStore.getState().predictions[threadId]) dropPrediction(threadId);
}
