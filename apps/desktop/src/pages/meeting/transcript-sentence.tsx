// A sentence of the transcript: its text with corrections and find matches
// marked, and the editor that replaces it in place.

import { useLayoutEffect } from "react";
import type { Correction, Segment } from "../../api/types";
import { useInlineEdit } from "../../lib/hooks";
import { correctionPieces } from "../../features/meetings/turn-view";
import type { Match } from "../../features/meetings/turn-view";

// ---- a sentence ---------------------------------------------------------------------

export function SentenceText({ segment, corrections, matches, current }: { segment: Segment; corrections: Correction[]; matches: Match[]; current: Match | undefined }) {
  if (matches.length > 0) {
    const parts: React.ReactNode[] = [];
    let pos = 0;
    matches.forEach((m, i) => {
      if (m.start > pos) parts.push(segment.text.slice(pos, m.start));
      parts.push(
        <mark key={i} className={current === m ? "current" : undefined}>
          {segment.text.slice(m.start, m.end)}
        </mark>,
      );
      pos = m.end;
    });
    if (pos < segment.text.length) parts.push(segment.text.slice(pos));
    return <>{parts}</>;
  }
  if (corrections.length > 0) {
    return (
      <>
        {correctionPieces(segment.text, corrections).map((piece, i) =>
          piece.correction ? (
            <span key={i} className="corrected" title={`识别原文：${piece.correction.original}`}>
              {piece.text}
            </span>
          ) : (
            <span key={i}>{piece.text}</span>
          ),
        )}
      </>
    );
  }
  return <>{segment.text}</>;
}

/** Where in `element`'s text the point (x, y) falls, in characters; null when outside it. */
export function textOffsetAt(element: Element, x: number, y: number): number | null {
  const range = document.caretRangeFromPoint?.(x, y);
  if (!range || !element.contains(range.startContainer)) return null;
  const before = document.createRange();
  before.selectNodeContents(element);
  before.setEnd(range.startContainer, range.startOffset);
  return before.toString().length;
}

/** The editor of one sentence, holding its text with the caret at `caret` (at the end when not given). */
export function SentenceEditor({ segment, caret, onCommit, onEnd }: { segment: Segment; caret?: number; onCommit: (text: string) => void; onEnd: (next: Element | null) => void }) {
  const edit = useInlineEdit<HTMLSpanElement>({ value: segment.text, onCommit, onEnd });
  useLayoutEffect(() => {
    const el = edit.ref.current;
    if (!el) return;
    el.focus();
    const range = document.createRange();
    const text = el.firstChild;
    if (text instanceof Text && caret !== undefined && caret >= 0 && caret <= text.length) range.setStart(text, caret);
    else {
      range.selectNodeContents(el);
      range.collapse(false);
    }
    const sel = window.getSelection();
    sel?.removeAllRanges();
    sel?.addRange(range);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return <span {...edit} role="textbox" aria-label="编辑此句" className="sentence-editor selectable" />;
}
