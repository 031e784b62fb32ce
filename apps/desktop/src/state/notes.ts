// Notes typed but not yet accepted by the server, for the whole window. An
// entry lives from a change until the server has stored that text, across
// editors of the same meeting; a copy in browser storage outlives a reload.

import { createStore } from "zustand/vanilla";

export interface PendingNote {
  markdown: string;
  saving: boolean;
  /** The server's text the change was made on, for merging with changes from elsewhere. */
  base: string;
}

const prefix = "kelvary.pendingNotes.";
const storageKey = (meetingId: string) => `${prefix}${meetingId}`;

function loadStored(): Record<string, PendingNote> {
  const out: Record<string, PendingNote> = {};
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (!key?.startsWith(prefix)) continue;
      const value = JSON.parse(localStorage.getItem(key) ?? "null");
      if (value && typeof value.markdown === "string" && typeof value.base === "string") {
        out[key.slice(prefix.length)] = { markdown: value.markdown, base: value.base, saving: false };
      }
    }
  } catch {
    // No storage: the map lives in memory only.
  }
  return out;
}

function store(meetingId: string, entry: PendingNote | undefined): void {
  try {
    if (entry) localStorage.setItem(storageKey(meetingId), JSON.stringify({ markdown: entry.markdown, base: entry.base }));
    else localStorage.removeItem(storageKey(meetingId));
  } catch {
    // Storage full or off: memory still holds it.
  }
}

export const pendingNotes = createStore<Record<string, PendingNote>>(() => loadStored());

export function pendingNote(meetingId: string): PendingNote | undefined {
  return pendingNotes.getState()[meetingId];
}

export function setPendingNote(meetingId: string, entry: PendingNote | undefined): void {
  const next = { ...pendingNotes.getState() };
  if (entry) next[meetingId] = entry;
  else delete next[meetingId];
  pendingNotes.setState(next, true);
  store(meetingId, entry);
}
