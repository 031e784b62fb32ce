// The event stream of one window and what each pushed event does to the
// cache and the live store.

import type { QueryClient } from "@tanstack/react-query";
import type { AskMessage, CurrentRecording, Job, LiveLine, LiveOutline, RecordingState, ServerEvent } from "../api/types";
import { api } from "../api/routes";
import { mediaUrl } from "../api/client";
import { queryKeys } from "./keys";
import { queries } from "./queries";
import { invalidateMeeting, pendingMeetingMutations, settingsMutationRunning } from "./cache";
import * as live from "./live";

export const reconnectDelays = [500, 1000, 2000, 5000] as const;

interface ResyncBuffer {
  jobs: Map<string, Job | "removed">;
  state?: RecordingState | null;
  lines?: LiveLine[];
  outline?: LiveOutline;
}

const buffers = new WeakMap<QueryClient, ResyncBuffer>();

/** The buffer of a running resync (tests look at it). */
export function resyncBuffer(client: QueryClient): ResyncBuffer | undefined {
  return buffers.get(client);
}

async function ensureDraft(client: QueryClient, meetingId: string): Promise<void> {
  if (live.hasDraft(meetingId)) return;
  try {
    await client.fetchQuery({ ...queries.meeting(meetingId), staleTime: 0 });
  } catch {
    // The head or block still goes into an empty draft.
  }
}

export async function handleServerEvent(client: QueryClient, event: ServerEvent): Promise<void> {
  const buffer = buffers.get(client);
  // Anything an answer's run sends shows it no longer waits for a turn.
  if (event.type.startsWith("ask") && event.type !== "askWaiting" && "messageId" in event) live.endWaiting(event.messageId);
  switch (event.type) {
    case "hello":
      await resyncAfterHello(client);
      return;
    case "meetingChanged": {
      const id = event.meetingId;
      if (pendingMeetingMutations(client, id) === 0) await invalidateMeeting(client, id);
      if (live.hasDraft(id)) {
        try {
          const detail = await client.fetchQuery({ ...queries.meeting(id), staleTime: 0 });
          if (detail.meeting.status !== "summarizing") live.dropDraft(id);
        } catch {
          // The draft stays until the next change.
        }
      }
      return;
    }
    case "meetingRemoved":
      live.dropDraft(event.meetingId);
      if (pendingMeetingMutations(client, event.meetingId) === 0) await invalidateMeeting(client, event.meetingId);
      return;
    case "foldersChanged":
      await client.invalidateQueries({ queryKey: queryKeys.folders });
      return;
    case "settingsChanged":
      if (!settingsMutationRunning(client)) await client.invalidateQueries({ queryKey: queryKeys.settings });
      return;
    case "modelsChanged":
      await client.invalidateQueries({ queryKey: queryKeys.speechModels });
      await client.invalidateQueries({ queryKey: queryKeys.storage });
      return;
    case "calendarChanged":
      await client.invalidateQueries({ queryKey: queryKeys.calendar });
      return;
    case "changeSetChanged":
      await client.invalidateQueries({ queryKey: queryKeys.changeSet(event.meetingId) });
      return;
    case "jobChanged":
      live.upsertJob(event.job);
      buffer?.jobs.set(event.job.id, event.job);
      return;
    case "jobRemoved":
      live.removeJob(event.jobId);
      buffer?.jobs.set(event.jobId, "removed");
      return;
    case "recording":
      live.setRecording(event.state);
      if (buffer) {
        const previous = buffer.state;
        if (event.state && previous && previous.meetingId !== event.state.meetingId) {
          buffer.lines = undefined;
          buffer.outline = undefined;
        }
        buffer.state = event.state;
      }
      return;
    case "liveLines":
      live.mergeLines(event.lines);
      if (buffer) buffer.lines = live.mergeLineList(buffer.lines ?? [], event.lines);
      return;
    case "liveOutline":
      live.setOutline(event.outline);
      if (buffer) buffer.outline = event.outline;
      return;
    case "minutesStarted":
      live.startDraft(event.meetingId);
      return;
    case "minutesHead":
      await ensureDraft(client, event.meetingId);
      live.patchDraft(event.meetingId, { title: event.title, tldr: event.tldr, keywords: event.keywords });
      return;
    case "minutesBlock":
      await ensureDraft(client, event.meetingId);
      live.appendDraftBlock(event.meetingId, event.block);
      return;
    case "askWaiting":
      live.setWaiting(event.messageId);
      return;
    case "askReasoning":
      live.appendReasoning(event.messageId, event.text);
      return;
    case "askStep":
      updateStreamingMessage(client, event.threadId, event.messageId, (m) => ({ ...m, steps: [...m.steps, event.step] }));
      return;
    case "askSearched":
      updateStreamingMessage(client, event.threadId, event.messageId, (m) => ({ ...m, searched: event.meetings }));
      return;
    case "askPredicted":
      live.setPrediction(event.threadId, { messageId: event.messageId, question: event.question });
      return;
    case "askDelta":
      live.appendAnswer(event.messageId, event.text);
      return;
    case "askCited":
      live.appendCitation(event.messageId, event.citation);
      return;
    case "askDone": {
      const message = event.message;
      client.setQueryData<AskMessage[]>(queryKeys.askMessages(message.threadId), (list) =>
        list?.map((m) => (m.id === message.id ? message : m)),
      );
      live.dropMessageStreams(message.id);
      await client.invalidateQueries({ queryKey: queryKeys.askThreads });
      return;
    }
    default:
      return;
  }
}

function updateStreamingMessage(
  client: QueryClient,
  threadId: string,
  messageId: string,
  update: (m: AskMessage) => AskMessage,
): void {
  client.setQueryData<AskMessage[]>(queryKeys.askMessages(threadId), (list) =>
    list?.map((m) => (m.id === messageId && m.state === "streaming" ? update(m) : m)),
  );
}

/** Runs after every (re)connection: the snapshot of recording and jobs, then everything refetched. */
export async function resyncAfterHello(client: QueryClient): Promise<void> {
  const buffer: ResyncBuffer = { jobs: new Map() };
  buffers.set(client, buffer);
  live.clearStreams();
  const current = () => buffers.get(client) === buffer;

  const recording = api.recording().then((snapshot: CurrentRecording) => {
    if (!current()) return;
    const sawEvent = "state" in buffer;
    if (sawEvent && !(buffer.state && snapshot.state && buffer.state.meetingId === snapshot.state.meetingId)) return;
    const state = sawEvent ? (buffer.state ?? null) : snapshot.state;
    const lines = buffer.lines ? live.mergeLineList(snapshot.lines, buffer.lines) : snapshot.lines;
    live.setSnapshot({ state, lines, outline: buffer.outline ?? snapshot.outline });
  });
  const jobs = api.jobs().then((list) => {
    if (!current()) return;
    const byId = new Map<string, Job>(list.map((job) => [job.id, job]));
    for (const [id, job] of buffer.jobs) {
      if (job === "removed") byId.delete(id);
      else byId.set(id, job);
    }
    live.replaceJobs([...byId.values()]);
  });
  const refetch = client.invalidateQueries();
  try {
    await Promise.all([recording, jobs, refetch]);
  } finally {
    if (current()) buffers.delete(client);
  }
}

export interface EventSourceLike {
  readonly readyState: number;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  close(): void;
}

export type EventSourceFactory = (url: string) => EventSourceLike;

const CLOSED = 2;

export interface ConnectOptions {
  createSource?: EventSourceFactory;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

/** Opens the stream; the returned function closes it for good. */
export function connectEvents(client: QueryClient, options: ConnectOptions = {}): () => void {
  const createSource = options.createSource ?? ((url: string) => new EventSource(url));
  const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  let attempts = 0;
  let source: EventSourceLike | null = null;
  let timer: unknown = null;
  let closed = false;

  const open = () => {
    timer = null;
    if (closed) return;
    live.setConnection("connecting");
    const es = createSource(mediaUrl("/events"));
    source = es;
    es.onmessage = (message) => {
      attempts = 0;
      live.setConnection("online");
      let event: ServerEvent;
      try {
        event = JSON.parse(String(message.data));
      } catch {
        return;
      }
      if (!event || typeof event !== "object") return;
      handleServerEvent(client, event).catch((error) => console.error("处理推送失败", error));
    };
    es.onerror = () => {
      live.setConnection("offline");
      if (es.readyState !== CLOSED || closed || source !== es) return;
      es.close();
      const delay = reconnectDelays[Math.min(attempts, reconnectDelays.length - 1)];
      attempts += 1;
      timer = setTimer(open, delay);
    };
  };
  open();

  return () => {
    closed = true;
    if (timer !== null) clearTimer(timer);
    buffers.delete(client);
    source?.close();
  };
}
