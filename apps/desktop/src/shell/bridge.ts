// The one door to the desktop shell. The shell injects `window.__KELVARY__` at
// document start in every window it opens; a plain browser has none, and then
// every native feature is hidden or falls back.

export type WindowLabel = "main" | "mini" | "popover";

export interface ShellBridge {
  /** Runs a native command; rejects with the command's error text. */
  invoke(cmd: string, args?: object): Promise<unknown>;
  /** Subscribes to a window event; returns the unsubscribe function. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** The label of the window this page runs in. */
  window: string;
  /** Sends a window event to the window `target` (absent: to every window). */
  emit?(event: string, payload?: unknown, target?: string): Promise<void>;
}

declare global {
  interface Window {
    __KELVARY__?: ShellBridge;
    kelvaryTrafficInset?: number;
  }
}

export interface PickedItem {
  rid: number;
  name: string;
  size: number;
}

export interface DatabaseBackup {
  id: string;
  createdAt: number;
  bytes: number;
  kind: string;
}

export interface UpdateStatus {
  [key: string]: unknown;
}

/** Every native command with its arguments and result. */
export interface NativeCommands {
  backend: { args: undefined; result: { url: string; token: string } };
  launch_link: { args: undefined; result: string | null };
  popover_hide: { args: undefined; result: null };
  popover_open: { args: { path?: string | null }; result: null };
  popover_ready: { args: { height: number }; result: null };
  popover_start_recording: { args: undefined; result: null };
  open_mini_window: { args: undefined; result: null };
  mini_window_ready: { args: undefined; result: null };
  close_mini_window: { args: undefined; result: null };
  check_update: { args: undefined; result: UpdateStatus };
  update_status: { args: undefined; result: UpdateStatus };
  restart_to_update: { args: undefined; result: null };
  set_menu_shortcuts: { args: { hidden: string[] }; result: null };
  pick_recordings: { args: undefined; result: PickedItem[] };
  cancel_recordings: { args: { ids: number[] }; result: null };
  import_recording: { args: { rid: number; folderId: string | null }; result: { meetingId: string } };
  database_backups: { args: undefined; result: DatabaseBackup[] };
  create_database_backup: { args: undefined; result: null };
  restore_database_backup: { args: { id: string }; result: null };
}

export type CommandName = keyof NativeCommands;

/** Window events the shell sends to pages, and what they carry. */
export interface WindowEvents {
  "window:navigate": string;
  "menu:press": string;
  update: UpdateStatus;
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KELVARY__;
}

export function inShell(): boolean {
  return shellBridge() !== undefined;
}

/** The window label, or undefined outside the shell. */
export function windowLabel(): string | undefined {
  return shellBridge()?.window;
}

type ArgsOf<C extends CommandName> = NativeCommands[C]["args"];

export function invoke<C extends CommandName>(
  cmd: C,
  ...args: ArgsOf<C> extends undefined ? [] : [ArgsOf<C>]
): Promise<NativeCommands[C]["result"]> {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject("不在桌面窗口中");
  return bridge.invoke(cmd, args[0] as object | undefined) as Promise<NativeCommands[C]["result"]>;
}

export function listen<E extends keyof WindowEvents>(event: E, handler: (payload: WindowEvents[E]) => void): () => void {
  const bridge = shellBridge();
  if (!bridge) return () => {};
  return bridge.listen(event, handler as (payload: unknown) => void);
}

/** Sends a window event to the window `target`; the shell carries it. */
export function emitTo(target: WindowLabel, event: string, payload?: unknown): Promise<void> {
  const bridge = shellBridge();
  if (!bridge) return Promise.resolve();
  if (!bridge.emit) return Promise.resolve();
  return bridge.emit(event, payload, target);
}

/** The text of a rejected native command. */
export function shellErrorText(error: unknown): string | undefined {
  if (typeof error === "string") return error;
  if (error instanceof Error && error.message) return error.message;
  return undefined;
}
