// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, apiUrl, errorMessage, mediaUrl, resetApiForTests, startApi, apiJson } from "../src/api/client";
import { api, importFile } from "../src/api/routes";
import { base, deferred, fakeServer, freshApi } from "./helpers";

describe("before startApi", () => {
  it("every request and URL refuses with a plain error", async () => {
    resetApiForTests();
    expect(() => apiUrl("/app")).toThrow("尚未调用 startApi()");
    await expect(api.app()).rejects.toThrow("尚未调用 startApi()");
  });
});

describe("startApi", () => {
  beforeEach(() => resetApiForTests());
  it("asks the shell's backend command and keeps the answer", async () => {
    const invoke = vi.fn(async () => ({ url: "http://127.0.0.1:5555/", token: "a".repeat(64) }));
    window.__KELVARY__ = { invoke, listen: () => () => {}, window: "main" };
    try {
      await startApi();
      expect(invoke).toHaveBeenCalledWith("backend", undefined);
      expect(apiUrl("/app")).toBe("http://127.0.0.1:5555/v1/app");
    } finally {
      delete window.__KELVARY__;
    }
  });
  it("turns a rejected backend command into an unavailable ApiError with its text", async () => {
    window.__KELVARY__ = { invoke: async () => Promise.reject("后台启动失败：数据目录被占用"), listen: () => () => {}, window: "main" };
    try {
      const error = await startApi().catch((e) => e);
      expect(error).toBeInstanceOf(ApiError);
      expect(error).toMatchObject({ code: "unavailable", message: "后台启动失败：数据目录被占用", status: 0 });
    } finally {
      delete window.__KELVARY__;
    }
  });
  it("outside the shell uses the development server", async () => {
    await startApi();
    expect(apiUrl("/x")).toBe("http://127.0.0.1:4317/v1/x");
    expect(mediaUrl("/events")).toBe("http://127.0.0.1:4317/v1/events?token=zqj");
  });
});

describe("URLs", () => {
  beforeEach(freshApi);
  it.each([
    [{}, `${base}/v1/meetings`],
    [{ folderId: null, trashed: undefined }, `${base}/v1/meetings`],
    [{ trashed: true }, `${base}/v1/meetings?trashed=true`],
    [{ folderId: "f 1&x" }, `${base}/v1/meetings?folderId=f+1%26x`],
  ])("query %j", (query, url) => expect(apiUrl("/meetings", query)).toBe(url));
  it("media URLs carry the token as a query entry", () => {
    expect(api.audioUrl("m1")).toBe(`${base}/v1/meetings/m1/audio?token=t0ken`);
  });
});

describe("requests", () => {
  beforeEach(freshApi);
  it("send the bearer token and JSON bodies", async () => {
    const { calls } = fakeServer({ "PATCH /meetings/m1": () => ({ ok: 1 }) });
    await api.updateMeeting("m1", { title: "新" });
    expect(calls[0].headers).toEqual({ Authorization: "Bearer t0ken", "Content-Type": "application/json" });
    expect(calls[0].body).toEqual({ title: "新" });
  });
  it("send changes with requests that outlive the page, within half the browser's 64 KiB of such bodies", async () => {
    const gate = deferred();
    const { fetchMock } = fakeServer({
      "PATCH /meetings/m1": async () => (await gate.promise, { ok: 1 }),
      "GET /meetings/m1": () => ({ ok: 1 }),
    });
    const kept = () => fetchMock.mock.calls.map(([, init]) => (init as RequestInit).keepalive === true);
    // [a body's notes, kept past the page]: the first two fit beside each other, the third not while they are in flight.
    const held = [api.updateMeeting("m1", { notes: "a".repeat(15_000) }), api.updateMeeting("m1", { notes: "b".repeat(15_000) }), api.updateMeeting("m1", { notes: "c".repeat(15_000) })];
    await api.meeting("m1");
    expect(kept()).toEqual([true, true, false, false]);
    gate.resolve();
    await Promise.all(held);
    // Answered, their room is free again; bodies counted in bytes: 20,000 letters fit, 12,000 characters of three bytes not.
    await api.updateMeeting("m1", { notes: "d".repeat(20_000) });
    await api.updateMeeting("m1", { notes: "字".repeat(12_000) });
    expect(kept().slice(4)).toEqual([true, false]);
  });
  it("read a window of the list at one address, its question in the body, with requests that do not outlive the page", async () => {
    const { calls, fetchMock } = fakeServer({ "POST /meetings/window": () => [] });
    await api.meetingWindow({ folderId: null, trashed: false, except: "m2" }, 100, "5:m1");
    await api.meetingWindow({ folderId: "f1", trashed: true, openActions: true, since: 7, except: null }, 50, null);
    expect(calls.map((c) => `${c.method} ${c.url.pathname}${c.url.search}`)).toEqual(["POST /v1/meetings/window", "POST /v1/meetings/window"]);
    expect(calls.map((c) => c.body)).toEqual([
      { folderId: null, trashed: false, except: "m2", limit: 100, cursor: "5:m1" },
      { folderId: "f1", trashed: true, openActions: true, since: 7, limit: 50 },
    ]);
    expect(fetchMock.mock.calls.map(([, init]) => (init as RequestInit).keepalive === true)).toEqual([false, false]);
  });
  it("send permanent deletion as the text true and folder order as a bare array", async () => {
    const { calls } = fakeServer({ "DELETE /meetings/m1": () => undefined, "POST /folders/order": () => undefined });
    await api.deleteMeeting("m1");
    await api.reorderFolders(["b", "a"]);
    expect(calls[0].url.search).toBe("?permanent=true");
    expect(calls[1].body).toEqual(["b", "a"]);
  });
  it("upload a browser file as multipart with only the given parts", async () => {
    const { calls } = fakeServer({ "POST /import": () => ({ meetingId: "m9" }) });
    const file = new File(["abc"], "a.m4a");
    await expect(importFile({ file })).resolves.toEqual({ meetingId: "m9" });
    const form = calls[0].body as FormData;
    expect([...form.keys()]).toEqual(["file"]);
    expect(calls[0].headers["Content-Type"]).toBeUndefined();
  });
  it("import a picked item through the shell, mapping its failures", async () => {
    const invoke = vi.fn(async () => Promise.reject({ odd: true }));
    window.__KELVARY__ = { invoke, listen: () => () => {}, window: "main" };
    try {
      const error = await importFile({ file: { rid: 3, name: "a.mp3", size: 1 }, folderId: "f1" }).catch((e) => e);
      expect(invoke).toHaveBeenCalledWith("import_recording", { rid: 3, folderId: "f1" });
      expect(error).toMatchObject({ code: "unavailable", message: "无法读取录音，请重新选择" });
      invoke.mockImplementation(async () => Promise.reject("文件选择已失效，请重新选择"));
      await expect(importFile({ file: { rid: 3, name: "a.mp3", size: 1 } })).rejects.toMatchObject({
        message: "文件选择已失效，请重新选择",
      });
    } finally {
      delete window.__KELVARY__;
    }
  });
});

describe("failure mapping", () => {
  beforeEach(freshApi);
  const reply = (status: number, body: string) => () => new Response(body, { status });
  it.each([
    ["known code", reply(409, '{"code":"conflict","message":"正在录音"}'), "conflict", "正在录音", 409],
    ["unknown code", reply(418, '{"code":"teapot","message":"茶壶"}'), "internal", "茶壶", 418],
    ["no message", reply(502, '{"code":"unavailable"}'), "unavailable", "后台服务错误（502）", 502],
    ["not JSON", reply(500, "<html>"), "internal", "后台服务错误（500）", 500],
    ["empty body", reply(503, ""), "internal", "后台服务错误（503）", 503],
  ])("%s", async (_name, handler, code, message, status) => {
    fakeServer({ "GET /app": handler });
    const error = await apiJson("GET", "/app").catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ name: "ApiError", code, message, status });
    expect(errorMessage(error)).toBe(message);
  });
  it("a server that does not answer is offline", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    await expect(api.app()).rejects.toMatchObject({ code: "offline", message: "连接失败：后台服务无响应", status: 0 });
  });
  it("an aborted request passes the abort on", async () => {
    const abort = new DOMException("aborted", "AbortError");
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(abort)));
    const controller = new AbortController();
    controller.abort();
    await expect(api.app({ signal: controller.signal })).rejects.toBe(abort);
  });
  it("anything else reads as an unknown error", () => {
    expect(errorMessage(new Error("x"))).toBe("发生未知错误");
    expect(errorMessage("x")).toBe("发生未知错误");
  });
});
