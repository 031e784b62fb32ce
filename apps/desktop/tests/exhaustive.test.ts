import { describe, expect, it } from "vitest";
import type { Block } from "../src/api/types";
import { isEmptyBlock } from "../src/features/meetings/assembly";
import { unhandled } from "../src/lib/exhaustive";

describe("switches over the block kinds", () => {
  it("do not compile when they leave a kind out (checked by the type check)", () => {
    const topicsOnly = (block: Block) => {
      switch (block.type) {
        case "topic":
          return "topic";
        default:
          // @ts-expect-error every other kind reaches the end
          unhandled(block);
          return "other";
      }
    };
    expect(topicsOnly({ type: "fishbone", head: "", branches: [] } as unknown as Block)).toBe("other");
  });

  it("still fall back at run time for a kind this build does not know", () => {
    expect(isEmptyBlock({ type: "newer-kind" } as unknown as Block)).toBe(false);
  });
});
