import { beforeEach, describe, expect, it, vi } from "vitest";
import { QueryObserver, type QueryClient } from "@tanstack/react-query";
import { connectEvents, handleServerEvent, reconnectDelays, resyncBuffer, type EventSourceLike } from "../src/state/events";
import { createQueryClient } from "../src/state/query-client";
import { queryKeys } from "../src/state/keys";
import { queries } from "../src/state/queries";
import { liveStore, startDraft } from "../src/state/live";
import type { AskMessage, Block, MeetingDetail, MeetingSummary, RecordingState, ServerEvent } from "../src/api/types";
import { deferred, fakeServer, flush, freshApi, job, meeting } from "./helpers";

let client: QueryClient;
beforeEach(async () => {
  await freshApi();
  client = createQueryClient();
});

const live = () => liveStore.getState();
const isInvalid = (key: readonly unknown[]) => client.getQueryState(key)?.isInvalidated ?? false;

function seed(): void {
  client.setQueryData(queryKeys.meetingList({}), [meeting("m1")]);
  client.setQueryData(queryKeys.meeting("m1"), { meeting: meeting("m1") });
  client.setQueryData(queryKeys.transcript("m1"), { segments: [] });
  client.setQueryData(queryKeys.meeting("m2"), { meeting: meeting("m2") });
  client.setQueryData(queryKeys.folders, []);
  client.setQueryData(queryKeys.settings, {});
  client.setQueryData(queryKeys.speechModels, []);
  client.setQueryData(queryKeys.storage, {});
  client.setQueryData(queryKeys.calendarEvents(1, 2), []);
  client.setQueryData(queryKeys.changeSet("m1"), null);
  client.setQueryData(queryKeys.changeSet("m2"), null);
  client.setQueryData(queryKeys.myActions, []);
}

const state = (meetingId: string, over: Partial<RecordingState> = {}): RecordingState => ({
  meetingId,
  title: "录音",
  phase: "recording",
  elapsedMs: 1500,
  system: true,
  mic: true,
  systemLevel: 0.2,
  micLevel: 0.4,
  autoStopInS: null,
  notice: null,
  marks: [],
  ...over,
});

const message = (over: Partial<AskMessage> = {}): AskMessage => ({
  id: "a1",
  threadId: "t1",
  role: "assistant",
  text: "",
  citations: [],
  state: "streaming",
  error: null,
  model: null,
  effort: null,
  durationMs: null,
  reasoning: null,
  thoughtMs: null,
  searched: [],
  steps: [],
  createdAt: 1,
  ...over,
});

const block = (id: string): Block => ({ id, type: "conclusions", items: [{ text: id, refs: [] }] });

describe("cache invalidation by event kind", () => {
  it.each<[string, ServerEvent, (readonly unknown[])[], (readonly unknown[])[]]>([
    ["meetingChanged", { type: "meetingChanged", meetingId: "m1" },
      [queryKeys.meeting("m1"), queryKeys.transcript("m1"), queryKeys.meetingList({}), queryKeys.folders, queryKeys.myActions, queryKeys.calendarEvents(1, 2)],
      [queryKeys.meeting("m2"), queryKeys.settings]],
    ["meetingRemoved", { type: "meetingRemoved", meetingId: "m1" },
      [queryKeys.meeting("m1"), queryKeys.meetingList({})], [queryKeys.meeting("m2")]],
    ["foldersChanged", { type: "foldersChanged" }, [queryKeys.folders], [queryKeys.meetingList({})]],
    ["settingsChanged", { type: "settingsChanged" }, [queryKeys.settings], [queryKeys.folders]],
    ["modelsChanged", { type: "modelsChanged" }, [queryKeys.speechModels, queryKeys.storage], [queryKeys.settings]],
    ["calendarChanged", { type: "calendarChanged" }, [queryKeys.calendarEvents(1, 2)], [queryKeys.folders]],
    ["changeSetChanged", { type: "changeSetChanged", meetingId: "m1", changeSetId: "c" },
      [queryKeys.changeSet("m1")], [queryKeys.changeSet("m2"), queryKeys.meeting("m1")]],
    ["unknown type", { type: "somethingNew" } as unknown as ServerEvent, [], [queryKeys.folders, queryKeys.meeting("m1")]],
  ])("%s", async (_name, event, invalid, untouched) => {
    seed();
    await handleServerEvent(client, event);
    for (const key of invalid) expect(isInvalid(key), JSON.stringify(key)).toBe(true);
    for (const key of untouched) expect(isInvalid(key), JSON.stringify(key)).toBe(false);
  });

  it("a meeting change waits while a mutation of that meeting is pending", async () => {
    seed();
    const gate = deferred();
    fakeServer({ "PATCH /meetings/m1": async () => { await gate.promise; return { meeting: meeting("m1") }; } });
    const { meetingUpdateOptions } = await import("../src/features/meetings/mutations");
    const mutation = client.getMutationCache().build(client, meetingUpdateOptions(client));
    const running = mutation.execute({ meetingId: "m1", title: "新标题" }).catch(() => undefined);
    await flush();
    await handleServerEvent(client, { type: "meetingChanged", meetingId: "m1" });
    expect(isInvalid(queryKeys.meeting("m1"))).toBe(false);
    gate.resolve();
    await running;
    expect(isInvalid(queryKeys.meeting("m1"))).toBe(true);
  });

  it.each<[string, ServerEvent, readonly unknown[]]>([
    ["meetingChanged", { type: "meetingChanged", meetingId: "m1" }, queryKeys.meeting("m1")],
    ["hello", { type: "hello" }, queryKeys.meeting("m1")],
  ])("a view whose first read was under way when %s came reads again", async (_name, event, key) => {
    // The first read was answered before the change; its answer arrives after the event.
    const firstAnswer = deferred();
    let status: MeetingSummary["status"] = "transcribing";
    let reads = 0;
    fakeServer({
      "GET /meetings/m1": async () => {
        const answer = { meeting: meeting("m1", { status }), attendees: [] };
        reads += 1;
        if (reads === 1) await firstAnswer.promise;
        return answer;
      },
      "GET /recording": () => ({ state: null, lines: [], outline: { summary: "", topics: [], actions: [], updatedAt: null } }),
      "GET /jobs": () => [],
    });
    const observer = new QueryObserver(client, queries.meeting("m1"));
    const unsubscribe = observer.subscribe(() => {});
    await vi.waitFor(() => expect(reads).toBe(1));
    status = "failed";
    const handled = handleServerEvent(client, event);
    firstAnswer.resolve();
    await handled;
    await vi.waitFor(() => expect(client.getQueryState(key)?.fetchStatus).toBe("idle"));
    expect((client.getQueryData(key) as MeetingDetail).meeting.status).toBe("failed");
    unsubscribe();
  });

  it("a settings change is ignored while a settings mutation runs", async () => {
    seed();
    const gate = deferred();
    fakeServer({ "PATCH /settings": async () => { await gate.promise; return { userName: "x" }; } });
    const { updateSettingsOptions } = await import("../src/features/settings/mutations");
    const running = client.getMutationCache().build(client, updateSettingsOptions(client)).execute({ userName: "x" });
    await flush();
    await handleServerEvent(client, { type: "settingsChanged" });
    expect(isInvalid(queryKeys.settings)).toBe(false);
    gate.resolve();
    await running;
    expect(client.getQueryData(queryKeys.settings)).toEqual({ userName: "x" });
  });
});

describe("live store by event kind", () => {
  it("jobs are upserted and removed", async () => {
    await handleServerEvent(client, { type: "jobChanged", job: job("j1") });
    await handleServerEvent(client, { type: "jobChanged", job: job("j1", { state: "running", progress: 0.5 }) });
    await handleServerEvent(client, { type: "jobChanged", job: job("j2") });
    expect(live().jobs.j1.progress).toBe(0.5);
    await handleServerEvent(client, { type: "jobRemoved", jobId: "j1" });
    expect(Object.keys(live().jobs)).toEqual(["j2"]);
  });

  it("recording states split elapsed time and levels off; a new meeting clears live lines", async () => {
    await handleServerEvent(client, { type: "recording", state: state("m1") });
    const first = live().recording;
    await handleServerEvent(client, { type: "liveLines", lines: [{ id: 1, speaker: null, startMs: 0, text: "你好" }] });
    await handleServerEvent(client, { type: "recording", state: state("m1", { elapsedMs: 2500, micLevel: 0.9 }) });
    expect(live().recording).toBe(first);
    expect(live()).toMatchObject({ elapsedMs: 2500, levels: { system: 0.2, mic: 0.9 }, liveMeetingId: "m1" });
    expect(live().lines).toHaveLength(1);
    await handleServerEvent(client, { type: "recording", state: state("m2") });
    expect(live().lines).toEqual([]);
    expect(live().liveMeetingId).toBe("m2");
    await handleServerEvent(client, { type: "recording", state: null });
    expect(live()).toMatchObject({ recording: null, elapsedMs: 0, levels: { system: 0, mic: 0 } });
  });

  it("live lines merge by id and the outline is replaced", async () => {
    const line = (id: number, text: string) => ({ id, speaker: 0, startMs: id * 1000, text });
    await handleServerEvent(client, { type: "liveLines", lines: [line(1, "a"), line(3, "c")] });
    await handleServerEvent(client, { type: "liveLines", lines: [line(2, "b"), line(3, "C"), line(0, "z")] });
    expect(live().lines.map((l) => l.text)).toEqual(["z", "a", "b", "C"]);
    const outline = { summary: "摘要", topics: [], actions: ["跟进"], updatedAt: 5 };
    await handleServerEvent(client, { type: "liveOutline", outline });
    expect(live().outline).toEqual(outline);
  });

  it("minutes drafts start, take the head and blocks once each", async () => {
    await handleServerEvent(client, { type: "minutesStarted", meetingId: "m1" });
    await handleServerEvent(client, { type: "minutesHead", meetingId: "m1", title: "周会", tldr: "要点", keywords: ["k"] });
    await handleServerEvent(client, { type: "minutesBlock", meetingId: "m1", block: block("b1") });
    await handleServerEvent(client, { type: "minutesBlock", meetingId: "m1", block: block("b1") });
    await handleServerEvent(client, { type: "minutesBlock", meetingId: "m1", block: block("b2") });
    expect(live().drafts.m1).toMatchObject({ title: "周会", tldr: "要点", keywords: ["k"] });
    expect(live().drafts.m1.blocks.map((b) => b.id)).toEqual(["b1", "b2"]);
  });

  it("a block without a draft fetches the detail and continues its draft", async () => {
    fakeServer({
      "GET /meetings/m1": () => ({ meeting: meeting("m1", { status: "summarizing" }), draft: { title: "草稿", tldr: "", keywords: [], blocks: [block("b1")] } }),
    });
    await handleServerEvent(client, { type: "minutesBlock", meetingId: "m1", block: block("b2") });
    expect(live().drafts.m1.title).toBe("草稿");
    expect(live().drafts.m1.blocks.map((b) => b.id)).toEqual(["b1", "b2"]);
  });

  it("a meeting change drops the draft once the meeting is no longer summarizing", async () => {
    let status = "summarizing";
    fakeServer({ "GET /meetings/m1": () => ({ meeting: meeting("m1", { status: status as "ready" }) }) });
    startDraft("m1");
    await handleServerEvent(client, { type: "meetingChanged", meetingId: "m1" });
    expect(live().drafts.m1).toBeDefined();
    status = "ready";
    await handleServerEvent(client, { type: "meetingChanged", meetingId: "m1" });
    expect(live().drafts.m1).toBeUndefined();
  });

  it("a removed meeting loses its draft", async () => {
    startDraft("m1");
    await handleServerEvent(client, { type: "meetingRemoved", meetingId: "m1" });
    expect(live().drafts.m1).toBeUndefined();
  });

  it("answers stream into the live store and the cached thread, then settle", async () => {
    client.setQueryData(queryKeys.askMessages("t1"), [message({ id: "q1", role: "user", state: "done" }), message()]);
    client.setQueryData(queryKeys.askThreads, []);
    const cite = { meetingId: "m1", meetingTitle: "周会", segmentId: 3, startMs: 10, speaker: "甲", quote: "好" };
    await handleServerEvent(client, { type: "askReasoning", threadId: "t1", messageId: "a1", text: "想" });
    await handleServerEvent(client, { type: "askDelta", threadId: "t1", messageId: "a1", text: "答" });
    await handleServerEvent(client, { type: "askDelta", threadId: "t1", messageId: "a1", text: "案" });
    await handleServerEvent(client, { type: "askCited", threadId: "t1", messageId: "a1", citation: cite });
    await handleServerEvent(client, { type: "askStep", threadId: "t1", messageId: "a1", step: { type: "actions", count: 2 } });
    await handleServerEvent(client, { type: "askStep", threadId: "t1", messageId: "q1", step: { type: "actions", count: 2 } });
    await handleServerEvent(client, { type: "askSearched", threadId: "t1", messageId: "a1", meetings: [{ meetingId: "m1", title: "周会" }] });
    await handleServerEvent(client, { type: "askPredicted", threadId: "t1", messageId: "a1", question: "下一步？" });
    expect(live()).toMatchObject({ answers: { a1: "答案" }, reasonings: { a1: "想" }, citations: { a1: [cite] }, predictions: { t1: { messageId: "a1", question: "下一步？" } } });
    const cached = client.getQueryData<AskMessage[]>(queryKeys.askMessages("t1"))!;
    expect(cached[1].steps).toHaveLength(1);
    expect(cached[1].searched).toHaveLength(1);
    expect(cached[0].steps).toHaveLength(0); // not streaming: unchanged
    const done = message({ text: "答案", state: "done" });
    await handleServerEvent(client, { type: "askDone", message: done });
    expect(client.getQueryData<AskMessage[]>(queryKeys.askMessages("t1"))![1]).toEqual(done);
    expect(live().answers.a1).toBeUndefined();
    expect(live().citations.a1).toBeUndefined();
    expect(isInvalid(queryKeys.askThreads)).toBe(true);
  });
});

describe("resync after hello", () => {
  it("takes the recording and job snapshot, keeps events that came meanwhile, and refetches everything", async () => {
    const jobsGate = deferred();
    fakeServer({
      "GET /recording": () => ({ state: state("m1"), lines: [{ id: 1, speaker: null, startMs: 0, text: "旧" }], outline: { summary: "快照", topics: [], actions: [], updatedAt: 1 } }),
      "GET /jobs": async () => { await jobsGate.promise; return [job("j1"), job("j2"), job("j3")]; },
    });
    seed();
    liveStore.setState({ answers: { x: "y" }, drafts: { m9: { title: "", tldr: "", keywords: [], blocks: [] } } });
    const resync = handleServerEvent(client, { type: "hello" });
    expect(resyncBuffer(client)).toBeDefined();
    expect(live().answers).toEqual({});
    expect(live().drafts).toEqual({});
    await handleServerEvent(client, { type: "jobRemoved", jobId: "j2" });
    await handleServerEvent(client, { type: "jobChanged", job: job("j3", { state: "running" }) });
    jobsGate.resolve();
    await resync;
    expect(Object.keys(live().jobs).sort()).toEqual(["j1", "j3"]);
    expect(live().jobs.j3.state).toBe("running");
    expect(live().recording?.meetingId).toBe("m1");
    expect(live().lines.map((l) => l.text)).toEqual(["旧"]);
    expect(live().outline.summary).toBe("快照");
    expect(isInvalid(queryKeys.folders)).toBe(true);
    expect(isInvalid(queryKeys.meeting("m2"))).toBe(true);
    expect(resyncBuffer(client)).toBeUndefined();
  });

  it("a recording of another meeting that arrives meanwhile wins over the snapshot", async () => {
    const gate = deferred();
    fakeServer({
      "GET /recording": async () => { await gate.promise; return { state: state("m1"), lines: [], outline: { summary: "旧", topics: [], actions: [], updatedAt: 1 } }; },
      "GET /jobs": () => [],
    });
    const resync = handleServerEvent(client, { type: "hello" });
    await handleServerEvent(client, { type: "recording", state: state("m2") });
    gate.resolve();
    await resync;
    expect(live().recording?.meetingId).toBe("m2");
    expect(live().outline.summary).toBe("");
  });

  it("a failed snapshot request still ends the resync", async () => {
    fakeServer({ "GET /recording": () => new Response("", { status: 500 }), "GET /jobs": () => [] });
    await expect(handleServerEvent(client, { type: "hello" })).rejects.toBeDefined();
    expect(resyncBuffer(client)).toBeUndefined();
  });
});

class FakeSource implements EventSourceLike {
  static all: FakeSource[] = [];
  readyState = 0;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeSource.all.push(this);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
  send(data: unknown) {
    this.readyState = 1;
    this.onmessage?.(new MessageEvent("message", { data: typeof data === "string" ? data : JSON.stringify(data) }));
  }
  fail(forGood: boolean) {
    this.readyState = forGood ? 2 : 0;
    this.onerror?.(new Event("error"));
  }
}

describe("event stream", () => {
  beforeEach(() => {
    FakeSource.all = [];
  });

  function connect() {
    const timers: { fn: () => void; ms: number }[] = [];
    const close = connectEvents(client, {
      createSource: (url) => new FakeSource(url),
      setTimer: (fn, ms) => timers.push({ fn, ms }),
      clearTimer: () => {},
    });
    const fire = () => timers.shift()!.fn();
    return { close, timers, fire };
  }

  it("opens with the token, tracks the connection and reconnects after 500, 1000, 2000 and then 5000 ms", () => {
    const { timers, fire } = connect();
    expect(FakeSource.all[0].url).toBe("http://127.0.0.1:9/v1/events?token=t0ken");
    expect(live().connection).toBe("connecting");
    FakeSource.all[0].fail(false); // the source retries by itself
    expect(live().connection).toBe("offline");
    expect(timers).toHaveLength(0);
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      FakeSource.all[FakeSource.all.length - 1].fail(true);
      waits.push(timers[0].ms);
      fire();
    }
    expect(waits).toEqual([500, 1000, 2000, 5000, 5000]);
    expect(reconnectDelays).toEqual([500, 1000, 2000, 5000]);
    // A message resets the counter.
    FakeSource.all[FakeSource.all.length - 1].send({ type: "foldersChanged" });
    expect(live().connection).toBe("online");
    FakeSource.all[FakeSource.all.length - 1].fail(true);
    expect(timers[0].ms).toBe(500);
  });

  it("a lost stream reconnects and refetches what a view shows", async () => {
    let folders = [{ id: "f1", name: "甲", icon: "folder", color: "blue", position: 0, meetingCount: 0 }];
    fakeServer({ "GET /folders": () => folders, "GET /recording": () => ({ state: null, lines: [], outline: { summary: "", topics: [], actions: [], updatedAt: null } }), "GET /jobs": () => [] });
    const observer = new QueryObserver(client, queries.folders());
    const unsubscribe = observer.subscribe(() => {});
    await vi.waitFor(() => expect(client.getQueryData(queryKeys.folders)).toHaveLength(1));
    const { fire } = connect();
    FakeSource.all[0].send({ type: "hello" });
    FakeSource.all[0].fail(true);
    folders = [...folders, { id: "f2", name: "乙", icon: "folder", color: "teal", position: 1, meetingCount: 0 }];
    fire();
    expect(FakeSource.all).toHaveLength(2);
    FakeSource.all[1].send({ type: "hello" });
    await vi.waitFor(() => expect(client.getQueryData(queryKeys.folders)).toHaveLength(2));
    unsubscribe();
  });

  it("drops messages that are not JSON and logs failing handlers", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeServer({ "GET /recording": () => new Response("", { status: 500 }), "GET /jobs": () => [] });
    connect();
    FakeSource.all[0].send("not json");
    FakeSource.all[0].send({ type: "hello" });
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith("处理推送失败", expect.anything()));
    FakeSource.all[0].send({ type: "jobChanged", job: job("j1") });
    expect(live().jobs.j1).toBeDefined();
  });

  it("closing cancels a pending reconnect and closes the source", () => {
    const cleared: unknown[] = [];
    const close = connectEvents(client, {
      createSource: (url) => new FakeSource(url),
      setTimer: () => "timer",
      clearTimer: (h) => cleared.push(h),
    });
    FakeSource.all[0].fail(true);
    close();
    expect(cleared).toEqual(["timer"]);
    expect(FakeSource.all[0].closed).toBe(true);
  });
});
