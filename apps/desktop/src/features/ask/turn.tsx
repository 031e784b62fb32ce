// A question with its answer as it streams in: the details (reasoning,
// steps, meetings searched), the body, and the footer with copy and retry.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { AskMessage, AskScope, Citation } from "../../api/types";
import { Button, IconButton, Spinner } from "../../components/button";
import { Icon } from "../../components/icons";
import { toast } from "../../state/toasts";
import { formatDayTime } from "../../lib/format";
import { answerCitations, answerReasoning, useLive } from "../../state/live";
import { combinedText, copyAnswerText, cutPartialMarker, durationText, isSingle, maxQuestionChars, safeCut, stepLabel, waitingLabel } from "./logic";
import type { Turn } from "./logic";
import { modelLabel } from "../settings/models";
import { AnswerBody, type CiteTarget } from "./answer-body";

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

interface QuestionProps {
  question: AskMessage;
  editing: boolean;
  setEditing: (on: boolean) => void;
  canEdit: boolean;
  sending: boolean;
  onEdit: (question: AskMessage, text: string) => void;
}

/** A question, or its editor: a changed question is sent in a new conversation. */
function QuestionView({ question, editing, setEditing, canEdit, sending, onEdit }: QuestionProps) {
  const [draft, setDraft] = useState(question.text);
  const editor = useRef<HTMLTextAreaElement>(null);
  const editButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!editing) return;
    setDraft(question.text);
    const el = editor.current;
    el?.focus();
    el?.setSelectionRange(el.value.length, el.value.length);
    el?.scrollIntoView({ block: "nearest" });
  }, [editing]); // eslint-disable-line react-hooks/exhaustive-deps
  const canSend = draft.trim() !== "" && draft.trim() !== question.text.trim() && !sending;
  const closeEditor = () => {
    setEditing(false);
    setTimeout(() => editButton.current?.focus(), 0);
  };
  return (
    <div className="question">
      {editing ? (
        <div className="question-editor">
          <textarea
            ref={editor}
            aria-label="编辑消息"
            maxLength={maxQuestionChars}
            value={draft}
            readOnly={sending}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.nativeEvent.isComposing) return;
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                if (canSend) onEdit(question, draft);
              } else if (e.key === "Escape" && !sending) {
                e.preventDefault();
                closeEditor();
              }
            }}
          />
          <div className="question-editor-bar">
            <Button variant="ghost" disabled={sending} onClick={closeEditor}>
              取消
            </Button>
            <Button variant="primary" disabled={!canSend} loading={sending} onClick={() => onEdit(question, draft)}>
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
            <IconButton ref={editButton} label="编辑消息" size="small" disabled={!canEdit} onClick={() => setEditing(true)}>
              <Icon name="edit" size={14} />
            </IconButton>
          </div>
        </>
      )}
    </div>
  );
}

/** Under a settled answer: copy, retry of the last failed one, its time, the meetings it cites and its model. */
function AnswerFooter({ answer, citations, single, last, onRetry }: { answer: AskMessage; citations: Citation[]; single: boolean; last: boolean; onRetry: (answer: AskMessage) => void }) {
  const sources = useMemo(() => {
    const seen: Citation[] = [];
    for (const c of citations) if (!seen.some((s) => s.meetingId === c.meetingId)) seen.push(c);
    return seen;
  }, [citations]);
  return (
    <div className="answer-footer">
      {answer.text ? <CopyButton label="复制回答" text={copyAnswerText(answer.text, answer.citations)} /> : null}
      {last && answer.state === "failed" ? (
        <Button variant="ghost" icon={<Icon name="refresh" size={14} />} onClick={() => onRetry(answer)}>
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
  const queued = useLive((s) => (answer ? s.waiting[answer.id] === true : false));
  const streaming = answer?.state === "streaming";
  const full = answer ? combinedText(answer, liveText) : "";
  const citations = answer ? answerCitations(answer, liveCitations) : [];
  const reasoning = answer ? answerReasoning(answer, liveReasoning, undefined) : null;
  const visible = streaming ? cutPartialMarker(full) : full;
  const revealed = useReveal(visible, streaming);
  const shownText = visible.slice(0, revealed);
  const settled = !!answer && !streaming && revealed >= visible.length;
  const single = isSingle(p.scope, citations);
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
      <QuestionView
        question={question}
        editing={p.editing}
        setEditing={p.setEditing}
        canEdit={p.canEdit}
        sending={p.sending}
        onEdit={p.onEdit}
      />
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
                <span>
                  {full
                    ? "正在回答"
                    : reasoning || answer.steps.length || answer.searched.length
                      ? "正在思考"
                      : queued
                        ? "排队等待中…"
                        : waitingLabel(p.scope, p.scopeText)}
                </span>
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
          {settled ? <AnswerFooter answer={answer} citations={citations} single={single} last={p.last} onRetry={p.onRetry} /> : null}
        </div>
      ) : null}
    </section>
  );
}
