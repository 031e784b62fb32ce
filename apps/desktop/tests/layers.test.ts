// The front end's folders import downward only. A page is the top of its own
// stack: it uses features and the shared folders, never another page. Shared
// logic lives in features, which, like everything below them, use no page.
// Only the application's composition root (the route table) gathers pages.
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

/** Why an import breaks the layering, or null when it is allowed. */
export function violation(from: string, target: string): string | null {
  // The route table gathers every page; only the start-up beside it, at the
  // top of src, may use it, or the frame would reach the pages through it.
  const composition = from.startsWith("app/");
  if (target.startsWith("app/") && !composition && from.includes("/")) return `${from.split("/")[0]} may not import the route table`;
  const page = pageOf(target);
  if (page === null || composition) return null;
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
