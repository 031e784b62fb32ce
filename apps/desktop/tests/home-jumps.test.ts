import { describe, expect, it } from "vitest";
import { Jumps, mergeIndexes } from "../src/pages/home/jumps";

const items = ["the list's items"];
const range = (startIndex: number, endIndex: number, overscan: number, count = 1000) => ({ startIndex, endIndex, overscan, count, lanes: 1 });
const span = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

/** A list that rests at the top: items 0..9 in view, drawn with the usual overscan. */
function resting(): Jumps {
  const jumps = new Jumps();
  jumps.drawn = jumps.extract(range(0, 9, jumps.overscan()), items);
  return jumps;
}

describe("the home list's jumps", () => {
  it("draws eight items beyond the view when resting, and a scroll among drawn items is no jump", () => {
    const jumps = resting();
    expect(jumps.overscan()).toBe(8);
    expect(jumps.drawn).toEqual(span(0, 17));
    expect(jumps.scrolled(5, 14, items, false)).toBeNull();
    expect(jumps.on).toBe(false);
  });

  it("draws nothing new while the rows of a jump are read, then its view and one item either side beside the items it left", () => {
    const jumps = resting();
    const away = jumps.scrolled(500, 509, items, false);
    expect(away).toEqual(span(0, 17));
    expect(jumps.holding).toBe(true);
    expect(jumps.overscan()).toBe(0);
    expect(jumps.extract(range(500, 509, 0), items)).toEqual(span(0, 17));
    jumps.release();
    expect(jumps.overscan()).toBe(1);
    expect(jumps.extract(range(500, 509, 1), items)).toEqual([...span(0, 17), ...span(499, 510)]);
  });

  it("draws a jump to rows already read at once", () => {
    const jumps = resting();
    jumps.scrolled(500, 509, items, true);
    expect(jumps.holding).toBe(false);
    expect(jumps.extract(range(500, 509, jumps.overscan()), items)).toEqual([...span(0, 17), ...span(499, 510)]);
  });

  it("keeps an item the jump lands next to once, and leaves it out of the items scrolled away from", () => {
    const jumps = resting();
    const away = jumps.scrolled(16, 25, items, true);
    expect(away).toEqual(span(0, 14));
    expect(jumps.extract(range(16, 25, 1), items)).toEqual(span(0, 26));
  });

  it("lets the items a jump kept go when the next jump begins after it drew its view, but not while it held", () => {
    const jumps = resting();
    jumps.scrolled(500, 509, items, false);
    // Held: what is drawn is still the resting list, and the next jump keeps all of it.
    jumps.drawn = jumps.extract(range(500, 509, 0), items);
    jumps.scrolled(700, 709, items, true);
    expect(jumps.behind).toEqual(span(0, 17));
    // Drawn: the next jump keeps what this one showed, not what it kept.
    jumps.drawn = jumps.extract(range(700, 709, 1), items);
    jumps.scrolled(900, 909, items, true);
    expect(jumps.behind).toEqual(span(699, 710));
    expect(jumps.extract(range(900, 909, 1), items)).toEqual([...span(699, 710), ...span(899, 910)]);
  });

  it("draws placeholders when the rows take longer than a placeholder's delay, shown at once, and only for its own jump", () => {
    const jumps = resting();
    jumps.scrolled(500, 509, items, false);
    const first = jumps.count;
    jumps.drawn = jumps.extract(range(500, 509, 0), items);
    jumps.scrolled(700, 709, items, false);
    expect(jumps.timeOut(first)).toBe(false);
    expect(jumps.holding).toBe(true);
    expect(jumps.timeOut(jumps.count)).toBe(true);
    expect(jumps.holding).toBe(false);
    expect(jumps.late).toBe(true);
    // Not twice.
    expect(jumps.timeOut(jumps.count)).toBe(false);
  });

  it("settles once its rows are drawn, once, and then draws as when resting", () => {
    const jumps = resting();
    jumps.scrolled(500, 509, items, false);
    expect(jumps.settle()).toBeNull();
    jumps.release();
    const count = jumps.settle();
    expect(count).toBe(jumps.count);
    expect(jumps.settle()).toBeNull();
    expect(jumps.settled(count!)).toBe(true);
    expect(jumps.on).toBe(false);
    expect(jumps.overscan()).toBe(8);
    expect(jumps.extract(range(500, 509, 8), items)).toEqual(span(492, 517));
    expect(jumps.settled(count!)).toBe(false);
  });

  it("settles a jump whose rows never came when asked to, and draws as when resting", () => {
    const jumps = resting();
    jumps.scrolled(500, 509, items, false);
    expect(jumps.settled(jumps.count)).toBe(true);
    expect(jumps.holding).toBe(false);
    expect(jumps.overscan()).toBe(8);
    expect(jumps.extract(range(500, 509, 8), items)).toEqual(span(492, 517));
  });

  it("does not settle a jump for one before it", () => {
    const jumps = resting();
    jumps.scrolled(500, 509, items, true);
    const count = jumps.settle()!;
    jumps.drawn = jumps.extract(range(500, 509, 1), items);
    jumps.scrolled(700, 709, items, true);
    expect(jumps.settled(count)).toBe(false);
    expect(jumps.on).toBe(true);
  });

  it("draws another list of items as when resting", () => {
    const jumps = resting();
    jumps.scrolled(500, 509, items, false);
    expect(jumps.extract(range(500, 509, 0), ["another outline's items"])).toEqual(span(492, 517));
  });

  it("drops kept items past the end of a list that shrank", () => {
    const jumps = resting();
    jumps.scrolled(500, 509, items, true);
    expect(jumps.extract(range(0, 9, 1, 12), items)).toEqual(span(0, 11));
  });

  it("merges ascending index lists once each", () => {
    for (const [a, b, count, merged] of [
      [[], [], 10, []],
      [[1, 2, 3], [], 10, [1, 2, 3]],
      [[], [4, 5], 10, [4, 5]],
      [[1, 5, 9], [2, 5, 8], 10, [1, 2, 5, 8, 9]],
      [[7, 8, 9], [1, 2], 10, [1, 2, 7, 8, 9]],
      [[1, 2, 3], [2, 3, 4], 3, [1, 2]],
    ] as [number[], number[], number, number[]][])
      expect(mergeIndexes(a, b, count)).toEqual(merged);
  });
});
