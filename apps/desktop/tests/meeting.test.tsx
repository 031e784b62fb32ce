// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { Block, Segment, Speaker } from "../src/api/types";
import { activeSegmentAt, findMatches, firstMatchFrom, sentenceGap, sentenceLookup, stepMatch, turnBlocks } from "../src/features/meetings/turn-view";
import { MinutesDocument } from "../src/pages/meeting/minutes/document";
import { mindTree, orderBlocks } from "../src/features/meetings/assembly";
import { SentenceContext, avatarText, type SentenceOpening } from "../src/features/meetings/sentence";
import fixture from "./fixtures/meeting.json";

const segments = fixture.segments as Segment[];
const speakers = fixture.speakers as Speaker[];
const blocks = fixture.blocks as Block[];

describe("the sentence under the playing position", () => {
  // Sentences start every 3 s and last 2.8 s.
  it.each([
    ["before the first sentence", -1, null],
    ["at the very start", 0, 1],
    ["inside the first", 1500, 1],
    ["in the gap after the first", 2900, 1],
    ["exactly at a start", 3000, 2],
    ["a millisecond before a start", 8999, 3],
    ["inside the last", 21_500, 8],
    ["long after the end", 3_600_000, 8],
  ])("%s", (_name, ms, id) => expect(activeSegmentAt(segments, ms)).toBe(id));

  it("finds nothing in an empty transcript and the one sentence of a short one", () => {
    expect(activeSegmentAt([], 0)).toBeNull();
    expect(activeSegmentAt([segments[4]], 0)).toBeNull();
    expect(activeSegmentAt([segments[4]], 12_000)).toBe(5);
  });

  it("agrees with a linear scan on a long transcript with equal starts", () => {
    const long: Segment[] = Array.from({ length: 5000 }, (_, i) => ({ id: i + 1, speaker: 0, startMs: Math.floor(i / 3) * 1000, endMs: 0, text: "" }));
    for (const ms of [0, 1, 999, 1000, 1665_500, 1666_000, 10_000_000]) {
      let expected: number | null = null;
      for (const s of long) if (s.startMs <= ms) expected = s.id;
      expect(activeSegmentAt(long, ms)).toBe(expected);
    }
  });
});

describe("looking up a sentence reference", () => {
  const transcript = { segments, speakers };
  it.each([
    ["by id", { segmentId: 4, startMs: 0 }, 4],
    ["by time when there is no id", { segmentId: null, startMs: 6500 }, 3],
    ["by time in a gap: the next sentence", { startMs: 2900 }, 2],
    ["by time after the end: the last sentence", { startMs: 99_000 }, 8],
    ["an id that is gone", { segmentId: 77, startMs: 3000 }, undefined],
  ])("%s", (_name, ref, id) => expect(sentenceLookup(transcript, ref)?.segmentId).toBe(id));

  it("names the speaker and quotes the sentences around it", () => {
    const info = sentenceLookup(transcript, { segmentId: 3, startMs: 6000 })!;
    expect(info).toMatchObject({ speaker: "说话人 2", speakerIndex: 1, startMs: 6000, text: segments[2].text, before: segments[1].text, after: segments[3].text });
    expect(sentenceLookup(transcript, { segmentId: 1, startMs: 0 })!.before).toBeNull();
    expect(sentenceLookup(transcript, { segmentId: 8, startMs: 0 })!.after).toBeNull();
    expect(sentenceLookup(undefined, { segmentId: 1, startMs: 0 })).toBeUndefined();
  });

  it("draws turns of one speaker, six sentences at most to a block", () => {
    const one = Array.from({ length: 8 }, (_, i) => ({ ...segments[0], id: i + 1 }));
    expect(turnBlocks(one).map((b) => [b.segments.length, b.continued])).toEqual([[6, false], [2, true]]);
    expect(turnBlocks(segments).map((b) => b.speaker)).toEqual([0, 1, 0, 1, 0]);
  });
});

describe("finding text in the transcript", () => {
  const text = (t: string, id = 1): Segment => ({ id, speaker: 0, startMs: 0, endMs: 0, text: t });
  it.each([
    ["every occurrence, case folded", [text("Login login LOGIN")], "login", [[1, 0, 5], [1, 6, 11], [1, 12, 17]]],
    ["no overlaps", [text("aaaa")], "aa", [[1, 0, 2], [1, 2, 4]]],
    ["the query trimmed", [text("登录流程")], "  流程 ", [[1, 2, 4]]],
    ["nothing for blanks", [text("x")], "   ", []],
    ["across sentences in order", [text("预算", 1), text("没有", 2), text("预算预算", 3)], "预算", [[1, 0, 2], [3, 0, 2], [3, 2, 4]]],
  ] as [string, Segment[], string, number[][]][])("%s", (_name, list, query, expected) => {
    expect(findMatches(list, query).map((m) => [m.segmentId, m.start, m.end])).toEqual(expected);
  });

  it("starts at the sentence at the top of the view and wraps when stepping", () => {
    const matches = findMatches(segments, "，");
    const fromFive = firstMatchFrom(matches, segments, 5);
    expect(matches[fromFive].segmentId).toBe(5);
    expect(firstMatchFrom(matches, segments, null)).toBe(0);
    expect(firstMatchFrom([], segments, 3)).toBe(-1);
    expect(stepMatch(matches.length - 1, matches.length, 1)).toBe(0);
    expect(stepMatch(0, matches.length, -1)).toBe(matches.length - 1);
    expect(stepMatch(-1, 0, 1)).toBe(-1);
  });
});

describe("minutes drawn as a document", () => {
  beforeEach(() => {
    // The fishbone lays itself out for the width it gets; charts and the mind map need sizes too.
    vi.stubGlobal(
      "ResizeObserver",
      class {
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  function draw(list: Block[], opening?: SentenceOpening) {
    const lookup = (ref: { segmentId?: number | null; startMs: number }) => sentenceLookup({ segments, speakers }, ref);
    const value = opening ?? { meetingId: "m1", lookup, open: vi.fn() };
    const view = render(
      <SentenceContext.Provider value={value}>
        <MinutesDocument tldr={fixture.tldr} keywords={fixture.keywords} blocks={list} writing={false} people={[]} hasAudio onActionChange={vi.fn()} />
      </SentenceContext.Provider>,
    );
    return { view, opening: value };
  }
  const only = (type: string, id?: string) => blocks.filter((b) => b.type === type && (!id || b.id === id));

  it("holds one block of every kind", () => {
    const kinds = new Set(blocks.map((b) => b.type));
    expect([...kinds].sort()).toEqual(["actions", "chart", "comparison", "conclusions", "decisions", "fishbone", "flow", "mindmap", "questions", "quotes", "risks", "timeline", "topic"]);
  });

  it.each([
    ["topic", "b-topic", ["1", "用户增长与体验", "00:00 – 00:12", "回顾上月增长，确定登录流程的改进。", "上月新增一万两千名用户", "移动端", "网页端", "暂无变化"]],
    ["conclusions", "b-conc", ["核心结论", "下周五前给出新的登录方案", "市场预算增加百分之二十待批"]],
    ["decisions", "b-dec", ["决议", "简化登录流程"]],
    ["risks", "b-risk", ["风险", "测试人手不足"]],
    ["questions", "b-q", ["待定问题", "预算是否获批"]],
    ["actions", "b-act", ["待办", "给出新的登录方案", "确认测试排期"]],
    ["quotes", "b-quotes", ["登录流程太长了，需要简化。", "张三", "我觉得移动端的体验还需要优化。", "说话人 2"]],
    ["timeline", "b-time", ["里程碑", "下周五", "登录方案", "产品组给出", "月底", "上线"]],
    ["comparison", "b-cmp", ["登录方案对比", "短信", "扫码", "步骤", "3 步", "1 步", "成本", "结论", "优先扫码"]],
    ["bar chart", "b-bar", ["月度新增用户", "来自会上口述 单位：人", "新增 一月 8,000 人、二月 9,500 人、三月 12,000 人"]],
    ["pie chart", "b-pie", ["预算分配", "占比 市场 40%、研发 45%、运营 15%"]],
    ["flow", "b-flow", ["新登录流程", "打开应用", "扫码", "用已登录设备", "完成"]],
    ["fishbone", "b-fish", ["原因分析", "测试来不及", "人手", "测试人员不足", "流程", "需求变更频繁", "排期过紧", "工具", "自动化覆盖低"]],
  ])("draws a %s block", async (_kind, id, texts) => {
    const block = blocks.find((b) => b.id === id)!;
    const { view } = draw([block]);
    const shown = view.container.querySelector(`#block-${id}`) as HTMLElement;
    expect(shown).not.toBeNull();
    for (const text of texts) await waitFor(() => expect(shown.textContent).toContain(text));
    expect(shown.textContent).not.toContain("此部分无法显示");
  });

  // The plots are a part loaded on first use; the captions above come without it.
  it.each([
    ["bars", "b-bar", ".chart-plot .recharts-responsive-container", []],
    ["donut", "b-pie", ".donut .recharts-responsive-container", ["市场", "研发", "运营"]],
  ])("draws the %s once their part has loaded", async (_kind, id, plot, legend) => {
    const { view } = draw([blocks.find((b) => b.id === id)!]);
    const shown = view.container.querySelector(`#block-${id}`) as HTMLElement;
    await waitFor(() => expect(shown.querySelector(plot) ?? shown.querySelector(".block-failed")).not.toBeNull());
    expect(shown.querySelector(".block-failed")).toBeNull();
    expect([...shown.querySelectorAll(".donut-legend .label")].map((l) => l.textContent)).toEqual(legend);
  });

  // The mind map itself is drawn in the browser checks: its renderer needs real SVG geometry.
  it("hands the mind map's renderer escaped labels with a colour branch per first-level node", () => {
    const root = (only("mindmap")[0] as Extract<Block, { type: "mindmap" }>).root;
    const tree = mindTree({ ...root, label: "<预算 & 人手>" });
    expect(tree.content).toBe("&lt;预算 &amp; 人手>");
    expect(tree.payload.branch).toBeNull();
    expect(tree.children.map((c) => [c.content, c.payload.branch, c.children.map((g) => g.payload.branch)])).toEqual([
      ["增长", 0, [0]],
      ["体验", 1, [1, 1]],
      ["预算", 2, []],
    ]);
  });

  it("puts conclusions and mind maps first and the summary and keywords above them", () => {
    expect(orderBlocks(blocks).map((b) => b.type).slice(0, 3)).toEqual(["conclusions", "mindmap", "topic"]);
    const { view } = draw(only("topic"));
    expect(view.container.querySelector(".tldr")?.textContent).toBe(fixture.tldr);
    expect(view.container.querySelector(".keywords")?.textContent).toContain("登录");
  });

  it("leaves out empty blocks and shows a block that cannot be drawn as such, alone", () => {
    const broken = { id: "bad", type: "comparison", title: "坏表", columns: ["甲"], rows: [{ label: "行", cells: null, refs: [] }], conclusion: null } as unknown as Block;
    const empty = { id: "empty", type: "risks", items: [] } as Block;
    const { view } = draw([broken, empty, ...only("decisions")]);
    expect(view.container.querySelector("#block-empty")).toBeNull();
    expect(within(view.container.querySelector("#block-bad") as HTMLElement).getByText("此部分无法显示")).toBeTruthy();
    expect(view.container.querySelector("#block-b-dec")?.textContent).toContain("简化登录流程");
  });

  it("opens the sentence a reference chip rests on", () => {
    const { opening } = draw(only("risks"));
    const chip = screen.getByRole("button", { name: "原话，00:18，说话人 1" });
    fireEvent.click(chip);
    expect(opening.open).toHaveBeenCalledWith({ segmentId: 7, startMs: 18_000 });
  });

  it("shows three chips at most and the rest behind a count", () => {
    const refs = [1, 2, 3, 4, 5, 5].map((i) => ({ segmentId: i, startMs: (i - 1) * 3000 }));
    draw([{ id: "many", type: "risks", items: [{ text: "很多原话", refs }] } as Block]);
    expect(screen.getAllByRole("button", { name: /^原话，/ })).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "显示其余 2 处原话" }));
    expect(screen.getAllByRole("button", { name: /^原话，/ })).toHaveLength(5);
  });

  it("ticks an action item through the page", () => {
    const onActionChange = vi.fn();
    render(<MinutesDocument tldr="" keywords={[]} blocks={only("actions")} writing={false} people={[]} hasAudio={false} onActionChange={onActionChange} />);
    fireEvent.click(screen.getByRole("checkbox", { name: "标为完成：给出新的登录方案" }));
    expect(onActionChange).toHaveBeenCalledWith(expect.objectContaining({ id: "a1" }), { done: true });
  });

  it("grows while the draft is written and says so", () => {
    const { view } = draw([]);
    view.rerender(<MinutesDocument tldr="" keywords={[]} blocks={[]} writing people={[]} hasAudio={false} />);
    expect(screen.getByText("正在读取转写")).toBeTruthy();
    view.rerender(<MinutesDocument tldr="" keywords={[]} blocks={only("conclusions")} writing people={[]} hasAudio={false} />);
    expect(screen.getByText("正在生成")).toBeTruthy();
    expect(view.container.querySelector("#block-b-conc")?.textContent).toContain("下周五前给出新的登录方案");
    expect(screen.queryByRole("checkbox")).toBeNull();
  });
});

describe("what a speaker's avatar and a sentence's end show", () => {
  it.each([
    ["说话人 1", "1"],
    ["说话人 2", "2"],
    ["说话人12", "12"],
    ["李四", "李"],
    ["Alice", "A"],
    ["😀 Bob", "😀"],
    ["", ""],
  ])("avatar of %j is %j", (name, text) => {
    expect(avatarText(name)).toBe(text);
  });

  it.each([
    ["首先看一下用户增长。", ""],
    ["登录流程太长了，需要简化！", ""],
    ["预算方面", ""],
    ["We agreed.", " "],
    ["版本 2.0", " "],
    ["", ""],
  ])("after %j comes %j", (text, gap) => {
    expect(sentenceGap(text)).toBe(gap);
  });
});
