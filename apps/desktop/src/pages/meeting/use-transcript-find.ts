// Find in the transcript: the matches of the query, and a new query starting
// at the first match at or below the top of the visible text.

import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { TranscriptView } from "../../api/types";
import { findMatches, firstMatchFrom } from "../../features/meetings/turn-view";
import type { FindState } from "./transcript";

export function useTranscriptFind(transcript: TranscriptView | undefined, scroll: RefObject<HTMLDivElement | null>) {
  const [find, setFind] = useState<FindState>({ open: false, query: "", current: -1 });
  const matches = useMemo(() => (find.open ? findMatches(transcript?.segments ?? [], find.query) : []), [find.open, find.query, transcript?.segments]);
  const lastQuery = useRef("");
  useEffect(() => {
    if (find.query === lastQuery.current) return;
    lastQuery.current = find.query;
    const area = scroll.current;
    let top: number | null = null;
    if (area) {
      const limit = area.getBoundingClientRect().top + 40;
      for (const el of area.querySelectorAll<HTMLElement>("[data-segment]")) {
        if (el.getBoundingClientRect().bottom > limit) {
          top = Number(el.dataset.segment);
          break;
        }
      }
    }
    setFind((f) => ({ ...f, current: firstMatchFrom(matches, transcript?.segments ?? [], top) }));
  }, [find.query, matches, transcript?.segments, scroll]);
  return { find, setFind, matches };
}
