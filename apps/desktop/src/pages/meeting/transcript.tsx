// The transcript tab: turns of speakers with their sentences, the sentence
// under the playing position followed by the view, find, editing a sentence
// in place, naming and merging speakers (and letting the model guess), the
// automatic corrections with their undo; and the compact "原话" panel.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { Correction, MeetingDetail, Segment, Speaker, SpeakerGuess, TranscriptView } from "../../api/types";
import { errorMessage } from "../../api/client";
import { Button, IconButton, Skeleton } from "../../components/button";
import { ConfirmDialog } from "../../components/dialog";
import { Icon } from "../../components/icons";
import { EmptyState } from "../../components/page";
import { ProgressBar, jobProgress } from "../../components/menu";
import { formatClock } from "../../lib/format";
import { useInlineEdit } from "../../lib/hooks";
import { jobOfMeeting, selectLiveLines, useLive } from "../../state/live";
import { useEditSegment, useGuessSpeakers, useMergeSpeakers, useRenameSpeaker, useRevertCorrections } from "./mutations";
import { usingKeyboard } from "../../lib/modality";
import { RefChips, SpeakerAvatar } from "./sentence";
import { correctionPieces, findMatches, playFrom, sentenceGap, speakerName, turnBlocks, usePlayer, type Match } from "./turn-view";
import { Popover } from "../../components/menu";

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

// ---- a sentence ---------------------------------------------------------------------

function SentenceText({ segment, corrections, matches, current }: { segment: Segment; corrections: Correction[]; matches: Match[]; current: Match | undefined }) {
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

function SentenceEditor({ segment, onCommit, onEnd }: { segment: Segment; onCommit: (text: string) => void; onEnd: () => void }) {
  const edit = useInlineEdit<HTMLSpanElement>({ value: segment.text, onCommit, onEnd });
  useLayoutEffect(() => {
    const el = edit.ref.current;
    if (!el) return;
    el.focus();
    const range = document.createRange();
    range.selectNodeContents(el);
    range.collapse(false);
    const sel = window.getSelection();
    sel?.removeAllRanges();
    sel?.addRange(range);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return <span {...edit} role="textbox" aria-label="编辑此句" className="sentence-editor selectable" />;
}

// ---- speakers -----------------------------------------------------------------------

function SpeakerMenu({ speaker, speakers, segments, attendees, offerGuess, onGuess, versionId, meetingId, trigger }: {
  speaker: Speaker;
  speakers: Speaker[];
  segments: Segment[];
  attendees: string[];
  offerGuess: boolean;
  onGuess: () => void;
  versionId: string;
  meetingId: string;
  trigger: React.ReactElement<Record<string, unknown>>;
}) {
  const rename = useRenameSpeaker();
  const merge = useMergeSpeakers();
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<"rename" | "merge">("rename");
  const [text, setText] = useState("");
  const [confirm, setConfirm] = useState<Speaker | null>(null);
  const others = speakers.filter((s) => s.index !== speaker.index);
  const namedNames = new Set(speakers.filter((s) => s.named).map((s) => s.name));
  const typed = text.trim();
  const candidates = [...new Set(attendees)].filter((a) => !namedNames.has(a) && (typed === "" || a.includes(typed)));
  const exact = others.find((s) => s.name === typed);
  const canName = typed !== "" && !namedNames.has(typed) && !candidates.includes(typed) && !exact;
  const close = () => setOpen(false);
  const doRename = (name: string) => {
    close();
    rename.mutate({ meetingId, versionId, index: speaker.index, name });
  };
  const askMerge = (into: Speaker) => {
    close();
    setConfirm(into);
  };
  const count = segments.filter((s) => s.speaker === speaker.index).length;
  return (
    <>
      <Popover
        open={open}
        onOpenChange={(next) => {
          setOpen(next);
          if (next) {
            setMode("rename");
            setText("");
          }
        }}
        trigger={trigger}
        label={`重命名 ${speaker.name}`}
        width={240}
      >
        {mode === "rename" ? (
          <div className="speaker-menu">
            <input
              className="text-input full"
              maxLength={20}
              placeholder="输入姓名"
              aria-label="输入姓名"
              value={text}
              autoFocus
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.nativeEvent.isComposing) {
                  if (exact) askMerge(exact);
                  else if (canName || candidates.includes(typed)) doRename(typed);
                }
              }}
            />
            <div role="listbox" aria-label="说话人姓名" className="speaker-options">
              {candidates.length > 0 && !exact ? <div className="menu-heading">参会人</div> : null}
              {exact
                ? null
                : candidates.map((name) => (
                    <button key={name} type="button" role="option" aria-selected={false} className="menu-item" onClick={() => doRename(name)}>
                      <span className="menu-label">{name}</span>
                    </button>
                  ))}
              {canName ? (
                <button type="button" role="option" aria-selected={false} className="menu-item" onClick={() => doRename(typed)}>
                  <span className="menu-label">命名为「{typed}」</span>
                </button>
              ) : null}
              {exact ? (
                <button type="button" role="option" aria-selected={false} className="menu-item" onClick={() => askMerge(exact)}>
                  <span className="menu-label">合并到「{exact.name}」</span>
                </button>
              ) : null}
              {typed === "" && offerGuess ? (
                <button
                  type="button"
                  role="option"
                  aria-selected={false}
                  className="menu-item"
                  onClick={() => {
                    close();
                    onGuess();
                  }}
                >
                  <Icon name="wand" size={14} />
                  <span className="menu-label">推断姓名</span>
                </button>
              ) : null}
              {typed === "" && others.length > 0 ? (
                <>
                  <div className="menu-sep" />
                  <button type="button" role="option" aria-selected={false} className="menu-item" onClick={() => setMode("merge")}>
                    <span className="menu-label">合并到其他说话人</span>
                  </button>
                </>
              ) : null}
            </div>
          </div>
        ) : (
          <div
            className="speaker-menu"
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                setMode("rename");
              }
            }}
          >
            <button type="button" className="link-button" onClick={() => setMode("rename")}>
              <Icon name="back" size={14} /> 合并到
            </button>
            <div role="listbox" aria-label="合并到" className="speaker-options">
              {others.map((s) => (
                <button key={s.index} type="button" role="option" aria-selected={false} className="menu-item" onClick={() => askMerge(s)}>
                  <SpeakerAvatar index={s.index} name={s.name} size={16} />
                  <span className="menu-label">{s.name}</span>
                </button>
              ))}
            </div>
          </div>
        )}
      </Popover>
      <ConfirmDialog
        open={confirm !== null}
        onOpenChange={(o) => !o && setConfirm(null)}
        title="合并说话人"
        description={confirm ? `「${speaker.name}」的 ${count} 句将并入「${confirm.name}」，无法撤销` : undefined}
        confirmLabel="合并"
        onConfirm={() => {
          if (confirm) merge.mutate({ meetingId, versionId, from: speaker.index, into: confirm.index });
          setConfirm(null);
        }}
      />
    </>
  );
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

// ---- above the list: unnamed speakers and corrections ---------------------------------------

function UnnamedSpeakers({ meetingId, transcript, detail, guessing, guesses, error, onGuess, onHide, skipped, onSkip }: {
  meetingId: string;
  transcript: TranscriptView;
  detail: MeetingDetail;
  guessing: boolean;
  guesses: SpeakerGuess[] | null;
  error: string | null;
  onGuess: () => void;
  onHide: () => void;
  skipped: Set<number>;
  onSkip: (index: number) => void;
}) {
  const rename = useRenameSpeaker();
  const unnamed = transcript.speakers.filter((s) => !s.named);
  if (unnamed.length === 0 || !transcript.versionId) return null;
  const shown = (guesses ?? []).filter((g) => !skipped.has(g.index) && unnamed.some((s) => s.index === g.index));
  return (
    <section className="unnamed" aria-label="未命名说话人">
      <div className="unnamed-head">
        <span className="muted">未命名</span>
        {unnamed.map((s) => (
          <SpeakerMenu
            key={s.index}
            speaker={s}
            speakers={transcript.speakers}
            segments={transcript.segments}
            attendees={detail.attendees}
            offerGuess
            onGuess={onGuess}
            versionId={transcript.versionId!}
            meetingId={meetingId}
            trigger={
              <button type="button" className="speaker-pill" aria-label={`${s.name}，重命名或合并`}>
                <SpeakerAvatar index={s.index} name={s.name} size={16} />
                {s.name}
              </button>
            }
          />
        ))}
        <span className="fill" />
        {guesses ? (
          <IconButton label="收起" size="small" onClick={onHide}>
            <Icon name="up" size={14} />
          </IconButton>
        ) : (
          <Button variant="ghost" className="sm" icon={<Icon name="wand" size={14} />} loading={guessing} onClick={onGuess}>
            {guessing ? "正在推断" : "推断姓名"}
          </Button>
        )}
      </div>
      {error ? <p className="inline-error">{error}</p> : null}
      {guesses && guesses.length === 0 ? <p className="muted">无法推断：对话中没有称呼</p> : null}
      {shown.map((g) => {
        const speaker = transcript.speakers.find((s) => s.index === g.index)!;
        const evidence = g.evidence ? transcript.segments.find((s) => s.id === g.evidence!.segmentId) : undefined;
        return (
          <div key={g.index} className="guess">
            <SpeakerAvatar index={g.index} name={speaker.name} />
            <div className="guess-body">
              <div>
                {speaker.name} 可能是 <b>{g.name}</b>
              </div>
              <div className="muted small">{g.reason}</div>
              {evidence && g.evidence ? (
                <div className="small">
                  「{evidence.text}」<RefChips refs={[g.evidence]} />
                </div>
              ) : null}
            </div>
            <Button variant="ghost" className="sm" onClick={() => onSkip(g.index)}>
              忽略
            </Button>
            <Button variant="outline" className="sm" onClick={() => rename.mutate({ meetingId, versionId: transcript.versionId!, index: g.index, name: g.name })}>
              采用
            </Button>
          </div>
        );
      })}
    </section>
  );
}

function Corrections({ meetingId, transcript }: { meetingId: string; transcript: TranscriptView }) {
  const [open, setOpen] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const revert = useRevertCorrections();
  const [error, setError] = useState<string | null>(null);
  const list = transcript.corrections;
  if (list.length === 0 || !transcript.versionId) return null;
  const send = (segmentId: number | null, corrected: string | null) => {
    setError(null);
    revert.mutate({ meetingId, versionId: transcript.versionId!, segmentId, corrected }, { onError: (e) => setError(errorMessage(e)) });
  };
  return (
    <section className="corrections" aria-label="校正转写">
      <div className="corrections-head">
        <span>已校正 {list.length} 处人名、术语和同音字，带虚线的为校正后的文字</span>
        <button type="button" className="link-button" onClick={() => setOpen((o) => !o)}>
          {open ? "收起" : "查看"}
        </button>
      </div>
      {open ? (
        <>
          {error ? <p className="inline-error">{error}</p> : null}
          <ul className="correction-list">
            {list.map((c, i) => {
              const segment = transcript.segments.find((s) => s.id === c.segmentId);
              return (
                <li key={i}>
                  <span className="dim">{c.original}</span> → <span>{c.corrected}</span>
                  <span className="muted small"> {c.reason}</span>
                  {segment ? <RefChips refs={[{ segmentId: segment.id, startMs: segment.startMs }]} /> : null}
                  <Button variant="ghost" className="sm" onClick={() => send(c.segmentId, c.corrected)}>
                    恢复原文
                  </Button>
                </li>
              );
            })}
          </ul>
          <Button variant="outline" className="sm" onClick={() => setConfirm(true)}>
            全部恢复
          </Button>
        </>
      ) : null}
      <ConfirmDialog
        open={confirm}
        onOpenChange={setConfirm}
        title="全部恢复为识别原文"
        description={`${list.length} 处校正都改回识别器的原文，之后不再自动校正这一版转写。已生成的纪要不变`}
        confirmLabel="全部恢复"
        onConfirm={() => {
          setConfirm(false);
          send(null, null);
        }}
      />
    </section>
  );
}

// ---- find ------------------------------------------------------------------------------------

export function FindBar({ find, setFind, matches, onStep }: { find: FindState; setFind: (f: FindState) => void; matches: Match[]; onStep: (delta: 1 | -1) => void }) {
  return (
    <div role="search" className="find-bar" aria-label="转写">
      <input
        className="text-input"
        placeholder="在转写里查找"
        aria-label="在转写里查找"
        autoFocus
        value={find.query}
        onChange={(e) => setFind({ ...find, query: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) {
            e.preventDefault();
            onStep(e.shiftKey ? -1 : 1);
          } else if (e.key === "Escape") {
            e.preventDefault();
            setFind({ open: false, query: "", current: -1 });
          }
        }}
      />
      <span className="muted tabular small">{matches.length > 0 ? `${find.current + 1} / ${matches.length}` : find.query.trim() ? "无结果" : ""}</span>
      <IconButton label="上一处" size="small" disabled={matches.length === 0} onClick={() => onStep(-1)}>
        <Icon name="up" size={14} />
      </IconButton>
      <IconButton label="下一处" size="small" disabled={matches.length === 0} onClick={() => onStep(1)}>
        <Icon name="down" size={14} />
      </IconButton>
      <IconButton label="关闭查找" size="small" onClick={() => setFind({ open: false, query: "", current: -1 })}>
        <Icon name="close" size={14} />
      </IconButton>
    </div>
  );
}

export { findMatches };

// ---- the tab -----------------------------------------------------------------------------------

export interface TranscriptTabProps {
  detail: MeetingDetail;
  transcript: TranscriptView | undefined;
  transcriptLoading: boolean;
  scrollRef: RefObject<HTMLDivElement | null>;
  focus: FocusRequest | null;
  find: FindState;
  matches: Match[];
}

export function TranscriptTab({ detail, transcript, transcriptLoading, scrollRef, focus, find, matches }: TranscriptTabProps) {
  const meeting = detail.meeting;
  const job = useLive((s) => jobOfMeeting(s.jobs, meeting.id));
  const lines = useLive(selectLiveLines(meeting.id));
  const guess = useGuessSpeakers();
  const [guesses, setGuesses] = useState<SpeakerGuess[] | null>(null);
  const [guessError, setGuessError] = useState<string | null>(null);
  const [skipped, setSkipped] = useState<Set<number>>(new Set());
  const [following, setFollowing] = useState(true);
  const playing = usePlayer((s) => s.playing && s.meetingId === meeting.id);
  const runGuess = () => {
    setSkipped(new Set());
    setGuessError(null);
    scrollRef.current?.scrollTo({ top: 0 });
    guess.mutate(
      { meetingId: meeting.id },
      { onSuccess: (list) => setGuesses(list), onError: (e) => setGuessError(errorMessage(e)) },
    );
  };

  if (transcript && transcript.versionId && transcript.segments.length > 0) {
    return (
      <div className="transcript-tab">
        <UnnamedSpeakers
          meetingId={meeting.id}
          transcript={transcript}
          detail={detail}
          guessing={guess.isPending}
          guesses={guesses}
          error={guessError}
          onGuess={runGuess}
          onHide={() => setGuesses(null)}
          skipped={skipped}
          onSkip={(i) => setSkipped((s) => new Set(s).add(i))}
        />
        <Corrections meetingId={meeting.id} transcript={transcript} />
        <TranscriptList
          key={transcript.versionId}
          meetingId={meeting.id}
          transcript={transcript}
          detail={detail}
          scrollRef={scrollRef}
          focus={focus}
          find={find.open ? { matches, current: find.current } : undefined}
          onGuess={runGuess}
          following={following}
          setFollowing={setFollowing}
        />
        {playing && !following ? (
          <button type="button" className="follow-pill" onClick={() => setFollowing(true)}>
            跳到播放位置
          </button>
        ) : null}
      </div>
    );
  }
  if (meeting.hasTranscript && transcriptLoading) return <Skeleton lines={8} />;
  if (meeting.status === "transcribing" && lines.length > 0) {
    return (
      <div className="transcript-tab">
        <p className="muted">正在重新转写，当前显示实时字幕。完成后替换为区分说话人的完整转写</p>
        <ul className="caption-list">
          {lines.map((line) => (
            <li key={line.id}>
              <span className="muted tabular small">{formatClock(line.startMs)}</span> {line.text}
            </li>
          ))}
        </ul>
      </div>
    );
  }
  if (meeting.status === "transcribing") {
    return (
      <EmptyState title="正在转写" description={job?.state === "queued" ? "排队中，前序会议处理完后开始" : job?.stage || undefined} live>
        <div className="placeholder-progress">
          <ProgressBar value={jobProgress(job)} />
        </div>
      </EmptyState>
    );
  }
  return <EmptyState title="暂无转写" />;
}

/** The compact transcript of the inspector, beside the minutes. */
export function SourcePanel({ detail, transcript, focus, onClose }: { detail: MeetingDetail; transcript: TranscriptView | undefined; focus: FocusRequest | null; onClose: () => void }) {
  const scroll = useRef<HTMLDivElement | null>(null);
  const [following, setFollowing] = useState(true);
  return (
    <section className="source-panel" aria-label="原话">
      <div className="panel-head">
        <h3>原话</h3>
        <IconButton label="收起原话" size="small" onClick={onClose}>
          <Icon name="close" size={14} />
        </IconButton>
      </div>
      <div className="source-scroll" ref={scroll}>
        <div>
          {transcript ? (
            <TranscriptList
              meetingId={detail.meeting.id}
              transcript={transcript}
              detail={detail}
              scrollRef={scroll}
              compact
              focus={focus}
              following={following}
              setFollowing={setFollowing}
            />
          ) : (
            <Skeleton lines={8} />
          )}
        </div>
      </div>
    </section>
  );
}
