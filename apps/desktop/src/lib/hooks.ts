// Timing and small interaction hooks shared by the pages.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

/** The element's client width, kept as it is resized; null until it is measured. */
export function useElementWidth(ref: RefObject<HTMLElement | null>): number | null {
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

export function useInterval(callback: () => void, ms: number | null | undefined): void {
  const latest = useLatest(callback);
  useEffect(() => {
    if (ms === null || ms === undefined) return;
    const id = setInterval(() => latest.current(), ms);
    return () => clearInterval(id);
  }, [ms, latest]);
}

export function useUnmount(callback: () => void): void {
  const latest = useLatest(callback);
  useEffect(() => () => latest.current(), [latest]);
}

export function useIsMounted(): () => boolean {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return useCallback(() => mounted.current, []);
}

/** True only once the flag has stayed true for the delay; false at once when it drops. */
export function useDelayedFlag(flag: boolean, delay = 150): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!flag) {
      setShown(false);
      return;
    }
    const id = setTimeout(() => setShown(true), delay);
    return () => clearTimeout(id);
  }, [flag, delay]);
  return flag && shown;
}

export function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useInterval(() => setNow(Date.now()), 30_000);
  return now;
}

export function nextMidnight(from: number): number {
  const d = new Date(from);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
}

export function useToday(): number {
  const [today, setToday] = useState(startOfToday);
  useEffect(() => {
    const id = setTimeout(() => setToday(startOfToday()), nextMidnight(Date.now()) - Date.now() + 1000);
    return () => clearTimeout(id);
  }, [today]);
  return today;
}

function startOfToday(): number {
  const d = new Date();
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Scroll memory: one window-wide map from key to offset.

const scrollOffsets = new Map<string, number>();

export function savedScrollTop(_element: HTMLElement | null, key: string, initial?: number): number {
  return scrollOffsets.get(key) ?? initial ?? 0;
}

export function useScrollMemory(ref: RefObject<HTMLElement | null>, options: { key: string; initial?: number }): void {
  const { key, initial } = options;
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const target = savedScrollTop(element, key, initial);
    let restoring = true;
    let attempts = 0;
    let frame = 0;
    let expected = -1;
    const stop = () => {
      restoring = false;
      cancelAnimationFrame(frame);
    };
    const apply = () => {
      if (!restoring) return;
      if (expected >= 0 && Math.abs(element.scrollTop - expected) > 1) return stop();
      element.scrollTop = target;
      expected = element.scrollTop;
      attempts += 1;
      if (Math.abs(element.scrollTop - target) <= 1 || attempts >= 30) return stop();
      frame = requestAnimationFrame(apply);
    };
    apply();
    const userEvents = ["wheel", "touchstart", "keydown", "pointerdown"] as const;
    for (const name of userEvents) element.addEventListener(name, stop, { passive: true });
    const onScroll = () => {
      if (!restoring) scrollOffsets.set(key, element.scrollTop);
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      stop();
      for (const name of userEvents) element.removeEventListener(name, stop);
      element.removeEventListener("scroll", onScroll);
    };
  }, [ref, key, initial]);
}

// In-place editing of plain text.

export function normalizeText(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

export function useInlineEdit<E extends HTMLElement>(options: {
  value: string;
  onCommit: (text: string) => void;
  /** Called once editing ends, with where the focus went: null when nowhere (Enter, Escape, the window left). */
  onEnd?: (next: Element | null) => void;
}) {
  const ref = useRef<E | null>(null);
  const start = useRef<string | null>(null);
  const latest = useLatest(options);

  // The text goes in as soon as the element is there, before any layout
  // effect of the caller focuses it: an editor mounted later (opened by a
  // double-click or a menu) gets it too, not only one mounted with the hook.
  const filled = useRef<{ el: E | null; value: string | null }>({ el: null, value: null });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || (filled.current.el === el && filled.current.value === options.value)) return;
    filled.current = { el, value: options.value };
    if (start.current === null && el.textContent !== options.value) el.textContent = options.value;
  });

  const commit = useCallback(() => {
    const el = ref.current;
    const begun = start.current;
    if (begun === null) return;
    const text = normalizeText(el?.textContent ?? "");
    if (text !== "" && text !== begun) latest.current.onCommit(text);
    else if (el) el.textContent = latest.current.value;
  }, [latest]);

  useEffect(
    () => () => {
      // Leaving the page while editing still keeps a changed title.
      const begun = start.current;
      if (begun === null) return;
      const text = normalizeText(ref.current?.textContent ?? "");
      if (text !== "" && text !== begun) latest.current.onCommit(text);
    },
    [latest],
  );

  const props = {
    ref,
    contentEditable: "plaintext-only" as unknown as boolean,
    suppressContentEditableWarning: true,
    onFocus: () => {
      // What an edit is measured against: the value shown, never what the
      // element happens to hold at the moment it is focused.
      start.current = normalizeText(latest.current.value);
    },
    onBlur: (event: React.FocusEvent) => {
      commit();
      start.current = null;
      window.getSelection()?.removeAllRanges();
      latest.current.onEnd?.(event.relatedTarget instanceof Element ? event.relatedTarget : null);
    },
    onKeyDown: (event: React.KeyboardEvent) => {
      if (event.nativeEvent.isComposing) return;
      if (event.key === "Enter") {
        event.preventDefault();
        ref.current?.blur();
      } else if (event.key === "Escape") {
        event.preventDefault();
        if (ref.current) ref.current.textContent = latest.current.value;
        start.current = normalizeText(latest.current.value);
        ref.current?.blur();
      }
    },
  };
  return props;
}
