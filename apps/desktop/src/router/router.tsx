// A small hash router: one history per window, the route table, navigation
// with memory, and a notification once a route has been rendered.

import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from "react";
import { HashHistory, type HistoryUpdate } from "./history";
import { matchLocation, splitLocation, type MatchedRoute } from "./routes";
import { recordNavigation } from "./memory";

export interface NavigateOptions {
  replace?: boolean;
  /** Marks the navigation as a move in history: it leaves no back target. */
  historyMove?: boolean;
}

type RenderedListener = (location: string) => void;

export class Router {
  readonly history: HashHistory;
  private listeners = new Set<() => void>();
  private renderedListeners = new Set<RenderedListener>();
  private previous: string | undefined;
  private pendingHistoryMove = false;
  private snapshot: { location: string; match: MatchedRoute | undefined; index: number };

  constructor() {
    this.history = new HashHistory();
    this.snapshot = this.read();
    this.history.subscribe(this.onChange);
    this.redirect();
    recordNavigation({ location: this.history.location, previous: undefined, action: "push", delta: 0, historyMove: false });
    this.previous = this.history.location;
  }

  private read() {
    const location = this.history.location;
    return { location, match: matchLocation(location), index: this.history.index };
  }

  private redirect(): boolean {
    const { path, query } = splitLocation(this.history.location);
    if (path === "/settings" || path === "/settings/") {
      const text = query.toString();
      this.history.replace(`/settings/llm${text ? `?${text}` : ""}`);
      return true;
    }
    return false;
  }

  private onChange = (update: HistoryUpdate) => {
    if (this.redirect()) return;
    const historyMove = this.pendingHistoryMove || update.action === "pop";
    this.pendingHistoryMove = false;
    recordNavigation({ location: update.location, previous: this.previous, action: update.action, delta: update.delta, historyMove });
    this.previous = update.location;
    this.snapshot = this.read();
    for (const listener of [...this.listeners]) listener();
  };

  get state() {
    return this.snapshot;
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  navigate(to: string, options: NavigateOptions = {}): void {
    if (options.historyMove) this.pendingHistoryMove = true;
    if (options.replace) this.history.replace(to);
    else if (to !== this.history.location) this.history.push(to);
    else this.pendingHistoryMove = false;
  }

  back(): void {
    this.history.go(-1);
  }

  forward(): void {
    this.history.go(1);
  }

  /** Subscribes to the notification that a route has been rendered. */
  onRendered(listener: RenderedListener): () => void {
    this.renderedListeners.add(listener);
    return () => this.renderedListeners.delete(listener);
  }

  notifyRendered(location: string): void {
    for (const listener of [...this.renderedListeners]) listener(location);
  }
}

let theRouter: Router | undefined;

export function getRouter(): Router {
  if (!theRouter) theRouter = new Router();
  return theRouter;
}

const RouterContext = createContext<Router | null>(null);

export function RouterProvider({ router, children }: { router: Router; children: ReactNode }) {
  return <RouterContext.Provider value={router}>{children}</RouterContext.Provider>;
}

export function useRouter(): Router {
  const router = useContext(RouterContext);
  if (!router) throw new Error("RouterProvider missing");
  return router;
}

export function useRouterState() {
  const router = useRouter();
  return useSyncExternalStore(router.subscribe, () => router.state);
}

export function useNavigate() {
  const router = useRouter();
  return useMemo(() => (to: string, options?: NavigateOptions) => router.navigate(to, options), [router]);
}

/** Tells the router that the current route has been rendered. */
export function RenderedSignal({ location }: { location: string }) {
  const router = useRouter();
  useEffect(() => {
    router.notifyRendered(location);
  }, [router, location]);
  return null;
}
