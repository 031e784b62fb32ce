// The transcript's turns, virtualised: the sentence under the playing
// position followed by the view, find matches, editing in place.

import { useQueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ReactNode, RefObject } from "react";
import type { Correction, MeetingDetail, Segment, TranscriptView } from "../../api/types";
import { Icon } from "../../components/icons";
import { formatClock } from "../../lib/format";
import { usingKeyboard } from "../../lib/modality";
import { useEditSegment } from "../../features/meetings/mutations";
import { queryKeys } from "../../state/keys";
import { SpeakerAvatar } from "../../features/meetings/sentence";
import { SentenceEditor, SentenceText, textOffsetAt } from "./transcript-sentence";
import { SpeakerMenu } from "./transcript-speakers";
import { playFrom, sentenceGap, speakerName, turnBlocks, usePlayer } from "../../features/meetings/turn-view";
import type { Match, TurnBlock } from "../../features/meetings/turn-view";

export interface FocusRequest {
  segmentId: number;
  nonce: number;
}

export interface FindState {
  open: boolean;
  query: string;
  current: number;
}

// Block sizes measured once per meeting, kept while the window lives.
const measured = new Map<string, Map<number, number>>();

// ---- lookups ---------------------------------------------------------------------------

function groupBySegment<T extends { segmentId: number }>(items: readonly T[]): Map<number, T[]> {
  const map = new Map<number, T[]>();
  for (const item of items) map.set(item.segmentId, [...(map.get(item.segmentId) ?? []), item]);
  return map;
}

// The turns, where each sentence sits, and its corrections and find matches.
function useTurnIndexes(transcript: TranscriptView, matches: Match[] | undefined) {
  const blocks = useMemo(() => turnBlocks(transcript.segments), [transcript.segments]);
  const blockOf = useMemo(() => {
    const map = new Map<number, number>();
    blocks.forEach((b, i) => b.segments.forEach((s) => map.set(s.id, i)));
    return map;
  }, [blocks]);
  const corrections = useMemo(() => groupBySegment<Correction>(transcript.corrections), [transcript.corrections]);
  const matchesOf = useMemo(() => groupBySegment<Match>(matches ?? []), [matches]);
  return { blocks, blockOf, corrections, matchesOf };
}

// ---- scrolling -------------------------------------------------------------------------

// The list's offset inside the scrolling area, kept current as the area or
// what sits above the list changes size.
function useScrollMargin(list: RefObject<HTMLDivElement | null>, scrollRef: RefObject<HTMLDivElement | null>) {
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const el = list.current;
    const area = scrollRef.current;
    if (!el || !area) return;
    const measure = () => {
      const top = el.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
      setMargin((m) => (Math.abs(m - top) > 0.5 ? top : m));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(area);
    if (area.firstElementChild) observer.observe(area.firstElementChild);
    return () => observer.disconnect();
  }, [list, scrollRef]);
  return margin;
}

// The turns virtualised; the block being edited stays rendered.
function useTurnVirtualizer(blocks: TurnBlock[], scrollRef: RefObject<HTMLDivElement | null>, margin: number, cacheKey: string, editingBlock: number) {
  const sizes = measured.get(cacheKey) ?? new Map<number, number>();
  measured.set(cacheKey, sizes);
  return useVirtualizer({
    count: blocks.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => sizes.get(blocks[i].key) ?? 40 + 30 * blocks[i].segments.length,
    overscan: 6,
    scrollMargin: margin,
    getItemKey: (i) => blocks[i].key,
    rangeExtractor: (range) => {
      const indexes = [];
      for (let i = Math.max(0, range.startIndex - range.overscan); i <= Math.min(range.count - 1, range.endIndex + range.overscan); i++) indexes.push(i);
      if (editingBlock >= 0 && !indexes.includes(editingBlock)) indexes.push(editingBlock);
      return indexes.sort((a, b) => a - b);
    },
    onChange: (instance) => {
      for (const item of instance.getVirtualItems()) sizes.set(item.key as number, item.size);
    },
  });
}

// The user's own scrolling ends following.
function useStopFollowingOnScroll(scrollRef: RefObject<HTMLDivElement | null>, setFollowing: (following: boolean) => void) {
  useEffect(() => {
    const area = scrollRef.current;
    if (!area) return;
    const stop = () => setFollowing(false);
    const keys = (e: KeyboardEvent) => {
      if (["PageUp", "PageDown", "Home", "End"].includes(e.key)) stop();
    };
    area.addEventListener("wheel", stop, { passive: true });
    area.addEventListener("touchmove", stop, { passive: true });
    area.addEventListener("keydown", keys);
    return () => {
      area.removeEventListener("wheel", stop);
      area.removeEventListener("touchmove", stop);
      area.removeEventListener("keydown", keys);
    };
  }, [scrollRef, setFollowing]);
}

function focusSentence(scrollRef: RefObject<HTMLDivElement | null>, segmentId: number) {
  scrollRef.current?.querySelector<HTMLElement>(`[data-segment="${segmentId}"]`)?.focus();
}

// ---- one turn ---------------------------------------------------------------------------

interface TurnHeadProps {
  block: TurnBlock;
  transcript: TranscriptView;
  detail: MeetingDetail;
  meetingId: string;
  editable: boolean;
  onGuess?: () => void;
}

function TurnHead({ block, transcript, detail, meetingId, editable, onGuess }: TurnHeadProps) {
  const speaker = transcript.speakers.find((s) => s.index === block.speaker);
  const name = speakerName(transcript.speakers, block.speaker);
  const color = block.speaker === null ? undefined : `var(--spot${(block.speaker % 8) + 1}-ink)`;
  return (
    <div className="turn-head">
      <SpeakerAvatar index={block.speaker} name={name} />
      {editable && speaker && transcript.versionId ? (
        <SpeakerMenu
          speaker={speaker}
          speakers={transcript.speakers}
          segments={transcript.segments}
          attendees={detail.attendees}
          offerGuess={!!onGuess && transcript.speakers.some((s) => !s.named)}
          onGuess={() => onGuess?.()}
          versionId={transcript.versionId}
          meetingId={meetingId}
          trigger={
            <button type="button" className="speaker-name" aria-label={`${name}，重命名或合并`} style={{ color }}>
              {name}
            </button>
          }
        />
      ) : (
        <span className="speaker-name" style={{ color }}>
          {name}
        </span>
      )}
      <span className="muted tabular small">{formatClock(block.startMs)}</span>
    </div>
  );
}

interface SentenceProps {
  segment: Segment;
  tabbable: boolean;
  active: boolean;
  flash: boolean;
  marked: boolean;
  editable: boolean;
  corrections: Correction[];
  matches: Match[];
  current: Match | undefined;
  onTabStop: () => void;
  /** Opens the editor, its caret at `caret` characters into the text (at the end without). */
  onEdit: (caret?: number) => void;
  onMove: (delta: 1 | -1) => void;
}

function Sentence({ segment, tabbable, active, flash, marked, editable, corrections, matches, current, onTabStop, onEdit, onMove }: SentenceProps) {
  return (
    <span>
      <span
        role="button"
        tabIndex={tabbable ? 0 : -1}
        data-segment={segment.id}
        className={`sentence${active ? " active" : ""}${flash ? " flash" : ""}`}
        onClick={() => {
          if ((window.getSelection()?.toString() ?? "") !== "") return;
          onTabStop();
          playFrom(segment.startMs);
        }}
        onDoubleClick={(e) => {
          if (editable) onEdit(textOffsetAt(e.currentTarget, e.clientX, e.clientY) ?? undefined);
        }}
        onFocus={onTabStop}
        onKeyDown={(e) => {
          if ((e.key === "Enter" || e.key === " ") && !e.repeat) {
            e.preventDefault();
            playFrom(segment.startMs);
          } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
            e.preventDefault();
            onMove(e.key === "ArrowUp" ? -1 : 1);
          }
        }}
      >
        <SentenceText segment={segment} corrections={corrections} matches={matches} current={current} />
        {marked ? (
          <span className="mark-flag" aria-label="已标记">
            <Icon name="flag2" size={12} />
          </span>
        ) : null}
      </span>
      {editable ? (
        <button type="button" className="edit-sentence" aria-label="编辑此句" onClick={() => onEdit()}>
          <Icon name="edit" size={12} />
        </button>
      ) : null}
      {sentenceGap(segment.text)}
    </span>
  );
}

function isMarked(marks: number[], segment: Segment): boolean {
  return marks.some((m) => m >= segment.startMs && m < Math.max(segment.endMs, segment.startMs + 1));
}

// ---- the list ------------------------------------------------------------------------

export interface TranscriptListProps {
  meetingId: string;
  transcript: TranscriptView;
  detail: MeetingDetail;
  scrollRef: RefObject<HTMLDivElement | null>;
  compact?: boolean;
  focus: FocusRequest | null;
  find?: { matches: Match[]; current: number };
  onGuess?: () => void;
  /** Set when the user moves away from the playing sentence. */
  following: boolean;
  setFollowing: (following: boolean) => void;
}

// The transcript as the cache holds it at this drawing: a line whose editor
// has just closed shows the edit's early copy in that same frame, before the
// page around the list has heard of the change.
function useLatestTranscript(meetingId: string, given: TranscriptView): TranscriptView {
  const cached = useQueryClient().getQueryData<TranscriptView>(queryKeys.transcript(meetingId));
  return cached && cached.versionId === given.versionId ? cached : given;
}

export function TranscriptList({ meetingId, transcript: given, detail, scrollRef, compact, focus, find, onGuess, following, setFollowing }: TranscriptListProps) {
  const transcript = useLatestTranscript(meetingId, given);
  const { blocks, blockOf, corrections, matchesOf } = useTurnIndexes(transcript, find?.matches);
  const currentMatch = find && find.current >= 0 ? find.matches[find.current] : undefined;
  const editSegment = useEditSegment();
  const [editing, setEditing] = useState<number | null>(null);
  const [editCaret, setEditCaret] = useState<number | undefined>(undefined);
  const [flash, setFlash] = useState<number | null>(null);
  const [tabStop, setTabStop] = useState<number | null>(null);
  const active = usePlayer((s) => (s.meetingId === meetingId ? s.activeSegmentId : null));
  const playing = usePlayer((s) => s.playing && s.meetingId === meetingId);
  const editable = !compact && transcript.versionId !== null;
  const list = useRef<HTMLDivElement | null>(null);
  const margin = useScrollMargin(list, scrollRef);
  const editingBlock = editing === null ? -1 : (blockOf.get(editing) ?? -1);
  const virtual = useTurnVirtualizer(blocks, scrollRef, margin, `${meetingId}:${compact ? "c" : "f"}`, editingBlock);

  const scrollToSentence = (segmentId: number, smooth = false) => {
    const tryScroll = (attempt: number) => {
      const el = scrollRef.current?.querySelector<HTMLElement>(`[data-segment="${segmentId}"]`);
      if (el) {
        el.scrollIntoView({ block: "center", behavior: smooth ? "smooth" : "auto" });
        return el;
      }
      if (attempt === 0) {
        const index = blockOf.get(segmentId);
        if (index !== undefined) virtual.scrollToIndex(index, { align: "center" });
      }
      if (attempt < 4) requestAnimationFrame(() => tryScroll(attempt + 1));
      return null;
    };
    return tryScroll(0);
  };

  // A sentence opened from outside: scroll to it at once and flash it.
  useEffect(() => {
    if (!focus) return;
    setFollowing(true);
    setTabStop(focus.segmentId);
    scrollToSentence(focus.segmentId);
    setFlash(focus.segmentId);
    const id = setTimeout(() => setFlash(null), 1500);
    return () => clearTimeout(id);
  }, [focus?.nonce]); // eslint-disable-line react-hooks/exhaustive-deps

  // Following the playback.
  useEffect(() => {
    if (playing && following && active !== null && editing === null) scrollToSentence(active, true);
  }, [active, playing, following]); // eslint-disable-line react-hooks/exhaustive-deps

  // The current find result in view.
  useEffect(() => {
    if (currentMatch) scrollToSentence(currentMatch.segmentId);
  }, [currentMatch]); // eslint-disable-line react-hooks/exhaustive-deps

  useStopFollowingOnScroll(scrollRef, setFollowing);

  const items = virtual.getVirtualItems();
  const firstRendered = items.length > 0 ? blocks[items[0].index]?.segments[0]?.id : undefined;
  const rendered = new Set(items.flatMap((it) => blocks[it.index].segments.map((s) => s.id)));
  const stop = (tabStop !== null && rendered.has(tabStop) ? tabStop : null) ?? (active !== null && rendered.has(active) ? active : firstRendered);
  const segments = transcript.segments;
  // A line moved onto before it was drawn takes the focus in the commit that
  // draws it, unless the focus has gone elsewhere since: never in a later
  // frame, which could pull it back from where a later key took it.
  const arrived = useRef<{ segmentId: number; from: Element | null } | null>(null);
  const moveFocus = (from: number, delta: 1 | -1) => {
    const at = segments.findIndex((s) => s.id === from);
    const next = segments[at + delta];
    if (!next) return;
    setFollowing(false);
    setTabStop(next.id);
    const el = scrollToSentence(next.id);
    if (el) el.focus();
    else arrived.current = { segmentId: next.id, from: document.activeElement };
  };
  useLayoutEffect(() => {
    const wanted = arrived.current;
    if (!wanted) return;
    const el = scrollRef.current?.querySelector<HTMLElement>(`[data-segment="${wanted.segmentId}"]`);
    if (!el) return;
    arrived.current = null;
    if (document.activeElement === wanted.from) el.focus();
  });
  // A line whose editor closed with the keyboard's focus and nowhere for it
  // to go takes it back in the commit that shows the line again: a key typed
  // at once lands on the line, and a late frame cannot pull the focus back
  // from where the user has gone on to.
  const refocus = useRef<number | null>(null);
  useLayoutEffect(() => {
    const segmentId = refocus.current;
    if (segmentId === null || editing !== null) return;
    refocus.current = null;
    focusSentence(scrollRef, segmentId);
  }, [editing, scrollRef]);
  const startEditing = (segmentId: number, caret?: number) => {
    setFollowing(false);
    setEditCaret(caret);
    setEditing(segmentId);
  };

  const sentence = (segment: Segment): ReactNode => {
    if (editing === segment.id && editable) {
      return (
        <span key={segment.id}>
          <SentenceEditor
            segment={segment}
            caret={editCaret}
            onCommit={(text) => editSegment.mutate({ meetingId, segmentId: segment.id, versionId: transcript.versionId!, text })}
            onEnd={(next) => {
              if (next === null && usingKeyboard()) refocus.current = segment.id;
              setEditing(null);
            }}
          />{" "}
        </span>
      );
    }
    return (
      <Sentence
        key={segment.id}
        segment={segment}
        tabbable={stop === segment.id}
        active={active === segment.id}
        flash={flash === segment.id}
        marked={isMarked(detail.marks, segment)}
        editable={editable}
        corrections={corrections.get(segment.id) ?? []}
        matches={matchesOf.get(segment.id) ?? []}
        current={currentMatch}
        onTabStop={() => setTabStop(segment.id)}
        onEdit={(caret) => startEditing(segment.id, caret)}
        onMove={(delta) => moveFocus(segment.id, delta)}
      />
    );
  };

  return (
    <div ref={list} className={`transcript-list${compact ? " compact" : ""}`} style={{ height: virtual.getTotalSize(), position: "relative" }}>
      {items.map((item) => {
        const block = blocks[item.index];
        return (
          <div key={item.key} data-index={item.index} ref={virtual.measureElement} className="turn" style={{ transform: `translateY(${item.start - margin}px)` }}>
            {block.continued ? null : <TurnHead block={block} transcript={transcript} detail={detail} meetingId={meetingId} editable={editable} onGuess={onGuess} />}
            <p className="turn-text selectable">{block.segments.map(sentence)}</p>
          </div>
        );
      })}
    </div>
  );
}
