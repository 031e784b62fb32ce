// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { MeetingDetail, RecordingState, Settings, SpeechModel } from "../src/api/types";
import RecordingPage from "../src/pages/recording";
import { Router, RouterProvider } from "../src/router/router";
import { setRecording } from "../src/state/live";
import { pendingNote, pendingNotes } from "../src/state/notes";
import { createQueryClient } from "../src/state/query-client";
import { fakeServer, freshApi, meeting, settingsWith, type Call } from "./helpers";

const state = (over: Partial<RecordingState> = {}): RecordingState => ({
  meetingId: "m1", title: "周会", phase: "recording", elapsedMs: 5000, system: true, mic: true,
  systemLevel: 0, micLevel: 0, autoStopInS: null, notice: null, marks: [], ...over,
});

const settings: Settings = settingsWith({
  speech: { engine: "local", localModel: "tiny", language: "auto", services: [], cloudService: null },
});

const tiny: SpeechModel = { id: "tiny", name: "小模型", description: "", languages: "zh", sizeBytes: 1, installed: true, active: true, recommended: false, unavailable: null };

let serverNotes = "";
let patches: Call[] = [];
let failPatch = false;

function detail(): MeetingDetail {
  return { meeting: meeting("m1", { title: "周会", status: "recording" }), notes: serverNotes, marks: [], attendees: [], minutes: null, minutesVersions: [], transcriptVersions: [] };
}

beforeEach(async () => {
  serverNotes = "会前写的";
  patches = [];
  failPatch = false;
  fakeServer({
    "GET /meetings/m1": () => detail(),
    "PATCH /meetings/m1": (call) => {
      patches.push(call);
      if (failPatch) return new Response(JSON.stringify({ code: "internal", message: "写入失败" }), { status: 500 });
      serverNotes = (call.body as { notes: string }).notes;
      return detail();
    },
    "GET /settings": () => settings,
    "GET /speech/models": () => [tiny],
    "GET /folders": () => [],
  });
  await freshApi();
  pendingNotes.setState({}, true);
  document.elementFromPoint = () => null;
  Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => ({ top: 0, left: 0, bottom: 0, right: 0, width: 0, height: 0 }) as DOMRect;
});
afterEach(() => cleanup());

function mount() {
  location.hash = "#/recording";
  const view = render(
    <QueryClientProvider client={createQueryClient()}>
      <RouterProvider router={new Router()}>
        <RecordingPage />
      </RouterProvider>
    </QueryClientProvider>,
  );
  act(() => setRecording(state()));
  return view;
}

async function notesBox() {
  const panel = await screen.findByRole("region", { name: "笔记" });
  return (await within(panel).findByRole("textbox", { name: "笔记" })) as HTMLElement & { editor: { view: import("@tiptap/pm/view").EditorView } };
}

function type(box: Awaited<ReturnType<typeof notesBox>>, text: string) {
  const view = box.editor.view;
  view.dispatch(view.state.tr.insertText(text, view.state.doc.content.size - 1));
}

describe("notes on the recording page", () => {
  it("edits the meeting's notes in the compact editor and saves them", async () => {
    mount();
    const box = await notesBox();
    expect(box.closest(".notes-editor-root")?.classList.contains("compact")).toBe(true);
    expect(box.textContent).toBe("会前写的");
    act(() => type(box, "，会中补充"));
    fireEvent.blur(box);
    await waitFor(() => expect(patches.map((c) => c.body)).toEqual([{ notes: "会前写的，会中补充" }]));
    await waitFor(() => expect(pendingNote("m1")).toBeUndefined());
  });

  it("keeps unsaved notes when the page goes away and starts from them again", async () => {
    failPatch = true;
    const first = mount();
    const box = await notesBox();
    act(() => type(box, "一半"));
    first.unmount();
    await waitFor(() => expect(pendingNote("m1")).toMatchObject({ markdown: "会前写的一半", saving: false }));
    mount();
    expect((await notesBox()).textContent).toBe("会前写的一半");
    expect(serverNotes).toBe("会前写的");
  });
});

describe("the recorder bar's models button", () => {
  it("opens this recording's models with the transcription source fixed", async () => {
    mount();
    const bar = screen.getByRole("region", { name: "录音" });
    fireEvent.click(within(bar).getByRole("button", { name: "模型" }));
    const popover = await screen.findByRole("dialog", { name: "本次使用的模型" });
    await within(popover).findByText("录音中不能更换转写模型，可在下次录音前更换");
    const source = await within(popover).findByRole("combobox", { name: "转写模型" });
    expect(source.getAttribute("aria-disabled") === "true" || source.hasAttribute("disabled") || source.hasAttribute("data-disabled")).toBe(true);
    expect(within(popover).getByRole("switch", { name: "实时要点" })).toBeTruthy();
    expect(within(popover).getByRole("group", { name: "纪要模型与推理档位" })).toBeTruthy();
  });
});

describe("the live outline", () => {
  it("keeps the summary out of the area that follows the newest topic", async () => {
    const { LiveOutline } = await import("../src/features/recording/live-outline");
    const { setOutline } = await import("../src/state/live");
    setRecording(state());
    const topics = Array.from({ length: 12 }, (_, i) => ({ title: `议题 ${i + 1}`, startMs: i * 60_000, points: ["一点", "两点"] }));
    act(() => setOutline({ summary: "本次讨论了第三季度计划", topics, actions: [], updatedAt: 1 }));
    render(<LiveOutline />);
    const summary = screen.getByText("本次讨论了第三季度计划");
    expect(summary.closest(".follow-scroll")).toBeNull();
    expect(screen.getByText("议题 12").closest(".follow-scroll")).not.toBeNull();
  });
});
