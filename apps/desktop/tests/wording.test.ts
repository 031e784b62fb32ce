// The interface speaks as a Linux desktop does in Simplified Chinese: GNOME's
// 复制 (with 剪切, 粘贴, 全选), not the macOS 拷贝, in the page's texts and in
// the window's menu.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { expect, it } from "vitest";

const root = path.resolve(__dirname, "..");

function sources(folder: string, pattern: RegExp): string[] {
  return readdirSync(folder).flatMap((name) => {
    const full = path.join(folder, name);
    if (statSync(full).isDirectory()) return sources(full, pattern);
    return pattern.test(name) ? [full] : [];
  });
}

it("copying is called 复制 everywhere the user reads it", () => {
  const files = [...sources(path.join(root, "src"), /\.tsx?$/), ...sources(path.join(root, "shell"), /\.(cpp|h)$/).filter((f) => !f.includes(`${path.sep}tests${path.sep}`))];
  const found = files.filter((f) => readFileSync(f, "utf8").includes("拷贝")).map((f) => path.relative(root, f));
  expect(found).toEqual([]);
});
