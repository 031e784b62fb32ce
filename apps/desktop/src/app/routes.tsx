// Which component each route shows. Pages other than the home page are
// separate chunks, loaded on first visit or when a link to them is pointed at.

import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { RouteId } from "../router/routes";
import { setRoutePreloader } from "../router/preload";
import { HomePage } from "../pages/home/home";

type Loader = () => Promise<{ default: ComponentType }>;

const loaders: Partial<Record<RouteId, Loader>> = {
  meeting: () => import("../pages/meeting/meeting"),
  recording: () => import("../pages/recording"),
  ask: () => import("../pages/ask").then((m) => ({ default: m.AskPage })),
  thread: () => import("../pages/ask").then((m) => ({ default: m.ThreadPage })),
  calendar: () => import("../pages/calendar/calendar"),
  trash: () => import("../pages/trash"),
  settingsSection: () => import("../pages/settings/settings"),
  onboarding: () => import("../pages/onboarding"),
  mini: () => import("../pages/mini").then((m) => ({ default: m.MiniRecorderPage })),
  popover: () => import("../pages/mini").then((m) => ({ default: m.PopoverPage })),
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
