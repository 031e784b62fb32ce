// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import NotesEditor from "../src/components/notes-editor/notes-editor";
import { pendingNote, pendingNotes } from "../src/state/notes";
import { deferred, fakeServer, freshApi } from "./helpers";

let serverNotes = "";

beforeEach(async () => {
  serverNotes = "";
  fakeServer({ "GET /meetings/m1": () => ({ notes: serverNotes }) });
  await freshApi();
  pendingNotes.setState({}, true);
  localStorage.clear();
  // jsdom lays nothing out; the editor asks for rectangles.
  document.elementFromPoint = () => null;
  Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => ({ top: 0, left: 0, bottom: 0, right: 0, width: 0, height: 0 }) as DOMRect;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function type(text: string) {
  const dom = screen.getByRole("textbox", { name: "笔记" }) as unknown as { editor: { view: import("@tiptap/pm/view").EditorView } };
  const view = dom.editor.view;
  // Typed at the end of the last paragraph.
  view.dispatch(view.state.tr.insertText(text, view.state.doc.content.size - 1));
}

describe("the slash menu", () => {
  // Typing "# ", "- " or "> " at a line start keeps the text (it is saved
  // escaped), so the menu shows no such shortcut beside its items.
  it("shows each item by its name alone", async () => {
    render(<NotesEditor meetingId="m1" notes="" onSave={() => Promise.resolve()} />);
    act(() => type("/"));
    const options = await screen.findAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["标题", "小标题", "待办", "列表", "编号列表", "引用", "分隔线"]);
  });
});

describe("saving notes", () => {
  it("saves 500 ms after the last change, once, and a flush during a save starts no second save", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const saving = deferred();
    const onSave = vi.fn((text: string) => saving.promise.then(() => void (serverNotes = text)));
    render(<NotesEditor meetingId="m1" notes="" onSave={onSave} />);
    act(() => type("第一句"));
    await act(async () => vi.advanceTimersByTime(499));
    expect(onSave).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    await vi.waitFor(() => expect(onSave).toHaveBeenCalledWith("第一句"));
    act(() => type("，第二句"));
    await act(async () => vi.advanceTimersByTime(600));
    expect(onSave).toHaveBeenCalledTimes(1);
    await act(async () => saving.resolve());
    // The text typed meanwhile goes right after.
    await vi.waitFor(() => expect(onSave.mock.calls).toEqual([["第一句"], ["第一句，第二句"]]));
    expect(onSave).toHaveBeenCalledTimes(2);
  });

  it("keeps the text pending after a failed save and starts a new editor from it", async () => {
    const onSave = vi.fn(() => Promise.reject(new Error("down")));
    const first = render(<NotesEditor meetingId="m1" notes="旧的" onSave={onSave} />);
    act(() => type("新写的"));
    first.unmount();
    await vi.waitFor(() => expect(onSave).toHaveBeenCalled());
    await vi.waitFor(() => expect(pendingNote("m1")).toMatchObject({ markdown: "旧的新写的", saving: false }));
    render(<NotesEditor meetingId="m1" notes="旧的" onSave={onSave} />);
    expect(screen.getByRole("textbox", { name: "笔记" }).textContent).toBe("旧的新写的");
  });

  it("merges notes stored elsewhere since the editor loaded, keeping both sides of a line both changed", async () => {
    const onSave = vi.fn(() => Promise.resolve());
    const view = render(<NotesEditor meetingId="m1" notes={"甲"} onSave={onSave} />);
    serverNotes = "甲\n别的窗口";
    act(() => type("乙"));
    view.unmount();
    await vi.waitFor(() => expect(onSave).toHaveBeenCalledWith("甲\n别的窗口\n甲乙"));
  });

  it("takes new server notes only while nothing is unsaved", async () => {
    const onSave = vi.fn(() => new Promise(() => undefined));
    const view = render(<NotesEditor meetingId="m1" notes="一" onSave={onSave} />);
    view.rerender(<NotesEditor meetingId="m1" notes="二" onSave={onSave} />);
    expect(screen.getByRole("textbox", { name: "笔记" }).textContent).toBe("二");
    act(() => type("我在写"));
    view.rerender(<NotesEditor meetingId="m1" notes="三" onSave={onSave} />);
    expect(screen.getByRole("textbox", { name: "笔记" }).textContent).toBe("二我在写");
  });
});
