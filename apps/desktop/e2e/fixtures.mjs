// Meetings written into a fresh data folder before the server starts
// (through kelvary-seed, which uses the store's own functions), and spoken
// recordings made at test time with espeak-ng.
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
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

// The transcript and minutes the unit tests draw too: two speakers, every block kind.
const content = JSON.parse(readFileSync(new URL("../tests/fixtures/meeting.json", import.meta.url), "utf8"));
export const sentences = content.segments.map((s) => s.text);

/** A meeting with a transcript of two speakers and minutes holding every block kind. */
export function richMeeting(id, { startedAt, audio = null, durationMs = 24_000, title = "产品周会" } = {}) {
  const { segments, speakers, tldr, keywords, blocks } = structuredClone(content);
  return {
    id,
    title,
    startedAt,
    durationMs,
    status: "ready",
    attendees: ["张三", "李四", "王五"],
    ...(audio ? { audio } : {}),
    transcript: { segments, speakers },
    minutes: { id: "", meetingId: id, createdAt: startedAt + durationMs, model: "scripted", effort: null, title, tldr, keywords, blocks, edited: false },
  };
}

/** A meeting of `count` short sentences, each its own turn: far more than one view of the transcript draws. */
export function longMeeting(id, { startedAt, count = 120, title = "长会议" } = {}) {
  const segments = Array.from({ length: count }, (_, i) => ({ id: i + 1, speaker: i % 2, startMs: i * 3000, endMs: i * 3000 + 2800, text: `第 ${i + 1} 句。` }));
  const speakers = [0, 1].map((index) => ({ index, name: `说话人 ${index + 1}`, named: false }));
  return { id, title, startedAt, durationMs: count * 3000, status: "ready", transcript: { segments, speakers } };
}

/** Polls `check` every 100 ms until it holds: the page changes at once, the server's answer may come a little later. */
export async function eventually(check, tries = 100) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}
