// Texts that must come from one function each: a second spelling drifts.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const src = path.resolve(__dirname, "../src");

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const full = path.join(folder, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) ? [full] : [];
  });
}

/** Where `pattern` stands in code (not comment lines) of src outside `home`, as "file:line: text". */
export function spelledOutside(pattern: RegExp, home: string, files = sources(src)): string[] {
  return files.flatMap((file) => {
    const relative = path.relative(src, file).split(path.sep).join("/");
    if (relative === home) return [];
    return readFileSync(file, "utf8")
      .split("\n")
      .flatMap((line, i) => {
        const code = line.trim();
        const comment = code.startsWith("//") || code.startsWith("*") || code.startsWith("/*");
        return !comment && pattern.test(code) ? [`${relative}:${i + 1}: ${code}`] : [];
      });
  });
}

// "说话人 " followed by a number or a placeholder for one.
const speakerLabel = /说话人 (\$\{|" ?\+|\d)/;

describe("twins", () => {
  it("the default speaker label is spelled only by defaultSpeakerName", () => {
    expect(spelledOutside(speakerLabel, "features/meetings/turn-view.ts")).toEqual([]);
  });

  it("sees a second spelling, not a mention in a comment's example name", () => {
    expect(speakerLabel.test("export const speakerName = (index: number) => `说话人 ${index + 1}`;")).toBe(true);
    expect(speakerLabel.test('return "说话人 " + (index + 1);')).toBe(true);
    expect(speakerLabel.test('if (index === null) return "说话人";')).toBe(false);
  });

  it("the unknown-error text is spelled only by unknownErrorMessage", () => {
    expect(spelledOutside(/发生未知错误/, "api/client.ts")).toEqual([]);
  });
});
