// How a conversation scrolls: pinned to the newest text until the user
// scrolls, a question asked here brought up to the top, and the buttons to
// the start and to the newest text when either is out of view.

import { useLayoutEffect, useRef, useState, type RefObject, type UIEvent } from "react";
import { IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import type { Turn } from "./logic";

/** `turns` are counted only once loaded, so that the first page of them is not taken for a new question. */
export function useConversationScroll(turns: Turn[], loaded: boolean) {
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  // A question asked here is brought up to the top of the view, keeping 64 px of the turn before it.
  const anchor = useRef<string | null>(null);
  const seenTurns = useRef<number | null>(null);
  if (loaded) {
    if (seenTurns.current !== null && turns.length > seenTurns.current) anchor.current = turns[turns.length - 1].question.id;
    seenTurns.current = turns.length;
  }
  const [edges, setEdges] = useState({ top: true, bottom: true });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !pinned.current) return;
    const bottom = el.scrollHeight - el.clientHeight;
    const turn = anchor.current ? el.querySelector<HTMLElement>(`[data-turn="${CSS.escape(anchor.current)}"]`) : null;
    // Until the answer fills the view the bottom follows it; then the question stays where it reached.
    el.scrollTop = turn ? Math.min(bottom, turn.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop - 64) : bottom;
  });
  const release = () => {
    pinned.current = false;
    anchor.current = null;
  };
  const pin = () => {
    pinned.current = true;
  };
  const onScroll = (e: UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    const bottom = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
    if (bottom && !anchor.current) pinned.current = true;
    const top = el.scrollTop < 8;
    if (top !== edges.top || bottom !== edges.bottom) setEdges({ top, bottom });
  };
  const toLatest = () => {
    pinned.current = true;
    anchor.current = null;
    const el = scroller.current;
    el?.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  };
  return { scroller, edges, release, pin, onScroll, toLatest };
}

export function JumpButtons({ edges, scroller, toLatest }: { edges: { top: boolean; bottom: boolean }; scroller: RefObject<HTMLDivElement | null>; toLatest: () => void }) {
  if (edges.top && edges.bottom) return null;
  return (
    <div className="conversation-jumps">
      {!edges.top ? (
        <IconButton label="回到开头" size="small" variant="outline" onClick={() => scroller.current?.scrollTo({ top: 0, behavior: "smooth" })}>
          <Icon name="up" size={14} />
        </IconButton>
      ) : null}
      {!edges.bottom ? (
        <IconButton label="跳到最新" size="small" variant="outline" onClick={toLatest}>
          <Icon name="down" size={14} />
        </IconButton>
      ) : null}
    </div>
  );
}
