// Opening a sentence of the meeting from anywhere on its page (reference
// chips, guesses, corrections, the fishbone's causes): the context the page
// provides, the chips themselves and the hover card that quotes a sentence.

import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { Ref } from "../../api/types";
import { formatClock } from "../../lib/format";
import { speakerColor, uniqueRefs, splitLastWord } from "./assembly";
import { usePlayer, type SentenceInfo } from "./turn-view";

export interface SentenceOpening {
  meetingId: string;
  lookup: (ref: { segmentId?: number | null; startMs: number }) => SentenceInfo | undefined;
  open: (ref: Ref) => void;
}

export const SentenceContext = createContext<SentenceOpening | null>(null);
export const useSentences = () => useContext(SentenceContext);

/**
 * The text of a speaker's avatar: the name's first character, or for an
 * unnamed speaker ("说话人 2") its number, so that two of them differ.
 */
export function avatarText(name: string): string {
  const numbered = /^说话人\s*(\d+)$/.exec(name.trim());
  if (numbered) return numbered[1];
  return Array.from(name.trim())[0] ?? "";
}

export function SpeakerAvatar({ index, name, size = 20 }: { index: number | null | undefined; name: string; size?: number }) {
  const color = index === null || index === undefined ? speakerColor(6) : speakerColor(index);
  return (
    <span className="avatar" aria-hidden="true" style={{ width: size, height: size, background: color }}>
      {avatarText(name)}
    </span>
  );
}

export function QuoteCard({ info, footer }: { info: SentenceInfo; footer?: ReactNode }) {
  return (
    <div className="quote-card">
      <div className="quote-head">
        {info.speakerIndex !== null ? <SpeakerAvatar index={info.speakerIndex} name={info.speaker} /> : null}
        <span className="quote-speaker">{info.speaker}</span>
        <span className="muted tabular">{formatClock(info.startMs)}</span>
      </div>
      {info.before ? <p className="dim">{info.before}</p> : null}
      <p>{info.text}</p>
      {info.after ? <p className="dim">{info.after}</p> : null}
      {footer ? <div className="quote-foot">{footer}</div> : null}
    </div>
  );
}

/** Hovering for 180 ms shows the sentence; leaving closes it after 80 ms. */
export function useHoverCard() {
  const [rect, setRect] = useState<DOMRect | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const enter = (el: HTMLElement) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setRect(el.getBoundingClientRect()), 180);
  };
  const leave = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setRect(null), 80);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  return {
    rect,
    enter,
    leave,
    close: () => {
      clearTimeout(timer.current);
      setRect(null);
    },
  };
}

/** The quote card beside `rect`, above it when it does not fit below and there is more room above; kept inside the window. */
export function CardPortal({ rect, info, footer = "点按定位并播放" }: { rect: DOMRect; info: SentenceInfo; footer?: ReactNode }) {
  const card = useRef<HTMLDivElement>(null);
  const [below, setBelow] = useState(() => rect.bottom + 220 < window.innerHeight);
  // A long sentence with its neighbours can be taller than the first guess: measure before it shows.
  useLayoutEffect(() => {
    const height = card.current?.offsetHeight ?? 0;
    const roomBelow = window.innerHeight - rect.bottom - 6;
    const roomAbove = rect.top - 6;
    setBelow(height <= roomBelow || roomBelow >= roomAbove);
  }, [rect, info.segmentId]);
  const style: React.CSSProperties = {
    left: Math.min(Math.max(8, rect.left), window.innerWidth - 328),
    top: below ? rect.bottom + 6 : undefined,
    bottom: below ? undefined : window.innerHeight - rect.top + 6,
  };
  return createPortal(
    <div ref={card} className="hover-card" style={style} role="tooltip">
      <QuoteCard info={info} footer={footer} />
    </div>,
    document.body,
  );
}

/** One chip: the reference's time; in the meeting page a button that opens the sentence. */
// The small moving bars on a chip whose sentence is playing.
export function LevelSign() {
  return (
    <span className="level-sign" aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}

export function RefChip({ refItem }: { refItem: Ref }) {
  const sentences = useSentences();
  const playing = usePlayer((s) => s.playing && s.meetingId === sentences?.meetingId && s.activeSegmentId === refItem.segmentId);
  const card = useHoverCard();
  const clock = formatClock(refItem.startMs);
  if (!sentences) return <span className="ref-chip plain tabular">{clock}</span>;
  const info = sentences.lookup(refItem);
  return (
    <>
      <button
        type="button"
        className={`ref-chip tabular${playing ? " playing" : ""}`}
        aria-label={`原话，${clock}${info ? `，${info.speaker}` : ""}`}
        onPointerEnter={(e) => card.enter(e.currentTarget)}
        onPointerLeave={card.leave}
        onClick={(e) => {
          e.stopPropagation();
          card.close();
          sentences.open(refItem);
        }}
      >
        {playing ? <LevelSign /> : null}
        {clock}
      </button>
      {card.rect && info ? <CardPortal rect={card.rect} info={info} /> : null}
    </>
  );
}

/** One chip per sentence, at most `max`, the rest behind "+n". */
export function RefChips({ refs, max = 3, className }: { refs: Ref[]; max?: number; className?: string }) {
  const [all, setAll] = useState(false);
  const unique = uniqueRefs(refs);
  if (unique.length === 0) return null;
  const shown = all ? unique : unique.slice(0, max);
  const rest = unique.length - shown.length;
  return (
    <span className={`ref-chips${className ? ` ${className}` : ""}`}>
      {shown.map((r) => (
        <RefChip key={r.segmentId} refItem={r} />
      ))}
      {rest > 0 ? (
        <button type="button" className="ref-chip more" aria-label={`显示其余 ${rest} 处原话`} onClick={() => setAll(true)}>
          +{rest}
        </button>
      ) : null}
    </span>
  );
}

/** A text whose last word stays with its chips, so a chip never starts a line alone. */
export function RefText({ text, refs, max }: { text: string; refs: Ref[]; max?: number }) {
  if (uniqueRefs(refs).length === 0) return <>{text}</>;
  const [head, last] = splitLastWord(text);
  return (
    <>
      {head}
      <span className="nowrap">
        {last}
        <RefChips refs={refs} max={max} />
      </span>
    </>
  );
}

/** Any content that opens a sentence, with the same hover card. */
export function SentenceLink({ refItem, children, label }: { refItem: Ref; children: ReactNode; label?: string }) {
  const sentences = useSentences();
  const card = useHoverCard();
  if (!sentences) return <>{children}</>;
  const info = sentences.lookup(refItem);
  const clock = formatClock(refItem.startMs);
  const description = typeof children === "string" ? `原话位于 ${clock}，点按播放` : undefined;
  return (
    <>
      <button
        type="button"
        className="sentence-link"
        aria-description={description}
        aria-label={description ? undefined : (label ?? `原话，${clock}，${info?.speaker ?? ""}`)}
        onPointerEnter={(e) => card.enter(e.currentTarget)}
        onPointerLeave={card.leave}
        onClick={() => {
          card.close();
          sentences.open(refItem);
        }}
      >
        {children}
      </button>
      {card.rect && info ? <CardPortal rect={card.rect} info={info} /> : null}
    </>
  );
}
