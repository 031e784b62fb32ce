// The small interface stores: shortcuts, layout, theme, and the in-memory
// dialog stores.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { createVersionedStore } from "./persisted";
import type { Appearance, Folder } from "../api/types";

// Shortcuts.

export const shortcutIds = ["record", "search", "settings", "play", "seek"] as const;
export type ShortcutId = (typeof shortcutIds)[number];

export interface HotkeyState {
  disabled: ShortcutId[];
}

export const hotkeyOptions = {
  key: "kelvary.hotkeys",
  version: 1,
  defaults: { disabled: [] } as HotkeyState,
  migrate(state: unknown, fromVersion: number): HotkeyState {
    if (fromVersion === 0 && state && typeof state === "object" && (state as { enabled?: unknown }).enabled === false) {
      return { disabled: [...shortcutIds] };
    }
    return { disabled: [] };
  },
};

export const hotkeyStore = createVersionedStore<HotkeyState>(hotkeyOptions);

// Only known ids count; anything else a stored list holds is ignored.
hotkeyStore.setState((s) => ({ disabled: s.disabled.filter((id): id is ShortcutId => (shortcutIds as readonly string[]).includes(id)) }));

export function setShortcutEnabled(id: ShortcutId, enabled: boolean): void {
  const { disabled } = hotkeyStore.getState();
  if (enabled) hotkeyStore.setState({ disabled: disabled.filter((d) => d !== id) });
  else if (!disabled.includes(id)) hotkeyStore.setState({ disabled: [...disabled, id] });
}

export const useHotkeyStore = <T>(selector: (s: HotkeyState) => T) => useStore(hotkeyStore, selector);

// Layout.

export interface ShellLayout {
  panelWidths: Record<string, number>;
  recordingRailOpen: boolean;
  sidebarCollapsed: boolean;
  inspectorOpen: boolean;
  sourceOpen: boolean;
  homeRailOpen: boolean;
  // Whether the archive ("") or a folder had anything beside its list when
  // last shown: its place is kept for it while the next start loads.
  homeRails: Record<string, boolean>;
  askHistoryOpen: boolean;
}

export const shellLayoutOptions = {
  key: "kelvary.shell",
  version: 0,
  defaults: {
    panelWidths: {},
    recordingRailOpen: true,
    sidebarCollapsed: false,
    inspectorOpen: true,
    sourceOpen: false,
    homeRailOpen: true,
    homeRails: {},
    askHistoryOpen: true,
  } as ShellLayout,
};

export const shellLayoutStore = createVersionedStore<ShellLayout>(shellLayoutOptions);

// Widths that are not whole positive numbers are forgotten.
shellLayoutStore.setState((s) => ({
  panelWidths: Object.fromEntries(
    Object.entries(s.panelWidths).filter(([, w]) => typeof w === "number" && Number.isFinite(w) && w > 0),
  ),
}));
export const useShellLayout = <T>(selector: (s: ShellLayout) => T) => useStore(shellLayoutStore, selector);

export function setPanelWidth(name: string, width: number): void {
  const widths = shellLayoutStore.getState().panelWidths;
  const rounded = Math.round(width);
  if (widths[name] === rounded) return;
  shellLayoutStore.setState({ panelWidths: { ...widths, [name]: rounded } });
}

// Theme.

export const appearanceKey = "kelvary.appearance";

export interface ThemeState {
  appearance: Appearance;
  resolved: "light" | "dark";
}

function systemDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

function savedAppearance(): Appearance {
  try {
    const value = localStorage.getItem(appearanceKey);
    return value === "light" || value === "dark" ? value : "system";
  } catch {
    return "system";
  }
}

export function resolveAppearance(appearance: Appearance, dark = systemDark()): "light" | "dark" {
  return appearance === "system" ? (dark ? "dark" : "light") : appearance;
}

export const themeStore = createStore<ThemeState>(() => {
  const appearance = savedAppearance();
  return { appearance, resolved: resolveAppearance(appearance) };
});

function applyTheme(resolved: "light" | "dark"): void {
  if (typeof document !== "undefined") document.documentElement.setAttribute("data-theme", resolved);
}

applyTheme(themeStore.getState().resolved);
themeStore.subscribe((s) => applyTheme(s.resolved));

if (typeof matchMedia === "function") {
  matchMedia("(prefers-color-scheme: dark)").addEventListener?.("change", (event) => {
    const { appearance } = themeStore.getState();
    if (appearance === "system") themeStore.setState({ resolved: event.matches ? "dark" : "light" });
  });
}

export function setAppearance(appearance: Appearance): void {
  try {
    localStorage.setItem(appearanceKey, appearance);
  } catch {
    // Only the first paint of the next start depends on it.
  }
  const current = themeStore.getState();
  const resolved = resolveAppearance(appearance);
  if (current.appearance !== appearance || current.resolved !== resolved) themeStore.setState({ appearance, resolved });
}

export const useTheme = <T>(selector: (s: ThemeState) => T) => useStore(themeStore, selector);

// Search dialog.

export interface SearchDialogState {
  openedBy: string | null;
  lastQuery: string;
  /** What was typed into the stand-in while the dialog's code was loading. */
  typed: string;
}

export const searchDialogStore = createStore<SearchDialogState>(() => ({ openedBy: null, lastQuery: "", typed: "" }));
// Where the focus was when the dialog opened: it goes back there on closing.
let searchOrigin: HTMLElement | null = null;
export const searchOriginElement = () => searchOrigin;
export const openSearch = (by: string) => {
  const active = typeof document === "undefined" ? null : document.activeElement;
  searchOrigin = active instanceof HTMLElement && active !== document.body ? active : null;
  searchDialogStore.setState({ openedBy: by });
};
export const closeSearch = (query = "") => searchDialogStore.setState({ openedBy: null, lastQuery: query, typed: "" });

// Folder dialog.

export interface FolderDialogState {
  open: boolean;
  editing: Folder | null;
  openings: number;
  onCreated?: (folder: Folder) => void;
}

export const folderDialogStore = createStore<FolderDialogState>(() => ({ open: false, editing: null, openings: 0 }));
export function openCreateFolder(onCreated?: (folder: Folder) => void): void {
  folderDialogStore.setState((s) => ({ open: true, editing: null, openings: s.openings + 1, onCreated }));
}
export function openEditFolder(folder: Folder): void {
  folderDialogStore.setState((s) => ({ open: true, editing: folder, openings: s.openings + 1, onCreated: undefined }));
}
export function closeFolderDialog(): void {
  folderDialogStore.setState({ open: false });
}
