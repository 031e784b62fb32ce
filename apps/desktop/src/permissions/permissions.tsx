// The front end's one way to read operating-system permissions, ask for
// them, and send the user to the system settings when asking no longer works.

import { useCallback, useEffect, useRef } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import type { PermissionKind, PermissionState, Permissions } from "../api/types";
import { queries } from "../state/queries";
import { openPermissionSettingsOptions, requestPermissionOptions } from "./mutations";
import { useMutation } from "@tanstack/react-query";
import { useLatest } from "../lib/hooks";
import { Button } from "../components/button";
import { Icon } from "../components/icons";

export const permissionLabels: Record<PermissionKind, string> = {
  microphone: "麦克风",
  systemAudio: "系统声音",
  calendar: "日历",
};

export interface PermissionView {
  state: PermissionState | undefined;
  granted: boolean;
  needsSettings: boolean;
  failed: boolean;
  pending: boolean;
  hint: string | undefined;
}

/** Derives the view of one kind from the map and the answer of the last request. */
export function permissionView(input: {
  state: PermissionState | undefined;
  lastAnswer: PermissionState | undefined;
  failed: boolean;
  loading: boolean;
  busy: boolean;
}): PermissionView {
  const { state, lastAnswer, failed } = input;
  const granted = state === "granted";
  const needsSettings = state === "denied" || (state === "undetermined" && lastAnswer === "undetermined");
  let hint: string | undefined;
  if (failed) hint = "无法读取权限，点击重试";
  else if (state === "undetermined" && needsSettings) hint = "无法确认权限，点击前往系统设置";
  else if (state === "denied") hint = "未授权，点击前往系统设置";
  return { state, granted, needsSettings, failed, pending: input.busy || input.loading, hint };
}

// The last answer of a request per kind lives as long as the window.
const lastAnswers = new Map<PermissionKind, PermissionState>();
const sentToSettings = new Set<PermissionKind>();

export function resetPermissionMemory(): void {
  lastAnswers.clear();
  sentToSettings.clear();
}

export function usePermission(kind: PermissionKind, onGranted?: () => void) {
  const client = useQueryClient();
  const query = useQuery(queries.permissions());
  const request = useMutation(requestPermissionOptions(client));
  const settings = useMutation(openPermissionSettingsOptions(client));
  const granted = useLatest(onGranted);
  const state = query.data?.[kind];
  const view = permissionView({
    state,
    lastAnswer: lastAnswers.get(kind),
    failed: query.isError && query.data === undefined,
    loading: query.isPending && !query.isError,
    busy: request.isPending || settings.isPending,
  });

  // Coming back from the system settings with the permission granted.
  const previous = useRef(state);
  useEffect(() => {
    if (state === "granted" && previous.current !== "granted" && sentToSettings.has(kind)) {
      sentToSettings.delete(kind);
      granted.current?.();
    }
    previous.current = state;
  }, [state, kind, granted]);

  const authorize = useCallback(async () => {
    if (view.failed) {
      await query.refetch();
      return;
    }
    if (view.needsSettings) {
      sentToSettings.add(kind);
      try {
        await settings.mutateAsync(kind);
      } catch {
        sentToSettings.delete(kind);
      }
      return;
    }
    if (view.state === "undetermined") {
      let map: Permissions;
      try {
        map = await request.mutateAsync(kind);
      } catch {
        return;
      }
      lastAnswers.set(kind, map[kind]);
      if (map[kind] === "granted") granted.current?.();
    }
  }, [view.failed, view.needsSettings, view.state, kind, query, settings, request, granted]);

  return { ...view, authorize };
}

/** A setting switch that obtains its permission before it turns on. */
export function usePermissionSwitch(kind: PermissionKind, value: boolean, setValue: (value: boolean) => void) {
  const latestValue = useLatest(value);
  const permission = usePermission(kind, () => {
    if (!latestValue.current) setValue(true);
  });
  const onCheckedChange = (next: boolean) => {
    if (permission.pending) return;
    if (next && !permission.granted) {
      void permission.authorize();
      return;
    }
    setValue(next);
  };
  return {
    checked: value && permission.granted,
    onCheckedChange,
    pending: permission.pending,
    hint: permission.hint,
    needsSettings: permission.needsSettings,
    failed: permission.failed,
  };
}

export function PermissionButton({ kind }: { kind: PermissionKind }) {
  const permission = usePermission(kind);
  const label = permissionLabels[kind];
  if (permission.failed) {
    return (
      <Button variant="outline" onClick={() => void permission.authorize()}>
        重试
      </Button>
    );
  }
  if (permission.granted) {
    return (
      <span className="perm-ok">
        <Icon name="check" size={14} />
        已允许
      </span>
    );
  }
  return (
    <Button
      variant="outline"
      loading={permission.pending}
      aria-label={permission.needsSettings ? `在系统设置中允许使用${label}` : `允许使用${label}`}
      onClick={() => void permission.authorize()}
    >
      {permission.needsSettings ? "打开系统设置" : "允许"}
    </Button>
  );
}
