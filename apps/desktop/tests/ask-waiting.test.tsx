// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { AskMessage } from "../src/api/types";
import { handleServerEvent } from "../src/state/events";
import { TurnView } from "../src/features/ask/turn";
import { queryKeys } from "../src/state/keys";
import { initialLiveState, liveStore } from "../src/state/live";
import { createQueryClient } from "../src/state/query-client";

const message = (id: string, role: "user" | "assistant"): AskMessage => ({
  id, threadId: "t1", role, text: role === "user" ? "预算多少？" : "", citations: [], state: role === "user" ? "done" : "streaming",
  error: null, model: null, effort: null, durationMs: null, reasoning: null, thoughtMs: null, searched: [], steps: [], createdAt: 0,
});

beforeEach(() => liveStore.setState(initialLiveState()));

describe("an answer waiting for its model service", () => {
  it("shows as waiting until its run sends anything", async () => {
    const client = createQueryClient();
    const question = message("q1", "user");
    const answer = message("a1", "assistant");
    client.setQueryData(queryKeys.askMessages("t1"), [question, answer]);
    const noop = () => undefined;
    render(
      <QueryClientProvider client={client}>
        <TurnView
          turn={{ question, answer }}
          last
          scope={{ type: "all" }}
          scopeText="所有会议"
          onCite={noop}
          onRetry={noop}
          canEdit={false}
          onEdit={noop}
          editing={false}
          setEditing={noop}
          sending={false}
        />
      </QueryClientProvider>,
    );
    expect(screen.queryByText("排队等待中…")).toBeNull();
    await act(() => handleServerEvent(client, { type: "askWaiting", threadId: "t1", messageId: "a1" }));
    expect(screen.getByText("排队等待中…")).toBeTruthy();
    // Another answer's events leave it waiting.
    await act(() => handleServerEvent(client, { type: "askDelta", threadId: "t2", messageId: "a2", text: "别的" }));
    expect(screen.getByText("排队等待中…")).toBeTruthy();
    await act(() => handleServerEvent(client, { type: "askReasoning", threadId: "t1", messageId: "a1", text: "想" }));
    expect(screen.queryByText("排队等待中…")).toBeNull();
    expect(liveStore.getState().waiting).toEqual({});
  });

  it("is forgotten when the answer ends", async () => {
    const client = createQueryClient();
    client.setQueryData(queryKeys.askMessages("t1"), [message("q1", "user"), message("a1", "assistant")]);
    await handleServerEvent(client, { type: "askWaiting", threadId: "t1", messageId: "a1" });
    expect(liveStore.getState().waiting).toEqual({ a1: true });
    await handleServerEvent(client, { type: "askDone", message: { ...message("a1", "assistant"), state: "failed", error: "已停止回答" } });
    expect(liveStore.getState().waiting).toEqual({});
  });
});
