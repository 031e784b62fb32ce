// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { matchLocation, sectionOf, transitionKey } from "../src/router/routes";
import { recordNavigation, sectionTarget, type NavMemory } from "../src/router/memory";
import { Router } from "../src/router/router";

describe("route table", () => {
  it.each([
    ["/", "home", {}, {}],
    ["/folders/f1", "folder", { folderId: "f1" }, {}],
    ["/meetings/m1?tab=notes&at=1500&seg=3", "meeting", { meetingId: "m1" }, { tab: "notes", at: 1500, seg: 3 }],
    ["/meetings/m1?tab=bogus&at=-5&seg=x", "meeting", { meetingId: "m1" }, {}],
    ["/meetings/m1?at=1.5&seg=-2", "meeting", { meetingId: "m1" }, { seg: -2 }],
    ["/meetings/%E4%BC%9A", "meeting", { meetingId: "会" }, {}],
    ["/recording", "recording", {}, {}],
    ["/ask?folder=f1&meeting=m1&x=1", "ask", {}, { folder: "f1", meeting: "m1" }],
    ["/ask/t1", "thread", { threadId: "t1" }, {}],
    ["/calendar", "calendar", {}, {}],
    ["/trash/", "trash", {}, {}],
    ["/settings/general?item=general.appearance", "settingsSection", { section: "general", shownSection: "general" }, { item: "general.appearance" }],
    ["/settings/nope?item=nope", "settingsSection", { section: "nope", shownSection: "llm" }, {}],
    ["/onboarding", "onboarding", {}, {}],
    ["/mini", "mini", {}, {}],
    ["/popover", "popover", {}, {}],
  ])("%s", (location, id, params, search) => {
    const match = matchLocation(location)!;
    expect(match.id).toBe(id);
    expect(match.params).toEqual(params);
    expect(match.search).toEqual(search);
  });
  it.each(["/nope", "/meetings", "/meetings/a/b", "/folders/", "/meetings/%E4%BC"])("%s matches nothing", (location) => {
    expect(matchLocation(location)).toBeUndefined();
  });
  it.each([
    ["/", "meetings"],
    ["/meetings/x", "meetings"],
    ["/ask", "ask"],
    ["/ask/t", "ask"],
    ["/calendar", "calendar"],
    ["/trash", "trash"],
    ["/settings/llm", "settings"],
    ["/folders/f", undefined],
    ["/recording", undefined],
  ])("section of %s", (path, section) => expect(sectionOf(path)).toBe(section));
  it("counts folder pages, settings pages and ask pages as one for the fade", () => {
    expect(transitionKey("/folders/a")).toBe(transitionKey("/folders/b"));
    expect(transitionKey("/settings/llm")).toBe(transitionKey("/settings/general"));
    expect(transitionKey("/ask")).toBe(transitionKey("/ask/t1"));
    expect(transitionKey("/meetings/a")).not.toBe(transitionKey("/meetings/b"));
  });
});

describe("navigation memory", () => {
  let memory: NavMemory;
  let targets: Map<string, string>;
  const nav = (location: string, previous: string | undefined, action: "push" | "replace" | "pop" = "push", delta = 0, historyMove = action === "pop") =>
    recordNavigation({ location, previous, action, delta, historyMove }, memory, targets);
  beforeEach(() => {
    memory = { last: {}, forwardSteps: 0 };
    targets = new Map();
  });

  it("counts forward steps: back adds, forward and jumps subtract, push resets", () => {
    nav("/a", "/", "pop", -1);
    nav("/b", "/a", "pop", -2);
    expect(memory.forwardSteps).toBe(3);
    nav("/c", "/b", "pop", 1);
    expect(memory.forwardSteps).toBe(2);
    nav("/d", "/c", "pop", 5);
    expect(memory.forwardSteps).toBe(0);
    nav("/e", "/d", "pop", -1);
    nav("/f", "/e", "replace");
    expect(memory.forwardSteps).toBe(1);
    nav("/g", "/f", "push");
    expect(memory.forwardSteps).toBe(0);
  });

  it("remembers the last location of each section", () => {
    nav("/meetings/m1?tab=notes", "/");
    nav("/calendar", "/meetings/m1?tab=notes");
    nav("/folders/f1", "/calendar");
    expect(memory.last).toEqual({ meetings: "/meetings/m1?tab=notes", calendar: "/calendar" });
  });

  it("keeps where a meeting or thread page was opened from, but not across history moves or from the recording page", () => {
    nav("/meetings/m1", "/folders/f1?x=1");
    expect(targets.get("/meetings/m1")).toBe("/folders/f1?x=1");
    nav("/meetings/m1?tab=notes", "/meetings/m1");
    expect(targets.get("/meetings/m1")).toBe("/folders/f1?x=1");
    nav("/meetings/m1", "/recording");
    expect(targets.has("/meetings/m1")).toBe(false);
    nav("/ask/t1", "/calendar", "pop", -1);
    expect(targets.has("/ask/t1")).toBe(false);
    nav("/ask/t1", "/ask?folder=f");
    expect(targets.get("/ask/t1")).toBe("/ask?folder=f");
  });

  it("section links go to the remembered place, or the root when inside the section or when it vanished", () => {
    memory.last = { meetings: "/meetings/m1", settings: "/settings/general" };
    const exists = (gone: string[]) => (path: string) => !gone.includes(path);
    expect(sectionTarget("meetings", "/calendar", exists([]), memory)).toEqual({ to: "/meetings/m1", historyMove: true });
    expect(sectionTarget("meetings", "/meetings/m2", exists([]), memory)).toEqual({ to: "/", historyMove: false });
    expect(sectionTarget("meetings", "/calendar", exists(["/meetings/m1"]), memory)).toEqual({ to: "/", historyMove: false });
    expect(sectionTarget("settings", "/", exists([]), memory)).toEqual({ to: "/settings/general", historyMove: true });
    expect(sectionTarget("trash", "/", exists([]), memory)).toEqual({ to: "/trash", historyMove: false });
  });
});

describe("router", () => {
  beforeEach(() => {
    window.history.replaceState(null, "", "#/");
  });

  it("replaces /settings by /settings/llm without an entry of its own", () => {
    const router = new Router();
    const before = window.history.length;
    router.navigate("/settings");
    expect(window.location.hash).toBe("#/settings/llm");
    expect(router.state.match?.id).toBe("settingsSection");
    expect(window.history.length).toBe(before + 1);
    expect(router.history.index).toBe(1);
    router.history.dispose();
  });

  it("tells subscribers of rendered routes", () => {
    const router = new Router();
    const seen: string[] = [];
    const stop = router.onRendered((l) => seen.push(l));
    router.notifyRendered("/a");
    stop();
    router.notifyRendered("/b");
    expect(seen).toEqual(["/a"]);
    router.history.dispose();
  });
});
