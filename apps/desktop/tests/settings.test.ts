import { describe, expect, it } from "vitest";
import type { LlmModel, ModelService, SpeechModel } from "../src/api/types";
import { hasPreset, searchCatalog, silenceChoices, storageSummary, togglePreset, updateStatusText } from "../src/features/settings/catalog";
import { formatBytes } from "../src/lib/format";
import { agentCommand, configJson, cursorLink, developmentBuild, shellQuote, vscodeCommand, vscodeLink } from "../src/pages/settings/mcp-config";
import { effortFor, loginStatus, modelRank, orderModels, orderPresets, removalText, sceneChoice, sceneReady, serviceKind, serviceSummary } from "../src/features/settings/models";
import { addWords, applySource, cloudRemovalText, cloudSummary, currentSource, sourceChoices, splitWords, suggestedModels } from "../src/features/settings/speech-helpers";
import { readOnboarding } from "../src/pages/onboarding/store";
import { settingsWith } from "./helpers";
import { applyLlmServicePatch } from "../src/features/settings/mutations";

const model = (id: string, efforts: string[] = [], defaultEffort: string | null = null, name: string | null = null): LlmModel => ({ id, name, efforts, defaultEffort });

function service(id: string, over: Partial<ModelService> = {}): ModelService {
  return { id, provider: "openai", name: id, protocol: "openai", baseUrl: "https://api.example.com/v1", cli: null, command: null, models: [], hasKey: true, keyHint: null, ...over };
}


describe("settings search", () => {
  it("lists the five shortcuts for 热键 and no nested item", () => {
    const results = searchCatalog(" 热键 ");
    expect(results.map((r) => r.id)).toEqual(["general.shortcut-record", "general.shortcut-search", "general.shortcut-settings", "general.shortcut-play", "general.shortcut-seek"]);
  });
  it("ranks title matches before keyword and section matches", () => {
    const results = searchCatalog("模型");
    expect(results[0].id).toBe("speech.model");
    expect(results.some((r) => r.id === "speech.cloud-model")).toBe(false);
    expect(results.map((r) => r.id)).toContain("llm.services");
  });
  it("matches a section label and gives nothing for a blank query", () => {
    expect(searchCatalog("外部 ai").map((r) => r.id)).toEqual(["mcp.clients", "mcp.scope"]);
    expect(searchCatalog("   ")).toEqual([]);
  });
});

describe("settings texts", () => {
  it("offers a stored silence value outside the list", () => {
    expect(silenceChoices(20).map((c) => c.label)).toEqual(["不自动结束", "5 分钟后", "10 分钟后", "15 分钟后", "30 分钟后", "20 分钟后"]);
    expect(silenceChoices(5)).toHaveLength(5);
  });
  it("toggles instruction presets by whole lines", () => {
    const preset = "完整保留技术细节、术语、型号和数字";
    const added = togglePreset("先写结论", preset);
    expect(added).toBe(`先写结论\n${preset}`);
    expect(hasPreset(added, preset)).toBe(true);
    expect(togglePreset(added, preset)).toBe("先写结论");
  });
  it("sums storage and names the meetings", () => {
    expect(storageSummary({ audioBytes: 2_000_000, modelBytes: 1_000_000, databaseBytes: 500_000, meetingCount: 3 }, formatBytes)).toBe("共 4 MB，3 场会议，均保存在本机");
    expect(storageSummary({ audioBytes: 0, modelBytes: 0, databaseBytes: 10, meetingCount: 0 }, formatBytes)).toBe("共 1 KB，均保存在本机");
  });
  it.each([
    [{ state: "checking" }, "正在检查更新…"],
    [{ state: "downloading", version: "1.2.0", downloaded: 50, total: 200 }, "正在下载 1.2.0（25%）"],
    [{ state: "downloading", version: "1.2.0", downloaded: 50, total: null }, "正在下载 1.2.0"],
    [{ state: "ready", version: "1.2.0" }, "1.2.0 已下载，退出时自动安装"],
    [{ state: "failed", message: "网络错误" }, "网络错误"],
    [{ state: "unsupported" }, "开发版本不检查更新"],
    [{ state: "unsupported", message: "此版本未配置更新签名，不能自动更新" }, "此版本未配置更新签名，不能自动更新"],
    [{ state: "idle" }, ""],
  ] as const)("update status %j reads %s", (status, text) => {
    expect(updateStatusText(status as never)).toBe(text);
  });
});

describe("language-model helpers", () => {
  it.each([
    [["low", "high"], null, "medium", "low"],
    [["low", "medium", "high"], null, "on", "medium"],
    [["minimal", "high"], "high", undefined, "high"],
    [[], null, "high", null],
    [["low", "high"], null, "weird", "low"],
    [["low", "high"], "high", "xhigh", "high"],
  ] as const)("efforts %j (default %s) from %s give %s", (efforts, def, current, expected) => {
    expect(effortFor(model("m", [...efforts], def), current)).toBe(expected);
  });

  it("orders models large first, small last", () => {
    const names = ["gpt-4o-mini", "claude-sonnet-4", "deepseek-reasoner", "qwen-plus", "glm-4", "claude-opus-4"];
    expect(orderModels(names.map((n) => model(n))).map((m) => m.id)).toEqual(["deepseek-reasoner", "claude-opus-4", "claude-sonnet-4", "qwen-plus", "glm-4", "gpt-4o-mini"]);
    expect(modelRank(model("gpt-5"))).toBe(1);
    expect(modelRank(model("x", [], null, "Pro Max Lite"))).toBe(3);
  });

  it("orders presets with custom ones last", () => {
    const ids = ["custom", "openai", "zzz", "codex", "acp-custom", "claude-code"];
    expect(orderPresets(ids.map((id) => ({ id }))).map((p) => p.id)).toEqual(["codex", "claude-code", "openai", "zzz", "custom", "acp-custom"]);
  });

  it("tells service kinds", () => {
    expect(serviceKind(service("a", { cli: "codex" }))).toBe("subscription");
    expect(serviceKind(service("a", { baseUrl: "http://127.0.0.1:11434/v1" }))).toBe("local");
    expect(serviceKind(service("a", { provider: "ollama" }))).toBe("local");
    expect(serviceKind(service("a"))).toBe("api");
  });

  it("lets the quick scene follow minutes with the model's first effort", () => {
    const s = service("s1", { models: [model("m1", ["low", "high"])] });
    const llm = { services: [s], scenes: { minutes: { serviceId: "s1", model: "m1", effort: "high" }, ask: null, quick: null } };
    expect(sceneChoice(llm, "quick")).toEqual({ serviceId: "s1", model: "m1", effort: "low" });
    expect(sceneReady(llm, "minutes")).toBe(true);
    expect(sceneReady({ ...llm, services: [{ ...s, hasKey: false }] }, "minutes")).toBe(false);
    expect(sceneReady(llm, "ask")).toBe(false);
  });

  it("names all three scenes when the only service with models goes", () => {
    const s = service("s1", { models: [model("m1")], hasKey: true });
    const llm = { services: [s], scenes: { minutes: { serviceId: "s1", model: "m1", effort: null }, ask: { serviceId: "s1", model: "m1", effort: null }, quick: null } };
    expect(removalText(s, llm)).toBe("已保存的 API 密钥将一并删除。生成纪要、对话、实时要点需重新配置模型后才能使用");
    const other = service("s2", { models: [model("m2")] });
    expect(removalText({ ...s, hasKey: false }, { ...llm, services: [s, other] })).toBe("生成纪要、对话、实时要点将改用其他服务商的模型");
    const quickOnly = { services: [s, service("s3")], scenes: { minutes: { serviceId: "s3", model: "x", effort: null }, ask: { serviceId: "s1", model: "m1", effort: null }, quick: { serviceId: "s1", model: "m1", effort: null } } };
    expect(removalText({ ...s, hasKey: false }, quickOnly)).toBe("实时要点将改用纪要模型。对话需重新配置模型");
  });

  it("summarises a service", () => {
    const s = service("s1", { models: [model("m1"), model("m2")], keyHint: "abcd" });
    const llm = { services: [s], scenes: { minutes: { serviceId: "s1", model: "m1", effort: null }, ask: null, quick: null } };
    expect(serviceSummary(s, undefined, llm)).toEqual({ text: "••••abcd · 2 个模型 · 用于生成纪要、实时要点", warning: false });
    expect(serviceSummary({ ...s, hasKey: false }, undefined, llm)).toEqual({ text: "未填写 API 密钥", warning: true });
    expect(serviceSummary({ ...s, models: [] }, undefined, llm).text).toBe("未选择模型");
  });

  it("words the login state of a tool", () => {
    const preset = (path: string | null, loggedIn: boolean | null, version: string | null = null) => ({ id: "claude-code", cliStatus: { path, loggedIn, version } });
    expect(loginStatus(preset(null, null)).text).toBe("未在本机找到 claude 命令，安装后重新检测");
    expect(loginStatus(preset("/bin/claude", true, "2.1")).text).toBe("已登录 · 2.1");
    expect(loginStatus(preset("/bin/claude", false)).text).toBe("未登录。在终端运行 claude 完成登录后重新检测");
    expect(loginStatus(preset("/bin/claude", null)).text).toBe("已安装。请先在终端运行 claude 登录");
  });

  it("shows a short key as saved without a hint and drops the key when the address changes", () => {
    const s = service("s1", { keyHint: "wxyz" });
    expect(applyLlmServicePatch(s, { apiKey: "short" })).toMatchObject({ hasKey: true, keyHint: null });
    expect(applyLlmServicePatch(s, { baseUrl: "https://other.example.com/v1" })).toMatchObject({ hasKey: false, keyHint: null });
    expect(applyLlmServicePatch(s, { baseUrl: "https://api.example.com/v1/" })).toMatchObject({ hasKey: true, keyHint: "wxyz" });
  });
});

describe("speech helpers", () => {
  it("splits pasted words at separators and collapses spaces", () => {
    expect(splitWords("张三，李四、王五\n  Kelvary   Pro ;;")).toEqual(["张三", "李四", "王五", "Kelvary Pro"]);
  });
  it("keeps the first 500 words and drops duplicates", () => {
    const full = Array.from({ length: 499 }, (_, i) => `w${i}`);
    expect(addWords(full, "a，b、c")).toHaveLength(500);
    expect(addWords(full, "a，b、c").at(-1)).toBe("a");
    expect(addWords(["a"], "a,b")).toEqual(["a", "b"]);
  });

  const models: SpeechModel[] = [
    { id: "firered-asr2", name: "FireRedASR2", description: "", languages: "", sizeBytes: 1, installed: true, active: true, recommended: true, unavailable: null },
    { id: "apple-speech", name: "Apple", description: "", languages: "", sizeBytes: 0, installed: true, active: false, recommended: false, unavailable: "需要 macOS 26 或更高版本" },
  ];
  const cloud = { id: "c1", provider: "openai", name: "OpenAI", baseUrl: "https://api.openai.com/v1", model: "whisper-1", hasKey: false, keyHint: null };

  it("offers installed local models and usable cloud services", () => {
    const settings = settingsWith({ speech: { engine: "cloud", localModel: "firered-asr2", language: "auto", services: [cloud], cloudService: "c1" } });
    expect(sourceChoices(settings, models).map((c) => c.value)).toEqual(["local:firered-asr2"]);
    expect(currentSource(settings)).toBe("local:firered-asr2");
    const keyed = settingsWith({ speech: { ...settings.speech, services: [{ ...cloud, hasKey: true }] } });
    expect(sourceChoices(keyed, models).map((c) => c.label)).toEqual(["FireRedASR2", "OpenAI · whisper-1"]);
    expect(currentSource(keyed)).toBe("cloud:c1");
    expect(applySource(keyed, "local:imported-a:b")).toMatchObject({ engine: "local", localModel: "imported-a:b", cloudService: "c1" });
  });

  it("warns about retiring models and lists live ones as suggestions", () => {
    const now = new Date(2026, 5, 10).getTime();
    const preset = { id: "openai", name: "OpenAI", baseUrl: "", suggestedModels: ["gpt-4o-transcribe"], needsKey: true, keyUrl: null, retiring: [{ model: "whisper-1", replacement: "gpt-4o-transcribe", shutdown: "2026-06-01" }, { model: "old-2", replacement: "x", shutdown: "2026-07-20" }] };
    expect(cloudSummary({ ...cloud, hasKey: true }, preset, now)).toEqual({ text: "whisper-1 已停用", warning: true });
    expect(cloudSummary({ ...cloud, hasKey: true, model: "old-2" }, preset, now).text).toBe("old-2 将于7月20日停用");
    expect(suggestedModels(preset, now)).toEqual(["gpt-4o-transcribe", "old-2"]);
  });

  it("says what removing the chosen cloud service changes", () => {
    const speech = { engine: "cloud" as const, localModel: "x", language: "auto", services: [{ ...cloud, hasKey: true }], cloudService: "c1" };
    expect(cloudRemovalText(speech.services[0], speech)).toBe("已保存的 API 密钥将一并删除。转写将改用本机识别");
    const two = { ...speech, services: [...speech.services, { ...cloud, id: "c2", name: "Groq" }] };
    expect(cloudRemovalText(cloud, two)).toBe("云端识别将改用「Groq」");
  });
});

describe("external AI configuration", () => {
  const odd = "/home/o'neil/My Builds/kelvary";
  it.each([
    ["/usr/bin/kelvary", "/usr/bin/kelvary"],
    ["/home/a/build-1.2/kelvary_x", "/home/a/build-1.2/kelvary_x"],
    [odd, `'/home/o'\\''neil/My Builds/kelvary'`],
    ["", "''"],
  ])("quotes %s", (path, quoted) => {
    expect(shellQuote(path)).toBe(quoted);
  });

  it("builds the agent command lines", () => {
    expect(agentCommand("claude", odd, " -s user")).toBe(`claude mcp add -s user kelvary -- '/home/o'\\''neil/My Builds/kelvary' mcp`);
    expect(agentCommand("codex", "/usr/bin/kelvary")).toBe("codex mcp add kelvary -- /usr/bin/kelvary mcp");
  });

  it("writes the configuration and the install links", () => {
    expect(JSON.parse(configJson(odd))).toEqual({ mcpServers: { kelvary: { command: odd, args: ["mcp"] } } });
    expect(configJson("/x")).toContain('\n  "mcpServers"');
    const cursor = new URL(cursorLink("/opt/会议/kelvary"));
    expect(cursor.protocol).toBe("cursor:");
    const config = new TextDecoder().decode(Uint8Array.from(atob(cursor.searchParams.get("config")!), (c) => c.charCodeAt(0)));
    expect(JSON.parse(config)).toEqual({ command: "/opt/会议/kelvary", args: ["mcp"] });
    const vscode = vscodeLink(odd);
    expect(JSON.parse(decodeURIComponent(vscode.slice(vscode.indexOf("?") + 1)))).toEqual({ name: "kelvary", type: "stdio", command: odd, args: ["mcp"] });
    expect(vscodeCommand("/usr/bin/kelvary")).toBe(`code --add-mcp '{"name":"kelvary","type":"stdio","command":"/usr/bin/kelvary","args":["mcp"]}'`);
  });

  it("tells a development build from an installed one", () => {
    expect(developmentBuild("/home/a/kelvary/build/apps/desktop/shell/kelvary")).toBe(true);
    expect(developmentBuild("/usr/bin/kelvary")).toBe(false);
    expect(developmentBuild("/opt/kelvary/kelvary")).toBe(false);
  });
});

describe("onboarding store", () => {
  it.each([
    [null, { step: "permissions", autostart: null }],
    ['{"state":{"step":"llm","autostart":false},"version":2}', { step: "llm", autostart: false }],
    ['{"state":{"step":"nowhere","autostart":"yes"},"version":2}', { step: "permissions", autostart: null }],
    ['{"state":{"step":"llm","autostart":true},"version":1}', { step: "permissions", autostart: null }],
    ["{not json", { step: "permissions", autostart: null }],
  ])("reads %s", (stored, expected) => {
    expect(readOnboarding(stored)).toEqual(expected);
  });
});

describe("job failures", () => {
  it.each([
    ["FireRedASR2 未下载", true],
    ["识别模型未下载", true],
    ["基础模型 未下载", true],
    ["模型下载失败：网络中断", false],
    [null, false],
  ])("%s needs the speech settings: %s", async (error, expected) => {
    const { modelMissingFailure } = await import("../src/features/settings/speech-helpers");
    expect(modelMissingFailure(error)).toBe(expected);
  });
});
