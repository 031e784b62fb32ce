// The transcript as turns, the sentence under the playing position, the
// look-up of a sentence reference, find matches and correction pieces, and
// the one audio player of the window with its store.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Correction, Segment, Speaker, TranscriptView } from "../../api/types";

// ---- turns ------------------------------------------------------------------

export const maxTurnSegments = 6;

export interface TurnBlock {
  key: number;
  speaker: number | null;
  startMs: number;
  continued: boolean;
  segments: Segment[];
}

/** Consecutive sentences of one speaker, at most six to a block. */
export function turnBlocks(segments: Segment[]): TurnBlock[] {
  const blocks: TurnBlock[] = [];
  for (const segment of segments) {
    const last = blocks[blocks.length - 1];
    if (last && last.speaker === segment.speaker && last.segments.length < maxTurnSegments) {
      last.segments.push(segment);
      continue;
    }
    blocks.push({
      key: segment.id,
      speaker: segment.speaker,
      startMs: segment.startMs,
      continued: last !== undefined && last.speaker === segment.speaker,
      segments: [segment],
    });
  }
  return blocks;
}

/** The automatic label of a speaker without a name, as the server gives it. */
export const defaultSpeakerName = (index: number) => `说话人 ${index + 1}`;

export function speakerName(speakers: Speaker[], index: number | null): string {
  if (index === null) return "说话人";
  return speakers.find((s) => s.index === index)?.name ?? defaultSpeakerName(index);
}

/** The last segment that starts at or before `ms` (binary search); null before the first. */
export function activeSegmentAt(segments: Segment[], ms: number): number | null {
  let lo = 0;
  let hi = segments.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (segments[mid].startMs <= ms) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found < 0 ? null : segments[found].id;
}

export interface SentenceInfo {
  segmentId: number;
  speaker: string;
  speakerIndex: number | null;
  startMs: number;
  text: string;
  before: string | null;
  after: string | null;
}

/** A reference looked up in the transcript: by id, else the first sentence that ends after its time. */
export function sentenceLookup(transcript: Pick<TranscriptView, "segments" | "speakers"> | undefined, ref: { segmentId?: number | null; startMs: number }): SentenceInfo | undefined {
  const segments = transcript?.segments ?? [];
  if (segments.length === 0) return undefined;
  let at = ref.segmentId === undefined || ref.segmentId === null ? -1 : segments.findIndex((s) => s.id === ref.segmentId);
  if (at < 0 && (ref.segmentId === undefined || ref.segmentId === null)) {
    at = segments.findIndex((s) => s.endMs > ref.startMs);
    if (at < 0) at = segments.length - 1;
  }
  if (at < 0) return undefined;
  const segment = segments[at];
  return {
    segmentId: segment.id,
    speaker: speakerName(transcript!.speakers, segment.speaker),
    speakerIndex: segment.speaker,
    startMs: segment.startMs,
    text: segment.text,
    before: at > 0 ? segments[at - 1].text : null,
    after: at + 1 < segments.length ? segments[at + 1].text : null,
  };
}

// ---- find ---------------------------------------------------------------------

export interface Match {
  segmentId: number;
  start: number;
  end: number;
}

/** Every non-overlapping, case-insensitive occurrence of the trimmed query, in segment order. */
export function findMatches(segments: Segment[], query: string): Match[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [];
  const out: Match[] = [];
  for (const segment of segments) {
    const hay = segment.text.toLowerCase();
    let from = 0;
    for (;;) {
      const at = hay.indexOf(needle, from);
      if (at < 0) break;
      out.push({ segmentId: segment.id, start: at, end: at + needle.length });
      from = at + needle.length;
    }
  }
  return out;
}

/** The first match in or after the sentence at the top of the view, else the first. */
export function firstMatchFrom(matches: Match[], segments: Segment[], topSegmentId: number | null): number {
  if (matches.length === 0) return -1;
  if (topSegmentId === null) return 0;
  const order = new Map(segments.map((s, i) => [s.id, i]));
  const top = order.get(topSegmentId) ?? 0;
  const at = matches.findIndex((m) => (order.get(m.segmentId) ?? 0) >= top);
  return at < 0 ? 0 : at;
}

export function stepMatch(current: number, count: number, delta: 1 | -1): number {
  if (count === 0) return -1;
  return (current + delta + count) % count;
}

// ---- corrections ----------------------------------------------------------------

export type TextPiece = { text: string; correction?: Correction };

/** The sentence cut at the first occurrence of each correction; overlapping ones are skipped. */
export function correctionPieces(text: string, corrections: Correction[]): TextPiece[] {
  const placed = corrections
    .map((c) => ({ c, at: c.corrected === "" ? -1 : text.indexOf(c.corrected) }))
    .filter((x) => x.at >= 0)
    .sort((a, b) => a.at - b.at);
  const pieces: TextPiece[] = [];
  let pos = 0;
  for (const { c, at } of placed) {
    if (at < pos) continue;
    if (at > pos) pieces.push({ text: text.slice(pos, at) });
    pieces.push({ text: c.corrected, correction: c });
    pos = at + c.corrected.length;
  }
  if (pos < text.length) pieces.push({ text: text.slice(pos) });
  return pieces;
}

// ---- waveform and marks -------------------------------------------------------------

/** Bar levels for a scrubber `width` px wide: each bar the largest peak of its share. */
export function waveformBars(peaks: number[] | undefined, width: number): number[] {
  const n = Math.max(0, Math.floor((width + 2) / 4));
  if (!peaks || peaks.length === 0) return new Array(n).fill(0.12);
  const length = peaks.length;
  const bars: number[] = [];
  for (let r = 0; r < n; r++) {
    const from = Math.floor((r / n) * length);
    const to = Math.max(from + 1, Math.floor(((r + 1) / n) * length));
    let level = 0;
    for (let i = from; i < to && i < length; i++) level = Math.max(level, peaks[i]);
    bars.push(level);
  }
  return bars;
}

/** The mark "]" plays from: the first more than 500 ms after the position; "[" the last more than 500 ms before. */
export function markFrom(marks: number[], position: number, direction: "next" | "previous"): number | undefined {
  const sorted = [...marks].sort((a, b) => a - b);
  if (direction === "next") return sorted.find((m) => m > position + 500);
  return [...sorted].reverse().find((m) => m < position - 500);
}

// ---- the player ------------------------------------------------------------------

export const playbackRates = [0.75, 1, 1.25, 1.5, 2] as const;
export type Rate = (typeof playbackRates)[number];
export const playError = "无法播放：录音文件可能已被移动";
export const decoderError = "无法播放：系统缺少此录音格式的解码器（Debian 上请安装 gstreamer1.0-libav）";

/**
 * Why the audio element failed: a missing decoder and a missing file both
 * come as "not supported" (a 404 too), so the file itself is asked for; when
 * it is there, the player lacks a decoder. Network errors stay the file's.
 */
export async function playbackProblem(code: number | undefined, src: string): Promise<string> {
  if (code !== 3 && code !== 4) return playError;
  try {
    const controller = new AbortController();
    const reply = await fetch(src, { headers: { Range: "bytes=0-0" }, signal: controller.signal });
    controller.abort();
    return reply.ok ? decoderError : playError;
  } catch {
    return playError;
  }
}

export interface PlayerState {
  meetingId: string | null;
  durationMs: number;
  currentMs: number;
  playing: boolean;
  rate: Rate;
  activeSegmentId: number | null;
  error: string | null;
}

const idle = (rate: Rate): PlayerState => ({
  meetingId: null,
  durationMs: 0,
  currentMs: 0,
  playing: false,
  rate,
  activeSegmentId: null,
  error: null,
});

export const playerStore = createStore<PlayerState>(() => idle(1));
export const usePlayer = <T>(selector: (s: PlayerState) => T) => useStore(playerStore, selector);

let element: HTMLAudioElement | null = null;
let segments: Segment[] = [];
let frame = 0;

function clampMs(ms: number): number {
  const { durationMs } = playerStore.getState();
  const low = Math.max(0, ms);
  return durationMs > 0 ? Math.min(low, durationMs) : low;
}

function setPosition(ms: number): void {
  const currentMs = clampMs(ms);
  const activeSegmentId = activeSegmentAt(segments, currentMs);
  const s = playerStore.getState();
  if (s.currentMs !== currentMs || s.activeSegmentId !== activeSegmentId) playerStore.setState({ currentMs, activeSegmentId });
}

function loop(): void {
  cancelAnimationFrame(frame);
  const step = () => {
    if (!element || !playerStore.getState().playing) return;
    setPosition(element.currentTime * 1000);
    frame = requestAnimationFrame(step);
  };
  frame = requestAnimationFrame(step);
}

export function loadPlayer(meetingId: string, src: string, durationMs: number, list: Segment[]): void {
  const s = playerStore.getState();
  segments = list;
  if (s.meetingId === meetingId && element) {
    playerStore.setState({ durationMs });
    if (s.activeSegmentId !== null || s.currentMs > 0 || s.playing) setPosition(s.currentMs);
    return;
  }
  unloadPlayer();
  segments = list;
  playerStore.setState({ ...idle(s.rate), meetingId, durationMs });
  const audio = new Audio();
  audio.preload = "metadata";
  audio.src = src;
  audio.playbackRate = s.rate;
  const mine = () => element === audio;
  audio.addEventListener("play", () => {
    if (!mine()) return;
    playerStore.setState({ playing: true, error: null });
    loop();
  });
  const stopped = () => {
    if (mine()) playerStore.setState({ playing: false });
  };
  audio.addEventListener("pause", stopped);
  audio.addEventListener("ended", stopped);
  audio.addEventListener("seeked", () => {
    if (mine()) setPosition(audio.currentTime * 1000);
  });
  audio.addEventListener("error", () => {
    if (!mine()) return;
    playerStore.setState({ playing: false, error: playError });
    void playbackProblem(audio.error?.code, src).then((error) => {
      if (mine()) playerStore.setState({ error });
    });
  });
  // Kept in the document (hidden) so that the page's own checks can read it.
  audio.hidden = true;
  audio.dataset.meeting = meetingId;
  document.body.appendChild(audio);
  element = audio;
}

export function unloadPlayer(): void {
  cancelAnimationFrame(frame);
  const audio = element;
  element = null;
  segments = [];
  if (audio) {
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
    audio.remove();
  }
  playerStore.setState(idle(playerStore.getState().rate));
}

export function togglePlay(): void {
  if (!element) return;
  if (element.paused) element.play().catch(() => playerStore.setState({ playing: false }));
  else element.pause();
}

export function seek(ms: number): void {
  const target = clampMs(ms);
  if (element) element.currentTime = target / 1000;
  setPosition(target);
}

export function playFrom(ms: number): void {
  seek(ms);
  element?.play().catch(() => playerStore.setState({ playing: false }));
}

export function skip(deltaMs: number): void {
  seek(playerStore.getState().currentMs + deltaMs);
}

export function setRate(rate: Rate): void {
  if (element) element.playbackRate = rate;
  playerStore.setState({ rate });
}

/**
 * What follows a sentence inside a turn: a space after Latin text, nothing
 * after CJK text or full-width punctuation, which carries its own room.
 */
export function sentenceGap(text: string): string {
  const last = Array.from(text.trimEnd()).pop();
  if (last === undefined) return "";
  return /[\u2e80-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]/u.test(last) ? "" : " ";
}
