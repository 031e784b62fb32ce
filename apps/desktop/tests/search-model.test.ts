import { describe, expect, it } from "vitest";
import {
  commandList,
  defaultHighlight,
  looksLikeQuestion,
  matchLabel,
  matchingCommands,
  resultDay,
  resultGroups,
  resultLocation,
  snippetParts,
  type Item,
} from "../src/frame/search-model";
import { searchCatalog } from "../src/features/settings/catalog";
import { askSceneReady } from "../src/frame/search-model";
import type { ModelService, Settings } from "../src/api/types";

describe("ask scene readiness", () => {
  const service = (over: Partial<ModelService>): ModelService => ({
    id: "s1",
    provider: "openai",
    name: "s",
    protocol: "openai",
    baseUrl: "https://api.example.com",
    cli: null,
    command: null,
    models: [],
    hasKey: true,
    keyHint: null,
    ...over,
  });
  const settingsWith = (services: ModelService[], ask: { serviceId: string; model: string } | null) =>
    ({ llm: { services, scenes: { minutes: null, quick: null, ask: ask && { ...ask, effort: null } } } }) as unknown as Settings;
  it.each([
    ["no settings", undefined, false],
    ["no ask scene", settingsWith([service({})], null), false],
    ["a service with a key", settingsWith([service({})], { serviceId: "s1", model: "" }), true],
    ["no key", settingsWith([service({ hasKey: false })], { serviceId: "s1", model: "" }), false],
    ["a local server without key", settingsWith([service({ hasKey: false, provider: "ollama" })], { serviceId: "s1", model: "" }), true],
    ["a command-line tool", settingsWith([service({ cli: "claude", baseUrl: "", hasKey: false })], { serviceId: "s1", model: "" }), true],
    ["a removed service", settingsWith([service({})], { serviceId: "gone", model: "" }), false],
  ])("%s", (_name, settings, ready) => {
    expect(askSceneReady(settings)).toBe(ready);
  });
});

describe("question detection", () => {
  it.each([
    ["预算是多少", true],
    ["预算多少", false],
    ["上次会议结论？", true],
    ["结论是什么?", true],
    ["ok?", false],
    ["下周能上线吗", true],
    ["那后续安排呢", true],
    ["谁负责登录流程", true],
    ["是谁", false],
    ["产品周会纪要", false],
    ["有没有提到预算", true],
    ["哪天开始测试", true],
    ["deadline 是几点", true],
    ["登录流程优化方案", false],
    ["  预算多少  ", false],
    ["how are you?", true],
  ])("%s → %s", (query, want) => {
    expect(looksLikeQuestion(query)).toBe(want);
  });
});

describe("snippets and groups", () => {
  it("marks hits, also across a line break", () => {
    expect(snippetParts("前文\u0001登录\n流程\u0002后文")).toEqual([
      { text: "前文", hit: false },
      { text: "登录 流程", hit: true },
      { text: "后文", hit: false },
    ]);
    expect(snippetParts("没有命中")).toEqual([{ text: "没有命中", hit: false }]);
  });

  it("groups one meeting's matches under its title", () => {
    const [withTitle, plain, untitled] = resultGroups([
      {
        meetingId: "a",
        meetingTitle: "产品周会",
        startedAt: 0,
        matches: [
          { field: "title", snippet: "\u0001产品\u0002周会", segmentId: null, startMs: null, speaker: null },
          { field: "transcript", snippet: "说到\u0001产品\u0002", segmentId: 7, startMs: 3_725_000, speaker: "张三" },
        ],
      },
      { meetingId: "b", meetingTitle: "站会", startedAt: 0, matches: [{ field: "notes", snippet: "x", segmentId: null, startMs: null, speaker: null }] },
      { meetingId: "c", meetingTitle: "", startedAt: 0, matches: [] },
    ]);
    expect(withTitle).toMatchObject({ title: "\u0001产品\u0002周会", titleHit: true });
    expect(withTitle.rows.map(matchLabel)).toEqual(["1:02:05"]);
    expect(plain).toMatchObject({ title: "站会", titleHit: false });
    expect(untitled.title).toBe("未命名会议");
    expect(resultLocation("b", plain.rows[0])).toBe("/meetings/b?tab=notes");
    expect(resultLocation("a", withTitle.rows[0])).toBe("/meetings/a?seg=7");
    expect(resultLocation("a")).toBe("/meetings/a");
  });

  it.each([
    [{ field: "transcript", startMs: 65_000 }, "01:05"],
    [{ field: "transcript", startMs: null }, "原话"],
    [{ field: "minutes", startMs: null }, "纪要"],
    [{ field: "notes", startMs: null }, "笔记"],
  ] as const)("label of %o", (match, label) => {
    expect(matchLabel({ segmentId: null, speaker: null, snippet: "", ...match })).toBe(label);
  });

  it("names the day of a result", () => {
    const now = new Date(2026, 11, 18, 10).getTime();
    const day = (d: number, y = 2026, m = 11) => new Date(y, m, d, 9).getTime();
    expect([day(18), day(17), day(19), day(14), day(22), day(1), day(1, 2025)].map((t) => resultDay(t, now))).toEqual([
      "今天",
      "昨天",
      "明天",
      "星期一",
      "星期二",
      "12月1日",
      "2025年12月1日",
    ]);
  });
});

describe("commands and settings", () => {
  const commands = commandList(false, false);
  it.each([
    ["深色", ["appearance"]],
    ["日历", ["calendar"]],
    ["回收", ["trash"]],
    ["会议", ["record", "ask"]],
    ["ai", ["ask"]],
    ["设置", ["settings"]],
  ])("%s finds %j", (query, ids) => {
    expect(matchingCommands(commands, query).map((c) => c.id)).toEqual(ids);
  });

  it("names the record and appearance commands after the state", () => {
    const labels = commandList(true, true).map((c) => c.label);
    expect(labels).toContain("返回录音");
    expect(labels).toContain("切换到浅色外观");
    expect(commands.filter((c) => !c.hidden)).toHaveLength(6);
  });

  it("ranks title matches before keyword matches and leaves nested items out", () => {
    expect(searchCatalog("日历").map((h) => h.id)).toEqual(["calendar.enabled"]);
    expect(searchCatalog("热键").map((h) => h.id).slice(0, 2)).toEqual(["general.shortcut-record", "general.shortcut-search"]);
    expect(searchCatalog("密钥").map((h) => h.id)).toEqual(["llm.services", "speech.engine"]);
    expect(searchCatalog("   ")).toEqual([]);
  });

  it("highlights the ask item for a question, else the first command, meeting or setting", () => {
    const ask: Item = { kind: "ask", value: "ask-question", question: "q" };
    const setting: Item = { kind: "setting", value: "setting:x", item: "x", section: "general", title: "外观" };
    const command: Item = { kind: "command", value: "command:ask", command: commands[2] };
    expect(defaultHighlight([ask, command, setting], true, true)).toBe("ask-question");
    expect(defaultHighlight([command, setting, ask], true, false)).toBe("command:ask");
    expect(defaultHighlight([setting, ask], true, false)).toBe("setting:x");
    expect(defaultHighlight([ask], true, false)).toBe("ask-question");
    expect(defaultHighlight([command], false, false)).toBe("command:ask");
  });
});
