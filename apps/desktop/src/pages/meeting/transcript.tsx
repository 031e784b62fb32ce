// The transcript tab: the list of turns (transcript-list), the unnamed
// speakers above it (transcript-speakers), the automatic corrections with
// their undo, the find bar; and the compact "原话" panel.

import { useRef, useState } from "react";
import type { RefObject } from "react";
import { errorMessage } from "../../api/client";
import type { MeetingDetail, SpeakerGuess, TranscriptView } from "../../api/types";
import { Button, IconButton, Skeleton } from "../../components/button";
import { ConfirmDialog } from "../../components/dialog";
import { Icon } from "../../components/icons";
import { ProgressBar, jobProgress } from "../../components/menu";
import { EmptyState } from "../../components/page";
import { formatClock } from "../../lib/format";
import { useGuessSpeakers, useRevertCorrections } from "../../features/meetings/mutations";
import { RefChips } from "../../features/meetings/sentence";
import type { FindState, FocusRequest } from "./transcript-list";
import { TranscriptList } from "./transcript-list";
import { UnnamedSpeakers } from "./transcript-speakers";
import { findMatches, usePlayer } from "../../features/meetings/turn-view";
import type { Match } from "../../features/meetings/turn-view";
import { jobOfMeeting, selectLiveLines, useLive } from "../../state/live";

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
export type { FindState, FocusRequest };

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
