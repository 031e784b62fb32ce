// Changes to folders.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import type { MutationOptions, QueryClient } from "@tanstack/react-query";
import { api } from "../../api/routes";
import type { Folder, SaveFolder } from "../../api/types";
import { folderMutationKey, snapshotForRollback } from "../../state/cache";
import { queryKeys } from "../../state/keys";
import type { Rollback } from "../../state/mutations";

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
    onMutate: (vars) => {
      const rollback = snapshotForRollback(client, [queryKeys.folders]);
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
