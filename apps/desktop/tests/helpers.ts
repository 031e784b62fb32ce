import { vi } from "vitest";
import { resetApiForTests, startApi } from "../src/api/client";
import { initialLiveState, liveStore } from "../src/state/live";
import type { Job, MeetingSummary, Settings } from "../src/api/types";

export const base = "http://127.0.0.1:9";

export interface Call {
  method: string;
  url: URL;
  headers: Record<string, string>;
  body: unknown;
}

export type Handler = (call: Call) => unknown | Promise<unknown>;

/** Replaces fetch with a router over "METHOD /path" handlers; records every call. */
export function fakeServer(routes: Record<string, Handler>) {
  const calls: Call[] = [];
  const fetchMock = vi.fn(async (input: string, init: RequestInit = {}) => {
    const url = new URL(input);
    const method = init.method ?? "GET";
    const body = typeof init.body === "string" ? JSON.parse(init.body) : init.body;
    const call = { method, url, headers: (init.headers ?? {}) as Record<string, string>, body };
    calls.push(call);
    const key = `${method} ${url.pathname.replace(/^\/v1/, "")}`;
    const handler = routes[key];
    if (!handler) return new Response(JSON.stringify({ code: "not_found", message: "接口不存在" }), { status: 404 });
    const result = await handler(call);
    if (result instanceof Response) return result;
    return new Response(result === undefined ? null : JSON.stringify(result), { status: result === undefined ? 204 : 200 });
  });
  vi.stubGlobal("fetch", fetchMock);
  return { calls, fetchMock };
}

export async function freshApi() {
  resetApiForTests();
  await startApi({ url: base, token: "t0ken" });
  liveStore.setState(initialLiveState(), true);
}

export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function meeting(id: string, over: Partial<MeetingSummary> = {}): MeetingSummary {
  return {
    id,
    title: `会议 ${id}`,
    startedAt: 1000,
    durationMs: 60_000,
    status: "ready",
    error: null,
    source: "recorded",
    folderId: null,
    tldr: null,
    speakers: [],
    openActionCount: 0,
    hasAudio: true,
    hasTranscript: true,
    hasMinutes: false,
    trashedAt: null,
    ...over,
  };
}

export function job(id: string, over: Partial<Job> = {}): Job {
  return {
    id,
    kind: "transcribe",
    state: "queued",
    meetingId: "m1",
    modelId: null,
    stage: "排队中",
    progress: null,
    error: null,
    startedAt: 1,
    ...over,
  };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

/** Settings as a fresh install has them, with `over` on top. */
export function settingsWith(over: Partial<Settings> = {}): Settings {
  return {
    onboarded: true,
    llm: { services: [], scenes: { minutes: null, ask: null, quick: null } },
    speech: { engine: "local", localModel: "firered-asr2", language: "auto", services: [], cloudService: null },
    recording: { mic: true, system: true, autoStopSilenceMin: 0 },
    minutes: { language: "auto", autoGenerate: true, liveOutline: false, instruction: "" },
    calendar: { enabled: false, hiddenCalendarIds: [] },
    obsidian: { vault: null, folder: "", autoExport: false, includeTranscript: false },
    mcp: { scope: { type: "all" } },
    vocabulary: [],
    userName: "",
    appearance: "system",
    checkUpdates: true,
    ...over,
  };
}
