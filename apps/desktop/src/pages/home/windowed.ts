// The rows of a long list, read a window at a time as they come into view:
// the outline gives the order, each window the rows after its cursor. Rows
// are found by id, so a row read under an older outline still shows while
// its window is read again.

import { useLayoutEffect, useRef } from "react";
import { useQueries, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { api } from "../../api/routes";
import type { MeetingOutline, MeetingSummary } from "../../api/types";
import type { MeetingWindowKey } from "../../state/keys";
import { queries } from "../../state/queries";
import { rowCursor, windowCursor, windowRows } from "./listing";

/** The pages (of windowRows each) that hold these positions of the list, first page always among them, in order. */
function windowPages(outline: MeetingOutline | undefined, positions: Iterable<number>): number[] {
  // The first window needs no outline: it is read beside it.
  const pages = new Set<number>([0]);
  const length = outline?.ids.length ?? 0;
  for (const at of positions) if (at >= 0 && at < length) pages.add(Math.floor(at / windowRows));
  return [...pages].sort((a, b) => a - b);
}

const pageQuery = (filter: MeetingWindowKey, outline: MeetingOutline | undefined, page: number) =>
  queries.meetingRows(filter, outline ? windowCursor(outline.ids, outline.startedAt, page) : null, windowRows);

/** The reads of the windows that hold these positions of the list, first window always among them. */
function windowQueries(filter: MeetingWindowKey, outline: MeetingOutline | undefined, positions: Iterable<number>) {
  return windowPages(outline, positions).map((page) => pageQuery(filter, outline, page));
}

/** Whether the windows that hold these positions have been read. */
export function windowsRead(client: QueryClient, filter: MeetingWindowKey, outline: MeetingOutline | undefined, positions: Iterable<number>): boolean {
  return windowPages(outline, positions).every((page) => client.getQueryData(pageQuery(filter, outline, page).queryKey) !== undefined);
}

/** The window after `cursor` in a joined answer of `limit` rows read after `start`, when the answer holds it whole. */
function windowIn(rows: MeetingSummary[], limit: number, start: string | null, cursor: string | null): MeetingSummary[] | null {
  // Where the cursor's row is in the answer; -1 for the row before it.
  const at = cursor === start ? -1 : rows.findIndex((m) => rowCursor(m.startedAt, m.id) === cursor);
  if (at < 0 && cursor !== start) return null;
  const part = rows.slice(at + 1, at + 1 + windowRows);
  // Whole, or the list ended inside the answer.
  return part.length === windowRows || rows.length < limit ? part : null;
}

/** The most rows one request reads for adjacent windows (the route's own bound). */
const joinedRows = 5 * windowRows;

/**
 * Starts the reads of the windows that hold these positions. Windows never
 * read yet that lie next to each other are read in one request (a jump often
 * lands across two): each request costs the page a round trip and its
 * cross-origin check, a hundred more rows hardly anything. Each window still
 * keeps exactly what its own request would answer, the rows after its cursor
 * found in the joined answer; one not wholly in it is read by itself.
 */
export function readWindows(client: QueryClient, filter: MeetingWindowKey, outline: MeetingOutline | undefined, positions: Iterable<number>): void {
  const pages = windowPages(outline, positions);
  const unread = (page: number) => {
    const state = client.getQueryState(pageQuery(filter, outline, page).queryKey);
    return !state || (state.data === undefined && state.fetchStatus === "idle");
  };
  for (let at = 0; at < pages.length; ) {
    let end = at + 1;
    if (outline && unread(pages[at]))
      while (end < pages.length && pages[end] === pages[at] + (end - at) && (end - at + 1) * windowRows <= joinedRows && unread(pages[end])) end++;
    const run = pages.slice(at, end).map((page) => pageQuery(filter, outline, page));
    at = end;
    if (run.length === 1) {
      void client.prefetchQuery(run[0]);
      continue;
    }
    const start = run[0].queryKey[4];
    const limit = run.length * windowRows;
    // A failed joined read leaves each window to its own.
    const joined = api.meetingWindow(filter, limit, start).catch(() => null);
    for (const o of run) {
      const cursor = o.queryKey[4];
      // The query keeps this function for its reads after a change too
      // (the library reads again with the options it last fetched with):
      // only its first read may take the joined answer.
      let first = true;
      void client.prefetchQuery({
        ...o,
        queryFn: async (context) => {
          if (!first) return o.queryFn!(context);
          first = false;
          const rows = await joined;
          const part = rows && windowIn(rows, limit, start, cursor);
          return part ?? o.queryFn!(context);
        },
      });
    }
  }
}

export function useOutlineRows(
  filter: MeetingWindowKey,
  outline: MeetingOutline | undefined,
  positions: Iterable<number>,
): Map<string, MeetingSummary> {
  const wanted = [...positions];
  const options = windowQueries(filter, outline, wanted);
  const windows = useQueries({ queries: options });
  // The observers start their reads after the frame is painted; a jump's
  // windows are asked for before it.
  const client = useQueryClient();
  const wantedKeys = JSON.stringify(options.map((o) => o.queryKey));
  useLayoutEffect(() => {
    readWindows(client, filter, outline, wanted);
  }, [client, wantedKeys]); // eslint-disable-line react-hooks/exhaustive-deps
  const known = useRef<{ rows: Map<string, MeetingSummary>; seen: unknown[]; outline: MeetingOutline | undefined }>({ rows: new Map(), seen: [], outline: undefined });
  const last = known.current;
  const data = windows.map((w) => w.data);
  if (data.length === last.seen.length && data.every((d, i) => d === last.seen[i]) && outline === last.outline) return last.rows;
  const rows = new Map(last.rows);
  // Rows of windows that have gone stay only while the outline lists them.
  if (outline && outline !== last.outline) {
    const listed = new Set(outline.ids);
    for (const id of rows.keys()) if (!listed.has(id)) rows.delete(id);
  }
  for (const d of data) if (d) for (const m of d) rows.set(m.id, m);
  known.current = { rows, seen: data, outline };
  return rows;
}
