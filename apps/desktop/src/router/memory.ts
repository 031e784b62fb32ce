// What navigation remembers: the last place in each section, how far the
// user can go forward, and where a meeting or thread page was opened from.

import { sectionOf, sectionRoots, splitLocation, type Section } from "./routes";

export interface NavMemory {
  last: Partial<Record<Section, string>>;
  forwardSteps: number;
}

export const navMemory: NavMemory = { last: {}, forwardSteps: 0 };
export const backTargets = new Map<string, string>();

export interface CompletedNavigation {
  location: string;
  previous: string | undefined;
  action: "push" | "replace" | "pop";
  delta: number;
  historyMove: boolean;
}

const isDetailPath = (path: string) => path.startsWith("/meetings/") || path.startsWith("/ask/");
const noBackFrom = new Set(["/recording", "/onboarding", "/mini"]);

export function recordNavigation(nav: CompletedNavigation, memory: NavMemory = navMemory, targets = backTargets): void {
  if (nav.action === "push") memory.forwardSteps = 0;
  else if (nav.action === "pop") memory.forwardSteps = Math.max(0, memory.forwardSteps - nav.delta);

  const { path } = splitLocation(nav.location);
  const section = sectionOf(path);
  if (section) memory.last[section] = nav.location;

  if (!nav.historyMove && nav.previous !== undefined && isDetailPath(path)) {
    const previousPath = splitLocation(nav.previous).path;
    if (previousPath !== path) {
      if (noBackFrom.has(previousPath)) targets.delete(path);
      else targets.set(path, nav.previous);
    }
  }
}

/**
 * Where a section link leads: its root when already inside the section or
 * when nothing (or a vanished meeting or thread) is remembered.
 */
export function sectionTarget(
  section: Section,
  currentPath: string,
  stillExists: (path: string) => boolean,
  memory: NavMemory = navMemory,
): { to: string; historyMove: boolean } {
  const root = sectionRoots[section];
  const remembered = memory.last[section];
  if (sectionOf(currentPath) === section || remembered === undefined) return { to: root, historyMove: false };
  const path = splitLocation(remembered).path;
  if (isDetailPath(path) && !stillExists(path)) return { to: root, historyMove: false };
  return { to: remembered, historyMove: true };
}
