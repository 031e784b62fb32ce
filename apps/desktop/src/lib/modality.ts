// Keeps data-input on the root element: "pointer" or "keyboard", so that
// focus rings show only for keyboard users.

const navigationKeys = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End"]);

export function trackInputModality(root: HTMLElement = document.documentElement): () => void {
  const held = new Set<string>();
  const set = (value: "pointer" | "keyboard") => {
    if (root.getAttribute("data-input") !== value) root.setAttribute("data-input", value);
  };
  set("pointer");
  const onPointer = () => set("pointer");
  const onKeyDown = (event: KeyboardEvent) => {
    if (navigationKeys.has(event.key)) held.add(event.key);
    if (event.isComposing || event.metaKey || event.ctrlKey) return;
    if (event.key === "Tab" || event.key === "Escape" || event.key === "Enter") set("keyboard");
  };
  const onKeyUp = (event: KeyboardEvent) => held.delete(event.key);
  const onFocus = () => {
    if (held.size > 0) set("keyboard");
  };
  const onBlur = () => held.clear();
  document.addEventListener("pointerdown", onPointer, true);
  document.addEventListener("keydown", onKeyDown, true);
  document.addEventListener("keyup", onKeyUp, true);
  document.addEventListener("focusin", onFocus, true);
  window.addEventListener("blur", onBlur);
  return () => {
    document.removeEventListener("pointerdown", onPointer, true);
    document.removeEventListener("keydown", onKeyDown, true);
    document.removeEventListener("keyup", onKeyUp, true);
    document.removeEventListener("focusin", onFocus, true);
    window.removeEventListener("blur", onBlur);
  };
}

export function usingKeyboard(): boolean {
  return document.documentElement.getAttribute("data-input") === "keyboard";
}
