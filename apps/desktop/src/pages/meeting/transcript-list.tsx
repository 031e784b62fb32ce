// The transcript's turns, virtualised: the sentence under the playing
// position followed by the view, find matches, editing in place.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { RefObject } from "react";
import type { Correction, MeetingDetail, TranscriptView } from "../../api/types";
import { Icon } from "../../components/icons";
import { formatClock } from "../../lib/format";
import { usingKeyboard } from "../../lib/modality";
import { useEditSegment } from "./mutations";
import { SpeakerAvatar } from "./sentence";
import { SentenceEditor, SentenceText } from "./transcript-sentence";
import { SpeakerMenu } from "./transcript-speakers";
import { playFrom, sentenceGap, speakerName, turnBlocks, usePlayer } from "./turn-view";
import type { Match } from "./turn-view";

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

export function TranscriptList({ meetingId, transcript, detail, scrollRef, compact, focus, find, onGuess, following, setFollowing }: TranscriptListProps) {
  const blocks = useMemo(() => turnBlocks(transcript.segments), [transcript.segments]);
  const blockOf = useMemo(() => {
    const map = new Map<number, number>();
    blocks.forEach((b, i) => b.segments.forEach((s) => map.set(s.id, i)));
    return map;
  }, [blocks]);
  const corrections = useMemo(() => {
    const map = new Map<number, Correction[]>();
    for (const c of transcript.corrections) map.set(c.segmentId, [...(map.get(c.segmentId) ?? []), c]);
    return map;
  }, [transcript.corrections]);
  const matchesOf = useMemo(() => {
    const map = new Map<number, Match[]>();
    for (const m of find?.matches ?? []) map.set(m.segmentId, [...(map.get(m.segmentId) ?? []), m]);
    return map;
  }, [find?.matches]);
  const currentMatch = find && find.current >= 0 ? find.matches[find.current] : undefined;
  const marks = detail.marks;
  const editSegment = useEditSegment();
  const [editing, setEditing] = useState<number | null>(null);
  const [flash, setFlash] = useState<number | null>(null);
  const [tabStop, setTabStop] = useState<number | null>(null);
  const active = usePlayer((s) => (s.meetingId === meetingId ? s.activeSegmentId : null));
  const playing = usePlayer((s) => s.playing && s.meetingId === meetingId);
  const editable = !compact && transcript.versionId !== null;
  const list = useRef<HTMLDivElement | null>(null);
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
  }, [scrollRef]);
  const cacheKey = `${meetingId}:${compact ? "c" : "f"}`;
  const sizes = measured.get(cacheKey) ?? new Map<number, number>();
  measured.set(cacheKey, sizes);
  const editingBlock = editing === null ? -1 : (blockOf.get(editing) ?? -1);
  const virtual = useVirtualizer({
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

  // The user's own scrolling ends following.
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

  const items = virtual.getVirtualItems();
  const firstRendered = items.length > 0 ? blocks[items[0].index]?.segments[0]?.id : undefined;
  const rendered = new Set(items.flatMap((it) => blocks[it.index].segments.map((s) => s.id)));
  const stop = (tabStop !== null && rendered.has(tabStop) ? tabStop : null) ?? (active !== null && rendered.has(active) ? active : firstRendered);
  const segments = transcript.segments;
  const moveFocus = (from: number, delta: 1 | -1) => {
    const at = segments.findIndex((s) => s.id === from);
    const next = segments[at + delta];
    if (!next) return;
    setFollowing(false);
    setTabStop(next.id);
    const el = scrollToSentence(next.id);
    if (el) el.focus();
    else requestAnimationFrame(() => scrollRef.current?.querySelector<HTMLElement>(`[data-segment="${next.id}"]`)?.focus());
  };

  return (
    <div ref={list} className={`transcript-list${compact ? " compact" : ""}`} style={{ height: virtual.getTotalSize(), position: "relative" }}>
      {items.map((item) => {
        const block = blocks[item.index];
        const speaker = transcript.speakers.find((s) => s.index === block.speaker);
        const name = speakerName(transcript.speakers, block.speaker);
        return (
          <div key={item.key} data-index={item.index} ref={virtual.measureElement} className="turn" style={{ transform: `translateY(${item.start - margin}px)` }}>
            {block.continued ? null : (
              <div className="turn-head">
                <SpeakerAvatar index={block.speaker} name={name} />
                {editable && speaker && transcript.versionId ? (
                  <SpeakerMenu
                    speaker={speaker}
                    speakers={transcript.speakers}
                    segments={segments}
                    attendees={detail.attendees}
                    offerGuess={!!onGuess && transcript.speakers.some((s) => !s.named)}
                    onGuess={() => onGuess?.()}
                    versionId={transcript.versionId}
                    meetingId={meetingId}
                    trigger={
                      <button type="button" className="speaker-name" aria-label={`${name}，重命名或合并`} style={{ color: block.speaker === null ? undefined : `var(--spot${(block.speaker % 8) + 1}-ink)` }}>
                        {name}
                      </button>
                    }
                  />
                ) : (
                  <span className="speaker-name" style={{ color: block.speaker === null ? undefined : `var(--spot${(block.speaker % 8) + 1}-ink)` }}>
                    {name}
                  </span>
                )}
                <span className="muted tabular small">{formatClock(block.startMs)}</span>
              </div>
            )}
            <p className="turn-text selectable">
              {block.segments.map((segment) => {
                const marked = marks.some((m) => m >= segment.startMs && m < Math.max(segment.endMs, segment.startMs + 1));
                if (editing === segment.id && editable) {
                  return (
                    <span key={segment.id}>
                      <SentenceEditor
                        segment={segment}
                        onCommit={(text) => editSegment.mutate({ meetingId, segmentId: segment.id, versionId: transcript.versionId!, text })}
                        onEnd={() => {
                          setEditing(null);
                          if (usingKeyboard()) requestAnimationFrame(() => scrollRef.current?.querySelector<HTMLElement>(`[data-segment="${segment.id}"]`)?.focus());
                        }}
                      />{" "}
                    </span>
                  );
                }
                return (
                  <span key={segment.id}>
                    <span
                      role="button"
                      tabIndex={stop === segment.id ? 0 : -1}
                      data-segment={segment.id}
                      className={`sentence${active === segment.id ? " active" : ""}${flash === segment.id ? " flash" : ""}`}
                      onClick={() => {
                        if ((window.getSelection()?.toString() ?? "") !== "") return;
                        setTabStop(segment.id);
                        playFrom(segment.startMs);
                      }}
                      onDoubleClick={() => {
                        if (!editable) return;
                        setFollowing(false);
                        setEditing(segment.id);
                      }}
                      onFocus={() => setTabStop(segment.id)}
                      onKeyDown={(e) => {
                        if ((e.key === "Enter" || e.key === " ") && !e.repeat) {
                          e.preventDefault();
                          playFrom(segment.startMs);
                        } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
                          e.preventDefault();
                          moveFocus(segment.id, e.key === "ArrowUp" ? -1 : 1);
                        }
                      }}
                    >
                      <SentenceText segment={segment} corrections={corrections.get(segment.id) ?? []} matches={matchesOf.get(segment.id) ?? []} current={currentMatch} />
                      {marked ? (
                        <span className="mark-flag" aria-label="已标记">
                          <Icon name="flag2" size={12} />
                        </span>
                      ) : null}
                    </span>
                    {editable ? (
                      <button
                        type="button"
                        className="edit-sentence"
                        aria-label="编辑此句"
                        onClick={() => {
                          setFollowing(false);
                          setEditing(segment.id);
                        }}
                      >
                        <Icon name="edit" size={12} />
                      </button>
                    ) : null}
                    {sentenceGap(segment.text)}
                  </span>
                );
              })}
            </p>
          </div>
        );
      })}
    </div>
  );
}
