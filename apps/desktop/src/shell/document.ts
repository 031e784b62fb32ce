// Preparing the document for the desktop shell, and telling it that the
// main window has something to show.

import { emitTo, inShell, windowLabel } from "./bridge";

export function setupShellDocument(root: HTMLElement = document.documentElement): () => void {
  if (!inShell()) return () => {};
  root.setAttribute("data-shell", "");
  const inset = window.kelvaryTrafficInset;
  if (typeof inset === "number" && Number.isFinite(inset)) root.style.setProperty("--traffic-lights-w", `${inset}px`);
  const update = () => {
    if (window.innerHeight === window.screen.height) root.setAttribute("data-fullscreen", "");
    else root.removeAttribute("data-fullscreen");
  };
  update();
  window.addEventListener("resize", update);
  return () => window.removeEventListener("resize", update);
}

let signalled = false;

/** Once per page load, in the main window only. */
export function signalReady(): void {
  if (signalled || !inShell() || windowLabel() !== "main") return;
  signalled = true;
  emitTo("main", "window:ready").catch(() => undefined);
}
