// Meetings written into a fresh data folder before the server starts
// (through kelvary-seed, which uses the store's own functions), and spoken
// recordings made at test time with espeak-ng.
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";

/** kelvary-seed beside kelvary-serve. */
export function seedTool(serve) {
  const tool = path.join(path.dirname(serve), "kelvary-seed");
  if (!existsSync(tool)) throw new Error(`no kelvary-seed beside ${serve}`);
  return tool;
}

export function seed(serve, data, meetings) {
  const result = spawnSync(seedTool(serve), ["--data", data], { input: JSON.stringify(meetings), encoding: "utf8" });
  if (result.status !== 0) throw new Error(`kelvary-seed failed: ${result.stderr}`);
}

export function seedGenerated(serve, data, count) {
  execFileSync(seedTool(serve), ["--data", data, "--generate", String(count)]);
}

/** A spoken recording: espeak-ng's Mandarin voice, 16 kHz mono WAV, then AAC in M4A when `m4a`. */
export function speak(file, text, { m4a = false } = {}) {
  mkdirSync(path.dirname(file), { recursive: true });
  const wav = m4a ? file.replace(/\.m4a$/, ".tmp.wav") : file;
  execFileSync("espeak-ng", ["-v", "cmn", "-s", "150", "-w", wav, text]);
  if (m4a) {
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-i", wav, "-ar", "16000", "-ac", "1", "-c:a", "aac", "-b:a", "48k", file]);
    execFileSync("rm", ["-f", wav]);
  }
  return file;
}

const ref = (segmentId, startMs) => ({ segmentId, startMs });

export const sentences = [
  "大家好，今天我们讨论第三季度的产品计划。",
  "首先看一下用户增长，上个月新增了一万两千人。",
  "我觉得移动端的体验还需要优化。",
  "同意，登录流程太长了，需要简化。",
  "那我们定一下，下周五之前给出新的登录方案。",
  "预算方面，市场部希望增加百分之二十。",
  "风险是人手不够，测试可能来不及。",
  "好的，今天就到这里，谢谢大家。",
];

/** A meeting with a transcript of two speakers and minutes holding every block kind. */
export function richMeeting(id, { startedAt, audio = null, durationMs = 24_000, title = "产品周会" } = {}) {
  const segments = sentences.map((text, i) => ({ id: i + 1, speaker: i % 3 === 2 ? 1 : 0, startMs: i * 3000, endMs: i * 3000 + 2800, text }));
  const r = (i) => ref(i, (i - 1) * 3000);
  const blocks = [
    { id: "b-topic", type: "topic", title: "用户增长与体验", summary: "回顾上月增长，确定登录流程的改进。", points: [{ text: "上月新增一万两千名用户", refs: [r(2)] }, { text: "移动端体验需要优化", refs: [r(3), r(4)] }], groups: [{ title: "移动端", points: [{ text: "登录流程太长", refs: [r(4)] }] }, { title: "网页端", points: [{ text: "暂无变化", refs: [] }] }], startMs: 0, endMs: 12000 },
    { id: "b-conc", type: "conclusions", items: [{ text: "下周五前给出新的登录方案", refs: [r(5)] }, { text: "市场预算增加百分之二十待批", refs: [r(6)] }] },
    { id: "b-dec", type: "decisions", items: [{ text: "简化登录流程", refs: [r(4), r(5)] }] },
    { id: "b-risk", type: "risks", items: [{ text: "测试人手不足", refs: [r(7)] }] },
    { id: "b-q", type: "questions", items: [{ text: "预算是否获批", refs: [r(6)] }] },
    { id: "b-act", type: "actions", items: [{ id: "a1", text: "给出新的登录方案", owner: "张三", due: "2026-12-25", done: false, refs: [r(5)] }, { id: "a2", text: "确认测试排期", owner: null, due: null, done: false, refs: [r(7)] }] },
    { id: "b-quotes", type: "quotes", items: [{ speaker: "张三", text: "登录流程太长了，需要简化。", refs: [r(4)] }] },
    { id: "b-time", type: "timeline", title: "里程碑", items: [{ when: "下周五", title: "登录方案", detail: "产品组给出", refs: [r(5)] }, { when: "月底", title: "上线", detail: null, refs: [] }] },
    { id: "b-cmp", type: "comparison", title: "登录方案对比", columns: ["短信", "扫码"], rows: [{ label: "步骤", cells: ["3 步", "1 步"], refs: [r(4)] }, { label: "成本", cells: ["高", "低"], refs: [] }], conclusion: "优先扫码" },
    { id: "b-bar", type: "chart", title: "月度新增用户", kind: "bar", unit: "人", labels: ["一月", "二月", "三月"], series: [{ name: "新增", values: [8000, 9500, 12000] }], note: "来自会上口述", refs: [r(2)] },
    { id: "b-pie", type: "chart", title: "预算分配", kind: "pie", unit: "%", labels: ["市场", "研发", "运营"], series: [{ name: "占比", values: [40, 45, 15] }], note: null, refs: [r(6)] },
    { id: "b-flow", type: "flow", title: "新登录流程", steps: [{ title: "打开应用", detail: null, refs: [] }, { title: "扫码", detail: "用已登录设备", refs: [r(4)] }, { title: "完成", detail: null, refs: [] }] },
    { id: "b-mind", type: "mindmap", title: "议题导图", root: { label: "第三季度计划", children: [{ label: "增长", children: [{ label: "新增一万两千", children: [] }] }, { label: "体验", children: [{ label: "登录", children: [] }, { label: "性能", children: [] }] }, { label: "预算", children: [] }] } },
    { id: "b-fish", type: "fishbone", problem: "测试来不及", branches: [{ label: "人手", causes: [{ text: "测试人员不足", refs: [r(7)] }] }, { label: "流程", causes: [{ text: "需求变更频繁", refs: [r(5)] }, { text: "排期过紧", refs: [] }] }, { label: "工具", causes: [{ text: "自动化覆盖低", refs: [] }] }] },
  ];
  return {
    id,
    title,
    startedAt,
    durationMs,
    status: "ready",
    attendees: ["张三", "李四", "王五"],
    ...(audio ? { audio } : {}),
    transcript: { segments, speakers: [{ index: 0, name: "说话人 1", named: false }, { index: 1, name: "说话人 2", named: false }] },
    minutes: { id: "", meetingId: id, createdAt: startedAt + durationMs, model: "scripted", effort: null, title, tldr: "确定登录改进与预算安排", keywords: ["登录", "预算", "测试"], blocks, edited: false },
  };
}
