import { describe, expect, it } from "vitest";
import type { AskMessage, AskThread } from "../src/api/types";
import {
  citationCard,
  citationPieces,
  copyAnswerText,
  cutPartialMarker,
  durationText,
  inlinePieces,
  isSingle,
  markdownBlocks,
  pairTurns,
  quoteFooter,
  safeCut,
  stepLabel,
  visibleThreads,
} from "../src/features/ask/logic";
import { askReady } from "../src/features/ask/state";
import { layoutOffset } from "../src/lib/shared-layout";
import { meeting } from "./helpers";

const message = (id: string, role: "user" | "assistant", text = ""): AskMessage => ({
  id,
  threadId: "t",
  role,
  text,
  citations: [],
  state: "done",
  error: null,
  model: null,
  effort: null,
  durationMs: null,
  reasoning: null,
  thoughtMs: null,
  searched: [],
  steps: [],
  createdAt: 0,
});

describe("ask turns and text", () => {
  it("pairs each question with the answer after it and drops extra answers", () => {
    const turns = pairTurns([message("a0", "assistant"), message("q1", "user"), message("a1", "assistant"), message("a2", "assistant"), message("q2", "user")]);
    expect(turns.map((t) => [t.question.id, t.answer?.id ?? null])).toEqual([
      ["q1", "a1"],
      ["q2", null],
    ]);
  });

  it("never shows half a marker while streaming", () => {
    for (const [text, shown] of [
      ["风险[", "风险"],
      ["风险[[1", "风险"],
      ["风险[[12]", "风险"],
      ["风险[[1]]", "风险[[1]]"],
      ["a[b", "a[b"],
    ])
      expect(cutPartialMarker(text)).toBe(shown);
    expect(safeCut("ab[[12]]c", 4)).toBe(8);
    expect(safeCut("a😀b", 2)).toBe(3);
  });

  it("groups adjacent markers and follows closing punctuation tightly", () => {
    expect(citationPieces("结论，[[1]] [[2]][[1]]。")).toEqual([
      { kind: "text", text: "结论，" },
      { kind: "cite", numbers: [1, 2], tight: true },
      { kind: "text", text: "。" },
    ]);
    expect(citationPieces("见[[3]]")[1]).toEqual({ kind: "cite", numbers: [3], tight: false });
  });

  it("copies an answer with its sources", () => {
    const c = { meetingId: "m", meetingTitle: "周会", segmentId: 7, startMs: 18_000, speaker: "李四", quote: "风险是人手不够。" };
    expect(copyAnswerText(" 风险[[1]]。 ", [c])).toBe("风险[1]。\n\n出处\n\n[1] 李四，「周会」00:18：风险是人手不够。");
    expect(isSingle({ type: "meeting", meetingId: "m" }, [c])).toBe(true);
    expect(isSingle({ type: "all" }, [c])).toBe(false);
  });

  it("labels steps and durations", () => {
    expect(stepLabel({ type: "search", query: "", meetings: 3 })).toBe("按日期找到 3 场会议");
    expect(stepLabel({ type: "gather", meetings: 2, quotes: 9 })).toBe("检索到 2 场会议、9 段原话");
    expect(stepLabel({ type: "expand", keywords: ["预算", "经费"] })).toBe("补充检索词：预算、经费");
    expect(durationText(50)).toBe("不到 0.1 秒");
    expect(durationText(12_345)).toBe("12.3 秒");
    expect(durationText(120_000)).toBe("2 分钟");
    expect(durationText(125_000)).toBe("2 分钟 5 秒");
  });
});

describe("answer Markdown", () => {
  it("splits paragraphs, lists, quotes, headings, fenced code, tables and rules", () => {
    const text = "结论\n第二行\n\n- a\n- b\n1. c\n> q1\n> q2\n## 标题\n```ts\nx = 1\n```\n| 项 | 值 |\n|---|:-:|\n| a | 1 |\n| b |\n---\n尾";
    expect(markdownBlocks(text)).toEqual([
      { kind: "para", lines: ["结论", "第二行"] },
      { kind: "list", ordered: false, items: ["a", "b"] },
      { kind: "list", ordered: true, items: ["c"] },
      { kind: "quote", lines: ["q1", "q2"] },
      { kind: "heading", text: "标题" },
      { kind: "code", text: "x = 1" },
      { kind: "table", head: ["项", "值"], rows: [["a", "1"], ["b", ""]] },
      { kind: "rule" },
      { kind: "para", lines: ["尾"] },
    ]);
  });

  it.each([
    ["an unclosed fence while streaming runs to the end", "看：\n```\nlet a", [{ kind: "para", lines: ["看："] }, { kind: "code", text: "let a" }]],
    ["a pipe line without a matching rule stays text", "| a | b |\n|---|", [{ kind: "para", lines: ["| a | b |", "|---|"] }]],
    ["an escaped pipe stays in its cell", "| a |\n|---|\n| x \\| y |", [{ kind: "table", head: ["a"], rows: [["x | y"]] }]],
  ])("%s", (_n, text, blocks) => {
    expect(markdownBlocks(text)).toEqual(blocks);
  });

  it.each([
    ["a written link", "见[文档](https://a.test/x)。", [{ kind: "text", text: "见" }, { kind: "link", text: "文档", href: "https://a.test/x" }, { kind: "text", text: "。" }]],
    ["a bare address stops at CJK punctuation and a final full stop", "在 https://b.test/y。和 https://c.test/z.", [{ kind: "text", text: "在 " }, { kind: "link", text: "https://b.test/y", href: "https://b.test/y" }, { kind: "text", text: "。和 " }, { kind: "link", text: "https://c.test/z", href: "https://c.test/z" }, { kind: "text", text: "." }]],
    ["an image shows its alternative text, or nothing", "图![示意](x.png)与![](y.png)", [{ kind: "text", text: "图" }, { kind: "image", alt: "示意" }, { kind: "text", text: "与" }]],
    ["a link to anything but the web or mail is text", "[坏](javascript:void) [文件](file:///etc/passwd)", [{ kind: "text", text: "坏 文件" }]],
    ["emphasis right beside Chinese punctuation", "**重点**，*注意*：~~旧~~ `c`", [{ kind: "strong", text: "重点" }, { kind: "text", text: "，" }, { kind: "em", text: "注意" }, { kind: "text", text: "：" }, { kind: "del", text: "旧" }, { kind: "text", text: " " }, { kind: "code", text: "c" }]],
    ["a lone star stays text", "3 * 4 = 12", [{ kind: "text", text: "3 * 4 = 12" }]],
  ])("inline: %s", (_n, text, pieces) => {
    expect(inlinePieces(text)).toEqual(pieces);
  });
});

describe("citation quote cards", () => {
  const c = { meetingId: "m1", meetingTitle: "周会", segmentId: 7, startMs: 18_000, speaker: "李四", quote: "风险是人手不够。" };
  const found = { segmentId: 7, speaker: "李四（产品）", speakerIndex: 2, startMs: 18_000, text: "风险是人手不够，", before: "上一句。", after: "下一句。" };

  it.each([
    ["outside its meeting: the quote alone", undefined, { speaker: "李四", speakerIndex: null, text: "风险是人手不够。", before: null, after: null }],
    ["on its meeting's page: the lines around it and the speaker's colour", found, { speaker: "李四", speakerIndex: 2, text: "风险是人手不够。", before: "上一句。", after: "下一句。" }],
    ["a sentence that no longer matches adds nothing", { ...found, segmentId: 8 }, { speakerIndex: null, before: null, after: null }],
    ["the first sentence has nothing before it", { ...found, before: null }, { before: null, after: "下一句。" }],
  ] as const)("%s", (_n, info, expected) => {
    expect(citationCard(c, info)).toMatchObject({ segmentId: 7, startMs: 18_000, ...expected });
  });

  it("falls back to the transcript's text and a plain speaker when the citation lacks them", () => {
    expect(citationCard({ ...c, quote: "", speaker: "" }, found)).toMatchObject({ text: "风险是人手不够，", speaker: "李四（产品）" });
  });

  it.each([
    ["on the page showing that meeting", { here: true, single: true }, "点按定位并播放"],
    ["in a conversation about one meeting", { here: false, single: true }, "点按打开会议并播放"],
    ["elsewhere: the meeting and its date", { here: false, single: false }, "周会 · 3月5日 · 点按打开并播放"],
  ] as const)("footer %s", (_n, where, text) => {
    expect(quoteFooter(c, where, [meeting("m1", { startedAt: new Date(2026, 2, 5, 10).getTime() })])).toBe(text);
  });

  it("names a meeting that is gone without a date", () => {
    expect(quoteFooter({ ...c, meetingTitle: "" }, { here: false, single: false }, [])).toBe("未命名会议 · 点按打开并播放");
  });
});

describe("shared layout", () => {
  it("starts the new box where the old one was, aligned at the left and bottom", () => {
    expect(layoutOffset({ left: 100, bottom: 400 }, { left: 100, bottom: 760 })).toEqual({ dx: 0, dy: -360 });
    expect(layoutOffset({ left: 40, bottom: 700 }, { left: 100, bottom: 400 })).toEqual({ dx: -60, dy: 300 });
    expect(layoutOffset({ left: 100.4, bottom: 760 }, { left: 100, bottom: 760.5 })).toBeNull();
  });
});

describe("ask history", () => {
  const threads: AskThread[] = Array.from({ length: 25 }, (_, i) => ({ id: `t${i}`, title: `对话 ${i}`, scope: { type: "all" }, model: null, updatedAt: 0 }));
  it("lists 20 unless the open thread is further down or a filter is active", () => {
    expect(visibleThreads(threads, "", false, "t3")).toMatchObject({ hidden: 5 });
    expect(visibleThreads(threads, "", false, "t21").shown).toHaveLength(25);
    expect(visibleThreads(threads, " 对话 2", false, undefined).shown.map((t) => t.id)).toEqual(["t2", "t20", "t21", "t22", "t23", "t24"]);
  });
});

describe("ask model readiness", () => {
  it("needs a chosen model whose service can be called", () => {
    const service = { id: "s", provider: "custom", name: "x", protocol: "openai" as const, baseUrl: "http://127.0.0.2/v1", cli: null, command: null, models: [], hasKey: false, keyHint: null };
    const settings = (ask: unknown, services = [service]) => ({ llm: { services, scenes: { minutes: null, ask, quick: null } } }) as never;
    expect(askReady(settings(null))).toBe(false);
    expect(askReady(settings({ serviceId: "gone", model: "m", effort: null }))).toBe(false);
    expect(askReady(settings({ serviceId: "s", model: "m", effort: null }))).toBe(true);
    // A hosted provider needs its key; a free address may run without one.
    expect(askReady(settings({ serviceId: "s", model: "m", effort: null }, [{ ...service, provider: "claude", protocol: "anthropic" as never }]))).toBe(false);
    expect(askReady(settings({ serviceId: "s", model: "m", effort: null }, [{ ...service, protocol: "anthropic" as never }]))).toBe(true);
  });
});
