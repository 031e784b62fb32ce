// Starting a recording from any control of the window: one start at a time,
// the permissions checked afresh first, and the permission dialog when a
// chosen source is not allowed.

import { useCallback } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { CalendarEvent, PermissionKind, Permissions, Settings, StartRecording } from "../../api/types";
import { toast } from "../../state/toasts";
import { useRouter } from "../../router/router";
import { liveStore } from "../../state/live";
import { queries } from "../../state/queries";
import { shellLayoutStore } from "../../state/stores";
import { useStartRecordingRequest } from "./mutations";

export interface StartRecordingState {
  /** The calendar event id of the start in progress, "new" for one without event. */
  startingId: string | null;
  /** The request that waits for permissions (the permission dialog is open). */
  waiting: StartRecording | null;
}

export const startRecordingStore = createStore<StartRecordingState>(() => ({ startingId: null, waiting: null }));
export const useStartState = <T>(selector: (s: StartRecordingState) => T) => useStore(startRecordingStore, selector);

/** "microphone" when the microphone is chosen, then "systemAudio". */
export function permissionKinds(request: Pick<StartRecording, "mic" | "system">): PermissionKind[] {
  const kinds: PermissionKind[] = [];
  if (request.mic) kinds.push("microphone");
  if (request.system) kinds.push("systemAudio");
  return kinds;
}

export const permissionTexts: Record<"microphone" | "systemAudio", { name: string; purpose: string; pane: string }> = {
  microphone: { name: "麦克风", purpose: "录制本地发言", pane: "麦克风" },
  systemAudio: { name: "系统声音", purpose: "录制会议软件中的远端声音，来自 PulseAudio 默认输出的监视源", pane: "声音" },
};

/** The recording settings until the stored ones arrive: the settings' own defaults. */
export const recordingDefaults: Settings["recording"] = { system: true, mic: true, autoStopSilenceMin: 10 };

/** The stored recording settings, or their defaults while they load. */
export function useRecordingSettings(): Settings["recording"] {
  return useQuery(queries.settings()).data?.recording ?? recordingDefaults;
}

export interface StartOptions {
  event?: CalendarEvent;
  folderId?: string | null;
  system?: boolean;
  mic?: boolean;
}

export function useStartRecording() {
  const client = useQueryClient();
  const router = useRouter();
  const request = useStartRecordingRequest();
  const defaults = useRecordingSettings();
  const startingId = useStartState((s) => s.startingId);

  const run = useCallback(
    async (body: StartRecording) => {
      if (startRecordingStore.getState().startingId !== null) return;
      startRecordingStore.setState({ startingId: body.calendarEventId ?? "new" });
      try {
        let permissions: Permissions;
        try {
          permissions = await client.fetchQuery({ ...queries.permissions(), staleTime: 0 });
        } catch {
          toast.error("无法确认录音权限，请重试");
          return;
        }
        if (permissionKinds(body).some((kind) => permissions[kind] !== "granted")) {
          startRecordingStore.setState({ waiting: body });
          return;
        }
        try {
          await request.mutateAsync(body);
        } catch {
          return; // the mutation's own toast tells
        }
        startRecordingStore.setState({ waiting: null });
        router.navigate("/recording");
      } finally {
        startRecordingStore.setState({ startingId: null });
      }
    },
    [client, request, router],
  );

  const start = useCallback(
    (options: StartOptions = {}) => {
      if (liveStore.getState().recording) {
        router.navigate("/recording");
        return;
      }
      const { event } = options;
      void run({
        title: event?.title ?? null,
        system: options.system ?? defaults.system,
        mic: options.mic ?? defaults.mic,
        folderId: options.folderId ?? null,
        calendarEventId: event?.id ?? null,
        attendees: event?.attendees ?? [],
      });
    },
    [run, router, defaults.system, defaults.mic],
  );

  return { start, run, startingId, defaults };
}

/** The new-meeting popover opens through this store (shortcut, menu, empty state). */
export const newMeetingPopoverStore = createStore<{ open: boolean }>(() => ({ open: false }));

/** mod+n and "新建会议" of the empty state: the popover when it can open, else a direct start. */
export function useNewMeetingTrigger() {
  const { start } = useStartRecording();
  return useCallback(
    (folderId?: string | null) => {
      const expanded = !shellLayoutStore.getState().sidebarCollapsed;
      const idle = liveStore.getState().recording === null && startRecordingStore.getState().startingId === null;
      if (expanded && idle) newMeetingPopoverStore.setState({ open: true });
      else start({ folderId: folderId ?? null });
    },
    [start],
  );
}

