// Every change the front end makes: optimistic in the cache, sent in order
// within its queue, rolled back and reported when it fails. The machinery
// lives here; each feature's own changes live beside it.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import type { Mutation, MutationOptions, QueryClient, QueryKey } from "@tanstack/react-query";
import { errorMessage } from "../api/client";
import { toast } from "./toasts";
import { invalidateMeeting, meetingMutationKey, openActionCount, pendingMeetingMutations, snapshotForRollback } from "./cache";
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

export interface MeetingChange<V extends MeetingVars, R> {
  send: (vars: V) => Promise<R>;
  apply?: (client: QueryClient, vars: V) => void;
  canApply?: (client: QueryClient, vars: V) => boolean;
  confirm?: (client: QueryClient, result: R, vars: V) => void;
  retryable?: boolean;
}

export interface Rollback {
  rollback: () => void;
}

// Changes waiting in the queue behind another when the page goes (a reload,
// the window closed): the user has seen them made, so they are sent at once,
// in order, with requests that outlive the page. A page that comes back
// takes the answer of the request already sent instead of sending it again.
const sentEarly = new WeakMap<object, Promise<unknown>>();
const sendsEarly = new WeakSet<object>();

function sentOnce<V extends object, R>(send: (vars: V) => Promise<R>): (vars: V) => Promise<R> {
  const once = (vars: V) => {
    const early = sentEarly.get(vars) as Promise<R> | undefined;
    if (!early) return send(vars);
    sentEarly.delete(vars);
    return early;
  };
  sendsEarly.add(once);
  return once;
}

/** Sends the meeting changes still waiting for their turn. */
export function sendWaitingChanges(client: QueryClient): void {
  for (const mutation of client.getMutationCache().findAll({ mutationKey: meetingMutationKey, status: "pending" })) {
    const { variables, isPaused } = mutation.state;
    const send = mutation.options.mutationFn;
    if (!isPaused || !send || !sendsEarly.has(send) || typeof variables !== "object" || variables === null || sentEarly.has(variables)) continue;
    const sent = (send as (vars: unknown) => Promise<unknown>)(variables);
    // Its mutation reports the failure if the page stays.
    sent.catch(() => undefined);
    sentEarly.set(variables, sent);
  }
}

/** From now on, the waiting changes go out when the page is hidden for good or for the back-forward cache. */
export function sendWaitingChangesOnPageHide(client: QueryClient, page: EventTarget = window): () => void {
  const onHide = () => sendWaitingChanges(client);
  page.addEventListener("pagehide", onHide);
  return () => page.removeEventListener("pagehide", onHide);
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
    mutationFn: sentOnce(change.send),
    // Written in the call that starts the change, before anything is drawn:
    // what closes an editor shows the new text, never the old one first.
    onMutate: (vars) => {
      const id = vars.meetingId;
      const rollback = snapshotForRollback(client, [
        queryKeys.meetingLists,
        queryKeys.meetingWindows,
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

export function useMeetingMutation<V extends MeetingVars, R>(change: MeetingChange<V, R>) {
  const client = useQueryClient();
  return useMutation(meetingMutationOptions(client, change));
}

export { openActionCount };
export type { QueryKey };
