// The pieces of a conversation: the composer, the scope picker, a question
// with its streamed answer (details, body with citation chips, footer), and
// the conversation view that lists the turns.

import { isValidElement, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { AskMessage, AskScope, Citation, ModelChoice } from "../../api/types";
import { errorMessage } from "../../api/client";
import { Button, IconButton, Skeleton, Spinner } from "../../components/button";
import { Icon } from "../../components/icons";
import { Popover } from "../../components/menu";
import { EmptyState } from "../../components/page";
import { toast } from "../../components/toast-store";
import { formatDayTime } from "../../lib/format";
import { answerCitations, answerReasoning, selectPrediction, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import {
  citationCard,
  citationPieces,
  combinedText,
  copyAnswerText,
  cutPartialMarker,
  durationText,
  inlinePieces,
  isSingle,
  markdownBlocks,
  maxQuestionChars,
  pairTurns,
  quoteFooter,
  quoteTime,
  safeCut,
  scopeLabel,
  stepLabel,
  waitingLabel,
} from "./logic";
import type { Turn } from "./logic";
import { EffortPicker, ModelPicker } from "../settings/pickers";
import { modelLabel } from "../settings/models";
import { clearPrediction, shownModel, useAsk, useDraft, useRetryAnswer, useStopAnswer } from "./state";
import { CardPortal, LevelSign, useHoverCard, useSentences } from "../meetings/sentence";
import { usePlayer } from "../meetings/turn-view";
import { splitLastWord } from "../meetings/assembly";
import { useSharedLayout } from "../../lib/shared-layout";
import { openUrl } from "../../lib/shell-wrappers";

export interface CiteTarget {
  meetingId: string;
  startMs: number;
}

// ---- composer ----------------------------------------------------------------------

export interface ComposerProps {
  draftKey: string;
  label: string;
  placeholder: string;
  minRows?: number;
  answering?: boolean;
  pending?: boolean;
  disabled?: boolean;
  suggestion?: string;
  onAcceptSuggestion?: () => void;
  onSubmit: (text: string) => void;
  onStop?: () => void;
  leading?: ReactNode;
  trailing?: ReactNode;
  /** Composers with the same id move into each other's place across a page change. */
  layoutId?: string;
}

export function Composer(p: ComposerProps) {
  const [text, setText] = useDraft(p.draftKey);
  const form = useRef<HTMLFormElement>(null);
  useSharedLayout(form, p.layoutId);
  const area = useRef<HTMLTextAreaElement>(null);
  const composing = useRef(false);
  const suggestion = !text && !p.answering ? p.suggestion : undefined;
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, Math.min(200, window.innerHeight * 0.33))}px`;
  }, [text]);
  const submit = () => {
    if (p.answering || p.disabled) return;
    p.onSubmit(text);
  };
  return (
    <form
      ref={form}
      className="ask-composer"
      data-layout-id={p.layoutId}
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <textarea
        ref={area}
        aria-label={p.label}
        aria-description={suggestion ? `按 Tab 填入建议的问题：${suggestion}` : undefined}
        placeholder={suggestion ?? p.placeholder}
        rows={p.minRows ?? 1}
        maxLength={maxQuestionChars}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onKeyDown={(e) => {
          if (composing.current || e.nativeEvent.isComposing) return;
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            submit();
          } else if (e.key === "Escape" && p.answering) {
            e.preventDefault();
            p.onStop?.();
          } else if (e.key === "Tab" && suggestion && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey) {
            e.preventDefault();
            setText(suggestion);
            p.onAcceptSuggestion?.();
          }
        }}
      />
      <div className="ask-composer-bar">
        {p.leading}
        <div className="fill" />
        {p.trailing}
        {p.answering ? (
          <IconButton label="停止回答" variant="outline" onClick={() => p.onStop?.()}>
            <Icon name="stop" />
          </IconButton>
        ) : (
          <IconButton
            label="发送"
            variant="primary"
            type="submit"
            aria-disabled={!text.trim() || p.pending || p.disabled}
            loading={p.pending}
          >
            <Icon name="up" />
          </IconButton>
        )}
      </div>
    </form>
  );
}

// ---- model pickers -------------------------------------------------------------------

/** The composer's model choice; `effort` adds the effort picker beside the model. */
export function AskModelPickers({ value, onChange, effort = true }: { value: ModelChoice | null; onChange: (choice: ModelChoice) => void; effort?: boolean }) {
  return (
    <span className="ask-models">
      <ModelPicker label="对话使用的模型" value={value} onChange={onChange} />
      {effort ? <EffortPicker value={value} onChange={onChange} /> : null}
    </span>
  );
}

// ---- scope picker --------------------------------------------------------------------

export function ScopePicker({ scope, onChange }: { scope: AskScope; onChange: (scope: AskScope) => void }) {
  const meetings = useQuery(queries.meetings()).data;
  const folders = useQuery(queries.folders()).data;
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const label = scopeLabel(scope, folders, meetings);
  const f = search.trim().toLowerCase();
  const match = (s: string) => !f || s.toLowerCase().includes(f);
  const asked = (meetings ?? []).filter((m) => m.hasTranscript);
  const shownMeetings = f ? asked.filter((m) => match(m.title || "未命名会议")) : asked.slice(0, 6);
  const shownFolders = (folders ?? []).filter((x) => match(x.name));
  const choose = (next: AskScope) => {
    setOpen(false);
    onChange(next);
  };
  const same = (a: AskScope) => JSON.stringify(a) === JSON.stringify(scope);
  const entry = (key: string, next: AskScope, icon: ReactNode, text: string, right?: string) => (
    <button key={key} type="button" className="scope-entry" role="option" aria-selected={same(next)} onClick={() => choose(next)}>
      {icon}
      <span className="scope-entry-text">{text}</span>
      {right ? <span className="muted">{right}</span> : null}
      {same(next) ? <Icon name="check" size={14} /> : null}
    </button>
  );
  const none = !match("所有会议") && shownFolders.length === 0 && shownMeetings.length === 0;
  return (
    <Popover
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (o) setSearch("");
      }}
      label="选择对话范围"
      width={300}
      trigger={
        <button type="button" className="scope-button" aria-label={`对话范围：${label}`}>
          <Icon name={scope.type === "folder" ? "folder" : scope.type === "meeting" ? "quote" : "book"} size={14} />
          <span>{label}</span>
        </button>
      }
    >
      <div className="scope-picker" role="listbox" aria-label="选择对话范围">
        <input className="scope-search" placeholder="搜索文件夹或会议" aria-label="搜索文件夹或会议" value={search} onChange={(e) => setSearch(e.target.value)} />
        {match("所有会议") ? entry("all", { type: "all" }, <Icon name="book" size={14} />, "所有会议") : null}
        {shownFolders.length > 0 ? <div className="scope-group">文件夹</div> : null}
        {shownFolders.map((x) => entry(`f-${x.id}`, { type: "folder", folderId: x.id }, <Icon name="folder" size={14} style={{ color: `var(--${x.color}-ink, currentColor)` }} />, x.name))}
        {shownMeetings.length > 0 ? <div className="scope-group">{f ? "会议" : "最近会议"}</div> : null}
        {shownMeetings.map((m) =>
          entry(`m-${m.id}`, { type: "meeting", meetingId: m.id }, <Icon name="quote" size={14} />, m.title || "未命名会议", `${new Date(m.startedAt).getMonth() + 1}月${new Date(m.startedAt).getDate()}日`),
        )}
        {none ? <p className="muted scope-empty">无匹配的文件夹或会议</p> : null}
      </div>
    </Popover>
  );
}

// ---- an answer -------------------------------------------------------------------------

function useReduceMotion(): boolean {
  return typeof window !== "undefined" && window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
}

/** The revealed length of a growing text: a share of what remains per frame, never inside a marker. */
function useReveal(text: string, streaming: boolean): number {
  const reduce = useReduceMotion();
  const [shown, setShown] = useState(() => (streaming ? 0 : text.length));
  const last = useRef(0);
  useEffect(() => {
    if (reduce || shown >= text.length) return;
    let frame = requestAnimationFrame(function step(now) {
      const elapsed = Math.min(100, now - (last.current || now - 32));
      if (now - last.current < 32) {
        frame = requestAnimationFrame(step);
        return;
      }
      last.current = now;
      setShown((s) => {
        const remaining = text.length - s;
        if (remaining <= 0) return s;
        const windowMs = streaming ? 260 : 90;
        return safeCut(text, s + Math.max(1, Math.ceil((remaining * elapsed) / windowMs)));
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [text, shown, streaming, reduce]);
  return reduce ? text.length : Math.min(shown, text.length);
}

/**
 * A chip with its quote card (180 ms after the pointer or focus comes, 80 ms
 * after it goes). On its meeting's page the card adds the lines around the
 * quote, and the chip shows a level sign while that sentence plays.
 */
function CitationChip({ n, c, single, onCite }: { n: number; c: Citation; single: boolean; onCite: (t: CiteTarget) => void }) {
  const sentences = useSentences();
  const meetings = useQuery(queries.meetings()).data;
  const card = useHoverCard();
  const playing = usePlayer((s) => s.playing && s.meetingId === c.meetingId && s.activeSegmentId === c.segmentId);
  const here = sentences?.meetingId === c.meetingId;
  const time = quoteTime(c.startMs);
  return (
    <>
      <button
        type="button"
        className={`cite-chip${playing ? " playing" : ""}`}
        aria-label={`出处 ${n}：${c.speaker}，「${c.meetingTitle}」${time}`}
        onPointerEnter={(e) => card.enter(e.currentTarget)}
        onPointerLeave={card.leave}
        onFocus={(e) => card.enter(e.currentTarget)}
        onBlur={card.leave}
        onClick={() => {
          card.close();
          onCite({ meetingId: c.meetingId, startMs: c.startMs });
        }}
      >
        {playing ? <LevelSign /> : null}
        {single ? time : n}
      </button>
      {card.rect ? (
        <CardPortal
          rect={card.rect}
          info={citationCard(c, here ? sentences.lookup({ segmentId: c.segmentId, startMs: c.startMs }) : undefined)}
          footer={quoteFooter(c, { here, single }, meetings)}
        />
      ) : null}
    </>
  );
}

function CitationGroup({ numbers, tight, citations, single, onCite }: { numbers: number[]; tight: boolean; citations: Citation[]; single: boolean; onCite: (t: CiteTarget) => void }) {
  const known = numbers.filter((n) => n >= 1 && n <= citations.length);
  if (known.length === 0) return null;
  return (
    <span className={`cite-group${tight ? " tight" : ""}`} data-numbers={known.join(",")}>
      {known.map((n) => (
        <CitationChip key={n} n={n} c={citations[n - 1]} single={single} onCite={onCite} />
      ))}
    </span>
  );
}

/** A link in an answer opens in the system browser; the web view itself never navigates. */
function AnswerLink({ href, children }: { href: string; children: ReactNode }) {
  const follow = (e: React.MouseEvent) => {
    e.preventDefault();
    void openUrl(href).catch(() => toast.error("无法打开链接"));
  };
  return (
    <a href={href} className="answer-link" title={href} onClick={follow} onAuxClick={follow}>
      {children}
    </a>
  );
}

/** Inline Markdown: emphasis, code, struck text, links; images show their alternative text only. */
function inline(text: string, key: string, inLink = false): ReactNode[] {
  return inlinePieces(text).map((p, i) => {
    const k = `${key}-${i}`;
    switch (p.kind) {
      case "text":
        return p.text;
      case "strong":
        return <strong key={k}>{p.text}</strong>;
      case "em":
        return <em key={k}>{p.text}</em>;
      case "del":
        return <del key={k}>{p.text}</del>;
      case "code":
        return <code key={k}>{p.text}</code>;
      case "link":
        // A link's own text is never a link again (a bare address would be found in itself forever).
        return inLink ? (
          p.text
        ) : (
          <AnswerLink key={k} href={p.href}>
            {inline(p.text, k, true)}
          </AnswerLink>
        );
      case "image":
        return (
          <span key={k} className="answer-image muted">
            {p.alt}
          </span>
        );
    }
  });
}

/** A short emphasised or code word (not a link) may move to the group's line with it. */
function carriable(node: ReactNode): boolean {
  if (!isValidElement<{ children?: unknown }>(node) || node.type === AnswerLink) return false;
  const text = node.props.children;
  return typeof text === "string" && Array.from(text).length <= 6;
}

function lineContent(line: string, key: string, citations: Citation[], single: boolean, onCite: (t: CiteTarget) => void): ReactNode[] {
  const out: ReactNode[] = [];
  citationPieces(line.replace(/<br\s*\/?>/gi, "\n")).forEach((p, i) => {
    if (p.kind === "text") {
      out.push(...inline(p.text, `${key}-${i}`));
      return;
    }
    // The word before a group stays on the group's line, so a chip never starts a line alone.
    let word: ReactNode = null;
    const before = out[out.length - 1];
    if (typeof before === "string") {
      const [head, last] = splitLastWord(before);
      out[out.length - 1] = head;
      word = last;
    } else if (carriable(before)) word = out.pop();
    out.push(
      <span key={`${key}-c${i}`} className="nowrap">
        {word}
        <CitationGroup numbers={p.numbers} tight={p.tight} citations={citations} single={single} onCite={onCite} />
      </span>,
    );
  });
  return out;
}

/** Answer Markdown with citation groups inline. */
export function AnswerBody({ text, citations, single, onCite, caret }: { text: string; citations: Citation[]; single: boolean; onCite: (t: CiteTarget) => void; caret?: boolean }) {
  const content = (line: string, key: string) => lineContent(line, key, citations, single, onCite);
  const lines = (list: string[], key: string) => list.flatMap((l, i) => (i === 0 ? content(l, `${key}-${i}`) : [<br key={`${key}-br${i}`} />, ...content(l, `${key}-${i}`)]));
  const blocks = markdownBlocks(text).map((b, n) => {
    const k = `b${n}`;
    switch (b.kind) {
      case "para":
        return <p key={k}>{lines(b.lines, k)}</p>;
      case "list": {
        const items = b.items.map((item, i) => <li key={i}>{content(item, `${k}-${i}`)}</li>);
        return b.ordered ? <ol key={k}>{items}</ol> : <ul key={k}>{items}</ul>;
      }
      case "heading":
        return <h4 key={k}>{content(b.text, k)}</h4>;
      case "quote":
        return <blockquote key={k}>{lines(b.lines, k)}</blockquote>;
      case "code":
        return (
          <pre key={k}>
            <code>{b.text}</code>
          </pre>
        );
      case "table":
        return (
          <div key={k} className="answer-table">
            <table>
              <thead>
                <tr>
                  {b.head.map((cell, i) => (
                    <th key={i}>{content(cell, `${k}-h${i}`)}</th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {b.rows.map((row, r) => (
                  <tr key={r}>
                    {row.map((cell, i) => (
                      <td key={i}>{content(cell, `${k}-${r}-${i}`)}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        );
      case "rule":
        return <hr key={k} />;
    }
  });
  return (
    <div className="answer-body">
      {blocks}
      {caret ? <span className="answer-caret" aria-hidden /> : null}
    </div>
  );
}

function Details({ message, citations, reasoning, streaming, hasText }: { message: AskMessage; citations: Citation[]; reasoning: string | null; streaming: boolean; hasText: boolean }) {
  const cited = new Map<string, number>();
  for (const c of citations) cited.set(c.meetingId, (cited.get(c.meetingId) ?? 0) + 1);
  // Until the answer starts, the reasoning is open and follows its newest line.
  const thinking = streaming && !hasText;
  const reasoningText = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = reasoningText.current;
    if (thinking && el) el.scrollTop = el.scrollHeight;
  }, [thinking, reasoning]);
  const searched = [...message.searched.filter((m) => cited.has(m.meetingId)), ...message.searched.filter((m) => !cited.has(m.meetingId))];
  const citedCount = searched.filter((m) => cited.has(m.meetingId)).length;
  const list =
    searched.length > 0 ? (
      <ul className="searched-list">
        {searched.map((m) => (
          <li key={m.meetingId}>
            <a href={`#/meetings/${encodeURIComponent(m.meetingId)}`}>{m.title || "未命名会议"}</a>
            {cited.get(m.meetingId) ? <span className="muted"> 引用 {cited.get(m.meetingId)} 处</span> : null}
          </li>
        ))}
      </ul>
    ) : null;
  const gather = message.steps.find((s) => s.type === "gather");
  return (
    <div className="answer-details">
      {message.steps.length > 0 ? (
        <ul className="step-list">
          {message.steps.map((s, i) => (
            <li key={i}>
              {stepLabel(s)}
              {s === gather ? list : null}
            </li>
          ))}
        </ul>
      ) : null}
      {!gather && list ? (
        <div>
          <div className="muted">
            检索 {searched.length} 场{citedCount > 0 ? ` · 引用 ${citedCount} 场` : ""}
          </div>
          {list}
        </div>
      ) : null}
      {reasoning ? (
        <details className="reasoning" open={thinking}>
          <summary>{streaming || message.thoughtMs === null ? "思考过程" : `已思考 ${durationText(message.thoughtMs)}`}</summary>
          <div className="reasoning-text" ref={reasoningText}>
            {reasoning}
          </div>
        </details>
      ) : null}
    </div>
  );
}

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return <span className="muted">{Math.max(0, Math.floor((now - since) / 1000))} 秒</span>;
}

function CopyButton({ label, text }: { label: string; text: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <IconButton
      label={copied ? "已复制" : label}
      size="small"
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(text);
          setCopied(true);
          setTimeout(() => setCopied(false), 1600);
        } catch {
          toast.error("复制失败");
        }
      }}
    >
      <Icon name={copied ? "check" : "copy"} size={14} />
    </IconButton>
  );
}

export interface TurnProps {
  turn: Turn;
  last: boolean;
  scope: AskScope;
  scopeText: string;
  onCite: (t: CiteTarget) => void;
  onRetry: (answer: AskMessage) => void;
  canEdit: boolean;
  onEdit: (question: AskMessage, text: string) => void;
  editing: boolean;
  setEditing: (on: boolean) => void;
  sending: boolean;
}

export function TurnView(p: TurnProps) {
  const { question, answer } = p.turn;
  const liveText = useLive((s) => (answer ? s.answers[answer.id] : undefined));
  const liveCitations = useLive((s) => (answer ? s.citations[answer.id] : undefined));
  const liveReasoning = useLive((s) => (answer ? s.reasonings[answer.id] : undefined));
  const streaming = answer?.state === "streaming";
  const full = answer ? combinedText(answer, liveText) : "";
  const citations = answer ? answerCitations(answer, liveCitations) : [];
  const reasoning = answer ? answerReasoning(answer, liveReasoning, undefined) : null;
  const visible = streaming ? cutPartialMarker(full) : full;
  const revealed = useReveal(visible, streaming);
  const shownText = visible.slice(0, revealed);
  const settled = !!answer && !streaming && revealed >= visible.length;
  const single = isSingle(p.scope, citations);
  const [draft, setDraft] = useState(question.text);
  const editor = useRef<HTMLTextAreaElement>(null);
  const editButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!p.editing) return;
    setDraft(question.text);
    const el = editor.current;
    el?.focus();
    el?.setSelectionRange(el.value.length, el.value.length);
    el?.scrollIntoView({ block: "nearest" });
  }, [p.editing]); // eslint-disable-line react-hooks/exhaustive-deps
  const canSend = draft.trim() !== "" && draft.trim() !== question.text.trim() && !p.sending;
  const closeEditor = () => {
    p.setEditing(false);
    setTimeout(() => editButton.current?.focus(), 0);
  };
  const sources = useMemo(() => {
    const seen: Citation[] = [];
    for (const c of citations) if (!seen.some((s) => s.meetingId === c.meetingId)) seen.push(c);
    return seen;
  }, [citations]);
  const hasDetails = !!answer && (answer.steps.length > 0 || answer.searched.length > 0 || !!reasoning);
  // Focus inside the streaming details would fall to the page when they are replaced: give it to their summary.
  const focusInDetails = useRef(false);
  const summary = useRef<HTMLElement>(null);
  useEffect(() => {
    if (streaming || !focusInDetails.current) return;
    focusInDetails.current = false;
    if (document.activeElement === null || document.activeElement === document.body) summary.current?.focus();
  }, [streaming]);
  return (
    <section className="ask-turn" data-turn={question.id}>
      <div className="question">
        {p.editing ? (
          <div className="question-editor">
            <textarea
              ref={editor}
              aria-label="编辑消息"
              maxLength={maxQuestionChars}
              value={draft}
              readOnly={p.sending}
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={(e) => {
                if (e.nativeEvent.isComposing) return;
                if (e.key === "Enter" && !e.shiftKey) {
                  e.preventDefault();
                  if (canSend) p.onEdit(question, draft);
                } else if (e.key === "Escape" && !p.sending) {
                  e.preventDefault();
                  closeEditor();
                }
              }}
            />
            <div className="question-editor-bar">
              <Button variant="ghost" disabled={p.sending} onClick={closeEditor}>
                取消
              </Button>
              <Button variant="primary" disabled={!canSend} loading={p.sending} onClick={() => p.onEdit(question, draft)}>
                在新对话中发送
              </Button>
            </div>
          </div>
        ) : (
          <>
            <div className="question-text">{question.text}</div>
            <div className="question-actions">
              <span className="muted">{formatDayTime(question.createdAt)}</span>
              <CopyButton label="复制消息" text={question.text} />
              <IconButton ref={editButton} label="编辑消息" size="small" disabled={!p.canEdit} onClick={() => p.setEditing(true)}>
                <Icon name="edit" size={14} />
              </IconButton>
            </div>
          </>
        )}
      </div>
      {answer ? (
        <div className="answer" aria-busy={streaming}>
          {streaming ? (
            <>
              {hasDetails ? (
                <div
                  onFocus={() => (focusInDetails.current = true)}
                  onBlur={(e) => {
                    // A focused element that disappears leaves no next target: that still counts as inside.
                    if (e.relatedTarget && !e.currentTarget.contains(e.relatedTarget)) focusInDetails.current = false;
                  }}
                >
                  <Details message={answer} citations={citations} reasoning={reasoning} streaming hasText={!!full} />
                </div>
              ) : null}
              <div className="answer-status">
                <Spinner />
                <span>{full ? "正在回答" : reasoning || answer.steps.length || answer.searched.length ? "正在思考" : waitingLabel(p.scope, p.scopeText)}</span>
                <Elapsed since={answer.createdAt} />
              </div>
            </>
          ) : hasDetails || answer.durationMs !== null ? (
            <details className="answer-summary">
              <summary ref={summary}>{answer.durationMs !== null ? `用时 ${durationText(answer.durationMs)}` : "回答详情"}</summary>
              {hasDetails ? <Details message={answer} citations={citations} reasoning={reasoning} streaming={false} hasText={!!full} /> : null}
            </details>
          ) : null}
          {shownText ? <AnswerBody text={shownText} citations={citations} single={single} onCite={p.onCite} caret={streaming || revealed < visible.length} /> : null}
          {answer.error ? (
            answer.error.startsWith("已停止") ? <p className="muted">{answer.error}</p> : <p className="answer-error">回答失败：{answer.error}</p>
          ) : null}
          {settled ? (
            <div className="answer-footer">
              {answer.text ? <CopyButton label="复制回答" text={copyAnswerText(answer.text, answer.citations)} /> : null}
              {p.last && answer.state === "failed" ? (
                <Button variant="ghost" icon={<Icon name="refresh" size={14} />} onClick={() => p.onRetry(answer)}>
                  重试
                </Button>
              ) : null}
              <span className="muted">{formatDayTime(answer.createdAt)}</span>
              {!single && answer.searched.length === 0 && sources.length > 0 ? (
                <span className="answer-sources muted">
                  出处
                  {sources.slice(0, 3).map((c) => (
                    <a key={c.meetingId} href={`#/meetings/${encodeURIComponent(c.meetingId)}`}>
                      「{c.meetingTitle}」
                    </a>
                  ))}
                  {sources.length > 3 ? `等 ${sources.length} 场会议` : null}
                </span>
              ) : null}
              <div className="fill" />
              {answer.model ? <span className="muted answer-model">{modelLabel({ serviceId: "", model: answer.model, effort: answer.effort })}</span> : null}
            </div>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}

// ---- the conversation ---------------------------------------------------------------------

export interface ConversationProps {
  threadId: string;
  scope: AskScope;
  compact?: boolean;
  onCite: (t: CiteTarget) => void;
  onForked: (threadId: string) => void;
  leading?: ReactNode;
}

export function Conversation({ threadId, scope, compact, onCite, onForked, leading }: ConversationProps) {
  const messages = useQuery(queries.askMessages(threadId));
  const meetings = useQuery(queries.meetings()).data;
  const folders = useQuery(queries.folders()).data;
  const turns = useMemo(() => pairTurns(messages.data ?? []), [messages.data]);
  const streamingAnswer = (messages.data ?? []).find((m) => m.role === "assistant" && m.state === "streaming");
  const thread = useQuery(queries.askThreads()).data?.find((t) => t.id === threadId);
  const settings = useQuery(queries.settings()).data;
  // Only a model the user picked here is sent; otherwise the server keeps the thread's own.
  const [picked, setPicked] = useState<ModelChoice | null>(null);
  const pick = (choice: ModelChoice) => {
    setPicked(choice);
    clearPrediction(threadId);
  };
  const { ask, pending } = useAsk({ threadId, scope, draftKey: threadId, model: picked });
  const edit = useAsk({ threadId, scope, draftKey: threadId, model: picked, onStarted: (t) => onForked(t.id) });
  const stop = useStopAnswer();
  const retry = useRetryAnswer(threadId);
  const [editing, setEditing] = useState<string | null>(null);
  const prediction = useLive(selectPrediction(threadId));
  const lastAnswer = turns.length > 0 ? turns[turns.length - 1].answer : null;
  const suggestion = lastAnswer?.state === "done" && prediction?.messageId === lastAnswer.id ? prediction.question : undefined;
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  // A question asked here is brought up to the top of the view, keeping 64 px of the turn before it.
  const anchor = useRef<string | null>(null);
  const seenTurns = useRef<number | null>(null);
  if (messages.data) {
    if (seenTurns.current !== null && turns.length > seenTurns.current) anchor.current = turns[turns.length - 1].question.id;
    seenTurns.current = turns.length;
  }
  const [edges, setEdges] = useState({ top: true, bottom: true });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !pinned.current) return;
    const bottom = el.scrollHeight - el.clientHeight;
    const turn = anchor.current ? el.querySelector<HTMLElement>(`[data-turn="${CSS.escape(anchor.current)}"]`) : null;
    // Until the answer fills the view the bottom follows it; then the question stays where it reached.
    el.scrollTop = turn ? Math.min(bottom, turn.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop - 64) : bottom;
  });
  const release = () => {
    pinned.current = false;
    anchor.current = null;
  };
  const label = scopeLabel(scope, folders, meetings);

  let body: ReactNode;
  if (messages.isPending) body = <Skeleton lines={3} />;
  else if (messages.isError && !messages.data)
    body = (
      <EmptyState
        title="对话加载失败"
        description={errorMessage(messages.error)}
        actions={
          <Button variant="outline" onClick={() => void messages.refetch()}>
            重试
          </Button>
        }
      />
    );
  else
    body = turns.map((turn, i) => (
      <TurnView
        key={turn.question.id}
        turn={turn}
        last={i === turns.length - 1}
        scope={scope}
        scopeText={label}
        onCite={onCite}
        onRetry={(answer) => retry.mutate({ message: answer, model: picked })}
        canEdit={!streamingAnswer && !pending && editing === null}
        editing={editing === turn.question.id}
        setEditing={(on) => setEditing(on ? turn.question.id : null)}
        onEdit={(question, text) => edit.ask(text, question.id)}
        sending={edit.pending}
      />
    ));
  const stopIt = () => streamingAnswer && stop.mutate(streamingAnswer.id);
  return (
    <div className={`conversation${compact ? " compact" : ""}`}>
      <div
        className="conversation-scroll"
        ref={scroller}
        onWheel={release}
        onTouchMove={release}
        onKeyDown={(e) => {
          if (["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "].includes(e.key) && !(e.target instanceof HTMLTextAreaElement || e.target instanceof HTMLInputElement)) release();
        }}
        // Pressing on the scroll bar itself (not on the turns) drags the view.
        onPointerDown={(e) => e.target === e.currentTarget && release()}
        onScroll={(e) => {
          const el = e.currentTarget;
          const bottom = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
          if (bottom && !anchor.current) pinned.current = true;
          const top = el.scrollTop < 8;
          if (top !== edges.top || bottom !== edges.bottom) setEdges({ top, bottom });
        }}
      >
        <div className="conversation-turns">{body}</div>
      </div>
      {!edges.top || !edges.bottom ? (
        <div className="conversation-jumps">
          {!edges.top ? (
            <IconButton label="回到开头" size="small" variant="outline" onClick={() => scroller.current?.scrollTo({ top: 0, behavior: "smooth" })}>
              <Icon name="up" size={14} />
            </IconButton>
          ) : null}
          {!edges.bottom ? (
            <IconButton
              label="跳到最新"
              size="small"
              variant="outline"
              onClick={() => {
                pinned.current = true;
                anchor.current = null;
                const el = scroller.current;
                el?.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
              }}
            >
              <Icon name="down" size={14} />
            </IconButton>
          ) : null}
        </div>
      ) : null}
      <div role="status" className="sr-only">
        {streamingAnswer ? "正在回答" : ""}
      </div>
      <div className="conversation-composer">
        <Composer
          draftKey={threadId}
          label="继续对话"
          placeholder="继续对话"
          answering={!!streamingAnswer}
          pending={pending}
          disabled={editing !== null}
          suggestion={suggestion}
          onAcceptSuggestion={() => clearPrediction(threadId)}
          onSubmit={(text) => {
            pinned.current = true;
            ask(text);
          }}
          onStop={stopIt}
          leading={leading}
          layoutId={compact ? undefined : "ask-composer"}
          trailing={<AskModelPickers value={shownModel(picked, thread, settings)} onChange={pick} />}
        />
      </div>
    </div>
  );
}
