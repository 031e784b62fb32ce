// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { CommandDialog, filterCommandItems, wrapIndex } from "../src/components/command-list";

afterEach(cleanup);

describe("command list", () => {
  const items = [
    { value: "Claude Sonnet", keywords: ["anthropic"] },
    { value: "GPT-5", keywords: ["openai"] },
    { value: "本机模型", keywords: ["ollama", "local"] },
  ];
  it.each([
    ["", ["Claude Sonnet", "GPT-5", "本机模型"]],
    ["  claude ", ["Claude Sonnet"]],
    ["OPEN", ["GPT-5"]],
    ["本机", ["本机模型"]],
    ["a", ["Claude Sonnet", "GPT-5", "本机模型"]],
    ["zzz", []],
  ])("query %j keeps %j", (query, values) => {
    expect(filterCommandItems(items, query).map((i) => i.value)).toEqual(values);
  });

  it.each([
    [[true, true, true], -1, 1, 0],
    [[true, true, true], 2, 1, 0],
    [[true, true, true], 0, -1, 2],
    [[true, false, true], 0, 1, 2],
    [[false, false], 0, 1, -1],
  ] as const)("wraps %j from %i by %i to %i", (enabled, at, step, want) => {
    expect(wrapIndex([...enabled], at, step)).toBe(want);
  });

  it("moves with the arrow keys around both ends and runs the item on Enter", () => {
    const chosen = vi.fn();
    render(
      <CommandDialog
        open
        onOpenChange={() => undefined}
        items={items.map((i) => ({ ...i, content: i.value, onSelect: () => chosen(i.value) }))}
      />,
    );
    expect(screen.getByRole("dialog", { name: "命令面板" })).toBeTruthy();
    const input = screen.getByRole("combobox");
    fireEvent.keyDown(input, { key: "ArrowUp" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(chosen).toHaveBeenLastCalledWith("本机模型");
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(chosen).toHaveBeenLastCalledWith("Claude Sonnet");
    fireEvent.change(input, { target: { value: "gpt" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(chosen).toHaveBeenLastCalledWith("GPT-5");
  });
});
