// A conversation: its turns, the prediction of the next question and the
// composer below them.

import { useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { AskScope, ModelChoice } from "../../api/types";
import { errorMessage } from "../../api/client";
import { Button, IconButton, Skeleton } from "../../components/button";
import { Icon } from "../../components/icons";
import { EmptyState } from "../../components/page";
import { selectPrediction, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { pairTurns, scopeLabel } from "./logic";
import { clearPrediction, shownModel, useAsk, useRetryAnswer, useStopAnswer } from "./state";
import { Composer } from "./composer";
import { AskModelPickers } from "./pickers";
import type { CiteTarget } from "./answer-body";
import { TurnView } from "./turn";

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
