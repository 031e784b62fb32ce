// Language-model helpers shared by the settings, the pickers and onboarding:
// effort labels, service kinds, scene resolution, readiness, model ordering,
// and the texts that describe a service.

import type { LlmModel, LlmProvider, LlmScenes, ModelChoice, ModelService, Settings } from "../../api/types";

export const effortOrder = ["off", "minimal", "low", "medium", "high", "xhigh", "max"] as const;
const effortLabels: Record<string, string> = { off: "关", minimal: "最低", low: "低", medium: "中", high: "高", xhigh: "很高", max: "最高", on: "开" };

export const effortLabel = (value: string): string => effortLabels[value] ?? value;

function effortRank(value: string): number | undefined {
  if (value === "on") return effortOrder.indexOf("medium");
  const rank = (effortOrder as readonly string[]).indexOf(value);
  return rank < 0 ? undefined : rank;
}

export function effortText(effort: string): string {
  if (effort === "off") return "推理关闭";
  if (effort === "on") return "推理开启";
  return `推理 ${effortLabel(effort)}`;
}

export const modelLabel = (choice: ModelChoice): string => (choice.effort ? `${choice.model} · ${effortText(choice.effort)}` : choice.model);

/** The effort a choice keeps when its model changes to `model`. */
export function effortFor(model: Pick<LlmModel, "efforts" | "defaultEffort">, current: string | null | undefined): string | null {
  if (model.efforts.length === 0) return null;
  if (current && model.efforts.includes(current)) return current;
  const rank = current ? effortRank(current) : undefined;
  if (rank === undefined) return model.defaultEffort ?? model.efforts[0] ?? null;
  let best: string | null = null;
  let distance = Infinity;
  for (const effort of model.efforts) {
    const r = effortRank(effort);
    if (r === undefined) continue;
    const d = Math.abs(r - rank);
    if (d < distance) {
      best = effort;
      distance = d;
    }
  }
  return best ?? model.defaultEffort ?? model.efforts[0] ?? null;
}

export type ServiceKind = "subscription" | "local" | "api";
export const kindLabels: Record<ServiceKind, string> = { subscription: "订阅", local: "本机", api: "API" };
export const kindDescriptions: Record<ServiceKind, string> = {
  subscription: "使用本机已登录的命令行工具和订阅额度，无需 API 密钥",
  api: "填写服务商的 API 密钥，按用量计费",
  local: "使用本机运行的模型，数据不离开本机",
};

function loopback(url: string): boolean {
  try {
    const host = new URL(url).hostname;
    return host === "localhost" || host === "127.0.0.1" || host === "[::1]";
  } catch {
    return false;
  }
}

export function serviceKind(service: Pick<ModelService, "cli" | "provider" | "baseUrl">): ServiceKind {
  if (service.cli) return "subscription";
  if (service.provider === "ollama" || service.provider === "lmstudio" || loopback(service.baseUrl)) return "local";
  return "api";
}

export function presetKind(preset: Pick<LlmProvider, "cli" | "running">): ServiceKind {
  if (preset.cli) return "subscription";
  return preset.running === null ? "api" : "local";
}

export const sceneLabels = { minutes: "生成纪要", ask: "对话", quick: "实时要点" } as const;
export type Scene = keyof typeof sceneLabels;

export interface Resolved {
  service: ModelService;
  model: LlmModel | undefined;
}

export function resolveChoice(services: ModelService[], choice: ModelChoice | null | undefined): Resolved | undefined {
  if (!choice) return undefined;
  const service = services.find((s) => s.id === choice.serviceId);
  if (!service) return undefined;
  return { service, model: service.models.find((m) => m.id === choice.model) };
}

/** The stored choice of a scene; the quick scene follows minutes when unset. */
export function sceneChoice(llm: Settings["llm"], scene: Scene): ModelChoice | null {
  if (scene !== "quick") return llm.scenes[scene] ?? null;
  if (llm.scenes.quick) return llm.scenes.quick;
  const minutes = llm.scenes.minutes;
  if (!minutes) return null;
  const model = resolveChoice(llm.services, minutes)?.model;
  return { ...minutes, effort: model?.efforts[0] ?? null };
}

export function usableService(service: ModelService): boolean {
  if (service.cli) return true;
  if (service.baseUrl.trim() === "") return false;
  return service.hasKey || service.provider === "ollama" || service.provider === "lmstudio" || service.provider === "custom";
}

export function sceneReady(llm: Settings["llm"], scene: Scene): boolean {
  const resolved = resolveChoice(llm.services, sceneChoice(llm, scene));
  return resolved !== undefined && usableService(resolved.service);
}

const smallWords = ["mini", "nano", "flash", "lite", "haiku", "turbo", "small"];
const largeWords = ["opus", "pro", "max", "ultra", "reasoner"];

function hasWord(text: string, word: string): boolean {
  return new RegExp(`(^|[^a-z0-9])${word}($|[^a-z0-9])`).test(text);
}

export function modelRank(model: Pick<LlmModel, "id" | "name">): number {
  const text = (model.name ?? model.id).toLowerCase();
  if (smallWords.some((w) => hasWord(text, w))) return 3;
  if (largeWords.some((w) => hasWord(text, w))) return 0;
  if (/(^|[^a-z0-9])(sonnet|plus|gpt[- ]\d)/.test(text)) return 1;
  return 2;
}

export function orderModels<T extends Pick<LlmModel, "id" | "name">>(models: T[]): T[] {
  return models
    .map((model, index) => ({ model, index, rank: modelRank(model) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map((entry) => entry.model);
}

export const providerOrder = [
  "codex", "claude-code", "antigravity", "gemini-cli", "grok-build", "cursor", "copilot", "kimi-cli", "qwen-code", "opencode", "kiro",
  "openai", "claude", "gemini", "deepseek", "kimi", "qwen", "zhipu", "doubao", "siliconflow", "openrouter",
];

function providerIndex(id: string): number {
  if (id === "custom" || id === "acp-custom") return providerOrder.length + 1;
  const at = providerOrder.indexOf(id);
  return at < 0 ? providerOrder.length : at;
}

export function orderPresets<T extends { id: string }>(presets: T[]): T[] {
  return presets
    .map((preset, index) => ({ preset, index }))
    .sort((a, b) => providerIndex(a.preset.id) - providerIndex(b.preset.id) || a.index - b.index)
    .map((entry) => entry.preset);
}

const cliCommands: Record<string, string> = {
  "claude-code": "claude", codex: "codex", "gemini-cli": "gemini", antigravity: "agy", "grok-build": "grok", "qwen-code": "qwen",
  "kimi-cli": "kimi", copilot: "copilot", cursor: "cursor-agent", kiro: "kiro-cli", opencode: "opencode",
};
export const cliCommand = (preset: string): string => cliCommands[preset] ?? preset;

/** The login line of a command-line tool, and whether it is a warning. */
export function loginStatus(preset: Pick<LlmProvider, "id" | "cliStatus">): { text: string; warning: boolean } {
  const status = preset.cliStatus;
  const cmd = cliCommand(preset.id);
  if (!status?.path) return { text: `未在本机找到 ${cmd} 命令，安装后重新检测`, warning: true };
  const suffix = status.version ? ` · ${status.version}` : "";
  if (status.loggedIn === true) return { text: `已登录${suffix}`, warning: false };
  if (status.loggedIn === false) return { text: `未登录。在终端运行 ${cmd} 完成登录后重新检测`, warning: true };
  return { text: `已安装${suffix}。请先在终端运行 ${cmd} 登录`, warning: false };
}

/** Why a service can't be used yet, or undefined. */
export function serviceWarning(service: ModelService, preset: LlmProvider | undefined): string | undefined {
  if (service.cli === "acp") return service.command?.trim() ? undefined : "未填写启动命令";
  if (service.cli) {
    if (preset && !preset.cliStatus?.path) return "未安装";
    if (preset?.cliStatus?.loggedIn === false) return "未登录";
    return undefined;
  }
  if (preset?.running === false) return "未运行";
  if (service.provider === "custom" && service.baseUrl.trim() === "") return "未填写 API 地址";
  if (!usableService(service)) return "未填写 API 密钥";
  return undefined;
}

export function scenesUsing(scenes: LlmScenes, llm: Settings["llm"], serviceId: string): Scene[] {
  void scenes;
  return (["minutes", "ask", "quick"] as Scene[]).filter((scene) => sceneChoice(llm, scene)?.serviceId === serviceId);
}

export function serviceSummary(service: ModelService, preset: LlmProvider | undefined, llm: Settings["llm"]): { text: string; warning: boolean } {
  const warning = serviceWarning(service, preset);
  if (warning) return { text: warning, warning: true };
  if (service.models.length === 0) return { text: "未选择模型", warning: true };
  const parts: string[] = [];
  if (service.cli) parts.push("已登录");
  else if (preset?.running) parts.push("运行中");
  else if (service.keyHint) parts.push(`••••${service.keyHint}`);
  parts.push(`${service.models.length} 个模型`);
  const used = scenesUsing(llm.scenes, llm, service.id);
  if (used.length > 0) parts.push(`用于${used.map((s) => sceneLabels[s]).join("、")}`);
  return { text: parts.join(" · "), warning: false };
}

/** The confirmation text for removing a service. */
export function removalText(service: ModelService, llm: Settings["llm"]): string {
  const used = scenesUsing(llm.scenes, llm, service.id);
  let impact = "";
  if (used.length > 0) {
    const names = used.map((s) => sceneLabels[s]).join("、");
    const others = llm.services.some((s) => s.id !== service.id && s.models.length > 0);
    const minutes = llm.scenes.minutes;
    if (others) impact = `${names}将改用其他服务商的模型`;
    else if (used.includes("quick") && minutes && minutes.serviceId !== service.id) {
      impact = "实时要点将改用纪要模型";
      if (used.includes("ask")) impact += "。对话需重新配置模型";
    } else impact = `${names}需重新配置模型后才能使用`;
  }
  return [service.hasKey ? "已保存的 API 密钥将一并删除" : "", impact].filter(Boolean).join("。");
}

/** Chosen models first, then the offered ones not chosen. */
export function modelCandidates(service: ModelService, offered: LlmModel[]): LlmModel[] {
  const chosen = new Set(service.models.map((m) => m.id));
  const list = [...service.models, ...offered.filter((m) => !chosen.has(m.id))];
  return serviceKind(service) === "local" ? list : orderModels(list);
}
