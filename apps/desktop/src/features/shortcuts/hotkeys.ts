// Keyboard shortcuts, the replay of application-menu presses as shortcuts,
// and the menu hookup with the shell.

import { useEffect } from "react";
import { invoke, listen } from "../../shell/bridge";
import { hotkeyStore, type ShortcutId } from "../../state/stores";
import { useLatest } from "../../lib/hooks";

export const isMac = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
export const modLabel = isMac ? "⌘" : "Ctrl";

export interface ShortcutInfo {
  id: ShortcutId;
  label: string;
  keys: string[];
  binding: string;
  menuKey?: string;
  scope?: string;
}

export const shortcutTable: ShortcutInfo[] = [
  { id: "record", label: "新建会议", keys: [modLabel, "N"], binding: "mod+n", menuKey: "N" },
  { id: "search", label: "搜索", keys: [modLabel, "K"], binding: "mod+k", menuKey: "K" },
  { id: "settings", label: "打开设置", keys: [modLabel, ","], binding: "mod+comma", menuKey: "," },
  { id: "play", label: "播放或暂停", keys: ["空格"], binding: "space", scope: "会议详情" },
  { id: "seek", label: "快退、快进 5 秒", keys: ["←", "→"], binding: "arrowleft,arrowright", scope: "会议详情" },
];

let replaying = false;

/** The physical key code a combination's key names. */
export function keyCode(key: string): string {
  if (/^[a-z]$/.test(key)) return `Key${key.toUpperCase()}`;
  if (/^[0-9]$/.test(key)) return `Digit${key}`;
  const named: Record<string, string> = {
    comma: "Comma",
    ",": "Comma",
    space: "Space",
    arrowleft: "ArrowLeft",
    arrowright: "ArrowRight",
    arrowup: "ArrowUp",
    arrowdown: "ArrowDown",
    enter: "Enter",
    escape: "Escape",
  };
  return named[key] ?? key;
}

interface Combo {
  mod: boolean;
  shift: boolean;
  alt: boolean;
  code: string;
}

export function parseCombo(combo: string): Combo[] {
  return combo.split(",").map((one) => {
    const parts = one.trim().toLowerCase().split("+");
    const key = parts[parts.length - 1];
    return { mod: parts.includes("mod"), shift: parts.includes("shift"), alt: parts.includes("alt"), code: keyCode(key) };
  });
}

export function matchesCombo(event: KeyboardEvent, combos: Combo[]): boolean {
  const mod = isMac ? event.metaKey : event.ctrlKey;
  const otherMod = isMac ? event.ctrlKey : event.metaKey;
  return combos.some((c) => c.code === event.code && c.mod === mod && !otherMod && c.shift === event.shiftKey && c.alt === event.altKey);
}

const inTextField = (el: Element | null) =>
  !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || (el as HTMLElement).isContentEditable);

export interface HotkeyOptions {
  enabled?: boolean;
  shortcut?: ShortcutId;
  inInput?: boolean;
  inModal?: boolean;
}

export function hotkeyApplies(event: KeyboardEvent, combo: string, options: HotkeyOptions): boolean {
  const { enabled = true, shortcut, inModal = false } = options;
  const inInput = options.inInput ?? combo.includes("mod+");
  if (!enabled) return false;
  if (shortcut && !replaying && hotkeyStore.getState().disabled.includes(shortcut)) return false;
  if (event.defaultPrevented || event.isComposing) return false;
  const target = (event.target instanceof Element ? event.target : document.activeElement) as Element | null;
  if (!inInput && inTextField(target)) return false;
  if (!inInput && target?.closest('[role="menu"], [role="listbox"], [role="dialog"]')) return false;
  if (event.code === "Space" && target?.closest('button, a, [role="tab"], [role="switch"]')) return false;
  if (event.code.startsWith("Arrow") && target?.closest('[role="tablist"], [role="radiogroup"], [role="slider"], [role="separator"]')) return false;
  if (!inModal && document.querySelector("[data-modal]")) return false;
  return true;
}

export function useHotkey(combo: string, handler: (event: KeyboardEvent) => void, options: HotkeyOptions = {}): void {
  const latest = useLatest({ handler, options });
  useEffect(() => {
    const combos = parseCombo(combo);
    const repeats = combos.every((c) => c.code.startsWith("Arrow"));
    const onKey = (event: KeyboardEvent) => {
      if (!matchesCombo(event, combos)) return;
      if (!hotkeyApplies(event, combo, latest.current.options)) return;
      event.preventDefault();
      if (event.repeat && !repeats) return;
      latest.current.handler(event);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [combo, latest]);
}

/** Replays a menu key as the matching shortcut; disabled shortcuts count as enabled meanwhile. */
export function pressMenuKey(key: string): void {
  const lower = key.toLowerCase();
  const code = keyCode(lower);
  const event = new KeyboardEvent("keydown", {
    key: lower,
    code,
    metaKey: isMac,
    ctrlKey: !isMac,
    bubbles: true,
    cancelable: true,
  });
  replaying = true;
  try {
    document.dispatchEvent(event);
  } finally {
    replaying = false;
  }
}

export function hiddenMenuKeys(disabled: ShortcutId[]): string[] {
  return shortcutTable.filter((s) => s.menuKey && disabled.includes(s.id)).map((s) => s.menuKey!);
}

/** Inside the shell: context-menu suppression, menu presses and the menu's accelerators. */
export function hookUpMenu(): () => void {
  const onContextMenu = (event: MouseEvent) => {
    if (event.defaultPrevented) return;
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest("input, textarea, [contenteditable=''], [contenteditable='true'], [contenteditable='plaintext-only']")) return;
    if ((window.getSelection()?.toString() ?? "") !== "") return;
    event.preventDefault();
  };
  document.addEventListener("contextmenu", onContextMenu);
  const unlisten = listen("menu:press", (key) => {
    if (typeof key === "string") pressMenuKey(key.toLowerCase());
  });
  let last = "";
  const sync = (disabled: ShortcutId[]) => {
    const hidden = hiddenMenuKeys(disabled);
    const text = JSON.stringify(hidden);
    if (text === last) return;
    last = text;
    invoke("set_menu_shortcuts", { hidden }).catch(() => undefined);
  };
  const initial = hotkeyStore.getState().disabled;
  if (initial.length > 0) sync(initial);
  else last = "[]";
  const unsubscribe = hotkeyStore.subscribe((s) => sync(s.disabled));
  return () => {
    document.removeEventListener("contextmenu", onContextMenu);
    unlisten();
    unsubscribe();
  };
}
