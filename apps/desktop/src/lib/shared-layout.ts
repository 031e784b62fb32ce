// Elements that share a layout identifier across a page change (the ask
// composer going from the new-conversation page to the conversation) move
// from where the old one stood to where the new one stands instead of
// jumping: the old element's box is remembered when it goes, the new one
// starts there and slides into place (Web Animations API).

import { useLayoutEffect, type RefObject } from "react";

export const layoutMove = { duration: 260, easing: "cubic-bezier(0.22, 1, 0.36, 1)" } as const;

/** How long a departed element's box stays a starting point: one page change, not a later visit. */
const freshMs = 1000;

type Box = Pick<DOMRect, "left" | "bottom">;

const departed = new Map<string, { box: Box; at: number }>();

/**
 * The offset that puts the new box where the old one was, aligned at the
 * left and bottom edges (the composer's controls sit at its bottom, so they
 * move in one piece while the text area's height changes); null when it
 * would not visibly move.
 */
export function layoutOffset(from: Box, to: Box): { dx: number; dy: number } | null {
  const dx = from.left - to.left;
  const dy = from.bottom - to.bottom;
  if (Math.abs(dx) < 1 && Math.abs(dy) < 1) return null;
  return { dx, dy };
}

function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** Moves the element in from where the last element with the same `id` left, if that was just now. */
export function useSharedLayout(ref: RefObject<HTMLElement | null>, id: string | undefined): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !id) return;
    const before = departed.get(id);
    departed.delete(id);
    if (before && performance.now() - before.at < freshMs && !reducedMotion() && typeof el.animate === "function") {
      const offset = layoutOffset(before.box, el.getBoundingClientRect());
      if (offset) el.animate([{ transform: `translate(${offset.dx}px, ${offset.dy}px)` }, { transform: "translate(0, 0)" }], layoutMove);
    }
    return () => {
      // Still in the document here: layout cleanups run before React removes the nodes.
      const box = el.getBoundingClientRect();
      if (box.width > 0 || box.height > 0) departed.set(id, { box, at: performance.now() });
    };
  }, [ref, id]);
}
