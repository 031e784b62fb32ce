// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, useQuery, type QueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { AskExchange, AskMessage, AskThread, ModelService } from "../src/api/types";
import SearchDialog from "../src/frame/search-dialog";
import { useAsk } from "../src/features/ask/state";
import { Router, RouterProvider } from "../src/router/router";
import { queryKeys } from "../src/state/keys";
import { queries } from "../src/state/queries";
import { createQueryClient } from "../src/state/query-client";
import { deferred, fakeServer, freshApi } from "./helpers";

const service: ModelService = {
  id: "s1",
  provider: "openai",
  name: "服务",
  protocol: "openai",
  baseUrl: "https://api.example.test/v1",
  cli: null,
  command: null,
  models: [{ id: "gpt-a", name: "模型甲", efforts: [], defaultEffort: null }],
  hasKey: true,
  keyHint: "abcd",
};
const settings = { appearance: "light", llm: { services: [service], scenes: { minutes: null, ask: { serviceId: "s1", model: "gpt-a", effort: null }, quick: null } } };

const message = (id: string, role: "user" | "assistant"): AskMessage => ({
  id, threadId: "t1", role, text: role === "user" ? "上周定了什么？" : "", citations: [], state: role === "user" ? "done" : "streaming",
  error: null, model: null, effort: null, durationMs: null, reasoning: null, thoughtMs: null, searched: [], steps: [], createdAt: 0,
});
const older: AskThread = { id: "t0", title: "旧对话", scope: { type: "all" }, model: null, updatedAt: 0 };
const started: AskExchange = {
  thread: { id: "t1", title: "上周定了什么？", scope: { type: "all" }, model: null, updatedAt: 1 },
  question: message("q1", "user"),
  answer: message("a1", "assistant"),
};

function wrapper(client: QueryClient, router = new Router()) {
  return ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <RouterProvider router={router}>{children}</RouterProvider>
    </QueryClientProvider>
  );
}

const listed = (client: QueryClient) => client.getQueryData<AskThread[]>(queryKeys.askThreads)?.map((t) => t.id);
const messages = (client: QueryClient) => client.getQueryData<AskMessage[]>(queryKeys.askMessages("t1"))?.map((m) => m.id);

beforeEach(async () => {
  // What the palette uses to keep its highlighted row in view, which jsdom lacks.
  vi.stubGlobal("CSS", { escape: (text: string) => text.replace(/["\\]/g, "\\$&") });
  Element.prototype.scrollIntoView ??= () => undefined;
  location.hash = "#/";
  await freshApi();
});

describe("starting a question", () => {
  it("from the search palette, the thread page opens with the thread listed first and its question and answer shown", async () => {
    // Neither list answers, so what the thread page shows can only come from the question's own reply.
    const never = () => new Promise<never>(() => undefined);
    fakeServer({
      "GET /settings": () => settings,
      "GET /meetings": () => [],
      "GET /folders": () => [],
      "GET /search": () => [],
      "GET /ask/threads": never,
      "GET /ask/threads/t1": never,
      "POST /ask": () => started,
    });
    const client = createQueryClient();
    client.setQueryData(queryKeys.askThreads, [older]);
    const router = new Router();
    render(<SearchDialog open onImport={() => undefined} />, { wrapper: wrapper(client, router) });
    const box = await screen.findByRole("combobox", { name: "搜索" });
    fireEvent.change(box, { target: { value: "上周定了什么？" } });
    await screen.findByText(/开始对话（所有会议）：上周定了什么？/);
    await waitFor(() => expect(screen.getByRole("option", { selected: true }).textContent).toContain("开始对话"));
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(router.state.location).toBe("/ask/t1"));
    expect(listed(client)).toEqual(["t1", "t0"]);
    expect(messages(client)).toEqual(["q1", "a1"]);
  });

  it("a thread list fetched from before the question does not drop the new thread", async () => {
    const first = deferred<AskThread[]>();
    let fetches = 0;
    fakeServer({
      "GET /settings": () => settings,
      "GET /ask/threads": () => (++fetches === 1 ? first.promise : [started.thread, older]),
      "GET /ask/threads/t1": () => [started.question, started.answer],
      "POST /ask": () => started,
    });
    const client = createQueryClient();
    const { result } = renderHook(
      () => ({ list: useQuery(queries.askThreads()), send: useAsk({ threadId: null, scope: { type: "all" }, model: null }) }),
      { wrapper: wrapper(client) },
    );
    await waitFor(() => expect(fetches).toBe(1));
    result.current.send.ask("上周定了什么？");
    await waitFor(() => expect(listed(client)?.[0]).toBe("t1"));
    first.resolve([older]);
    await waitFor(() => expect(listed(client)).toEqual(["t1", "t0"]));
    expect(result.current.list.data?.map((t) => t.id)).toEqual(["t1", "t0"]);
  });
});
