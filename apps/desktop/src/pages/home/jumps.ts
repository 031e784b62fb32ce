// How the home list draws a jump, a scroll to items it has not drawn (the
// scroll bar dragged, End, a scroll into rows far away). Its frames are
// spent on what the jump shows and nothing else:
// - while the rows in view are still being read, the list draws nothing new
//   (a placeholder is invisible its first moments anyway), so that the frame
//   of the scroll is short and the rows are drawn as soon as they come;
// - then only the items in view and one either side are drawn;
// - the items scrolled away from stay in the page until the jump's rows are
//   drawn (taking them out costs as much as drawing new ones);
// - after that frame the old items go and the ones beyond the view come,
//   for scrolling on smoothly, in a render that gives way to the next jump.

import { defaultRangeExtractor, type Range } from "@tanstack/react-virtual";

/** How long a placeholder stays invisible once drawn: the delay of its fade-in (styles.css, .skeleton). */
export const placeholderDelay = 150;

/** How long a jump may wait for its rows before the list draws as usual all the same. */
export const settleLimit = 2000;

/** Items drawn beyond the view when the list is not jumping. */
const overscan = 8;

/** The indexes of both ascending lists, below `count`, once each, ascending. */
export function mergeIndexes(a: readonly number[], b: readonly number[], count: number): number[] {
  const out: number[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    const next = j >= b.length || (i < a.length && a[i] <= b[j]) ? a[i++] : b[j++];
    if (next < count && out.at(-1) !== next) out.push(next);
  }
  return out;
}

export class Jumps {
  /** A jump has begun and has not settled. */
  on = false;
  /** The rows in view are being read: nothing new is drawn meanwhile. */
  holding = false;
  /** The rows took longer than a placeholder's delay: placeholders drawn now show at once. */
  late = false;
  /** Jumps so far, so that a timer or a settling is for its own jump alone. */
  count = 0;
  settling = -1;
  /** The items drawn when the jump began (drawn on while it holds), and those of them out of its view. */
  held: number[] = [];
  behind: number[] = [];
  /** The items those indexes are of; another list draws as usual. */
  of: unknown = null;
  /** The indexes the last render drew. */
  drawn: number[] = [];

  /** The virtualizer's overscan, distinct for each state so that a change draws the items again. */
  overscan(): number {
    return !this.on ? overscan : this.holding ? 0 : 1;
  }

  /** The items to draw for the virtualizer's range (its overscan is this one's). */
  extract(range: Range, items: unknown): number[] {
    if (!this.on || this.of !== items) return defaultRangeExtractor({ ...range, overscan });
    if (this.holding) return this.held.filter((i) => i < range.count);
    return mergeIndexes(defaultRangeExtractor(range), this.behind, range.count);
  }

  /**
   * A scroll that shows the items first..last: a jump when one of them is not
   * drawn. `read` tells whether the rows in view have been read. Returns the
   * items the jump scrolled away from, or null for no jump.
   */
  scrolled(first: number, last: number, items: unknown, read: boolean): number[] | null {
    const drawn = new Set(this.drawn);
    let missing = false;
    for (let i = first; i <= last && !missing; i++) missing = !drawn.has(i);
    if (!missing) return null;
    const near = (j: number) => j >= first - 1 && j <= last + 1;
    // A jump that had drawn its own view lets the items it kept go now.
    const older = new Set(this.on && !this.holding ? this.behind : []);
    const away = this.drawn.filter((j) => !near(j));
    this.behind = away.filter((j) => !older.has(j));
    this.held = this.drawn.filter((j) => !older.has(j));
    this.holding = !read;
    this.late = false;
    this.of = items;
    this.on = true;
    this.count++;
    return away;
  }

  /** The jump's rows came: they are drawn in this render. */
  release(): void {
    this.holding = false;
  }

  /** The placeholders' delay passed first: they are drawn now, and show at once. */
  timeOut(count: number): boolean {
    if (count !== this.count || !this.holding) return false;
    this.holding = false;
    this.late = true;
    return true;
  }

  /** Whether the jump's rows are drawn and its settling not yet asked for; asks for it. */
  settle(): number | null {
    if (!this.on || this.holding || this.settling === this.count) return null;
    return (this.settling = this.count);
  }

  /** Its settling came: the list draws as usual again. */
  settled(count: number): boolean {
    if (count !== this.count || !this.on) return false;
    this.on = false;
    this.holding = false;
    this.late = false;
    this.held = [];
    this.behind = [];
    return true;
  }
}
