// Toasts: at most three at a time; a toast with an identity replaces the
// visible one of the same identity. Their time runs out only while no one
// is reading them: pointer over the toasts or focus in them holds it.

import { createStore } from "zustand/vanilla";

export type ToastKind = "success" | "info" | "warning" | "error" | "loading";

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  key: number;
  id?: string;
  kind: ToastKind;
  text: string;
  description?: string;
  action?: ToastAction;
  duration: number;
}

export const maxToasts = 3;
export const toastStore = createStore<{ toasts: Toast[] }>(() => ({ toasts: [] }));

let counter = 0;
interface Timer {
  handle?: ReturnType<typeof setTimeout>;
  ends: number;
  left: number;
}
const timers = new Map<number, Timer>();
let held = false;

function startTimer(key: number, timer: Timer): void {
  timer.ends = Date.now() + timer.left;
  timer.handle = setTimeout(() => dismissToast(key), timer.left);
}

export interface ToastOptions {
  id?: string;
  description?: string;
  action?: ToastAction;
  duration?: number;
}

export function showToast(kind: ToastKind, text: string, options: ToastOptions = {}): number {
  const key = ++counter;
  const toast: Toast = { key, id: options.id, kind, text, description: options.description, action: options.action, duration: options.duration ?? 4000 };
  toastStore.setState((s) => {
    let list = s.toasts;
    if (toast.id !== undefined) {
      for (const old of list.filter((t) => t.id === toast.id)) clearTimer(old.key);
      list = list.filter((t) => t.id !== toast.id);
    }
    list = [...list, toast];
    while (list.length > maxToasts) {
      clearTimer(list[0].key);
      list = list.slice(1);
    }
    return { toasts: list };
  });
  if (kind !== "loading" && toast.duration > 0) {
    const timer: Timer = { ends: 0, left: toast.duration };
    timers.set(key, timer);
    if (!held) startTimer(key, timer);
  }
  return key;
}

function clearTimer(key: number): void {
  const timer = timers.get(key);
  if (timer?.handle !== undefined) clearTimeout(timer.handle);
  timers.delete(key);
}

/** Stops every toast's time while the user reads or reaches for one. */
export function holdToasts(): void {
  if (held) return;
  held = true;
  for (const timer of timers.values()) {
    if (timer.handle === undefined) continue;
    clearTimeout(timer.handle);
    timer.handle = undefined;
    timer.left = Math.max(0, timer.ends - Date.now());
  }
}

/** Lets the toasts' time run again, with at least a moment to spare. */
export function releaseToasts(): void {
  if (!held) return;
  held = false;
  for (const [key, timer] of timers) {
    timer.left = Math.max(timer.left, 1500);
    startTimer(key, timer);
  }
}

export function dismissToast(key: number): void {
  clearTimer(key);
  toastStore.setState((s) => ({ toasts: s.toasts.filter((t) => t.key !== key) }));
  // Nothing left to read: the next toast's time runs from its start.
  if (toastStore.getState().toasts.length === 0) held = false;
}

/** Changes the text of a visible toast (a loading toast's progress). */
export function updateToast(key: number, text: string): void {
  toastStore.setState((s) => ({ toasts: s.toasts.map((t) => (t.key === key ? { ...t, text } : t)) }));
}

export const toast = {
  success: (text: string, o?: ToastOptions) => showToast("success", text, o),
  info: (text: string, o?: ToastOptions) => showToast("info", text, o),
  warning: (text: string, o?: ToastOptions) => showToast("warning", text, o),
  error: (text: string, o?: ToastOptions) => showToast("error", text, o),
  loading: (text: string, o?: ToastOptions) => showToast("loading", text, o),
};
