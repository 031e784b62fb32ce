// What the search palette lists for a query: recent meetings and commands
// when it is empty, else the ask row, folders and commands, meetings with
// their matching sentences, settings, and the empty and error notes.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { SearchHit } from "../api/types";
import { searchCatalog } from "../features/settings/catalog";
import { normalizeWindowFilter } from "../state/keys";
import { queries } from "../state/queries";
import { looksLikeQuestion, matchingCommands, resultGroups, type Command, type Item } from "./search-model";

export interface SearchSection {
  heading?: string;
  key: string;
  items: Item[];
  extra?: ReactNode;
}

/** The query follows the input 80 ms after the last change, never during composition. */
export function useQueryText(input: string, composing: boolean): string {
  const [query, setQuery] = useState(input.trim());
  useEffect(() => {
    if (composing) return;
    const next = input.trim();
    if (next === "") {
      setQuery("");
      return;
    }
    const id = setTimeout(() => setQuery(next), 80);
    return () => clearTimeout(id);
  }, [input, composing]);
  return query;
}

const recentFilter = normalizeWindowFilter({});
const recentRows = 5;

/** What the palette shows of a search: the fields of its query result the sections read. */
interface Shown {
  data: SearchHit[] | undefined;
  isFetching: boolean;
  isSuccess: boolean;
  isError: boolean;
  error: unknown;
  isPlaceholderData: boolean;
}

/**
 * The search of the typed text, asked only once the text has rested into
 * `query`. The request follows the typed text at once: the search of a text
 * typed past loses its last observer and is aborted (so the server stops),
 * and a text typed past before it rested is never asked. Until the typed text
 * rests, the palette keeps showing what it showed for `query`.
 */
function useSearch(typed: string, query: string, open: boolean): Shown {
  const search = useQuery({ ...queries.search(typed), enabled: open && typed !== "" && typed === query });
  const last = useRef<{ text: string; shown: Shown } | null>(null);
  const now: Shown = {
    data: search.data,
    isFetching: search.isFetching,
    isSuccess: search.isSuccess,
    isError: search.isError,
    error: search.error,
    isPlaceholderData: search.isPlaceholderData,
  };
  if (typed === query) {
    last.current = { text: query, shown: now };
    return now;
  }
  return last.current?.text === query ? last.current.shown : now;
}

function meetingSections(hits: SearchHit[]): SearchSection[] {
  return resultGroups(hits).map((group) => {
    const rows: Item[] = [];
    if (group.titleHit) rows.push({ kind: "title", value: `title:${group.meetingId}`, group });
    group.rows.forEach((match, i) => rows.push({ kind: "match", value: `match:${group.meetingId}:${i}`, group, match }));
    if (rows.length === 0) rows.push({ kind: "title", value: `title:${group.meetingId}`, group });
    return { key: `meeting:${group.meetingId}`, heading: group.titleHit ? undefined : `${group.title}`, items: rows };
  });
}

export function useSearchSections(query: string, typed: string, open: boolean, commands: Command[]) {
  const search = useSearch(typed.trim(), query, open);
  const meetings = useQuery({ ...queries.meetingRows(recentFilter, null, recentRows), enabled: open });
  const folders = useQuery({ ...queries.folders(), enabled: open });
  const question = looksLikeQuestion(query);
  const showingOld = search.isPlaceholderData;
  // The meetings' sections follow the answer alone: a new query still showing
  // the last answer keeps the same sections, so their rows are not drawn again.
  const foundMeetings = useMemo(() => meetingSections(search.data ?? []), [search.data]);

  const { items, sections } = useMemo(() => {
    const out: Item[] = [];
    const parts: SearchSection[] = [];
    if (!query) {
      const recent: Item[] = (meetings.data ?? []).slice(0, recentRows).map((m) => ({ kind: "recent", value: `recent:${m.id}`, meetingId: m.id }));
      const common: Item[] = commands.filter((c) => !c.hidden).map((c) => ({ kind: "command", value: `command:${c.id}`, command: c }));
      if (recent.length) parts.push({ heading: "最近会议", key: "recent", items: recent });
      parts.push({ heading: "操作", key: "commands", items: common });
    } else {
      const ask: Item = { kind: "ask", value: "ask-question", question: query };
      if (question) parts.push({ key: "ask-first", items: [ask] });
      const found: Item[] = [
        ...(folders.data ?? [])
          .filter((f) => f.name.toLowerCase().includes(query.toLowerCase()))
          .map((f): Item => ({ kind: "folder", value: `folder:${f.id}`, folderId: f.id, name: f.name, color: f.color, icon: f.icon })),
        ...matchingCommands(commands, query).map((c): Item => ({ kind: "command", value: `command:${c.id}`, command: c })),
      ];
      if (found.length) parts.push({ key: "commands", items: found });
      parts.push(...foundMeetings);
      if (search.isError) parts.push({ key: "error", items: [] });
      const settings: Item[] = searchCatalog(query)
        .slice(0, 3)
        .map((hit) => ({ kind: "setting", value: `setting:${hit.id}`, item: hit.id, section: hit.section, title: hit.title }));
      const nothing = !search.isFetching && !showingOld && search.isSuccess && found.length === 0 && (search.data ?? []).length === 0;
      if (nothing && settings.length === 0 && !question) parts.push({ key: "empty", items: [] });
      if (settings.length) parts.push({ key: "settings", items: settings });
      if (!question) parts.push({ key: "ask-last", items: [ask] });
    }
    for (const part of parts) out.push(...part.items);
    return { items: out, sections: parts };
  }, [query, question, meetings.data, folders.data, commands, foundMeetings, search.data, search.isFetching, search.isSuccess, search.isError, showingOld]);

  return { items, sections, question, showingOld, searchError: search.error, meetings: meetings.data, folders: folders.data };
}
