// The live, pushed state of one window: connection, the running recording,
// live lines and outline, minutes being written, streaming answers and jobs.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { useRef } from "react";
import type {
  AskMessage,
  Block,
  Citation,
  CurrentRecording,
  Job,
  LiveLine,
  LiveOutline,
  MinutesDraft,
  RecordingState,
} from "../api/types";

export type Connection = "connecting" | "online" | "offline";
export type LiveRecording = Omit<RecordingState, "elapsedMs" | "systemLevel" | "micLevel">;

export interface Prediction {
  messageId: string;
  question: string;
}

export interface LiveState {
  connection: Connection;
  recording: LiveRecording | null;
  elapsedMs: number;
  levels: { system: number; mic: number };
  liveMeetingId: string | null;
  lines: LiveLine[];
  outline: LiveOutline;
  drafts: Record<string, MinutesDraft>;
  answers: Record<string, string>;
  reasonings: Record<string, string>;
  /** Answers waiting for a turn of their model service, until their run shows anything. */
  waiting: Record<string, true>;
  citations: Record<string, Citation[]>;
  predictions: Record<string, Prediction>;
  jobs: Record<string, Job>;
}

export const emptyOutline: LiveOutline = Object.freeze({
  summary: "",
  topics: [],
  actions: [],
  updatedAt: null,
}) as LiveOutline;

const emptyLines: LiveLine[] = [];

export function initialLiveState(): LiveState {
  return {
    connection: "connecting",
    recording: null,
    elapsedMs: 0,
    levels: { system: 0, mic: 0 },
    liveMeetingId: null,
    lines: [],
    outline: emptyOutline,
    drafts: {},
    answers: {},
    reasonings: {},
    waiting: {},
    citations: {},
    predictions: {},
    jobs: {},
  };
}

export const liveStore = createStore<LiveState>(() => initialLiveState());

export function useLive<T>(selector: (state: LiveState) => T): T {
  return useStore(liveStore, selector);
}

const set = (patch: Partial<LiveState> | ((s: LiveState) => Partial<LiveState>)) => liveStore.setState(patch);
const get = () => liveStore.getState();

export function setConnection(connection: Connection): void {
  if (get().connection !== connection) set({ connection });
}

export function setRecording(state: RecordingState | null): void {
  if (state === null) {
    set({ recording: null, elapsedMs: 0, levels: { system: 0, mic: 0 } });
    return;
  }
  const { elapsedMs, systemLevel, micLevel, ...rest } = state;
  const current = get();
  const recording =
    current.recording && JSON.stringify(current.recording) === JSON.stringify(rest) ? current.recording : rest;
  const patch: Partial<LiveState> = {
    recording,
    elapsedMs,
    levels:
      current.levels.system === systemLevel && current.levels.mic === micLevel
        ? current.levels
        : { system: systemLevel, mic: micLevel },
  };
  if (rest.meetingId !== current.liveMeetingId) {
    patch.liveMeetingId = rest.meetingId;
    patch.lines = [];
    patch.outline = emptyOutline;
  }
  set(patch);
}

/** Inserts each line after the last held line whose id is not larger; equal ids replace. */
export function mergeLineList(held: LiveLine[], incoming: LiveLine[]): LiveLine[] {
  const lines = held.slice();
  for (const line of incoming) {
    let at = -1;
    for (let i = lines.length - 1; i >= 0; i--) {
      if (lines[i].id <= line.id) {
        at = i;
        break;
      }
    }
    if (at >= 0 && lines[at].id === line.id) lines[at] = line;
    else lines.splice(at + 1, 0, line);
  }
  return lines;
}

export function mergeLines(incoming: LiveLine[]): void {
  if (incoming.length === 0) return;
  set((s) => ({ lines: mergeLineList(s.lines, incoming) }));
}

export function setOutline(outline: LiveOutline): void {
  set({ outline });
}

export function setSnapshot(snapshot: CurrentRecording): void {
  setRecording(snapshot.state);
  if (snapshot.state !== null) set({ lines: snapshot.lines, outline: snapshot.outline });
}

export function emptyDraft(): MinutesDraft {
  return { title: "", tldr: "", keywords: [], blocks: [] };
}

export function startDraft(meetingId: string, minutes: MinutesDraft = emptyDraft()): void {
  const draft = { title: minutes.title, tldr: minutes.tldr, keywords: minutes.keywords, blocks: minutes.blocks };
  set((s) => ({ drafts: { ...s.drafts, [meetingId]: draft } }));
}

export function hasDraft(meetingId: string): boolean {
  return meetingId in get().drafts;
}

export function patchDraft(meetingId: string, fields: Partial<MinutesDraft>): void {
  set((s) => ({ drafts: { ...s.drafts, [meetingId]: { ...(s.drafts[meetingId] ?? emptyDraft()), ...fields } } }));
}

export function appendDraftBlock(meetingId: string, block: Block): void {
  set((s) => {
    const draft = s.drafts[meetingId] ?? emptyDraft();
    if (draft.blocks.some((b) => b.id === block.id)) return {};
    return { drafts: { ...s.drafts, [meetingId]: { ...draft, blocks: [...draft.blocks, block] } } };
  });
}

export function dropDraft(meetingId: string): void {
  if (!hasDraft(meetingId)) return;
  set((s) => {
    const drafts = { ...s.drafts };
    delete drafts[meetingId];
    return { drafts };
  });
}

export function appendAnswer(messageId: string, text: string): void {
  set((s) => ({ answers: { ...s.answers, [messageId]: (s.answers[messageId] ?? "") + text } }));
}

export function appendReasoning(messageId: string, text: string): void {
  set((s) => ({ reasonings: { ...s.reasonings, [messageId]: (s.reasonings[messageId] ?? "") + text } }));
}

export function setWaiting(messageId: string): void {
  set((s) => ({ waiting: { ...s.waiting, [messageId]: true } }));
}

export function endWaiting(messageId: string): void {
  if (!(messageId in liveStore.getState().waiting)) return;
  set((s) => ({ waiting: without(s.waiting, messageId) }));
}

export function appendCitation(messageId: string, citation: Citation): void {
  set((s) => ({ citations: { ...s.citations, [messageId]: [...(s.citations[messageId] ?? []), citation] } }));
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const copy = { ...map };
  delete copy[key];
  return copy;
}

export function dropMessageStreams(messageId: string): void {
  set((s) => ({
    answers: without(s.answers, messageId),
    citations: without(s.citations, messageId),
    reasonings: without(s.reasonings, messageId),
    waiting: without(s.waiting, messageId),
  }));
}

export function clearStreams(): void {
  set({ answers: {}, citations: {}, reasonings: {}, waiting: {}, drafts: {} });
}

export function setPrediction(threadId: string, prediction: Prediction): void {
  set((s) => ({ predictions: { ...s.predictions, [threadId]: prediction } }));
}

export function dropPrediction(threadId: string): void {
  set((s) => ({ predictions: without(s.predictions, threadId) }));
}

export function upsertJob(job: Job): void {
  set((s) => ({ jobs: { ...s.jobs, [job.id]: job } }));
}

export function replaceJobs(list: Job[]): void {
  const jobs: Record<string, Job> = {};
  for (const job of list) jobs[job.id] = job;
  set({ jobs });
}

export function removeJob(id: string): void {
  set((s) => ({ jobs: without(s.jobs, id) }));
}

// Selectors.

export const selectConnection = (s: LiveState) => s.connection;
export const selectRecording = (s: LiveState) => s.recording;

export const selectLiveLines = (meetingId: string | null | undefined) => (s: LiveState) =>
  meetingId && s.liveMeetingId === meetingId ? s.lines : emptyLines;
export const selectDraft = (meetingId: string) => (s: LiveState) => s.drafts[meetingId];

/** The answer text: never shorter than what the message already holds. */
export function answerText(message: AskMessage, live: string | undefined): string {
  if (message.state !== "streaming") return message.text;
  const text = message.text;
  if (!live || text.startsWith(live)) return text;
  if (live.startsWith(text)) return live;
  return text + live;
}

export function answerCitations(message: AskMessage, live: Citation[] | undefined): Citation[] {
  if (message.state !== "streaming") return message.citations;
  return live && live.length > 0 ? live : message.citations;
}

export function answerReasoning(
  message: AskMessage,
  live: string | undefined,
  cached: AskMessage[] | undefined,
): string | null {
  if (message.state === "streaming" && live !== undefined) return live;
  const fromCache = cached?.find((m) => m.id === message.id)?.reasoning;
  return fromCache ?? message.reasoning;
}

export const selectPrediction = (threadId: string) => (s: LiveState) => s.predictions[threadId];

export function sortedJobs(jobs: Record<string, Job>): Job[] {
  return Object.values(jobs).sort((a, b) => a.startedAt - b.startedAt);
}

export function jobOfMeeting(jobs: Record<string, Job>, meetingId: string): Job | undefined {
  const mine = sortedJobs(jobs).filter((job) => job.meetingId === meetingId);
  return mine.find((job) => job.state !== "failed") ?? mine[0];
}

export function jobOfModel(jobs: Record<string, Job>, modelId: string): Job | undefined {
  return sortedJobs(jobs).find((job) => job.modelId === modelId);
}

/**
 * Whether the event stream has been lost and not yet come back: the attempts
 * to reconnect in between ("connecting") still count as lost.
 */
export function useConnectionLost(): boolean {
  const connection = useLive(selectConnection);
  const lost = useRef(false);
  if (connection === "offline") lost.current = true;
  else if (connection === "online") lost.current = false;
  return lost.current;
}
