// @vitest-environment jsdom
// Typing in the search palette: a text typed past loses its request at the
// key that passes it, a text never rested is never asked, and the results
// shown are always the typed text's, also after deleting back; and a key, or
// a text resting on the last answer, draws none of that answer's rows again.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { SearchHit } from "../src/api/types";
import SearchDialog from "../src/frame/search-dialog";
import { Router, RouterProvider } from "../src/router/router";
import { createQueryClient } from "../src/state/query-client";
import { freshApi, meeting } from "./helpers";

// Every highlighted text a row or heading draws goes through snippetParts: its calls count the drawing.
const drawing = vi.hoisted(() => ({ snippets: 0 }));
vi.mock("../src/frame/search-model", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/frame/search-model")>();
  return {
    ...real,
    snippetParts: (text: string) => {
      drawing.snippets++;
      return real.snippetParts(text);
    },
  };
});

interface Sent {
  q: string;
  signal: AbortSignal;
  answer: () => void;
}

// A fetch that records every search with its signal and holds it until the
// test answers it (with one meeting titled after the text) or the page aborts it.
function searchServer() {
  const sent: Sent[] = [];
  const other: { url: URL; body: unknown }[] = [];
  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200 });
  vi.stubGlobal(
    "fetch",
    vi.fn((input: string, init: RequestInit = {}) => {
      const url = new URL(input);
      if (url.pathname !== "/v1/search") {
        other.push({ url, body: typeof init.body === "string" ? JSON.parse(init.body) : undefined });
        if (url.pathname.startsWith("/v1/meetings")) return Promise.resolve(json([meeting("m-recent", { title: "最近的会" })]));
        return Promise.resolve(json(url.pathname === "/v1/settings" ? { appearance: "light" } : []));
      }
      const q = url.searchParams.get("q") ?? "";
      const signal = init.signal!;
      return new Promise<Response>((resolve, reject) => {
        const hit: SearchHit = { meetingId: `m-${q}`, meetingTitle: `题目〔${q}〕`, startedAt: 1000, matches: [] };
        sent.push({ q, signal, answer: () => resolve(json([hit])) });
        signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    }),
  );
  return { sent, other };
}

function wrapper(client: QueryClient) {
  return ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <RouterProvider router={new Router()}>{children}</RouterProvider>
    </QueryClientProvider>
  );
}

const open = (sent: Sent[]) => sent.filter((s) => !s.signal.aborted).map((s) => s.q);
// The meetings the palette lists as results, by the text their hit was found for.
const shown = () => [...document.querySelectorAll('[data-value^="title:m-"]')].map((el) => el.getAttribute("data-value")!.slice("title:m-".length));

beforeEach(async () => {
  vi.stubGlobal("CSS", { escape: (text: string) => text.replace(/["\\]/g, "\\$&") });
  Element.prototype.scrollIntoView ??= () => undefined;
  location.hash = "#/";
  await freshApi();
});

async function palette() {
  const server = searchServer();
  render(<SearchDialog open onImport={() => undefined} />, { wrapper: wrapper(createQueryClient()) });
  const box = await screen.findByRole("combobox", { name: "搜索" });
  const type = (text: string) => act(() => void fireEvent.change(box, { target: { value: text } }));
  // Waits until the text has rested and its request went out.
  const rested = async (text: string, count: number) => {
    await waitFor(() => expect(server.sent.map((s) => s.q)).toHaveLength(count));
    expect(server.sent[count - 1].q).toBe(text);
  };
  return { ...server, type, rested };
}

describe("typing in the search palette", () => {
  it("aborts each text's request at the key that types past it, so at most one is ever open", async () => {
    const { sent, type, rested } = await palette();
    const word = ["r", "ro", "roa", "road"];
    for (const [i, text] of word.entries()) {
      await type(text);
      // At the key itself, before the new text has rested: the previous request is aborted, no new one yet.
      expect(sent.length).toBe(i);
      expect(open(sent)).toEqual([]);
      await rested(text, i + 1);
      expect(open(sent)).toEqual([text]);
    }
    await act(async () => sent[3].answer());
    await waitFor(() => expect(shown()).toEqual(["road"]));
    expect(sent.map((s) => [s.q, s.signal.aborted])).toEqual([
      ["r", true],
      ["ro", true],
      ["roa", true],
      ["road", false],
    ]);
  });

  it("never asks for a text typed past before it rested", async () => {
    const { sent, type, rested } = await palette();
    for (const text of ["p", "pl", "pla", "plan"]) await type(text);
    await rested("plan", 1);
    await act(async () => sent[0].answer());
    await waitFor(() => expect(shown()).toEqual(["plan"]));
    expect(sent.map((s) => s.q)).toEqual(["plan"]);
  });

  it("an input-method composition aborts the text's request and asks for nothing until it ends and rests", async () => {
    const { sent, type, rested } = await palette();
    const box = screen.getByRole("combobox", { name: "搜索" });
    await type("项目");
    await rested("项目", 1);
    await act(async () => void fireEvent.compositionStart(box));
    for (const text of ["项目j", "项目jin", "项目jindu"]) await type(text);
    expect(open(sent)).toEqual([]);
    await act(async () => {
      fireEvent.change(box, { target: { value: "项目进度" } });
      fireEvent.compositionEnd(box);
    });
    await rested("项目进度", 2);
    await act(async () => sent[1].answer());
    await waitFor(() => expect(shown()).toEqual(["项目进度"]));
    expect(sent.map((s) => [s.q, s.signal.aborted])).toEqual([
      ["项目", true],
      ["项目进度", false],
    ]);
  });

  // Deleting back to a text whose request was aborted asks for it again and
  // shows its results; to one already answered shows them again at once.
  it.each([
    { name: "its request aborted before the next text rested", steps: ["ab", "abc", "ab"], rest: [true, false, true], answered: [] as string[] },
    { name: "its request aborted after the next text was asked", steps: ["ab", "abc", "ab"], rest: [true, true, true], answered: [] as string[] },
    { name: "its answer already shown", steps: ["ab", "abc", "ab"], rest: [true, true, false], answered: ["ab"] },
  ])("deleting back to a text, $name, shows that text's results", async ({ steps, rest, answered }) => {
    const { sent, type, rested } = await palette();
    for (const [i, text] of steps.entries()) {
      const before = sent.length;
      await type(text);
      if (rest[i]) {
        await rested(text, before + 1);
        if (answered.includes(text)) {
          await act(async () => sent[sent.length - 1].answer());
          await waitFor(() => expect(shown()).toEqual([text]));
        }
      }
    }
    const last = steps[steps.length - 1];
    const pending = sent.filter((s) => !s.signal.aborted);
    expect(pending.map((s) => s.q)).toEqual([last]);
    if (!answered.includes(last)) await act(async () => pending[0].answer());
    await waitFor(() => expect(shown()).toEqual([last]));
    // Every request for a text typed past was aborted; none is left open for it.
    expect(sent.filter((s) => s.q !== last).every((s) => s.signal.aborted)).toBe(true);
  });

  it("lists the recent meetings from a window of the list, not the whole list", async () => {
    const { other } = await palette();
    await screen.findByText("最近的会");
    const lists = other.filter(({ url }) => url.pathname.startsWith("/v1/meetings"));
    expect(lists.length).toBeGreaterThan(0);
    expect(lists.every(({ url, body }) => url.pathname === "/v1/meetings/window" && (body as { limit: number }).limit === 5)).toBe(true);
  });

  // The answer's rows stay as they were drawn until another answer comes.
  it.each([
    { name: "a key typed while the text rests", steps: ["roadm"], rests: false },
    { name: "a text rested and asked for, still showing the last answer", steps: ["roadm"], rests: true },
    { name: "keys typed and deleted back", steps: ["roadm", "roadma", "roadm", "road"], rests: false },
  ])("$name draws none of the shown answer's rows again", async ({ steps, rests }) => {
    const { sent, type, rested } = await palette();
    await type("road");
    await rested("road", 1);
    await act(async () => sent[0].answer());
    await waitFor(() => expect(shown()).toEqual(["road"]));
    const before = drawing.snippets;
    expect(before).toBeGreaterThan(0);
    for (const text of steps) await type(text);
    if (rests) await rested(steps[steps.length - 1], 2);
    expect(shown()).toEqual(["road"]);
    expect(drawing.snippets - before).toBe(0);
    // The next answer is drawn.
    if (rests) {
      await act(async () => sent[1].answer());
      await waitFor(() => expect(shown()).toEqual(["roadm"]));
      expect(drawing.snippets).toBeGreaterThan(before);
    }
  });
});
