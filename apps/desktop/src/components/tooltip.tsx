// Tooltips: open after 500 ms, close at once; focus opens one only for
// keyboard users.

import { cloneElement, useCallback, useEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { usingKeyboard } from "../lib/modality";

export const tooltipDelays = { open: 500, close: 0 };

export type Side = "top" | "bottom" | "left" | "right";

interface TooltipProps {
  content: ReactNode;
  side?: Side;
  disabled?: boolean;
  /** Asked when about to open; false keeps it closed. */
  shouldOpen?: (trigger: HTMLElement) => boolean;
  children: ReactElement<Record<string, unknown>>;
}

function place(rect: DOMRect, side: Side): React.CSSProperties {
  switch (side) {
    case "top":
      return { left: rect.left + rect.width / 2, top: rect.top - 6, transform: "translate(-50%, -100%)" };
    case "left":
      return { left: rect.left - 6, top: rect.top + rect.height / 2, transform: "translate(-100%, -50%)" };
    case "right":
      return { left: rect.right + 6, top: rect.top + rect.height / 2, transform: "translateY(-50%)" };
    default:
      return { left: rect.left + rect.width / 2, top: rect.bottom + 6, transform: "translateX(-50%)" };
  }
}

export function Tooltip({ content, side = "bottom", disabled, shouldOpen, children }: TooltipProps) {
  const [style, setStyle] = useState<React.CSSProperties | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const trigger = useRef<HTMLElement | null>(null);

  const close = useCallback(() => {
    clearTimeout(timer.current);
    setStyle(null);
  }, []);
  useEffect(() => close, [close]);
  useEffect(() => {
    if (disabled) close();
  }, [disabled, close]);

  const open = (element: HTMLElement) => {
    if (disabled) return;
    trigger.current = element;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      if (!trigger.current?.isConnected) return;
      if (shouldOpen && !shouldOpen(trigger.current)) return;
      setStyle(place(trigger.current.getBoundingClientRect(), side));
    }, tooltipDelays.open);
  };

  const props = children.props as Record<string, ((e: React.SyntheticEvent) => void) | undefined>;
  const chain = (name: string, fn: (e: React.SyntheticEvent) => void) => (e: React.SyntheticEvent) => {
    props[name]?.(e);
    fn(e);
  };
  const child = cloneElement(children, {
    onPointerEnter: chain("onPointerEnter", (e) => open(e.currentTarget as HTMLElement)),
    onPointerLeave: chain("onPointerLeave", close),
    onPointerDown: chain("onPointerDown", close),
    onFocus: chain("onFocus", (e) => {
      if (usingKeyboard()) open(e.currentTarget as HTMLElement);
    }),
    onBlur: chain("onBlur", close),
  });
  return (
    <>
      {child}
      {style && content !== undefined && content !== null && content !== ""
        ? createPortal(
            <div className="tooltip" role="tooltip" style={style}>
              {content}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}

const isCut = (el: HTMLElement) => el.scrollWidth > el.clientWidth + 1;

/** A name cut to one line with an ellipsis, shown whole in a tooltip when cut. */
export function CutText({ text, side = "bottom", className = "truncate-1" }: { text: string; side?: Side; className?: string }) {
  return (
    <Tooltip content={text} side={side} shouldOpen={isCut}>
      <span className={className}>{text}</span>
    </Tooltip>
  );
}
