import { beforeEach, describe, expect, it } from "vitest";
import type { MutationOptions, QueryClient } from "@tanstack/react-query";
import { api } from "../src/api/routes";
import { createQueryClient } from "../src/state/query-client";
import { queryKeys } from "../src/state/keys";
import { folderMutationOptions, reorderFolders } from "../src/features/folders/mutations";
import { updateActionOptions } from "../src/features/meetings/action-mutations";
import { meetingUpdateOptions, trashMeetingOptions } from "../src/features/meetings/mutations";
import { applyLlmServicePatch, applySettingsPatch, updateSettingsOptions } from "../src/features/settings/mutations";
import { requestPermissionOptions } from "../src/permissions/mutations";
import { meetingMutationOptions, sendWaitingChangesOnPageHide } from "../src/state/mutations";
import { toastStore } from "../src/state/toasts";
import type { Folder, MeetingDetail, MeetingSummary, ModelService, Settings } from "../src/api/types";
import { deferred, fakeServer, flush, freshApi, meeting } from "./helpers";

let client: QueryClient;
beforeEach(async () => {
  await freshApi();
  client = createQueryClient();
  toastStore.setState({ toasts: [] });
});

function run<V, R>(options: MutationOptions<R, unknown, V, any>, vars: V): Promise<R | undefined> {
  return client.getMutationCache().build(client, options).execute(vars).catch(() => undefined);
}

const folder = (id: string, meetingCount = 1, position = 0): Folder => ({ id, name: id, icon: "folder", color: "blue", position, meetingCount });
const list = (filter: { folderId?: string | null; trashed?: boolean } = {}) =>
  client.getQueryData<MeetingSummary[]>(queryKeys.meetingList(filter));
const folders = () => client.getQueryData<Folder[]>(queryKeys.folders)!;

describe("mutation queues", () => {
  it("run one after another in the order they were started", async () => {
    const order: string[] = [];
    const gates = [deferred(), deferred(), deferred()];
    const make = (name: string, gate: Promise<void>) =>
      meetingMutationOptions<{ meetingId: string }, void>(client, {
        send: async () => {
          order.push(`start ${name}`);
          await gate;
          order.push(`end ${name}`);
        },
      });
    const runs = [run(make("a", gates[0].promise), { meetingId: "m1" }), run(make("b", gates[1].promise), { meetingId: "m2" }), run(make("c", gates[2].promise), { meetingId: "m1" })];
    await flush();
    expect(order).toEqual(["start a"]);
    gates[1].resolve();
    gates[2].resolve();
    await flush();
    expect(order).toEqual(["start a"]);
    gates[0].resolve();
    await Promise.all(runs);
    expect(order).toEqual(["start a", "end a", "start b", "end b", "start c", "end c"]);
  });

  it("send the changes still waiting for their turn when the page is hidden, each once", async () => {
    const gate = deferred();
    const sent: string[] = [];
    const make = (name: string) =>
      meetingMutationOptions<{ meetingId: string }, string>(client, {
        send: async () => {
          sent.push(name);
          if (name === "a") await gate.promise;
          return name;
        },
      });
    const page = new EventTarget();
    const stop = sendWaitingChangesOnPageHide(client, page);
    try {
      const runs = [run(make("a"), { meetingId: "m1" }), run(make("b"), { meetingId: "m1" }), run(make("c"), { meetingId: "m2" })];
      await flush();
      expect(sent).toEqual(["a"]);
      page.dispatchEvent(new Event("pagehide"));
      expect(sent).toEqual(["a", "b", "c"]);
      // Hidden again (the page came back from the cache and goes once more): nothing twice.
      page.dispatchEvent(new Event("pagehide"));
      gate.resolve();
      expect(await Promise.all(runs)).toEqual(["a", "b", "c"]);
      expect(sent).toEqual(["a", "b", "c"]);
    } finally {
      stop();
    }
  });

  it("queues of folders and of meetings do not wait for each other", async () => {
    const gate = deferred();
    const started: string[] = [];
    const slow = meetingMutationOptions<{ meetingId: string }, void>(client, { send: async () => { started.push("meeting"); await gate.promise; } });
    const quick = folderMutationOptions(client, async () => { started.push("folder"); }, (f: Folder[]) => f);
    const a = run(slow, { meetingId: "m1" });
    await run(quick, {});
    expect(started).toEqual(["meeting", "folder"]);
    gate.resolve();
    await a;
  });
});

describe("meeting updates", () => {
  beforeEach(() => {
    client.setQueryData(queryKeys.meetingList({}), [meeting("m1", { folderId: "f1", startedAt: 5 }), meeting("m2", { startedAt: 9 })]);
    client.setQueryData(queryKeys.meetingList({ folderId: "f1" }), [meeting("m1", { folderId: "f1", startedAt: 5 })]);
    client.setQueryData(queryKeys.meetingList({ folderId: "f2" }), [meeting("m3", { folderId: "f2", startedAt: 1 })]);
    client.setQueryData(queryKeys.meetingList({ trashed: true }), []);
    client.setQueryData(queryKeys.folders, [folder("f1", 1), folder("f2", 1)]);
  });

  it("a change's early copy is in the cache when the call that starts it returns, a read under way or not", async () => {
    const gate = deferred<MeetingDetail>();
    const read = deferred<MeetingSummary[]>();
    fakeServer({ "PATCH /meetings/m1": () => gate.promise, "GET /meetings": () => read.promise });
    // A read of the list under way, whose answer was asked before the change.
    const reading = client.fetchQuery({ queryKey: queryKeys.meetingList({}), queryFn: () => api.meetings({}) }).catch(() => undefined);
    await flush();
    const renamed = client.getMutationCache().build(client, meetingUpdateOptions(client)).execute({ meetingId: "m1", title: "新" }).catch(() => undefined);
    expect(list()![0].title).toBe("新");
    read.resolve([meeting("m1", { title: "旧" })]);
    await reading;
    expect(list()![0].title).toBe("新");
    gate.resolve({ meeting: meeting("m1", { title: "新" }) } as MeetingDetail);
    await renamed;
  });

  it("a second rename in flight keeps the first success from overwriting the cache", async () => {
    const gates = [deferred<MeetingDetail>(), deferred<MeetingDetail>()];
    let n = 0;
    fakeServer({ "PATCH /meetings/m1": () => gates[n++].promise, "GET /meetings": () => list() });
    const first = run(meetingUpdateOptions(client), { meetingId: "m1", title: "一" });
    const second = run(meetingUpdateOptions(client), { meetingId: "m1", title: "二" });
    await flush();
    expect(list()![0].title).toBe("二");
    gates[0].resolve({ meeting: meeting("m1", { title: "一" }) } as MeetingDetail);
    await first;
    expect(list()![0].title).toBe("二");
    expect(client.getQueryState(queryKeys.meetingList({}))?.isInvalidated).toBe(false);
    await flush();
    gates[1].resolve({ meeting: meeting("m1", { title: "二" }) } as MeetingDetail);
    await second;
    expect(client.getQueryData<MeetingDetail>(queryKeys.meeting("m1"))!.meeting.title).toBe("二");
    expect(client.getQueryState(queryKeys.meetingList({}))?.isInvalidated).toBe(true);
  });

  it("moving to another folder shifts counts and lists; moving to the same folder changes nothing", async () => {
    const gate = deferred();
    fakeServer({ "PATCH /meetings/m1": async () => { await gate.promise; return { meeting: meeting("m1") }; } });
    const same = run(meetingUpdateOptions(client), { meetingId: "m1", folderId: "f1" });
    await flush();
    expect(folders().map((f) => f.meetingCount)).toEqual([1, 1]);
    const moved = run(meetingUpdateOptions(client), { meetingId: "m1", folderId: "f2" });
    await flush();
    expect(folders().map((f) => f.meetingCount)).toEqual([0, 2]);
    expect(list({ folderId: "f1" })).toEqual([]);
    expect(list({ folderId: "f2" })!.map((m) => m.id)).toEqual(["m1", "m3"]);
    gate.resolve();
    await Promise.all([same, moved]);
  });

  it("a failed update rolls back and shows a retryable error toast", async () => {
    fakeServer({ "PATCH /meetings/m1": () => new Response('{"code":"conflict","message":"会议正在转写"}', { status: 409 }) });
    await run(meetingUpdateOptions(client), { meetingId: "m1", title: "新" });
    expect(list()![0].title).toBe("会议 m1");
    const toasts = toastStore.getState().toasts;
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ kind: "error", text: "会议正在转写", id: "会议正在转写", duration: 10000 });
    expect(toasts[0].action?.label).toBe("重试");
  });

  it("trashing moves to the trash list once; trashing again changes no counts", async () => {
    fakeServer({ "DELETE /meetings/m1": () => undefined });
    const gate = deferred();
    fakeServer({ "DELETE /meetings/m1": async () => { await gate.promise; } });
    const a = run(trashMeetingOptions(client), { meetingId: "m1" });
    await flush();
    expect(folders()[0].meetingCount).toBe(0);
    expect(list({ trashed: true })!.map((m) => m.id)).toEqual(["m1"]);
    expect(list()!.map((m) => m.id)).toEqual(["m2"]);
    const b = run(trashMeetingOptions(client), { meetingId: "m1" });
    await flush();
    expect(folders()[0].meetingCount).toBe(0);
    gate.resolve();
    await Promise.all([a, b]);
  });

  it("an action update fails with a clear text when the item is nowhere in the cache", async () => {
    const result = client.getMutationCache().build(client, updateActionOptions(client)).execute({ meetingId: "m1", actionId: "x", patch: { done: true } });
    await expect(result).rejects.toMatchObject({ message: "待办不存在" });
  });
});

describe("folders", () => {
  it("reorder gives positions by index and sorts", () => {
    const out = reorderFolders([folder("a", 0, 0), folder("b", 0, 1), folder("c", 0, 2)], ["c", "a", "b"]);
    expect(out.map((f) => [f.id, f.position])).toEqual([["c", 0], ["a", 1], ["b", 2]]);
  });
});

describe("settings", () => {
  const settings = {
    userName: "甲",
    appearance: "system",
    llm: { services: [], scenes: { minutes: null, ask: null, quick: null } },
    speech: { engine: "local", localModel: "base", language: "auto", services: [{ id: "s1" }], cloudService: null },
  } as unknown as Settings;

  it.each([
    ["plain fields", { userName: "乙", appearance: null }, { userName: "乙", appearance: "system" }],
    ["scenes go into llm", { llmScenes: { minutes: { serviceId: "a", model: "m", effort: null }, ask: null, quick: null } },
      { llm: { services: [], scenes: { minutes: { serviceId: "a", model: "m", effort: null }, ask: null, quick: null } } }],
    ["cloud with a known service", { speech: { engine: "cloud", localModel: "x", language: "zh", cloudService: "s1" } },
      { speech: { engine: "cloud", localModel: "x", language: "zh", services: [{ id: "s1" }], cloudService: "s1" } }],
    ["cloud without a known service falls back to local", { speech: { engine: "cloud", localModel: "x", language: "zh", cloudService: "gone" } },
      { speech: { engine: "local", localModel: "x", language: "zh", services: [{ id: "s1" }], cloudService: null } }],
  ])("patch: %s", (_name, patch, expected) => {
    expect(applySettingsPatch(settings, patch as never)).toMatchObject(expected);
  });

  it("only the last of several pending writes puts its answer in the cache", async () => {
    client.setQueryData(queryKeys.settings, settings);
    const gates = [deferred<Settings>(), deferred<Settings>()];
    let n = 0;
    fakeServer({ "PATCH /settings": () => gates[n++].promise });
    const a = run(updateSettingsOptions(client), { userName: "乙" });
    const b = run(updateSettingsOptions(client), { userName: "丙" });
    await flush();
    gates[0].resolve({ ...settings, userName: "乙" });
    await a;
    expect(client.getQueryData<Settings>(queryKeys.settings)!.userName).toBe("丙");
    await flush();
    gates[1].resolve({ ...settings, userName: "丙!" });
    await b;
    expect(client.getQueryData<Settings>(queryKeys.settings)!.userName).toBe("丙!");
  });

  const service = { id: "s", baseUrl: "https://api.example.com/v1/", hasKey: true, keyHint: "abcd", name: "n", models: [], protocol: "openai" } as unknown as ModelService;
  it.each([
    ["no key, same address after trimming", { baseUrl: " https://api.example.com/v1 " }, true, "abcd"],
    ["no key, another address", { baseUrl: "https://other.example.com" }, false, null],
    ["cleared key", { apiKey: "  " }, false, null],
    ["short key", { apiKey: "sk-123" }, true, null],
    ["long key", { apiKey: "sk-1234567890wxyz" }, true, "wxyz"],
  ])("llm service key rule: %s", (_name, patch, hasKey, keyHint) => {
    expect(applyLlmServicePatch(service, patch)).toMatchObject({ hasKey, keyHint });
  });
});

describe("permissions", () => {
  it("a request's answer replaces the cached map", async () => {
    client.setQueryData(queryKeys.permissions, { microphone: "undetermined", systemAudio: "granted", calendar: "granted" });
    client.setQueryData(queryKeys.calendars, []);
    fakeServer({ "POST /permissions/request": () => ({ microphone: "granted", systemAudio: "granted", calendar: "granted" }), "GET /calendar/calendars": () => [] });
    await run(requestPermissionOptions(client), "microphone");
    expect(client.getQueryData(queryKeys.permissions)).toMatchObject({ microphone: "granted" });
    expect(client.getQueryState(queryKeys.calendars)?.isInvalidated).toBe(false);
    await run(requestPermissionOptions(client), "calendar");
    expect(client.getQueryState(queryKeys.calendars)?.isInvalidated).toBe(true);
  });
});
