// The rows of a long list, read a window at a time as they come into view:
// the outline gives the order, each window the rows after its cursor. Rows
// are found by id, so a row read under an older outline still shows while
// its window is read again.

import { useLayoutEffect, useRef } from "react";
import { useQueries, useQueryClient } from "@tanstack/react-query";
import type { MeetingOutline, MeetingSummary } from "../../api/types";
import type { MeetingWindowKey } from "../../state/keys";
import { queries } from "../../state/queries";
import { windowCursor, windowRows } from "./listing";

/** The reads of the windows that hold these positions of the list, first window always among them. */
export function windowQueries(filter: MeetingWindowKey, outline: MeetingOutline | undefined, positions: Iterable<number>) {
  // The first window needs no outline: it is read beside it.
  const pages = new Set<number>([0]);
  const length = outline?.ids.length ?? 0;
  for (const at of positions) if (at >= 0 && at < length) pages.add(Math.floor(at / windowRows));
  const sorted = [...pages].sort((a, b) => a - b);
  return sorted.map((page) => queries.meetingRows(filter, outline ? windowCursor(outline.ids, outline.startedAt, page) : null, windowRows));
}

export function useOutlineRows(
  filter: MeetingWindowKey,
  outline: MeetingOutline | undefined,
  positions: Iterable<number>,
): Map<string, MeetingSummary> {
  const options = windowQueries(filter, outline, positions);
  const windows = useQueries({ queries: options });
  // The observers start their reads after the frame is painted; a jump's
  // windows are asked for before it.
  const client = useQueryClient();
  const wantedKeys = JSON.stringify(options.map((o) => o.queryKey));
  useLayoutEffect(() => {
    for (const o of options) void client.prefetchQuery(o);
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
