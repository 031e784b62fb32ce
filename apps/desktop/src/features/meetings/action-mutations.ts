// Changes to action items, in the minutes and in the to-do lists alike.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import type { QueryClient } from "@tanstack/react-query";
import { ApiError } from "../../api/client";
import { api } from "../../api/routes";
import type { ActionItem, MeetingAction, MeetingDetail, Minutes } from "../../api/types";
import { setMeetingMinutes, snapshotForRollback } from "../../state/cache";
import { queryKeys } from "../../state/keys";
import type { MeetingVars, Rollback } from "../../state/mutations";
import { meetingMutationOptions } from "../../state/mutations";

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
    onMutate: ({ ids, op }) => {
      const rollback = snapshotForRollback(client, [queryKeys.meetings, queryKeys.actions]);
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
