// The palette's highlighted row: the default for the query until the arrows
// or the pointer move it, kept in view.

import { useEffect, useState, type RefObject } from "react";
import { defaultHighlight, type Item } from "./search-model";

export function useHighlight(items: Item[], query: string, question: boolean, showingOld: boolean, listRef: RefObject<HTMLDivElement | null>) {
  const [moved, setMoved] = useState<{ value: string; key: string } | null>(null);
  // A move holds only for the results it was made on.
  const highlightKey = `${query}\u0000${showingOld}`;
  const fallback = defaultHighlight(items, query !== "", question);
  const highlighted = moved && moved.key === highlightKey && items.some((i) => i.value === moved.value) ? moved.value : fallback;

  useEffect(() => {
    if (!highlighted) return;
    listRef.current?.querySelector(`[data-value="${CSS.escape(highlighted)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [highlighted, listRef]);

  const move = (step: 1 | -1) => {
    if (items.length === 0) return;
    const at = items.findIndex((i) => i.value === highlighted);
    const next = at < 0 ? (step === 1 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
    setMoved({ value: items[next].value, key: highlightKey });
  };
  const point = (value: string) => {
    if (value !== highlighted) setMoved({ value, key: highlightKey });
  };
  return { highlighted, move, point };
}
