// The front end's folders import downward only. A page is the top of its own
// stack: it uses features and the shared folders, never another page. Shared
// logic lives in features, which, like everything below them, use no page.
// Only the application's composition root (the route table) gathers pages.
// Below the pages the folders keep one order, and so do the features.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const root = path.resolve(__dirname, "..");
const src = path.join(root, "src");

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const full = path.join(folder, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [full] : [];
  });
}

// Alias prefixes from the compiler's `paths` and the bundler's `resolve.alias`
// (for instance "@/" for src/), so that no spelling of an import escapes.
function aliases(): [string, string][] {
  const out: [string, string][] = [];
  const config = ts.readConfigFile(path.join(root, "tsconfig.json"), ts.sys.readFile).config ?? {};
  const options = config.compilerOptions ?? {};
  const baseUrl = path.resolve(root, options.baseUrl ?? ".");
  for (const [pattern, targets] of Object.entries<string[]>(options.paths ?? {})) {
    if (!targets.length) continue;
    out.push([pattern.replace(/\*$/, ""), path.resolve(baseUrl, targets[0].replace(/\*$/, ""))]);
  }
  const vite = readFileSync(path.join(root, "vite.config.ts"), "utf8");
  for (const m of vite.matchAll(/["']([^"']+)["']\s*:\s*(?:path\.resolve\(\s*__dirname\s*,\s*)?["']([^"']+)["']/g)) {
    if (m[1].startsWith("@") || m[1].startsWith("~")) out.push([m[1], path.resolve(root, m[2])]);
  }
  return out;
}

const aliasList = aliases();

/** Every module a source file names (static, re-export, side-effect and dynamic imports), as a path below src, or null for a package. */
export function importsOf(file: string, text = readFileSync(file, "utf8")): { spec: string; target: string | null }[] {
  const info = ts.preProcessFile(text, true, true);
  return info.importedFiles.map(({ fileName: spec }) => {
    let full: string | null = null;
    if (spec.startsWith(".")) full = path.resolve(path.dirname(file), spec);
    else if (spec.startsWith("/")) full = spec;
    else {
      const alias = aliasList.find(([prefix]) => spec === prefix.replace(/\/$/, "") || spec.startsWith(prefix));
      if (alias) full = path.join(alias[1], spec.slice(alias[0].length));
    }
    return { spec, target: full === null ? null : path.relative(src, full).split(path.sep).join("/") };
  });
}

/** The page a path below src belongs to: "ask" for pages/ask.tsx and pages/ask/view.tsx; null outside pages. */
export function pageOf(relative: string): string | null {
  const parts = relative.split("/");
  if (parts[0] !== "pages" || parts.length < 2) return null;
  return parts[1].replace(/\.(tsx?|css)$/, "");
}

/** The folders of src from the bottom up: each imports only from itself and those before it. */
export const folderOrder = ["shell", "router", "lib", "api", "state", "components", "permissions", "features", "frame", "pages"];
/** Folders outside the order: the composition root and plain files (styles, images). */
const unordered = ["app", "assets"];
/** The files at the top of src: the start-up, above every folder. Any other top-level file has no place. */
export const startUpFiles = ["main", "boot"];
/** The features from the bottom up: each imports only from itself and those before it. */
export const featureOrder = ["shortcuts", "jobs", "calendar", "settings", "meetings", "folders", "recording", "ask"];

/** Why an import breaks the folder or feature order, or null when it keeps them. */
function orderViolation(from: string, target: string): string | null {
  const [fromTop, fromSub] = from.split("/");
  const [targetTop, targetSub] = target.split("/");
  const own = folderOrder.indexOf(fromTop);
  const other = folderOrder.indexOf(targetTop);
  if (own >= 0 && other > own) return `${fromTop} may not import ${targetTop}`;
  if (fromTop !== "features" || targetTop !== "features" || fromSub === targetSub) return null;
  const ownFeature = featureOrder.indexOf(fromSub);
  const otherFeature = featureOrder.indexOf(targetSub);
  if (ownFeature < 0 || otherFeature < 0) return `feature "${ownFeature < 0 ? fromSub : targetSub}" has no place in the feature order`;
  if (otherFeature > ownFeature) return `feature "${fromSub}" may not import feature "${targetSub}"`;
  return null;
}

/** Why an import breaks the layering, or null when it is allowed. */
export function violation(from: string, target: string): string | null {
  const topLevel = (p: string) => (p.includes("/") ? null : p.replace(/\.(tsx?|css)$/, ""));
  const fromFile = topLevel(from);
  if (fromFile !== null && !startUpFiles.includes(fromFile)) return `"${from}" at the top of src has no place in the order: move it into a folder`;
  const targetFile = topLevel(target);
  if (targetFile !== null && !target.endsWith(".css") && !startUpFiles.includes(targetFile)) return `"${target}" at the top of src has no place in the order: move it into a folder`;
  if (targetFile !== null && fromFile === null && startUpFiles.includes(targetFile)) return `${from.split("/")[0]} may not import the start-up file "${target}"`;
  // The route table gathers every page; only the start-up beside it, at the
  // top of src, may use it, or the frame would reach the pages through it.
  const composition = from.startsWith("app/");
  if (target.startsWith("app/") && !composition && from.includes("/")) return `${from.split("/")[0]} may not import the route table`;
  const page = pageOf(target);
  if (composition || !from.includes("/")) return null;
  if (page === null) return orderViolation(from, target);
  const own = pageOf(from);
  if (own === null) return `${from.split("/")[0]} may not import a page`;
  if (own !== page) return `page "${own}" may not import page "${page}"`;
  return null;
}

function violations(): string[] {
  return sources(src).flatMap((file) => {
    const from = path.relative(src, file).split(path.sep).join("/");
    return importsOf(file).flatMap(({ spec, target }) => {
      const why = target === null ? null : violation(from, target);
      return why ? [`${from} imports "${spec}": ${why}`] : [];
    });
  });
}

describe("import direction", () => {
  it("no page imports another page, and nothing outside the pages but the route table imports one", () => {
    expect(violations()).toEqual([]);
  });

  it("gives every folder of src and every feature its place in the order", () => {
    const folders = (dir: string) => readdirSync(dir).filter((name) => statSync(path.join(dir, name)).isDirectory());
    expect(folders(src).filter((name) => !folderOrder.includes(name) && !unordered.includes(name))).toEqual([]);
    expect(folders(path.join(src, "features")).filter((name) => !featureOrder.includes(name))).toEqual([]);
    const files = readdirSync(src).filter((name) => /\.tsx?$/.test(name) && statSync(path.join(src, name)).isFile());
    expect(files.filter((name) => !startUpFiles.includes(name.replace(/\.tsx?$/, "")))).toEqual([]);
  });

  it.each([
    ["pages/ask/view.tsx", "pages/meeting/sentence", false],
    ["pages/ask.tsx", "pages/ask/panel", true],
    ["pages/ask/panel.tsx", "pages/ask", true],
    ["pages/home/home.tsx", "pages/settings-mutations", false],
    ["lib/navigation.ts", "pages/meeting/mutations", false],
    ["frame/root.tsx", "pages/registry", false],
    ["features/ask/ask.ts", "pages/settings/models", false],
    ["state/cache.ts", "pages/home/dnd", false],
    ["api/events.ts", "pages/meeting/mutations", false],
    ["router/router.tsx", "pages/home/home", false],
    ["components/page.tsx", "pages/trash", false],
    ["app/routes.tsx", "pages/trash", true],
    ["boot.tsx", "app/routes", true],
    ["frame/root.tsx", "app/routes", false],
    ["pages/home/home.tsx", "app/routes", false],
    ["pages/meeting/meeting.tsx", "features/ask/panel", true],
    ["features/meetings/mutations.ts", "state/cache", true],
    ["features/meetings/selection-bar.tsx", "frame/hotkeys", false],
    ["features/meetings/selection-bar.tsx", "features/shortcuts/hotkeys", true],
    ["frame/frame.tsx", "features/shortcuts/hotkeys", true],
    ["state/mutations.ts", "components/toast-store", false],
    ["state/mutations.ts", "state/toasts", true],
    ["state/queries.ts", "api/routes", true],
    ["api/events.ts", "state/cache", false],
    ["components/side-panel.tsx", "state/stores", true],
    ["lib/format.ts", "features/ask/logic", false],
    ["features/recording/speaker.ts", "features/meetings/assembly", true],
    ["features/meetings/assembly.ts", "features/recording/speaker", false],
    ["features/ask/logic.ts", "features/settings/models", true],
    ["features/jobs/mutations.ts", "features/settings/models", false],
    ["features/notes/x.ts", "features/jobs/mutations", false],
    ["boot.tsx", "state/events", true],
    ["pages/meeting/meeting.tsx", "frame/frame", true],
    ["main.tsx", "boot", true],
    ["main.tsx", "styles.css", true],
    ["tools.ts", "pages/trash", false],
    ["tools.ts", "lib/format", false],
    ["features/ask/logic.ts", "boot", false],
    ["pages/home/home.tsx", "main", false],
    ["features/ask/logic.ts", "tools", false],
  ])("%s importing %s is allowed: %s", (from, target, allowed) => {
    expect(violation(from, target) === null).toBe(allowed);
  });

  it("reads every spelling of an import", () => {
    const file = path.join(src, "pages/home/x.tsx");
    const text = [
      'import a, { b } from "../meeting/a";',
      "import {\n  c,\n  d,\n} from '../meeting/b';",
      'import type { E } from "../../pages/trash";',
      'export * from "../settings/c";',
      'import "../calendar/calendar.css";',
      'const f = lazy(() => import("../mini"));',
      'import React from "react";',
    ].join("\n");
    expect(importsOf(file, text).map((i) => i.target)).toEqual([
      "pages/meeting/a",
      "pages/meeting/b",
      "pages/trash",
      "pages/settings/c",
      "pages/calendar/calendar.css",
      "pages/mini",
      null,
    ]);
  });
});
