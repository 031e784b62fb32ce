// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { dragWidth, hitArea, mainMinWidth, panelRoom, shownWidth, snapFade, panelLimits } from "../src/components/side-panel";
import { Button } from "../src/components/button";
import { ConfirmDialog, Dialog } from "../src/components/dialog";
import { useModal } from "../src/components/modal";
import { hiddenMenuKeys, pressMenuKey, useHotkey } from "../src/features/shortcuts/hotkeys";
import { hotkeyStore, setShortcutEnabled } from "../src/state/stores";
import { useInlineEdit } from "../src/lib/hooks";
import { dismissToast, maxToasts, showToast, toastStore } from "../src/state/toasts";
import { Toaster } from "../src/components/toaster";
import { permissionView, resetPermissionMemory, usePermissionSwitch } from "../src/permissions/permissions";
import { createQueryClient } from "../src/state/query-client";
import { pickJob } from "../src/frame/sidebar";
import { fakeServer, freshApi, job } from "./helpers";

describe("side panel rules", () => {
  it("keeps 659 px beside the sidebar in a window 1080 px wide", () => {
    expect(mainMinWidth(1080, "sidebar")).toBe(659);
    expect(mainMinWidth(1080, "inspector")).toBe(384);
    expect(mainMinWidth(400, "inspector")).toBe(0);
  });
  it.each([
    ["open, at the minimum", 264, true, 0],
    ["open, 16 px below", 248, true, 0.5],
    ["open, 32 px below", 232, true, 1],
    ["closed, just pulled out", 40, false, 0.75],
    ["closed, pulled past 64 px", 80, false, 0],
  ])("fade: %s", (_n, wouldBe, wasOpen, fade) => expect(snapFade(wouldBe, panelLimits.inspector.min, wasOpen)).toBeCloseTo(fade));
  it.each([
    ["within limits", 300, true, 300],
    ["above the maximum", 900, true, 480],
    ["below the minimum but not past the snap", 240, true, 264],
    ["past the snap of an open panel", 230, true, 0],
    ["a closed panel pulled out a little", 20, false, 0],
    ["a closed panel pulled past the snap", 40, false, 264],
  ])("drag width: %s", (_n, wouldBe, wasOpen, width) =>
    expect(dragWidth(wouldBe, panelLimits.inspector, wasOpen, 10_000)).toBe(width));
  it("keeps the room of the main content", () => expect(dragWidth(470, panelLimits.inspector, true, 400)).toBe(400));
  // The main card has an 8 px margin on the right while the sidebar is open.
  const besideSidebar = (windowWidth: number, sidebarStored: number | null) => {
    if (sidebarStored === null) return windowWidth;
    const sidebar = shownWidth(sidebarStored, panelLimits.sidebar, panelRoom(windowWidth, windowWidth, "sidebar"));
    return windowWidth - sidebar - 8;
  };
  it.each([
    ["900, sidebar open", 900, 232, 340, 276],
    ["900, sidebar closed", 900, null, 340, 340],
    ["900, widest sidebar and inspector", 900, 360, 480, 267],
    ["1280, sidebar open", 1280, 232, 340, 340],
    ["1280, widest sidebar and inspector", 1280, 360, 480, 480],
  ] as const)("inspector width: %s", (_n, windowWidth, sidebar, stored, width) =>
    expect(shownWidth(stored, panelLimits.inspector, panelRoom(besideSidebar(windowWidth, sidebar), windowWidth, "inspector"))).toBe(width));
  it("the sidebar, the main content and a right panel fit every window from 700 px up", () => {
    for (let windowWidth = 700; windowWidth <= 1920; windowWidth += 7) {
      for (const sidebar of [null, 208, 232, 300, 360]) {
        for (const stored of [264, 340, 480]) {
          const group = besideSidebar(windowWidth, sidebar);
          const inspector = shownWidth(stored, panelLimits.inspector, panelRoom(group, windowWidth, "inspector"));
          expect(inspector + mainMinWidth(windowWidth, "inspector"), `${windowWidth} ${sidebar} ${stored}`).toBeLessThanOrEqual(group);
        }
      }
    }
  });
  it.each([
    [true, "inspector", false, 8],
    [false, "sidebar", false, 24],
    [false, "home", false, 1],
    [true, "home", true, 28],
  ] as const)("hit area shown=%s %s coarse=%s", (shown, name, coarse, px) => expect(hitArea(shown, name, coarse)).toBe(px));
});

describe("buttons", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it("a loading state shorter than 150 ms never shows a spinner", () => {
    const { rerender } = render(<Button loading>保存</Button>);
    act(() => vi.advanceTimersByTime(140));
    expect(screen.queryByRole("status", { name: "加载中" })).toBeNull();
    rerender(<Button loading={false}>保存</Button>);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByRole("status", { name: "加载中" })).toBeNull();
    rerender(<Button loading>保存</Button>);
    act(() => vi.advanceTimersByTime(160));
    expect(screen.getByRole("status", { name: "加载中" })).toBeTruthy();
    const button = screen.getByRole("button");
    expect(button.hasAttribute("disabled")).toBe(false);
    expect(button.getAttribute("aria-disabled")).toBe("true");
  });
});

describe("shortcuts", () => {
  beforeEach(() => hotkeyStore.setState({ disabled: [] }));
  function Bound({ onRecord }: { onRecord: () => void }) {
    useHotkey("mod+n", onRecord, { shortcut: "record" });
    return <input aria-label="field" />;
  }
  const ctrlN = () => fireEvent.keyDown(document, { key: "n", code: "KeyN", ctrlKey: true });

  it("a disabled shortcut does nothing, but the menu item still works", () => {
    const onRecord = vi.fn();
    render(<Bound onRecord={onRecord} />);
    ctrlN();
    expect(onRecord).toHaveBeenCalledTimes(1);
    setShortcutEnabled("record", false);
    ctrlN();
    expect(onRecord).toHaveBeenCalledTimes(1);
    pressMenuKey("N");
    expect(onRecord).toHaveBeenCalledTimes(2);
  });

  it("works inside text fields for mod combinations, not while a modal dialog is open or input is composing", () => {
    const onRecord = vi.fn();
    render(<Bound onRecord={onRecord} />);
    fireEvent.keyDown(screen.getByLabelText("field"), { key: "n", code: "KeyN", ctrlKey: true });
    expect(onRecord).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(document, { key: "n", code: "KeyN", ctrlKey: true, isComposing: true });
    expect(onRecord).toHaveBeenCalledTimes(1);
    const modal = document.createElement("div");
    modal.setAttribute("data-modal", "");
    document.body.appendChild(modal);
    pressMenuKey("n");
    expect(onRecord).toHaveBeenCalledTimes(1);
    modal.remove();
  });

  it("runs once per press, not on key repeat", () => {
    const onRecord = vi.fn();
    render(<Bound onRecord={onRecord} />);
    fireEvent.keyDown(document, { key: "n", code: "KeyN", ctrlKey: true, repeat: true });
    expect(onRecord).not.toHaveBeenCalled();
  });

  it("hides the menu keys of switched-off shortcuts", () => {
    expect(hiddenMenuKeys(["record", "play", "settings"])).toEqual(["N", ","]);
  });

  it("switching a shortcut off adds it once and is saved at once", () => {
    setShortcutEnabled("search", false);
    setShortcutEnabled("search", false);
    expect(hotkeyStore.getState().disabled).toEqual(["search"]);
    expect(JSON.parse(localStorage.getItem("kelvary.hotkeys")!)).toEqual({ state: { disabled: ["search"] }, version: 1 });
  });
});

describe("in-place editing", () => {
  function Title({ onCommit }: { onCommit: (t: string) => void }) {
    const [value] = useState("周会");
    const props = useInlineEdit<HTMLHeadingElement>({ value, onCommit });
    return <h1 aria-label="title" {...props} />;
  }
  it.each([
    ["only blanks restores the title", "   ", undefined, "周会"],
    ["the same text after collapsing sends nothing", "  周会 ", undefined, "周会"],
    ["a changed text commits its normal form", " 产品   周会 ", "产品 周会", "产品   周会"],
  ])("%s", (_n, typed, committed, _shown) => {
    const onCommit = vi.fn();
    render(<Title onCommit={onCommit} />);
    const el = screen.getByLabelText("title");
    fireEvent.focus(el);
    el.textContent = typed;
    fireEvent.keyDown(el, { key: "Enter" });
    fireEvent.blur(el);
    if (committed === undefined) {
      expect(onCommit).not.toHaveBeenCalled();
      expect(el.textContent).toBe("周会");
    } else expect(onCommit).toHaveBeenCalledWith(committed);
  });
  // An editor shown only while editing, which focuses itself as it mounts.
  function LateEditor({ onCommit, how }: { onCommit: (t: string) => void; how: "layout" | "effect" }) {
    const [editing, setEditing] = useState(false);
    const props = useInlineEdit<HTMLSpanElement>({ value: "周会", onCommit, onEnd: () => setEditing(false) });
    const Focus = how === "layout" ? useLayoutEffect : useEffect;
    Focus(() => {
      if (editing) props.ref.current?.focus();
    }, [editing]); // eslint-disable-line react-hooks/exhaustive-deps
    return editing ? <span aria-label="late" tabIndex={0} {...props} /> : <button onClick={() => setEditing(true)}>edit</button>;
  }
  it.each(["layout", "effect"] as const)("an editor mounted later and focused in its %s holds the value, and a typed letter keeps it", (how) => {
    const onCommit = vi.fn();
    render(<LateEditor onCommit={onCommit} how={how} />);
    fireEvent.click(screen.getByText("edit"));
    const el = screen.getByLabelText("late");
    expect(el.textContent).toBe("周会");
    el.textContent = "周会Q";
    fireEvent.keyDown(el, { key: "Enter" });
    fireEvent.blur(el);
    expect(onCommit).toHaveBeenCalledWith("周会Q");
  });
  it("escape restores without sending", () => {
    const onCommit = vi.fn();
    render(<Title onCommit={onCommit} />);
    const el = screen.getByLabelText("title");
    fireEvent.focus(el);
    el.textContent = "别的";
    fireEvent.keyDown(el, { key: "Escape" });
    fireEvent.blur(el);
    expect(onCommit).not.toHaveBeenCalled();
    expect(el.textContent).toBe("周会");
  });
});

describe("toasts", () => {
  beforeEach(() => toastStore.setState({ toasts: [] }));
  it("shows at most three and replaces one of the same identity", () => {
    showToast("error", "一", { id: "a" });
    showToast("error", "二");
    showToast("error", "一again", { id: "a" });
    expect(toastStore.getState().toasts.map((t) => t.text)).toEqual(["二", "一again"]);
    showToast("info", "三");
    showToast("info", "四");
    expect(toastStore.getState().toasts).toHaveLength(maxToasts);
    expect(toastStore.getState().toasts[0].text).toBe("一again");
  });

  describe("time runs out only while no one reads them", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => {
      for (const t of toastStore.getState().toasts) dismissToast(t.key);
      vi.useRealTimers();
    });
    const shown = () => toastStore.getState().toasts.map((t) => t.text);
    const undo = () => showToast("success", "已移到回收站", { action: { label: "撤销", run: () => {} } });

    it.each([
      ["the pointer over them", (region: HTMLElement) => fireEvent.pointerEnter(region), (region: HTMLElement) => fireEvent.pointerLeave(region)],
      ["the focus in them", () => screen.getByRole("button", { name: "撤销" }).focus(), () => screen.getByRole("button", { name: "撤销" }).blur()],
    ])("%s holds them", (_n, enter, leave) => {
      render(<Toaster />);
      act(() => void undo());
      const region = screen.getByRole("region", { name: "通知" });
      act(() => vi.advanceTimersByTime(3000));
      act(() => enter(region));
      act(() => vi.advanceTimersByTime(60_000));
      expect(shown()).toEqual(["已移到回收站"]);
      act(() => leave(region));
      act(() => vi.advanceTimersByTime(1400));
      expect(shown()).toEqual(["已移到回收站"]);
      act(() => vi.advanceTimersByTime(200));
      expect(shown()).toEqual([]);
    });

    it("a toast left untouched goes on its own, and one shown after a used toast is gone goes too", () => {
      render(<Toaster />);
      act(() => void undo());
      act(() => vi.advanceTimersByTime(4000));
      expect(shown()).toEqual([]);
      act(() => void undo());
      const region = screen.getByRole("region", { name: "通知" });
      act(() => fireEvent.pointerEnter(region));
      act(() => screen.getByRole("button", { name: "撤销" }).click());
      expect(shown()).toEqual([]);
      act(() => void showToast("info", "已恢复"));
      act(() => vi.advanceTimersByTime(4000));
      expect(shown()).toEqual([]);
    });
  });
});

describe("job progress", () => {
  it.each([
    ["nothing", [], undefined],
    ["the running one first", [job("a"), job("b", { state: "running" }), job("c")], ["b", 2]],
    ["failed and model jobs left out", [job("f", { state: "failed" }), job("m", { meetingId: null }), job("q")], ["q", 0]],
  ] as const)("%s", (_n, jobs, expected) => {
    const picked = pickJob([...jobs]);
    expect(picked ? [picked.job.id, picked.others] : undefined).toEqual(expected);
  });
});

describe("permissions", () => {
  const view = (state: string | undefined, lastAnswer?: string, failed = false) =>
    permissionView({ state, lastAnswer, failed, loading: false, busy: false });
  it.each([
    ["granted", view("granted"), { granted: true, needsSettings: false, hint: undefined }],
    ["undetermined, askable", view("undetermined"), { granted: false, needsSettings: false, hint: undefined }],
    ["undetermined after an undetermined answer", view("undetermined", "undetermined"), { needsSettings: true, hint: "无法确认权限，点击前往系统设置" }],
    ["denied", view("denied"), { needsSettings: true, hint: "未授权，点击前往系统设置" }],
    ["unknown state", view("restricted"), { granted: false, needsSettings: false, hint: undefined }],
    ["map failed", view(undefined, undefined, true), { failed: true, hint: "无法读取权限，点击重试" }],
  ])("%s", (_n, got, expected) => expect(got).toMatchObject(expected));

  describe("switch", () => {
    beforeEach(async () => {
      await freshApi();
      resetPermissionMemory();
    });
    function setup(map: Record<string, string>, stored: boolean, extra: Record<string, (c: unknown) => unknown> = {}) {
      const server = fakeServer({ "GET /permissions": () => map, ...extra });
      const client = createQueryClient();
      const setValue = vi.fn();
      const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
      const hook = renderHook(() => usePermissionSwitch("microphone", stored, setValue), { wrapper });
      return { hook, setValue, server, client };
    }

    it("a stored true with the microphone denied shows off with its hint; turning on opens the settings, and coming back granted turns it on", async () => {
      const map = { microphone: "denied", systemAudio: "granted", calendar: "granted" };
      const { hook, setValue, server, client } = setup(map, false, { "POST /permissions/open-settings": () => undefined });
      await vi.waitFor(() => expect(hook.result.current.pending).toBe(false));
      expect(hook.result.current).toMatchObject({ checked: false, hint: "未授权，点击前往系统设置", needsSettings: true });
      act(() => hook.result.current.onCheckedChange(true));
      await vi.waitFor(() => expect(server.calls.some((c) => c.url.pathname.endsWith("/open-settings"))).toBe(true));
      expect(setValue).not.toHaveBeenCalled();
      map.microphone = "granted";
      await act(() => client.invalidateQueries());
      await vi.waitFor(() => expect(setValue).toHaveBeenCalledWith(true));
    });

    it("a request answered undetermined turns the next press into a settings visit", async () => {
      const map = { microphone: "undetermined", systemAudio: "granted", calendar: "granted" };
      const { hook, server } = setup(map, false, {
        "POST /permissions/request": () => map,
        "POST /permissions/open-settings": () => undefined,
      });
      await vi.waitFor(() => expect(hook.result.current.pending).toBe(false));
      act(() => hook.result.current.onCheckedChange(true));
      await vi.waitFor(() => expect(server.calls.filter((c) => c.url.pathname.endsWith("/request"))).toHaveLength(1));
      await vi.waitFor(() => expect(hook.result.current.needsSettings).toBe(true));
      act(() => hook.result.current.onCheckedChange(true));
      await vi.waitFor(() => expect(server.calls.some((c) => c.url.pathname.endsWith("/open-settings"))).toBe(true));
    });

    it("a map that cannot be loaded shows the retry hint and pressing loads it again", async () => {
      let fail = true;
      const map = { microphone: "granted", systemAudio: "granted", calendar: "granted" };
      const { hook } = setup({}, true, {
        "GET /permissions": () => (fail ? new Response("{}", { status: 500 }) : map),
      });
      await vi.waitFor(() => expect(hook.result.current.failed).toBe(true));
      expect(hook.result.current).toMatchObject({ checked: false, hint: "无法读取权限，点击重试" });
      fail = false;
      act(() => hook.result.current.onCheckedChange(true));
      await vi.waitFor(() => expect(hook.result.current.checked).toBe(true));
    });
  });
});

describe("folder icons", () => {
  it("draws every folder icon id, and a dot for folder or unknown ids", async () => {
    const { FolderIcon } = await import("../src/components/folder");
    const ids = ["briefcase", "users", "rocket", "lightbulb", "megaphone", "code", "palette", "pie-chart", "handshake", "building", "graduation-cap", "compass", "flag", "star", "heart", "coffee", "book"];
    const { hasIcon } = await import("../src/components/icons");
    expect(ids.filter((id) => !hasIcon(id))).toEqual([]);
    const { container } = render(<><FolderIcon icon="folder" color="teal" /><FolderIcon icon="nope" color="nope" /><FolderIcon icon="star" color="blue" /></>);
    expect(container.querySelectorAll(".dot")).toHaveLength(2);
    expect(container.querySelectorAll("svg")).toHaveLength(1);
    const spans = container.querySelectorAll<HTMLElement>(".folder-icon");
    expect(spans[1].style.color).toBe("var(--second-fg)");
    expect(spans[2].style.color).toBe("var(--spot1-ink)");
  });
});

describe("modal dialogs", () => {
  function Page({ nested = false }: { nested?: boolean }) {
    const [open, setOpen] = useState(false);
    const [inner, setInner] = useState(false);
    return (
      <div>
        <button type="button" onClick={() => setOpen(true)}>
          打开
        </button>
        <a href="#/">页面链接</a>
        <Dialog open={open} onOpenChange={setOpen} title="导出">
          <input aria-label="名称" />
          <Button onClick={() => setInner(true)}>下一步</Button>
          {nested ? <ConfirmDialog open={inner} onOpenChange={setInner} title="确认" confirmLabel="好" onConfirm={() => setInner(false)} /> : null}
        </Dialog>
      </div>
    );
  }
  const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey: shift });

  it("keeps Tab inside, makes the page behind inert, closes on Escape wherever the focus is, and gives the focus back", () => {
    const { container } = render(<Page />);
    const opener = screen.getByRole("button", { name: "打开" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "导出" });
    expect(container.closest("[inert]")).not.toBeNull();
    expect(dialog.closest("[inert]")).toBeNull();
    const name = screen.getByRole("textbox", { name: "名称" });
    const close = screen.getByRole("button", { name: "关闭" });
    expect(document.activeElement).toBe(name);
    // The last stop wraps to the first and back.
    close.focus();
    tab();
    expect(document.activeElement).toBe(name);
    tab(true);
    expect(document.activeElement).toBe(close);
    // Focus that fell out of the dialog still answers to Tab and Escape.
    (document.activeElement as HTMLElement).blur();
    expect(document.activeElement).toBe(document.body);
    tab();
    expect(dialog.contains(document.activeElement)).toBe(true);
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(container.closest("[inert]")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("is modal from the moment it is drawn holding the focus: a key typed before the browser's next task reaches it", () => {
    // Like the search palette: drawn over the page, taking the focus as it is drawn.
    function Panel({ onClose }: { onClose: () => void }) {
      const panel = useRef<HTMLDivElement | null>(null);
      const field = useRef<HTMLInputElement | null>(null);
      useModal(panel, true, onClose);
      useLayoutEffect(() => field.current?.focus(), []);
      return createPortal(
        <div ref={panel} role="dialog" aria-label="搜索">
          <input ref={field} aria-label="搜索" />
        </div>,
        document.body,
      );
    }
    // Types Escape in the same commit that drew the panel, ahead of any effect run later.
    let behind: boolean | null = null;
    function KeyAtOnce() {
      useLayoutEffect(() => {
        behind = !!document.querySelector("#behind")?.closest("[inert]");
        fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
      }, []);
      return null;
    }
    function Palette() {
      const [open, setOpen] = useState(false);
      return (
        <div id="behind">
          <button type="button" onClick={() => setOpen(true)}>
            打开
          </button>
          {open ? (
            <>
              <Panel onClose={() => setOpen(false)} />
              <KeyAtOnce />
            </>
          ) : null}
        </div>
      );
    }
    render(<Palette />);
    const opener = screen.getByRole("button", { name: "打开" });
    opener.focus();
    fireEvent.click(opener);
    expect(behind).toBe(true);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("a dialog over a dialog takes Escape first and hands the focus back to the one below", () => {
    render(<Page nested />);
    fireEvent.click(screen.getByRole("button", { name: "打开" }));
    const next = screen.getByRole("button", { name: "下一步" });
    next.focus();
    fireEvent.click(next);
    const confirm = screen.getByRole("dialog", { name: "确认" });
    expect(screen.getByRole("dialog", { name: "导出", hidden: true }).closest("[inert]")).not.toBeNull();
    expect(confirm.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "确认" })).toBeNull();
    const outer = screen.getByRole("dialog", { name: "导出" });
    expect(outer.closest("[inert]")).toBeNull();
    expect(document.activeElement).toBe(next);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
