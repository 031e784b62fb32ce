// A radio group as keyboards expect it: one Tab stop (the chosen option, or
// the first that can be chosen), and the arrows, Home and End choose the
// neighbouring, first or last option that can be chosen and move the focus
// to it.

import type { KeyboardEvent } from "react";

const forward = new Set(["ArrowRight", "ArrowDown"]);
const back = new Set(["ArrowLeft", "ArrowUp"]);

/** The tab index of `option`: 0 for the group's one Tab stop, -1 for the rest. */
export function radioTabIndex<T>(options: readonly T[], current: T, option: T, enabled: (option: T) => boolean = () => true): 0 | -1 {
  const stop = enabled(current) && options.includes(current) ? current : options.find(enabled);
  return option === stop ? 0 : -1;
}

/** For the group's element: moves the choice and the focus on the arrows, Home and End. */
export function radioGroupKeyDown<T>(
  event: KeyboardEvent<HTMLElement>,
  options: readonly T[],
  current: T,
  choose: (option: T) => void,
  enabled: (option: T) => boolean = () => true,
): void {
  if (event.nativeEvent.isComposing || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const n = options.length;
  const at = options.indexOf(current);
  let to = -1;
  if (forward.has(event.key) || back.has(event.key)) {
    const step = forward.has(event.key) ? 1 : -1;
    for (let i = 1; i <= n && to < 0; i++) {
      const next = (((at < 0 ? (step > 0 ? -1 : 0) : at) + step * i) % n + n) % n;
      if (enabled(options[next])) to = next;
    }
  } else if (event.key === "Home") to = options.findIndex(enabled);
  else if (event.key === "End") to = n - 1 - [...options].reverse().findIndex(enabled);
  else return;
  event.preventDefault();
  if (to < 0 || to >= n) return;
  if (to !== at) choose(options[to]);
  event.currentTarget.querySelectorAll<HTMLElement>('[role="radio"]')[to]?.focus();
}
