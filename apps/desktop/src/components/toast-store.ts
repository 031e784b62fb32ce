// Toasts: at most three at a time; a toast with an identity replaces the
// visible one of the same identity.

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
  action?: ToastAction;
  duration: number;
}

export const maxToasts = 3;
export const toastStore = createStore<{ toasts: Toast[] }>(() => ({ toasts: [] }));

let counter = 0;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

export interface ToastOptions {
  id?: string;
  action?: ToastAction;
  duration?: number;
}

export function showToast(kind: ToastKind, text: string, options: ToastOptions = {}): number {
  const key = ++counter;
  const toast: Toast = { key, id: options.id, kind, text, action: options.action, duration: options.duration ?? 4000 };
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
  if (kind !== "loading" && toast.duration > 0) timers.set(key, setTimeout(() => dismissToast(key), toast.duration));
  return key;
}

function clearTimer(key: number): void {
  const timer = timers.get(key);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(key);
}

export function dismissToast(key: number): void {
  clearTimer(key);
  toastStore.setState((s) => ({ toasts: s.toasts.filter((t) => t.key !== key) }));
}

export const toast = {
  success: (text: string, o?: ToastOptions) => showToast("success", text, o),
  info: (text: string, o?: ToastOptions) => showToast("info", text, o),
  warning: (text: string, o?: ToastOptions) => showToast("warning", text, o),
  error: (text: string, o?: ToastOptions) => showToast("error", text, o),
  loading: (text: string, o?: ToastOptions) => showToast("loading", text, o),
};
