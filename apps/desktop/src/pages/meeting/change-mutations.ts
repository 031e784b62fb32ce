// The assistant's proposed changes to a meeting's minutes.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import type { QueryClient } from "@tanstack/react-query";
import { api } from "../../api/routes";
import type { ChangeSet } from "../../api/types";
import { invalidateMeeting } from "../../state/cache";
import { queryKeys } from "../../state/keys";
import type { MutationMeta } from "../../state/mutations";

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
    // The run goes on while this reply travels: steps it recorded (and the
    // events that told of them) may have come first, so read the set again.
    onSuccess: async (set) => {
      await setChangeSet(client, set);
      void client.invalidateQueries({ queryKey: queryKeys.changeSet(set.meetingId) });
    },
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
