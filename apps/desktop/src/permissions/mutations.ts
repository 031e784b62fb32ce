// Asking for a system permission and opening its settings.

import type { MutationOptions, QueryClient } from "@tanstack/react-query";
import { api } from "../api/routes";
import type { PermissionKind } from "../api/types";
import { queryKeys } from "../state/keys";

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

export function openPermissionSettingsOptions(client: QueryClient): MutationOptions<void, unknown, PermissionKind> {
  return {
    mutationFn: (kind) => api.openPermissionSettings(kind),
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.permissions }),
  };
}
