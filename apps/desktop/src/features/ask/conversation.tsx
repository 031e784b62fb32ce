// A conversation: its turns, the prediction of the next question and the
// composer below them.

import { useMemo, useState } from "react";
import type { ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { AskScope, ModelChoice } from "../../api/types";
import { errorMessage } from "../../api/client";
import { Button, Skeleton } from "../../components/button";
import { EmptyState } from "../../components/page";
import { selectPrediction, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { pairTurns, scopeLabel } from "./logic";
import { clearPrediction, shownModel, useAsk, useRetryAnswer, useStopAnswer } from "./state";
import { Composer } from "./composer";
import { AskModelPickers } from "./pickers";
import type { CiteTarget } from "./answer-body";
import { TurnView } from "./turn";
import { JumpButtons, useConversationScroll } from "./conversation-scroll";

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
  const { scroller, edges, release, pin, onScroll, toLatest } = useConversationScroll(turns, !!messages.data);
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
        onScroll={onScroll}
      >
        <div className="conversation-turns">{body}</div>
      </div>
      <JumpButtons edges={edges} scroller={scroller} toLatest={toLatest} />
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
            pin();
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
