// The meeting information in the inspector: status rows, the assistant's
// proposed changes to the action items, each speaker's share of speaking
// time and a small preview of the first chart.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { errorMessage } from "../../api/client";
import type { ActionItem, ChangeSet, MeetingDetail, Proposal, TranscriptView } from "../../api/types";
import { Button, IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import { formatDuration } from "../../lib/format";
import { askReady } from "../../features/ask/state";
import { ModelGuide } from "../../features/settings/pickers";
import { jobOfMeeting, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { useApplyChanges, useProposeChanges, useRejectChanges, useStopChanges, useUndoChanges } from "./change-mutations";
import { FolderPicker } from "../../features/meetings/meeting-header";
import { DueControl, OwnerControl, type Person } from "./minutes/action-controls";
import { seriesColors, speakerColor, valueLabel } from "../../features/meetings/assembly";
import { RefChips } from "../../features/meetings/sentence";
import { SpeakerMenu } from "./transcript-speakers";
import {
  applyBody,
  collapse,
  editable,
  firstChart,
  linePoints,
  opLabels,
  rejectIds,
  reviewing,
  rowStates,
  shownFields,
  speakingShares,
  statusTexts,
  stepText,
  type Fields,
  type RowState,
} from "./side-panel-logic";

function StateRow({ name, state, detail }: { name: string; state: RowState; detail?: string | null }) {
  const text = detail ? `${state.label} · ${detail}` : state.label;
  return (
    <>
      <dt>{name}</dt>
      <dd className="state-row" title={text}>
        <span className={`state-dot tone-${state.tone}`} aria-hidden="true" />
        <span className="truncate-1">{text}</span>
      </dd>
    </>
  );
}

function InfoRows({ detail }: { detail: MeetingDetail }) {
  const m = detail.meeting;
  const job = useLive((s) => jobOfMeeting(s.jobs, m.id));
  const states = rowStates(m, job?.state === "queued", m.hasMinutes);
  const transcriptModel = detail.transcriptVersions.find((v) => v.current)?.model;
  const minutesModel = detail.minutes ? [detail.minutes.model, detail.minutes.effort].filter(Boolean).join(" · ") : null;
  return (
    <dl>
      <dt>文件夹</dt>
      <dd>
        <FolderPicker detail={detail} />
      </dd>
      {states.recording ? (
        <StateRow name="录音" state={states.recording} />
      ) : m.durationMs > 0 ? (
        <>
          <dt>录音</dt>
          <dd>
            {formatDuration(m.durationMs)} · {m.source === "imported" ? "导入" : "本机录制"}
          </dd>
        </>
      ) : null}
      {states.transcript ? <StateRow name="转写" state={states.transcript} detail={states.transcript.tone === "done" ? transcriptModel : null} /> : null}
      {states.minutes ? <StateRow name="纪要" state={states.minutes} detail={states.minutes.tone === "done" ? minutesModel : null} /> : null}
    </dl>
  );
}

function useElapsed(since: number, running: boolean) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [running]);
  return Math.max(0, Math.floor((now - since) / 1000));
}

function Running({ set }: { set: ChangeSet }) {
  const seconds = useElapsed(set.createdAt, true);
  return (
    <div className="assist-progress" role="status">
      {set.steps.map((s, i) => (
        <div key={i} className="assist-step">
          <Icon name="check" size={12} />
          <span>{stepText(s)}</span>
        </div>
      ))}
      <div className="assist-step running">
        <span className="state-dot tone-active" aria-hidden="true" />
        <span>正在生成建议</span>
        <span className="muted tabular">{seconds} 秒</span>
      </div>
    </div>
  );
}

function OldValue({ text }: { text: string }) {
  return (
    <span className="old-value">
      <span className="sr-only">原为</span>
      <s>{text}</s>
      <span aria-hidden="true"> → </span>
    </span>
  );
}

function ProposalRow({ proposal, fields, review, checked, onCheck, onEdit, people }: {
  proposal: Proposal;
  fields: Fields | null;
  review: boolean;
  checked: boolean;
  onCheck: (checked: boolean) => void;
  onEdit: (fields: Fields) => void;
  people: Person[];
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const button = useRef<HTMLButtonElement | null>(null);
  const label = opLabels[proposal.op.type] ?? proposal.op.type;
  const canEdit = editable(proposal);
  const before = proposal.before;
  const old = proposal.op.type === "editAction" && before ? before : null;
  const dimmed = proposal.status === "rejected" || proposal.status === "undone";
  const close = (commit: boolean, byKeyboard: boolean) => {
    if (commit && fields) {
      const text = collapse(draft);
      if (text && text !== fields.text) onEdit({ ...fields, text });
    }
    setEditing(false);
    if (byKeyboard) requestAnimationFrame(() => button.current?.focus());
  };
  const item: ActionItem | null = fields ? { id: proposal.id, text: fields.text, owner: fields.owner, due: fields.due, done: false, refs: [] } : null;
  return (
    <li className={`proposal${dimmed ? " dimmed" : ""}`} data-status={proposal.status}>
      <div className="proposal-mark">
        {review && proposal.status === "pending" ? (
          <input type="checkbox" checked={checked} aria-label={`选择：${label}「${fields?.text ?? ""}」`} onChange={(e) => onCheck(e.target.checked)} />
        ) : proposal.status === "applied" ? (
          <Icon name="check" size={14} />
        ) : proposal.status === "conflict" ? (
          <Icon name="alert" size={14} />
        ) : null}
      </div>
      <div className="proposal-body">
        <div className="proposal-head">
          <span className={`proposal-kind kind-${proposal.op.type}`}>{label}</span>
          {proposal.status !== "pending" ? <span className={`proposal-status status-${proposal.status}`}>{statusTexts[proposal.status]}</span> : null}
        </div>
        {fields ? (
          <div className="proposal-text">
            {old && old.text !== fields.text ? <OldValue text={old.text} /> : null}
            {editing ? (
              <textarea
                className="text-input full"
                aria-label={`${label}的待办内容`}
                autoFocus
                rows={2}
                value={draft}
                onChange={(e) => setDraft(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                    e.preventDefault();
                    close(true, true);
                  } else if (e.key === "Escape") {
                    e.preventDefault();
                    e.stopPropagation();
                    close(false, true);
                  }
                }}
                onBlur={() => close(true, false)}
              />
            ) : (
              <span>{fields.text}</span>
            )}
            {canEdit && !editing ? (
              <IconButton
                ref={button}
                label="修改内容"
                className="sm"
                onClick={() => {
                  setDraft(fields.text);
                  setEditing(true);
                }}
              >
                <Icon name="edit" size={13} />
              </IconButton>
            ) : null}
          </div>
        ) : null}
        {fields && item ? (
          <div className="proposal-fields">
            {old && (old.owner ?? null) !== (fields.owner ?? null) ? <OldValue text={old.owner ?? "无负责人"} /> : null}
            {canEdit ? (
              <OwnerControl item={item} people={people} editable onChange={(owner) => onEdit({ ...fields, owner })} />
            ) : fields.owner ? (
              <span className="action-chip">{fields.owner}</span>
            ) : old ? (
              <span className="muted">无负责人</span>
            ) : null}
            {old && (old.due ?? null) !== (fields.due ?? null) ? <OldValue text={old.due ?? "无截止日期"} /> : null}
            {canEdit ? (
              <DueControl item={item} editable onChange={(due) => onEdit({ ...fields, due })} />
            ) : fields.due ? (
              <span className="action-chip">{fields.due}</span>
            ) : old ? (
              <span className="muted">无截止日期</span>
            ) : null}
          </div>
        ) : null}
        <div className="proposal-reason">
          <span>{proposal.reason}</span>
          <RefChips refs={proposal.refs} max={1} />
        </div>
      </div>
    </li>
  );
}

function Suggestions({ meetingId, people }: { meetingId: string; people: Person[] }) {
  const query = useQuery(queries.changeSet(meetingId));
  const settings = useQuery(queries.settings());
  const propose = useProposeChanges();
  const stop = useStopChanges();
  const apply = useApplyChanges();
  const undo = useUndoChanges();
  const reject = useRejectChanges();
  const set = query.data;
  const [review, setReview] = useState<{ id: string | null; unchecked: Set<string>; edits: Record<string, Fields> }>({ id: null, unchecked: new Set(), edits: {} });
  const [error, setError] = useState<string | null>(null);
  const [stepsOpen, setStepsOpen] = useState(false);
  const section = useRef<HTMLElement | null>(null);
  const heading = useRef<HTMLHeadingElement | null>(null);
  const actionsRow = useRef<HTMLDivElement | null>(null);

  const setId = set?.id ?? null;
  if (review.id !== setId) setReview({ id: setId, unchecked: new Set(), edits: {} });

  // When the focused control goes away or is disabled, the focus moves on.
  const handOff = () =>
    requestAnimationFrame(() => {
      const root = section.current;
      const active = document.activeElement as HTMLElement | null;
      if (!root) return;
      const lost = !active || active === document.body || (root.contains(active) && (active as HTMLButtonElement).disabled);
      if (!lost) return;
      const next = actionsRow.current?.querySelector<HTMLButtonElement>("button:not([disabled]):not([data-no-focus])");
      (next ?? heading.current)?.focus();
    });
  const run = <T,>(p: Promise<T>) => {
    const hadFocus = !!section.current?.contains(document.activeElement);
    p.then(
      () => setError(null),
      (e: unknown) => setError(errorMessage(e)),
    ).finally(() => {
      if (hadFocus) handOff();
    });
  };

  const configured = askReady(settings.data);

  let body: ReactNode = null;
  if (query.isError) {
    body = (
      <div className="assist-error">
        <p className="inline-error">{errorMessage(query.error)}</p>
        <Button variant="outline" className="sm" onClick={() => query.refetch()}>
          重试
        </Button>
      </div>
    );
  } else if (query.isPending) {
    body = null;
  } else if (!set) {
    body = !configured && settings.data ? (
      <ModelGuide description="处理建议需要大模型。可选择在线服务商或本机模型" />
    ) : (
      <>
        <p className="muted small">根据纪要和原话，提出待办的新增、修改、完成和删除</p>
        <div className="assist-actions" ref={actionsRow}>
          <Button variant="outline" className="sm" loading={propose.isPending} onClick={() => run(propose.mutateAsync(meetingId))}>
            生成建议
          </Button>
        </div>
        {error ? <p className="inline-error" role="alert">{error}</p> : null}
      </>
    );
  } else {
    const inReview = reviewing(set);
    const pending = set.proposals.filter((p) => p.status === "pending");
    const checkedCount = pending.filter((p) => !review.unchecked.has(p.id)).length;
    const busy = propose.isPending || stop.isPending || apply.isPending || undo.isPending || reject.isPending;
    const someUnchecked = pending.some((p) => review.unchecked.has(p.id));
    const closed = set.status === "done" || set.status === "failed";
    body = (
      <>
        {set.status === "running" ? (
          <Running set={set} />
        ) : set.steps.length > 0 ? (
          <div className="assist-steps">
            <button type="button" className="link-button" aria-expanded={stepsOpen} onClick={() => setStepsOpen((o) => !o)}>
              <Icon name={stepsOpen ? "down" : "forward"} size={12} />
              {set.model ? `生成过程 · ${set.model}` : "生成过程"}
            </button>
            {stepsOpen ? (
              <ul className="assist-step-list">
                {set.steps.map((s, i) => (
                  <li key={i}>{stepText(s)}</li>
                ))}
              </ul>
            ) : null}
          </div>
        ) : null}
        {set.status === "failed" && set.error ? <p className="inline-error">无法生成建议：{set.error}</p> : null}
        {set.note ? <p className="assist-note">{set.note}</p> : null}
        {set.proposals.length > 0 ? (
          <ul className="proposal-list" aria-label="建议列表">
            {set.proposals.map((p) => (
              <ProposalRow
                key={p.id}
                proposal={p}
                fields={review.edits[p.id] ?? shownFields(p)}
                review={inReview}
                checked={!review.unchecked.has(p.id)}
                people={people}
                onCheck={(checked) =>
                  setReview((r) => {
                    const unchecked = new Set(r.unchecked);
                    if (checked) unchecked.delete(p.id);
                    else unchecked.add(p.id);
                    return { ...r, unchecked };
                  })
                }
                onEdit={(fields) => setReview((r) => ({ ...r, edits: { ...r.edits, [p.id]: fields } }))}
              />
            ))}
          </ul>
        ) : null}
        <div className="assist-actions" ref={actionsRow}>
          {set.status === "running" ? (
            <Button variant="outline" className="sm" loading={stop.isPending} onClick={() => run(stop.mutateAsync({ id: set.id, meetingId }))}>
              停止
            </Button>
          ) : null}
          {inReview ? (
            <Button
              variant="primary"
              className="sm"
              disabled={checkedCount === 0 || busy}
              loading={apply.isPending}
              onClick={() => run(apply.mutateAsync({ id: set.id, body: applyBody(set, review.unchecked, review.edits) }))}
            >
              执行所选
            </Button>
          ) : null}
          {set.undoable ? (
            <Button variant={inReview ? "ghost" : "outline"} className="sm" disabled={busy} loading={undo.isPending} onClick={() => run(undo.mutateAsync(set.id))}>
              撤销
            </Button>
          ) : null}
          {inReview && someUnchecked ? (
            <Button
              variant="ghost"
              className="sm"
              data-no-focus=""
              disabled={busy}
              loading={reject.isPending}
              onClick={() => run(reject.mutateAsync({ id: set.id, ids: rejectIds(set, review.unchecked) }))}
            >
              {checkedCount === 0 ? "全部拒绝" : "拒绝其余"}
            </Button>
          ) : null}
          {closed ? (
            <Button
              variant={set.status === "failed" || !set.undoable ? "outline" : "ghost"}
              className="sm"
              disabled={busy}
              loading={propose.isPending}
              onClick={() => run(propose.mutateAsync(meetingId))}
            >
              {set.status === "failed" ? "重试" : "重新生成"}
            </Button>
          ) : null}
        </div>
        {error ? <p className="inline-error" role="alert">{error}</p> : null}
      </>
    );
  }
  return (
    <section className="info-section assist" ref={section} aria-labelledby="assist-heading">
      <h4 id="assist-heading" className="info-heading" tabIndex={-1} ref={heading}>
        处理建议
      </h4>
      {body}
    </section>
  );
}

function Shares({ transcript, detail }: { transcript: TranscriptView; detail: MeetingDetail }) {
  const shares = speakingShares(transcript.speakers, transcript.segments);
  if (shares.length === 0) return null;
  return (
    <section className="info-section" aria-labelledby="shares-heading">
      <h4 id="shares-heading" className="info-heading">
        发言占比
      </h4>
      <ul className="share-list">
        {shares.map(({ speaker, share }) => (
          <li key={speaker.index} className="share-row">
            <span className="share-dot" style={{ background: speakerColor(speaker.index) }} aria-hidden="true" />
            {transcript.versionId ? (
              <SpeakerMenu
                speaker={speaker}
                speakers={transcript.speakers}
                segments={transcript.segments}
                attendees={detail.attendees}
                offerGuess={false}
                onGuess={() => undefined}
                versionId={transcript.versionId}
                meetingId={detail.meeting.id}
                trigger={
                  <button type="button" className="share-name speaker-name truncate-1" aria-label={`${speaker.name}，重命名或合并`}>
                    {speaker.name}
                  </button>
                }
              />
            ) : (
              <span className="share-name truncate-1">{speaker.name}</span>
            )}
            <span className="share-bar" aria-hidden="true">
              <span style={{ width: `${share * 100}%`, background: speakerColor(speaker.index) }} />
            </span>
            <span className="share-value tabular">{Math.round(share * 100)}%</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function ChartPreview({ detail, onOpen }: { detail: MeetingDetail; onOpen?: (blockId: string) => void }) {
  const chart = firstChart(detail.minutes?.blocks ?? []);
  if (!chart) return null;
  const colors = seriesColors(chart.series.length, chart.kind === "line" ? "line" : "bar");
  const numbers = chart.series.flatMap((s) => s.values.filter((v): v is number => typeof v === "number"));
  const largest = Math.max(0, ...numbers);
  const last = chart.series[chart.series.length - 1];
  let drawing: ReactNode;
  if (chart.kind === "bar" && chart.labels.length <= 6) {
    drawing = (
      <div className="mini-bars">
        {chart.labels.map((label, i) => {
          const top = last?.values[i];
          return (
            <div key={i} className="mini-column">
              <span className="mini-value tabular">{typeof top === "number" ? valueLabel(top, chart.unit) : ""}</span>
              <div className="mini-bar-group">
                {chart.series.map((s, j) => {
                  const v = s.values[i];
                  const h = typeof v === "number" && largest > 0 ? Math.max(2, (v / largest) * 100) : 0;
                  return <span key={j} className="mini-bar" style={{ height: `${h}%`, background: colors[j] }} />;
                })}
              </div>
              <span className="mini-label truncate-1">{label}</span>
            </div>
          );
        })}
      </div>
    );
  } else {
    const lines = linePoints(chart);
    const first = last?.values.find((v) => typeof v === "number");
    const final = [...(last?.values ?? [])].reverse().find((v) => typeof v === "number");
    drawing = (
      <div className="mini-line">
        <div className="mini-ends tabular">
          <span>{typeof first === "number" ? String(first) : ""}</span>
          <span>{typeof final === "number" ? String(final) : ""}</span>
        </div>
        <svg viewBox="0 0 240 72" preserveAspectRatio="none" aria-hidden="true">
          {lines.map((pts, j) => (
            <polyline key={j} fill="none" stroke={colors[j]} strokeWidth={2} vectorEffect="non-scaling-stroke" points={pts.map((p) => `${p.x},${p.y}`).join(" ")} />
          ))}
        </svg>
        <div className="mini-ends muted">
          <span>{chart.labels[0]}</span>
          <span>{chart.labels[chart.labels.length - 1]}</span>
        </div>
      </div>
    );
  }
  const content = (
    <>
      <div className="mini-title">
        <span className="truncate-1">{chart.title}</span>
        {chart.unit ? <span className="muted">{chart.unit}</span> : null}
      </div>
      {drawing}
    </>
  );
  return (
    <section className="info-section" aria-label="图表预览">
      {onOpen ? (
        <button type="button" className="chart-preview" aria-label={`${chart.title}，在纪要里查看`} onClick={() => onOpen(chart.id)}>
          {content}
        </button>
      ) : (
        <div className="chart-preview">{content}</div>
      )}
    </section>
  );
}

export function MeetingInfoPanel({ detail, transcript, onOpenChart }: { detail: MeetingDetail; transcript: TranscriptView | undefined; onOpenChart?: (blockId: string) => void }) {
  const m = detail.meeting;
  const people: Person[] = (transcript?.speakers ?? []).filter((s) => s.named).map((s) => ({ name: s.name, index: s.index }));
  for (const a of detail.attendees) if (!people.some((p) => p.name === a)) people.push({ name: a, index: null });
  return (
    <div className="meeting-info">
      <InfoRows detail={detail} />
      {m.hasTranscript && (m.status === "ready" || m.status === "failed") ? <Suggestions meetingId={m.id} people={people} /> : null}
      {transcript ? <Shares transcript={transcript} detail={detail} /> : null}
      <ChartPreview detail={detail} onOpen={onOpenChart} />
    </div>
  );
}
