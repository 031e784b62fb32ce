// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { AskMessage, AskThread, ModelChoice, ModelService } from "../src/api/types";
import { AskPanel } from "../src/features/ask/panel";
import { askReady, shownModel } from "../src/features/ask/state";
import { Conversation } from "../src/features/ask/conversation";
import { SentenceContext, type SentenceOpening } from "../src/features/meetings/sentence";
import { playerStore } from "../src/features/meetings/turn-view";
import { layoutMove, useSharedLayout } from "../src/lib/shared-layout";
import { useRef } from "react";
import { Router, RouterProvider } from "../src/router/router";
import { liveStore } from "../src/state/live";
import { createQueryClient } from "../src/state/query-client";
import { fakeServer, freshApi, meeting } from "./helpers";

const service = (id: string, over: Partial<ModelService> = {}): ModelService => ({
  id,
  provider: "openai",
  name: `服务 ${id}`,
  protocol: "openai",
  baseUrl: "https://api.example.test/v1",
  cli: null,
  command: null,
  models: [],
  hasKey: true,
  keyHint: "abcd",
  ...over,
});

const openai = service("s1", {
  models: [
    { id: "gpt-a", name: "模型甲", efforts: ["low", "high"], defaultEffort: "low" },
    { id: "gpt-b", name: "模型乙", efforts: ["low", "high"], defaultEffort: null },
  ],
});
const scene: ModelChoice = { serviceId: "s1", model: "gpt-a", effort: "high" };
const settingsWith = (ask: ModelChoice | null, services: ModelService[] = [openai]) => ({ llm: { services, scenes: { minutes: null, ask, quick: null } } });

const message = (id: string, role: "user" | "assistant", over: Partial<AskMessage> = {}): AskMessage => ({
  id, threadId: "t1", role, text: role === "user" ? "问题" : "回答", citations: [], state: "done", error: null, model: null, effort: null,
  durationMs: 100, reasoning: null, thoughtMs: null, searched: [], steps: [], createdAt: 0, ...over,
});
const thread = (over: Partial<AskThread> = {}): AskThread => ({ id: "t1", title: "对话", scope: { type: "meeting", meetingId: "m1" }, updatedAt: 0, model: null, ...over });
const exchange = { thread: thread(), question: message("q9", "user"), answer: message("a9", "assistant", { state: "streaming", text: "" }) };

function mount(ui: React.ReactNode, routes: Parameters<typeof fakeServer>[0]) {
  const server = fakeServer({ "GET /meetings": () => [meeting("m1")], "GET /folders": () => [], ...routes });
  const router = new Router();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <RouterProvider router={router}>{ui}</RouterProvider>
    </QueryClientProvider>,
  );
  return { server, router };
}

const asks = (server: ReturnType<typeof fakeServer>) => server.calls.filter((c) => c.method === "POST" && c.url.pathname.endsWith("/ask"));

async function pickModel(label: string, name: string) {
  fireEvent.click(await screen.findByRole("button", { name: new RegExp(`^对话使用的模型：`) }));
  const list = await screen.findByRole("listbox", { name: label });
  fireEvent.click(within(list).getByRole("option", { name: name }));
}

async function send(label: string, text: string) {
  const box = await screen.findByRole("textbox", { name: label });
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: "Enter" });
}

beforeEach(async () => {
  location.hash = "#/meetings/m1";
  await freshApi();
});

describe("model shown by a conversation", () => {
  it.each([
    ["the pick wins", { ...scene, model: "gpt-b" }, { ...scene, model: "x" }, { ...scene, model: "gpt-b" }],
    ["then the thread's model", null, { ...scene, model: "x" }, { ...scene, model: "x" }],
    ["then the ask scene", null, null, scene],
  ] as const)("%s", (_n, picked, model, expected) => {
    expect(shownModel(picked, thread({ model }), settingsWith(scene) as never)).toEqual(expected);
  });

  it.each([
    ["no choice", null, [openai], false],
    ["a service that is gone", { ...scene, serviceId: "gone" }, [openai], false],
    ["a hosted service with a key", scene, [openai], true],
    ["a hosted service without a key", scene, [{ ...openai, hasKey: false }], false],
    ["a custom address needs no key", scene, [{ ...openai, provider: "custom", protocol: "anthropic" as const, hasKey: false }], true],
    ["a custom service without address", scene, [{ ...openai, provider: "custom", baseUrl: "", hasKey: false }], false],
    ["a logged-in tool", scene, [{ ...openai, cli: "codex", baseUrl: "", hasKey: false }], true],
  ])("ask readiness with %s", (_n, ask, services, ready) => {
    expect(askReady(settingsWith(ask, services) as never)).toBe(ready);
    expect(askReady(undefined)).toBe(false);
  });
});

describe("meeting conversation panel", () => {
  it("shows the model guide without a usable model, leading to the language-model settings", async () => {
    const { router } = mount(<AskPanel meetingId="m1" onCite={() => {}} />, { "GET /settings": () => settingsWith(null), "GET /ask/threads": () => [] });
    expect(await screen.findByRole("heading", { name: "未配置大模型" })).toBeTruthy();
    expect(screen.getByText("对话需要大模型。可选择在线服务商或本机模型")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "前往设置" }));
    expect(router.state.location).toMatch(/^\/settings\/llm/);
  });

  it("starts with the ask scene's model, sends null until one is picked, then the pick with its effort", async () => {
    const { server } = mount(<AskPanel meetingId="m1" onCite={() => {}} />, {
      "GET /settings": () => settingsWith(scene),
      "GET /ask/threads": () => [],
      "POST /ask": () => exchange,
      "GET /ask/threads/t1": () => [exchange.question, exchange.answer],
    });
    expect(await screen.findByRole("button", { name: "对话使用的模型：模型甲" })).toBeTruthy();
    // The start composer offers the model only.
    expect(screen.queryByRole("button", { name: /^推理：/ })).toBeNull();
    await pickModel("对话使用的模型", "模型乙");
    expect(await screen.findByRole("button", { name: "对话使用的模型：模型乙" })).toBeTruthy();
    await send("开始对话", "谁负责上线？");
    await vi.waitFor(() => expect(asks(server)).toHaveLength(1));
    expect(asks(server)[0].body).toMatchObject({ question: "谁负责上线？", scope: { type: "meeting", meetingId: "m1" }, model: { serviceId: "s1", model: "gpt-b", effort: "high" } });
  });
});

describe("conversation composer", () => {
  const routes = (t: AskThread, extra: Parameters<typeof fakeServer>[0] = {}) => ({
    "GET /settings": () => settingsWith(scene),
    "GET /ask/threads": () => [t],
    "GET /ask/threads/t1": () => [message("q1", "user"), message("a1", "assistant", { model: "gpt-b", effort: "low" })],
    "POST /ask": () => ({ ...exchange, thread: t }),
    ...extra,
  });

  it("shows the thread's model and effort, sends null while untouched, and the picked effort after a change", async () => {
    const { server } = mount(<Conversation threadId="t1" scope={{ type: "all" }} onCite={() => {}} onForked={() => {}} />, routes(thread({ model: { serviceId: "s1", model: "gpt-b", effort: "low" } })));
    expect(await screen.findByRole("button", { name: "对话使用的模型：模型乙" })).toBeTruthy();
    // The answer names the model it came from with the effort in words.
    expect(await screen.findByText("gpt-b · 推理 低")).toBeTruthy();
    await send("继续对话", "第一问");
    await vi.waitFor(() => expect(asks(server)).toHaveLength(1));
    expect(asks(server)[0].body).toMatchObject({ threadId: "t1", model: null });
    fireEvent.click(screen.getByRole("button", { name: "推理：低" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "高" }));
    expect(await screen.findByRole("button", { name: "推理：高" })).toBeTruthy();
    await send("继续对话", "第二问");
    await vi.waitFor(() => expect(asks(server)).toHaveLength(2));
    expect(asks(server)[1].body).toMatchObject({ model: { serviceId: "s1", model: "gpt-b", effort: "high" } });
  });

  it("picking another model drops the suggested next question and retries with the pick", async () => {
    const failed = message("a1", "assistant", { state: "failed", error: "超时" });
    const { server } = mount(
      <Conversation threadId="t1" scope={{ type: "all" }} onCite={() => {}} onForked={() => {}} />,
      routes(thread(), { "GET /ask/threads/t1": () => [message("q1", "user"), failed], "POST /ask/messages/a1/retry": () => failed }),
    );
    liveStore.setState((s) => ({ ...s, predictions: { ...s.predictions, t1: { messageId: "a1", question: "下一步？" } } }));
    // Without a pick the ask scene's choice is shown.
    expect(await screen.findByRole("button", { name: "对话使用的模型：模型甲" })).toBeTruthy();
    await pickModel("对话使用的模型", "模型乙");
    expect(liveStore.getState().predictions.t1).toBeUndefined();
    fireEvent.click(await screen.findByRole("button", { name: "重试" }));
    await vi.waitFor(() => expect(server.calls.some((c) => c.url.pathname.endsWith("/retry"))).toBe(true));
    expect(server.calls.find((c) => c.url.pathname.endsWith("/retry"))?.body).toEqual({ model: { serviceId: "s1", model: "gpt-b", effort: "high" } });
  });
});

describe("citation chips", () => {
  const cited = { meetingId: "m1", meetingTitle: "周会", segmentId: 7, startMs: 18_000, speaker: "李四", quote: "风险是人手不够。" };
  const routes = {
    "GET /settings": () => settingsWith(scene),
    "GET /ask/threads": () => [thread({ scope: { type: "all" } })],
    "GET /ask/threads/t1": () => [message("q1", "user"), message("a1", "assistant", { text: "人手不足[[1]]。", citations: [cited] })],
  };
  const page: SentenceOpening = {
    meetingId: "m1",
    lookup: (ref) => (ref.segmentId === 7 ? { segmentId: 7, speaker: "李四", speakerIndex: 1, startMs: 18_000, text: "风险是人手不够。", before: "先看排期。", after: "下周再议。" } : undefined),
    open: () => {},
  };

  it("inside the meeting page, the card adds the lines before and after the quote", async () => {
    const cites: unknown[] = [];
    mount(
      <SentenceContext.Provider value={page}>
        <Conversation threadId="t1" scope={{ type: "all" }} onCite={(t) => cites.push(t)} onForked={() => {}} />
      </SentenceContext.Provider>,
      routes,
    );
    const chip = await screen.findByRole("button", { name: "出处 1：李四，「周会」00:18" });
    fireEvent.pointerEnter(chip);
    const card = await screen.findByRole("tooltip");
    expect(within(card).getByText("先看排期。").className).toBe("dim");
    expect(within(card).getByText("风险是人手不够。")).toBeTruthy();
    expect(within(card).getByText("下周再议。").className).toBe("dim");
    expect(within(card).getByText("点按定位并播放")).toBeTruthy();
    fireEvent.click(chip);
    expect(cites).toEqual([{ meetingId: "m1", startMs: 18_000 }]);
    await vi.waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
  });

  it("elsewhere the card holds the quote alone and names the meeting; the playing sentence's chip shows a level sign", async () => {
    mount(<Conversation threadId="t1" scope={{ type: "all" }} onCite={() => {}} onForked={() => {}} />, routes);
    const chip = await screen.findByRole("button", { name: "出处 1：李四，「周会」00:18" });
    fireEvent.pointerEnter(chip);
    const card = await screen.findByRole("tooltip");
    expect(card.querySelectorAll("p")).toHaveLength(1);
    expect(within(card).getByText(/^周会 · \d+月\d+日 · 点按打开并播放$/)).toBeTruthy();
    fireEvent.pointerLeave(chip);
    await vi.waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
    expect(chip.querySelector(".level-sign")).toBeNull();
    playerStore.setState({ meetingId: "m1", playing: true, activeSegmentId: 7 });
    await vi.waitFor(() => expect(chip.querySelector(".level-sign")).not.toBeNull());
    playerStore.setState({ meetingId: null, playing: false, activeSegmentId: null });
  });
});

describe("citation groups in the text", () => {
  it("keep the word before them on their line", async () => {
    const cited = { meetingId: "m1", meetingTitle: "周会", segmentId: 7, startMs: 18_000, speaker: "李四", quote: "增长" };
    mount(<Conversation threadId="t1" scope={{ type: "all" }} onCite={() => {}} onForked={() => {}} />, {
      "GET /settings": () => settingsWith(scene),
      "GET /ask/threads": () => [thread({ scope: { type: "all" } })],
      "GET /ask/threads/t1": () => [message("q1", "user"), message("a1", "assistant", { text: "用户增长 12.5%[[1]]，风险是**人手不够**[[1]]。预算**需要再议的一长段话**[[1]]", citations: [cited] })],
    });
    const chips = await screen.findAllByRole("button", { name: /^出处 1：/ });
    const lines = chips.map((c) => c.closest(".nowrap")!);
    expect(lines.map((l) => l.textContent)).toEqual(["12.5%1", "人手不够1", "1"]);
    expect(lines[1].querySelector("strong")?.textContent).toBe("人手不够");
    // A long emphasised run stays where it is and may wrap.
    expect(screen.getByText("需要再议的一长段话").closest(".nowrap")).toBeNull();
  });
});

describe("finishing an answer", () => {
  it("gives focus that was inside the streaming details to the summary that replaces them", async () => {
    let answer = message("a1", "assistant", { state: "streaming", text: "", durationMs: null, searched: [{ meetingId: "m1", title: "周会" }] });
    const client = createQueryClient();
    fakeServer({
      "GET /meetings": () => [meeting("m1")],
      "GET /folders": () => [],
      "GET /settings": () => settingsWith(scene),
      "GET /ask/threads": () => [thread({ scope: { type: "all" } })],
      "GET /ask/threads/t1": () => [message("q1", "user"), answer],
    });
    render(
      <QueryClientProvider client={client}>
        <RouterProvider router={new Router()}>
          <Conversation threadId="t1" scope={{ type: "all" }} onCite={() => {}} onForked={() => {}} />
        </RouterProvider>
      </QueryClientProvider>,
    );
    (await screen.findByRole("link", { name: "周会" })).focus();
    answer = { ...answer, state: "done", text: "好", durationMs: 1200 };
    await client.invalidateQueries({ queryKey: ["ask", "messages", "t1"] });
    await vi.waitFor(() => expect(document.activeElement?.textContent).toBe("用时 1.2 秒"));
  });
});

describe("answer links and images", () => {
  it("a link opens outside the window and an image shows only its alternative text", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    mount(<Conversation threadId="t1" scope={{ type: "all" }} onCite={() => {}} onForked={() => {}} />, {
      "GET /settings": () => settingsWith(scene),
      "GET /ask/threads": () => [thread({ scope: { type: "all" } })],
      "GET /ask/threads/t1": () => [
        message("q1", "user"),
        message("a1", "assistant", { text: "详见[说明](https://docs.example.test/a)。![流程图](https://img.example.test/x.png)参考 https://wiki.example.test/b。和[**加粗** https://x.test/c](https://x.test/c)" }),
      ],
    });
    // A bare address is a link too, and a written link's text holds no second link.
    expect((await screen.findByRole("link", { name: "https://wiki.example.test/b" })).getAttribute("href")).toBe("https://wiki.example.test/b");
    expect(screen.getByRole("link", { name: "加粗 https://x.test/c" }).querySelectorAll("a")).toHaveLength(0);
    const link = screen.getByRole("link", { name: "说明" });
    const before = location.hash;
    fireEvent.click(link);
    expect(open).toHaveBeenCalledWith("https://docs.example.test/a", "_blank", "noopener,noreferrer");
    expect(location.hash).toBe(before);
    expect(screen.getByText("流程图").tagName).toBe("SPAN");
    expect(document.querySelector("img")).toBeNull();
  });
});

describe("composer moving into place", () => {
  function Box({ id, bottom }: { id?: string; bottom: number }) {
    const ref = useRef<HTMLDivElement>(null);
    useSharedLayout(ref, id);
    return <div ref={ref} data-bottom={bottom} />;
  }

  it.each([
    ["moves from where the old one stood", "ask-composer", false, [[{ transform: "translate(0px, -360px)" }, { transform: "translate(0, 0)" }], layoutMove]],
    ["stays put when the user prefers reduced motion", "ask-composer", true, null],
    ["stays put without a layout id", undefined, false, null],
  ] as const)("%s", (_n, id, reduce, expected) => {
    const animate = vi.fn();
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const bottom = Number(this.dataset.bottom ?? 0);
      return { left: 22, right: 742, top: bottom - 90, bottom, width: 720, height: 90, x: 22, y: bottom - 90, toJSON: () => ({}) };
    });
    Object.assign(HTMLElement.prototype, { animate });
    vi.stubGlobal("matchMedia", (q: string) => ({ matches: reduce && q.includes("reduce"), media: q }));
    const view = render(<Box key="start" id={id} bottom={400} />);
    view.rerender(<Box key="thread" id={id} bottom={760} />);
    expect(animate.mock.calls).toEqual(expected ? [expected] : []);
    vi.unstubAllGlobals();
    delete (HTMLElement.prototype as Partial<HTMLElement>).animate;
  });
});
