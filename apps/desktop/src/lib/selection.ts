// Picking several listed meetings: toggle one, extend a range from the
// anchor (Shift), select all, clear. The state is kept as picked ids and an
// anchor; only ids that are still listed count.

import { useCallback, useMemo, useState } from "react";

export interface SelectionState {
  picked: string[];
  anchor: string | null;
}

export const emptySelection: SelectionState = { picked: [], anchor: null };

export function toggle(state: SelectionState, id: string): SelectionState {
  const picked = state.picked.includes(id) ? state.picked.filter((x) => x !== id) : [...state.picked, id];
  return { picked, anchor: id };
}

/** Adds every id from the anchor to `id` (inclusive, list order). */
export function extend(state: SelectionState, id: string, listed: string[]): SelectionState {
  const at = listed.indexOf(id);
  const from = state.anchor === null ? -1 : listed.indexOf(state.anchor);
  if (at < 0) return state;
  if (from < 0) {
    const picked = state.picked.includes(id) ? state.picked : [...state.picked, id];
    return { picked, anchor: state.anchor === null ? id : state.anchor };
  }
  const [lo, hi] = from <= at ? [from, at] : [at, from];
  const range = listed.slice(lo, hi + 1);
  const picked = [...state.picked, ...range.filter((x) => !state.picked.includes(x))];
  return { picked, anchor: state.anchor };
}

export function pick(state: SelectionState, id: string, shift: boolean, listed: string[]): SelectionState {
  return shift ? extend(state, id, listed) : toggle(state, id);
}

/** The picked ids that are still listed, in list order. */
export function selectedIds(state: SelectionState, listed: string[]): string[] {
  const picked = new Set(state.picked);
  return listed.filter((id) => picked.has(id));
}

export interface Selection {
  ids: string[];
  toggle(id: string): void;
  extend(id: string): void;
  pick(id: string, shift: boolean): void;
  selectAll(): void;
  clear(): void;
}

export function useSelection(listed: string[]): Selection {
  const [state, setState] = useState<SelectionState>(emptySelection);
  const ids = useMemo(() => selectedIds(state, listed), [state, listed]);
  const latest = useCallback((fn: (s: SelectionState) => SelectionState) => setState(fn), []);
  return useMemo(
    () => ({
      ids,
      toggle: (id: string) => latest((s) => toggle(s, id)),
      extend: (id: string) => latest((s) => extend(s, id, listed)),
      pick: (id: string, shift: boolean) => latest((s) => pick(s, id, shift, listed)),
      selectAll: () => latest((s) => ({ picked: [...listed], anchor: s.anchor })),
      clear: () => latest(() => emptySelection),
    }),
    [ids, latest, listed],
  );
}
