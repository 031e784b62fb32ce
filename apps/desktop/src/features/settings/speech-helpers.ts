// Speech settings helpers: the vocabulary's word splitting, the transcription
// source choices, and the texts of cloud services.

import type { CloudSpeechService, Settings, SpeechModel, SpeechProvider, UpdateSpeech } from "../../api/types";
import { dueLabel, parseDay } from "../../lib/format";

export const vocabularyLimit = 500;
// Longest word the server keeps, in characters.
export const wordLimit = 60;

export const meetingLanguages = [
  { value: "auto", label: "自动检测" },
  { value: "zh", label: "中文" },
  { value: "en", label: "英文" },
  { value: "yue", label: "粤语" },
  { value: "ja", label: "日语" },
  { value: "ko", label: "韩语" },
];

export function splitWords(text: string): string[] {
  return text
    .split(/[\n\r\t,，、;；]/)
    .map((piece) => piece.trim().replace(/\s+/g, " "))
    .filter((piece) => piece !== "");
}

/** The words with the new text's pieces appended, unique, at most the limit. */
export function addWords(words: string[], text: string): string[] {
  const seen = new Set(words);
  const next = [...words];
  for (const piece of splitWords(text)) {
    if (seen.has(piece)) continue;
    seen.add(piece);
    next.push(piece);
  }
  return next.slice(0, Math.max(vocabularyLimit, words.length));
}

export const usableCloud = (service: CloudSpeechService): boolean =>
  service.model.trim() !== "" && (service.hasKey || service.provider === "custom");

export interface SourceChoice {
  value: string;
  label: string;
  kind: "本机" | "API";
}

export function sourceChoices(settings: Settings, models: SpeechModel[] | undefined): SourceChoice[] {
  const local = (models ?? [])
    .filter((m) => m.installed && !m.unavailable)
    .map((m) => ({ value: `local:${m.id}`, label: m.name, kind: "本机" as const }));
  const cloud = settings.speech.services
    .filter(usableCloud)
    .map((s) => ({ value: `cloud:${s.id}`, label: `${s.name} · ${s.model}`, kind: "API" as const }));
  return [...local, ...cloud];
}

export function currentSource(settings: Settings): string {
  const speech = settings.speech;
  if (speech.engine === "cloud") {
    const service = speech.services.find((s) => s.id === speech.cloudService);
    if (service && usableCloud(service)) return `cloud:${service.id}`;
  }
  return `local:${speech.localModel}`;
}

export function speechPatch(settings: Settings, change: Partial<UpdateSpeech>): UpdateSpeech {
  const s = settings.speech;
  return { engine: s.engine, localModel: s.localModel, language: s.language, cloudService: s.cloudService, ...change };
}

export function applySource(settings: Settings, value: string): UpdateSpeech {
  const at = value.indexOf(":");
  const kind = value.slice(0, at);
  const id = value.slice(at + 1);
  return kind === "cloud" ? speechPatch(settings, { engine: "cloud", cloudService: id }) : speechPatch(settings, { engine: "local", localModel: id });
}

function retiringText(entry: { model: string; shutdown: string }, now: number): string {
  const day = parseDay(entry.shutdown);
  if (day && day.getTime() + 86_400_000 <= now) return `${entry.model} 已停用`;
  return `${entry.model} 将于${dueLabel(entry.shutdown, now).label}停用`;
}

export function retiringOf(service: { model: string }, preset: SpeechProvider | undefined) {
  return preset?.retiring.find((r) => r.model === service.model);
}

export function retiringLine(service: { model: string }, preset: SpeechProvider | undefined, now = Date.now()): string | undefined {
  const entry = retiringOf(service, preset);
  return entry ? retiringText(entry, now) : undefined;
}

export function cloudSummary(service: CloudSpeechService, preset: SpeechProvider | undefined, now = Date.now()): { text: string; warning: boolean } {
  if (service.model.trim() === "") return { text: "未选择模型", warning: true };
  if (!service.hasKey && service.provider !== "custom") return { text: "未填写 API 密钥", warning: true };
  const retiring = retiringLine(service, preset, now);
  if (retiring) return { text: retiring, warning: true };
  return { text: service.keyHint ? `${service.model} · ••••${service.keyHint}` : service.model, warning: false };
}

export function suggestedModels(preset: SpeechProvider | undefined, now = Date.now()): string[] {
  if (!preset) return [];
  const live = preset.retiring.filter((r) => {
    const day = parseDay(r.shutdown);
    return !day || day.getTime() + 86_400_000 > now;
  });
  return [...preset.suggestedModels, ...live.map((r) => r.model).filter((m) => !preset.suggestedModels.includes(m))];
}

export function cloudRemovalText(service: CloudSpeechService, speech: Settings["speech"]): string {
  let impact = "";
  if (speech.engine === "cloud" && speech.cloudService === service.id) {
    const other = speech.services.find((s) => s.id !== service.id);
    impact = other ? `云端识别将改用「${other.name}」` : "转写将改用本机识别";
  }
  return [service.hasKey ? "已保存的 API 密钥将一并删除" : "", impact].filter(Boolean).join("。");
}

/** Model status line and action for a download row. */
export function downloadStatus(job: { state: string; progress: number | null; stage: string } | undefined): string {
  if (!job) return "";
  if (job.state === "queued") return "排队中";
  if (job.progress === null) return job.stage;
  return `${Math.floor(job.progress * 100)}%`;
}

/** Whether a job failed because the speech model it needs is not downloaded. */
export function modelMissingFailure(error: string | null | undefined): boolean {
  return !!error && /未下载$/.test(error.trim());
}
