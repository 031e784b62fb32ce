// Three-way merge of texts by lines: two windows that changed the same notes
// from a common base both keep their lines. Where both changed the same
// lines differently, the other side's lines come first, then ours.

/** Lines matched between a and b: equal ends first, then the longest common subsequence of the middle. */
function matchedLines(a: string[], b: string[]): [number, number][] {
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const pairs: [number, number][] = [];
  for (let i = 0; i < head; i++) pairs.push([i, i]);
  const midA = a.slice(head, a.length - tail);
  const midB = b.slice(head, b.length - tail);
  // A huge changed middle is left unmatched (both sides kept) rather than
  // costing a table of its size.
  if (midA.length * midB.length <= 4_000_000) for (const [i, j] of lcsPairs(midA, midB)) pairs.push([head + i, head + j]);
  for (let k = tail; k > 0; k--) pairs.push([a.length - k, b.length - k]);
  return pairs;
}

function lcsPairs(a: string[], b: string[]): [number, number][] {
  const n = a.length;
  const m = b.length;
  const table: Uint32Array[] = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i][j] = a[i] === b[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
    }
  }
  const pairs: [number, number][] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      pairs.push([i, j]);
      i++;
      j++;
    } else if (table[i + 1][j] >= table[i][j + 1]) i++;
    else j++;
  }
  return pairs;
}

const same = (a: string[], b: string[]) => a.length === b.length && a.every((line, i) => line === b[i]);

export function mergeTexts(base: string, ours: string, theirs: string): string {
  if (ours === theirs || theirs === base) return ours;
  if (ours === base) return theirs;
  const lines = (text: string) => (text === "" ? [] : text.split("\n"));
  const o = lines(base);
  const a = lines(ours);
  const b = lines(theirs);
  // Base lines kept by both sides anchor the merge.
  const inA = new Map(matchedLines(o, a));
  const inB = new Map(matchedLines(o, b));
  const anchors: [number, number, number][] = [];
  for (let i = 0; i < o.length; i++) {
    const ia = inA.get(i);
    const ib = inB.get(i);
    if (ia !== undefined && ib !== undefined) anchors.push([i, ia, ib]);
  }
  anchors.push([o.length, a.length, b.length]);
  const out: string[] = [];
  let [po, pa, pb] = [0, 0, 0];
  for (const [io, ia, ib] of anchors) {
    const chunkO = o.slice(po, io);
    const chunkA = a.slice(pa, ia);
    const chunkB = b.slice(pb, ib);
    if (same(chunkA, chunkO)) out.push(...chunkB);
    else if (same(chunkB, chunkO) || same(chunkA, chunkB)) out.push(...chunkA);
    else out.push(...chunkB, ...chunkA);
    if (io < o.length) out.push(o[io]);
    [po, pa, pb] = [io + 1, ia + 1, ib + 1];
  }
  return out.join("\n");
}
