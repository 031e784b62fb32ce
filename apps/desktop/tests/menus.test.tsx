// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { ContextMenu, MenuItem } from "../src/components/menu";

// One context menu over a list, opened only over its rows, naming the row it was opened on.
function List() {
  const [row, setRow] = useState<string | null>(null);
  return (
    <ContextMenu
      menu={<MenuItem>{`菜单 ${row}`}</MenuItem>}
      at={(target) => {
        const found = target.closest<HTMLElement>("[data-row]")?.dataset.row ?? null;
        if (found === null) return false;
        setRow(found);
        return true;
      }}
    >
      <div role="list">
        <h2>标题</h2>
        <div data-row="a">
          <a href="#a">行 a</a>
        </div>
        <div data-row="b">
          <a href="#b">行 b</a>
        </div>
      </div>
    </ContextMenu>
  );
}

const touch = (el: Element) => ({ touches: [{ clientX: 5, clientY: 5, target: el }] });

describe("a context menu shared by the rows of a list", () => {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it.each([
    ["a secondary click", (el: Element) => fireEvent.contextMenu(el, { clientX: 5, clientY: 5 })],
    [
      "a long press",
      (el: Element) => {
        fireEvent.touchStart(el, touch(el));
        act(() => vi.advanceTimersByTime(600));
        fireEvent.touchEnd(el);
      },
    ],
  ])("opens over a row for that row, and not over the rest of the list, by %s", async (_how, press) => {
    vi.useFakeTimers();
    render(<List />);
    press(screen.getByText("行 b"));
    await act(async () => vi.advanceTimersByTime(50));
    expect(screen.getByRole("menuitem").textContent).toBe("菜单 b");
    fireEvent.keyDown(screen.getByRole("menuitem"), { key: "Escape" });
    await act(async () => vi.advanceTimersByTime(500));
    expect(screen.queryByRole("menuitem")).toBeNull();

    press(screen.getByText("标题"));
    await act(async () => vi.advanceTimersByTime(600));
    expect(screen.queryByRole("menuitem")).toBeNull();
  });
});
