// The resizable side panel beside a page's content: dragged within its
// limits, snapped shut below its minimum, toggled by button or keyboard, and
// its width remembered in the layout store.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type HTMLAttributes, type ReactNode, type RefObject } from "react";
import { setPanelWidth, useShellLayout } from "../state/stores";
import { IconButton } from "./button";
import { Icon } from "./icons";

export type PanelName = "sidebar" | "home" | "inspector" | "recording" | "history";

export const panelLimits: Record<PanelName, { initial: number; min: number; max: number }> = {
  sidebar: { initial: 232, min: 208, max: 360 },
  home: { initial: 340, min: 264, max: 480 },
  inspector: { initial: 340, min: 264, max: 480 },
  recording: { initial: 340, min: 264, max: 480 },
  history: { initial: 264, min: 224, max: 420 },
};

export const snapThreshold = 32;
export const sidebarKeepOut = 12;

/** The least width the main content keeps, for a window of the given width. */
export function mainMinWidth(windowWidth: number, beside: PanelName): number {
  const x = Math.max(0, Math.min(384, windowWidth - 208 - 264 - sidebarKeepOut));
  return beside === "sidebar" ? x + 264 + sidebarKeepOut - 1 : x;
}

/**
 * The room a panel has in its group: the group's own width less what the main
 * content keeps. A right panel's group sits inside the main area, so the
 * sidebar and the main card's margin are already taken off its width.
 */
export function panelRoom(groupWidth: number, windowWidth: number, name: PanelName): number {
  return Math.max(0, groupWidth - mainMinWidth(windowWidth, name));
}

/** The width of a shown panel: its stored width within its limits and the room it has. */
export function shownWidth(stored: number, limits: { min: number; max: number }, room: number): number {
  return Math.max(limits.min, Math.min(limits.max, stored, room));
}

/** How far a panel has faded while being dragged towards closing (0 none, 1 all). */
export function snapFade(wouldBe: number, min: number, wasOpen: boolean): number {
  const r = wasOpen ? min - snapThreshold : snapThreshold;
  return Math.min(1, Math.max(0, (r + snapThreshold - wouldBe) / snapThreshold));
}

/** The width a drag leads to: 0 once past the snap point, else within the limits. */
export function dragWidth(wouldBe: number, limits: { min: number; max: number }, wasOpen: boolean, room: number): number {
  const closeBelow = wasOpen ? limits.min - snapThreshold : snapThreshold;
  if (wouldBe < closeBelow) return 0;
  return Math.max(limits.min, Math.min(limits.max, room, wouldBe));
}

export function hitArea(shown: boolean, name: PanelName, coarse: boolean): number {
  if (coarse) return 28;
  if (shown) return 8;
  return name === "sidebar" ? 24 : 1;
}

export interface SidePanelProps {
  name: PanelName;
  label: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  panel: ReactNode;
  children: ReactNode;
  onHandlePointerDown?: (event: React.PointerEvent) => void;
  handleProps?: HTMLAttributes<HTMLDivElement>;
  panelProps?: HTMLAttributes<HTMLDivElement>;
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

/** The element's width as laid out, kept as it is resized; the fallback until it is measured. */
function useLaidOutWidth(ref: RefObject<HTMLElement | null>, fallback: number): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setWidth(el.getBoundingClientRect().width);
    measure();
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return width > 0 ? width : fallback;
}

export function SidePanel({ name, label, open, onOpenChange, panel, children, onHandlePointerDown, handleProps, panelProps }: SidePanelProps) {
  const limits = panelLimits[name];
  const stored = useShellLayout((s) => s.panelWidths[name]) ?? limits.initial;
  const shown = open && panel !== null && panel !== undefined && panel !== false;
  const left = name === "sidebar";
  const windowWidth = useWindowWidth();
  const group = useRef<HTMLDivElement | null>(null);
  const [drag, setDrag] = useState<{ width: number; fade: number; snapping: boolean } | null>(null);
  const dragInfo = useRef<{ offset: number; wasOpen: boolean; width: number } | null>(null);
  const coarse = typeof matchMedia === "function" && matchMedia("(pointer: coarse)").matches;

  const groupWidth = useLaidOutWidth(group, windowWidth);
  const room = panelRoom(groupWidth, windowWidth, name);
  const settled = shownWidth(stored, limits, room);
  const width = drag ? drag.width : shown ? settled : 0;
  // The content keeps the width it has while open, also while closing, so it does not reflow.
  const contentWidth = drag ? Math.max(drag.width, limits.min) : settled;
  // Where even the panel's minimum leaves the main content less than its own, the content gives way.
  const mainMin = Math.max(0, Math.min(mainMinWidth(windowWidth, name), groupWidth - width));

  const distance = useCallback(
    (clientX: number) => {
      const rect = group.current?.getBoundingClientRect();
      if (!rect) return 0;
      return left ? clientX - rect.left : rect.right - clientX;
    },
    [left],
  );

  const endDrag = useCallback(() => {
    const info = dragInfo.current;
    dragInfo.current = null;
    setDrag(null);
    if (info && info.width > 0) setPanelWidth(name, info.width);
  }, [name]);

  useEffect(() => {
    if (!drag) return;
    const move = (event: PointerEvent) => {
      const info = dragInfo.current;
      if (!info) return;
      const wouldBe = distance(event.clientX) - info.offset;
      const next = dragWidth(wouldBe, limits, info.wasOpen, room);
      const wasShown = info.width > 0;
      info.width = next;
      setDrag({ width: next, fade: snapFade(wouldBe, limits.min, info.wasOpen), snapping: wouldBe < limits.min });
      if (wasShown !== next > 0) onOpenChange(next > 0);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", endDrag);
    window.addEventListener("pointercancel", endDrag);
    window.addEventListener("blur", endDrag);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", endDrag);
      window.removeEventListener("pointercancel", endDrag);
      window.removeEventListener("blur", endDrag);
    };
  }, [drag !== null, distance, endDrag, limits, onOpenChange, room]); // eslint-disable-line react-hooks/exhaustive-deps

  const onPointerDown = (event: React.PointerEvent) => {
    onHandlePointerDown?.(event);
    if (event.button !== 0 || event.defaultPrevented) return;
    event.preventDefault();
    dragInfo.current = { offset: distance(event.clientX) - width, wasOpen: shown, width };
    setDrag({ width, fade: 0, snapping: false });
  };

  const reset = () => {
    setPanelWidth(name, limits.initial);
    if (!shown) onOpenChange(true);
  };

  const panelElement = (
    <div
      className="panel"
      style={{ width, ["--panel-fade" as string]: drag ? 1 - drag.fade : 1 }}
      data-hidden={width === 0 ? "" : undefined}
      inert={width === 0 ? true : undefined}
      {...panelProps}
    >
      <div className="panel-inner" style={{ ["--panel-content-w" as string]: `${contentWidth}px` }}>
        {panel}
      </div>
    </div>
  );
  const handle = (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={`调整${label}宽度`}
      aria-valuemin={0}
      aria-valuemax={limits.max}
      aria-valuenow={Math.round(width)}
      tabIndex={0}
      className="panel-handle"
      style={{ ["--hit" as string]: `${hitArea(width > 0, name, coarse)}px` }}
      onPointerDown={onPointerDown}
      onDoubleClick={reset}
      onKeyDown={(event) => {
        if (event.key === "Enter" && !event.repeat) {
          event.preventDefault();
          onOpenChange(!shown);
        }
      }}
      {...handleProps}
    >
      <span />
    </div>
  );
  return (
    <div
      ref={group}
      className={`panel-group${drag ? " dragging" : ""}${drag?.snapping ? " snapping" : ""}`}
      data-panel={name}
    >
      {left ? panelElement : null}
      {left ? handle : null}
      <div className="panel-main" style={{ minWidth: mainMin }}>
        {children}
      </div>
      {left ? null : handle}
      {left ? null : panelElement}
    </div>
  );
}

export function PanelSection({ label, children }: { label: string; children: ReactNode }) {
  return (
    <section className="panel-section" aria-label={label}>
      {children}
    </section>
  );
}

export function PanelToggle({ side, open, onToggle, name, tooltip = true }: { side: "left" | "right"; open: boolean; onToggle: () => void; name: string; tooltip?: boolean }) {
  return (
    <IconButton
      label={`${open ? "收起" : "展开"}${name}`}
      aria-expanded={open}
      variant={side === "left" ? "ghost" : "outline"}
      size={side === "left" ? "medium" : "large"}
      tooltip={tooltip}
      onClick={onToggle}
    >
      <Icon name="sidebar" />
    </IconButton>
  );
}
