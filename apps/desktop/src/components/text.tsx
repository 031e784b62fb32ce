import { useRef } from "react";
import { Tooltip, type Side } from "./tooltip";

/** Text cut to a number of lines; the full text shows in a tooltip only when really cut. */
export function TruncatedText({ children, lines = 1, side = "top" }: { children: string; lines?: 1 | 2 | 3; side?: Side }) {
  const ref = useRef<HTMLSpanElement | null>(null);
  const isCut = (el: HTMLElement) =>
    lines === 1 ? el.scrollWidth - el.clientWidth > 1 : el.scrollHeight - el.clientHeight > 1;
  return (
    <Tooltip content={children} side={side} shouldOpen={isCut}>
      <span
        ref={ref}
        tabIndex={-1}
        className={lines === 1 ? "truncate-1" : "truncate-n"}
        style={lines === 1 ? { display: "block" } : { WebkitLineClamp: lines }}
      >
        {children}
      </span>
    </Tooltip>
  );
}
