// What every modal dialog does while open: the page behind is inert, Tab and
// Shift+Tab stay inside, Escape closes it wherever the focus is, and on
// closing the focus goes back to where it was.

import { useLayoutEffect, useRef, type RefObject } from "react";

const tabbable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

/** The elements of `root` that Tab reaches, in order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(tabbable)).filter((e) => {
    if (e.tabIndex < 0 || e.closest("[inert]")) return false;
    // Hidden elements take no focus; jsdom lays nothing out, so only a style says so there.
    const style = getComputedStyle(e);
    return style.visibility !== "hidden" && style.display !== "none" && !e.closest("[hidden]");
  });
}

// Open modals, the last on top: only the top one handles keys.
const stack: HTMLElement[] = [];

/** The top modal dialog's element, if any. */
export const topModal = (): HTMLElement | undefined => stack[stack.length - 1];

/** Where the focus goes when the element it came from is gone: the page's heading or main region. */
let pageFocusOwed = false;

/** Asks the frame to focus the next page it shows, also its first (after the first-run guide, say). */
export function owePageFocus() {
  pageFocusOwed = true;
}

/** Whether a page focus was asked for; the question is answered once. */
export function takeOwedPageFocus(): boolean {
  const owed = pageFocusOwed;
  pageFocusOwed = false;
  return owed;
}

export function focusPage() {
  const main = document.querySelector<HTMLElement>("main");
  const target = main?.querySelector<HTMLElement>("h1") ?? main;
  if (!target) return;
  if (!target.hasAttribute("tabindex")) target.tabIndex = -1;
  target.focus({ preventScroll: true });
}

/**
 * Makes `panel` modal while `open`: the body's children other than the one
 * holding it are inert. `onClose` runs on Escape unless a control inside took
 * the key. On closing the focus goes to `returnTo`, by default the element
 * that had it at opening.
 */
export function useModal(panel: RefObject<HTMLElement | null>, open: boolean, onClose: () => void, returnTo?: () => HTMLElement | null) {
  const close = useRef(onClose);
  close.current = onClose;
  const origin = useRef(returnTo);
  origin.current = returnTo;
  // Set up as the dialog is drawn, not after: it may take the focus in that
  // same commit, and a key typed before a later effect runs would otherwise
  // reach a dialog that neither closes on Escape nor keeps the page inert.
  useLayoutEffect(() => {
    const own = panel.current;
    if (!open || !own) return;
    const active = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    const previous = origin.current ? origin.current() : active;
    let outer: HTMLElement = own;
    while (outer.parentElement && outer.parentElement !== document.body) outer = outer.parentElement;
    const made: Element[] = [];
    for (const child of Array.from(document.body.children)) {
      if (child === outer || child.hasAttribute("inert") || child.tagName === "SCRIPT") continue;
      child.setAttribute("inert", "");
      made.push(child);
    }
    stack.push(own);

    const onKey = (event: KeyboardEvent) => {
      if (topModal() !== own) return;
      const active = document.activeElement;
      // A popup opened from the dialog (a menu, a picker) keeps its own keys.
      if (active && !own.contains(active) && active !== document.body && !active.closest("[inert]")) return;
      if (event.key === "Escape") {
        if (event.defaultPrevented || event.isComposing) return;
        event.preventDefault();
        close.current();
      } else if (event.key === "Tab") {
        const items = tabbables(own);
        if (items.length === 0) {
          event.preventDefault();
          own.focus();
          return;
        }
        const at = active ? items.indexOf(active as HTMLElement) : -1;
        const next = event.shiftKey ? (at <= 0 ? items[items.length - 1] : null) : at < 0 || at === items.length - 1 ? items[0] : null;
        if (next) {
          event.preventDefault();
          next.focus();
        }
      }
    };
    // Focus that lands behind the dialog (a page focusing something of its own) comes back.
    const onFocus = (event: FocusEvent) => {
      if (topModal() !== own) return;
      const target = event.target;
      if (target instanceof Element && !own.contains(target) && target.closest("[inert]")) (tabbables(own)[0] ?? own).focus();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocus);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocus);
      stack.splice(stack.indexOf(own), 1);
      for (const child of made) child.removeAttribute("inert");
      // Only when the focus was in the dialog or fell out of it: the closing
      // action may have moved it somewhere on purpose.
      const now = document.activeElement;
      if (now && now !== document.body && !own.contains(now) && now.isConnected) return;
      if (previous?.isConnected && !previous.closest("[inert]")) previous.focus({ preventScroll: true });
      else focusPage();
    };
  }, [open, panel]);
}
