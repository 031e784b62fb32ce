// Loading a page's code ahead of a click (a link that is hovered or
// focused). The page registry installs the loader: links sit below the
// pages, which use them, and must not import the pages back.

import type { RouteId } from "./routes";

let loader: (id: RouteId) => void = () => undefined;

export function setRoutePreloader(load: (id: RouteId) => void): void {
  loader = load;
}

export function preloadRoute(id: RouteId): void {
  loader(id);
}
