// Which component each route shows. Pages other than the home page are
// separate chunks, loaded on first visit or when a link to them is pointed at.

import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { RouteId } from "../router/routes";
import { setRoutePreloader } from "../router/preload";
import { HomePage } from "./home/home";

type Loader = () => Promise<{ default: ComponentType }>;

const loaders: Partial<Record<RouteId, Loader>> = {
  meeting: () => import("./meeting/meeting"),
  recording: () => import("./recording"),
  ask: () => import("./ask").then((m) => ({ default: m.AskPage })),
  thread: () => import("./ask").then((m) => ({ default: m.ThreadPage })),
  calendar: () => import("./calendar/calendar"),
  trash: () => import("./trash"),
  settingsSection: () => import("./settings"),
  onboarding: () => import("./onboarding"),
  mini: () => import("./mini").then((m) => ({ default: m.MiniRecorderPage })),
  popover: () => import("./mini").then((m) => ({ default: m.PopoverPage })),
};

const lazyPages = new Map<RouteId, LazyExoticComponent<ComponentType>>();

export function pageFor(id: RouteId): ComponentType {
  if (id === "home" || id === "folder" || id === "settings") return HomePage;
  let page = lazyPages.get(id);
  if (!page) {
    page = lazy(loaders[id]!);
    lazyPages.set(id, page);
  }
  return page;
}

export function preloadRoute(id: RouteId): void {
  loaders[id]?.().catch(() => undefined);
}

setRoutePreloader(preloadRoute);
