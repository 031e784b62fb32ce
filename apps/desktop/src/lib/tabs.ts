// Keyboard movement in a tab list: the arrows, Home and End choose the
// neighbouring, first or last tab and move the focus to it.

import type { KeyboardEvent } from "react";

export function tabListKeyDown<T extends string>(event: KeyboardEvent<HTMLElement>, tabs: readonly T[], current: T, choose: (tab: T) => void): void {
  if (event.nativeEvent.isComposing || event.altKey || event.ctrlKey || event.metaKey) return;
  const at = tabs.indexOf(current);
  const to =
    event.key === "ArrowRight" ? (at + 1) % tabs.length
    : event.key === "ArrowLeft" ? (at - 1 + tabs.length) % tabs.length
    : event.key === "Home" ? 0
    : event.key === "End" ? tabs.length - 1
    : -1;
  if (to < 0) return;
  event.preventDefault();
  if (to !== at) choose(tabs[to]);
  event.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')[to]?.focus();
}
