// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { readVersioned, writeVersioned } from "../src/state/persisted";
import { hotkeyOptions, shellLayoutOptions } from "../src/state/stores";
import { answerText, answerCitations, mergeLineList } from "../src/state/live";
import type { AskMessage, Citation } from "../src/api/types";

describe("saved stores", () => {
  it.each([
    ["nothing stored", null, { disabled: [] }],
    ["version 0 switched off", '{"state":{"enabled":false},"version":0}', { disabled: ["record", "search", "settings", "play", "seek"] }],
    ["version 0 switched on", '{"state":{"enabled":true},"version":0}', { disabled: [] }],
    ["version 0 without state", '{"version":0}', { disabled: [] }],
    ["current version", '{"state":{"disabled":["play"]},"version":1}', { disabled: ["play"] }],
    ["not JSON", "{", { disabled: [] }],
  ])("hotkeys: %s", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem("kelvary.hotkeys", stored);
    expect(readVersioned(hotkeyOptions)).toEqual(expected);
  });

  it("a migrated value is written back in the current version", () => {
    localStorage.setItem("kelvary.hotkeys", '{"state":{"enabled":false},"version":0}');
    readVersioned(hotkeyOptions);
    expect(JSON.parse(localStorage.getItem("kelvary.hotkeys")!)).toEqual({
      state: { disabled: ["record", "search", "settings", "play", "seek"] },
      version: 1,
    });
  });

  it("stored layout fields lie over the defaults and survive a restart", () => {
    writeVersioned(shellLayoutOptions, { ...shellLayoutOptions.defaults, panelWidths: { sidebar: 300 }, sidebarCollapsed: true });
    const state = readVersioned(shellLayoutOptions);
    expect(state).toMatchObject({ panelWidths: { sidebar: 300 }, sidebarCollapsed: true, inspectorOpen: true, recordingRailOpen: true });
    localStorage.setItem("kelvary.shell", '{"state":{"homeRailOpen":false},"version":0}');
    expect(readVersioned(shellLayoutOptions)).toMatchObject({ homeRailOpen: false, panelWidths: {} });
  });
});

describe("live lines", () => {
  const l = (id: number) => ({ id, speaker: null, startMs: 0, text: String(id) });
  it.each([
    ["into empty", [], [l(2)], [2]],
    ["between two", [l(1), l(3)], [l(2)], [1, 2, 3]],
    ["at the front", [l(2)], [l(1)], [1, 2]],
    ["replacing", [l(1), l(2)], [{ ...l(2), text: "x" }], [1, 2]],
  ])("%s", (_name, held, incoming, ids) => {
    const out = mergeLineList(held, incoming);
    expect(out.map((x) => x.id)).toEqual(ids);
  });
});

describe("answer selectors", () => {
  const msg = (text: string, state: AskMessage["state"] = "streaming") => ({ text, state, citations: [] as Citation[] }) as unknown as AskMessage;
  it.each([
    ["no live text", msg("已有"), undefined, "已有"],
    ["live empty", msg("已有"), "", "已有"],
    ["message already longer", msg("答案完整"), "答案", "答案完整"],
    ["live longer", msg("答"), "答案", "答案"],
    ["unrelated pieces joined", msg("前"), "后", "前后"],
    ["after streaming", msg("最终", "done"), "更长的直播文字", "最终"],
  ])("%s", (_name, message, live, text) => expect(answerText(message, live)).toBe(text));
  it("uses live citations while streaming when there are any", () => {
    const cite = { quote: "q" } as Citation;
    expect(answerCitations(msg("x"), [cite])).toEqual([cite]);
    expect(answerCitations(msg("x"), [])).toEqual([]);
    expect(answerCitations(msg("x", "done"), [cite])).toEqual([]);
  });
});

describe("damaged saved state", () => {
  it.each([
    ["null widths", '{"state":{"panelWidths":null,"sidebarCollapsed":"yes"},"version":0}'],
    ["an array as state", '{"state":[1,2],"version":0}'],
    ["a number", "42"],
  ])("%s falls back to the defaults", (_name, stored) => {
    localStorage.setItem("kelvary.shell", stored);
    expect(readVersioned(shellLayoutOptions)).toEqual(shellLayoutOptions.defaults);
  });
  it("keeps the fields that are still good", () => {
    localStorage.setItem("kelvary.shell", '{"state":{"panelWidths":{"sidebar":300},"sidebarCollapsed":"yes","homeRailOpen":false},"version":0}');
    expect(readVersioned(shellLayoutOptions)).toMatchObject({ panelWidths: { sidebar: 300 }, sidebarCollapsed: false, homeRailOpen: false });
  });
});
