// The live captions: one row per line, a turn's first line with its time and
// speaker, marked lines flagged.

import type { LiveLine } from "../../api/types";
import { formatClock } from "../../lib/format";
import { Icon } from "../../components/icons";
import { defaultSpeakerName } from "../meetings/turn-view";
import { SpeakerAvatar } from "./speaker-avatar";

/** Which lines start a turn: the first, and each whose known speaker differs from the last known one. */
export function turnStarts(lines: readonly LiveLine[]): boolean[] {
  let last: number | null = null;
  return lines.map((line, i) => {
    let starts = i === 0;
    if (line.speaker !== null) {
      if (last !== null && line.speaker !== last) starts = true;
      last = line.speaker;
    }
    return starts;
  });
}

/** The indexes of marked lines: each mark marks the last line starting at or before it (the first line when earlier). */
export function markedLines(lines: readonly LiveLine[], marks: readonly number[]): Set<number> {
  const marked = new Set<number>();
  if (lines.length === 0) return marked;
  for (const t of marks) {
    let at = 0;
    for (let i = 0; i < lines.length; i++) {
      if (lines[i].startMs <= t) at = i;
      else break;
    }
    marked.add(at);
  }
  return marked;
}

export function CaptionList({ lines, marks, live }: { lines: readonly LiveLine[]; marks: readonly number[]; live?: boolean }) {
  const starts = turnStarts(lines);
  const marked = markedLines(lines, marks);
  return (
    <div role="log" aria-label="实时字幕" aria-live="off" className="live-caption-list">
      {lines.map((line, i) => (
        <div key={line.id} className={`caption-row${starts[i] ? " turn-start" : ""}`}>
          <span className="caption-time tabular">{starts[i] ? formatClock(line.startMs) : ""}</span>
          <span className="caption-avatar">
            {starts[i] && line.speaker !== null ? <SpeakerAvatar index={line.speaker} name={defaultSpeakerName(line.speaker)} size="xs" /> : null}
          </span>
          <p className={`caption-text selectable${live && i === lines.length - 1 ? " newest" : ""}`}>
            {line.text}
            {marked.has(i) ? (
              <span className="caption-mark" role="img" aria-label="已标记">
                <Icon name="flag" size={11} />
              </span>
            ) : null}
          </p>
        </div>
      ))}
    </div>
  );
}
