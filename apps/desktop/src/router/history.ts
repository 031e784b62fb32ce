// Hash history of one window. Each entry carries its index so that a pop can
// tell back, forward and jumps apart.

export type HistoryAction = "push" | "replace" | "pop";

export interface HistoryUpdate {
  location: string;
  action: HistoryAction;
  /** For pops: how many entries were moved (negative is back). */
  delta: number;
}

type Listener = (update: HistoryUpdate) => void;

function readLocation(): string {
  const hash = window.location.hash.replace(/^#/, "");
  return hash.startsWith("/") ? hash : `/${hash}`;
}

function stateIndex(state: unknown): number | undefined {
  const idx = (state as { idx?: unknown } | null)?.idx;
  return typeof idx === "number" ? idx : undefined;
}

export class HashHistory {
  private listeners = new Set<Listener>();
  private idx: number;
  location: string;

  constructor() {
    this.location = readLocation();
    const idx = stateIndex(window.history.state);
    this.idx = idx ?? 0;
    if (idx === undefined) window.history.replaceState({ ...(window.history.state ?? {}), idx: 0 }, "");
    window.addEventListener("popstate", this.onPop);
  }

  dispose(): void {
    window.removeEventListener("popstate", this.onPop);
  }

  get index(): number {
    return this.idx;
  }

  private onPop = (event: PopStateEvent) => {
    const location = readLocation();
    const idx = stateIndex(event.state);
    if (idx === undefined) {
      // The hash was edited by hand: a new entry.
      this.idx += 1;
      window.history.replaceState({ idx: this.idx }, "");
      this.location = location;
      this.emit({ location, action: "push", delta: 0 });
      return;
    }
    const delta = idx - this.idx;
    this.idx = idx;
    this.location = location;
    this.emit({ location, action: "pop", delta });
  };

  push(location: string): void {
    this.idx += 1;
    window.history.pushState({ idx: this.idx }, "", `#${location}`);
    this.location = location;
    this.emit({ location, action: "push", delta: 0 });
  }

  replace(location: string): void {
    window.history.replaceState({ idx: this.idx }, "", `#${location}`);
    this.location = location;
    this.emit({ location, action: "replace", delta: 0 });
  }

  go(n: number): void {
    window.history.go(n);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private emit(update: HistoryUpdate): void {
    for (const listener of [...this.listeners]) listener(update);
  }
}
