// The front end's folders import downward only: the router and the shared
// components never reach into the pages, which use them.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const src = path.resolve(__dirname, "..", "src");

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const full = path.join(folder, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) ? [full] : [];
  });
}

function importsOf(file: string): string[] {
  const text = readFileSync(file, "utf8");
  return Array.from(text.matchAll(/(?:^|\n)\s*(?:import|export)[^"']*from\s+["']([^"']+)["']|import\(\s*["']([^"']+)["']\s*\)/g), (m) => m[1] ?? m[2])
    .filter((spec) => spec.startsWith("."))
    .map((spec) => path.relative(src, path.resolve(path.dirname(file), spec)));
}

describe("import direction", () => {
  it.each(["router", "components"])("nothing in %s imports a page", (folder) => {
    const upward = sources(path.join(src, folder)).flatMap((file) =>
      importsOf(file)
        .filter((target) => target.startsWith("pages"))
        .map((target) => `${path.relative(src, file)} -> ${target}`),
    );
    expect(upward).toEqual([]);
  });
});
