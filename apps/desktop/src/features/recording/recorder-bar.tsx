// The recorder's controls: status and clock, level meters, the mark button
// and the bar that holds them, and the notice strip above it.

import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useMutation, useQuery } from "@tanstack/react-query";
import { api } from "../../api/routes";
import type { PermissionKind, RecordingPhase } from "../../api/types";
import { Button, IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import { Popover } from "../../components/menu";
import { Tooltip } from "../../components/tooltip";
import { formatClock } from "../../lib/format";
import { queries } from "../../state/queries";
import { selectRecording, useLive, type LiveRecording } from "../../state/live";
import { useRecordingControl } from "./mutations";

export const phaseLabels: Record<RecordingPhase, string> = {
  starting: "正在开始",
  recording: "正在录音",
  paused: "已暂停",
  saving: "正在保存",
};

export function RecordingStatus({ phase }: { phase: RecordingPhase }) {
  const elapsed = useLive((s) => s.elapsedMs);
  const live = phase === "recording";
  return (
    <div className="rec-status">
      <span className="rec-status-label">
        <span className={`recorder-dot${live ? " live" : ""}`} aria-hidden="true" />
        {phaseLabels[phase]}
      </span>
      <span className={`rec-clock tabular${live ? "" : " dim"}`}>{formatClock(elapsed)}</span>
    </div>
  );
}

// ---- level meters ------------------------------------------------------------------

export const meterSamples = 28;
export const heardLevel = 0.04;

export interface MeterBar {
  x: number;
  height: number;
  loud: boolean;
}

/** The bars of a meter, newest rightmost: 28 (14 compact), at least 2 px, sqrt-scaled to 18 px. */
export function meterBars(history: readonly number[], options: { compact?: boolean; paused?: boolean; enabled?: boolean }): MeterBar[] {
  const count = options.compact ? meterSamples / 2 : meterSamples;
  const recent = history.slice(-count);
  const offset = count - recent.length;
  return Array.from({ length: count }, (_, k) => {
    const level = options.enabled === false || k < offset ? 0 : recent[k - offset];
    return {
      x: 4 * k,
      height: Math.max(2, Math.round(Math.sqrt(Math.max(0, level)) * 18)),
      loud: level > heardLevel && !options.paused && options.enabled !== false,
    };
  });
}

export function meterState(enabled: boolean, heard: boolean): "有声音" | "无声音" | "未录制" {
  if (!enabled) return "未录制";
  return heard ? "有声音" : "无声音";
}

export function TrackLevelMeter({ name, track, enabled, paused, compact }: { name: string; track: "system" | "mic"; enabled: boolean; paused: boolean; compact?: boolean }) {
  const level = useLive((s) => s.levels[track]);
  const levels = useLive((s) => s.levels);
  const [history, setHistory] = useState<number[]>([]);
  const [heard, setHeard] = useState(false);
  const seen = useRef(levels);
  useEffect(() => {
    // Every new levels value is one sample, even when this track's level repeats.
    if (seen.current === levels || paused || !enabled) {
      seen.current = levels;
      return;
    }
    seen.current = levels;
    setHistory((h) => [...h, level].slice(-meterSamples));
    if (level > heardLevel) setHeard(true);
  }, [levels, level, paused, enabled]);
  const state = meterState(enabled, heard);
  const bars = meterBars(history, { compact, paused, enabled });
  const width = bars.length * 4 - 2;
  return (
    <Tooltip content={state}>
      <div className={`level-meter${enabled ? "" : " off"}`} role="meter" aria-label={`${name}：${state}`} aria-valuemin={0} aria-valuemax={1} aria-valuenow={enabled ? level : 0}>
        <span className="level-caption small">
          {name}
          {heard && enabled ? <Icon name="check" size={11} /> : null}
          {!compact && !enabled ? <span className="muted"> 未录制</span> : null}
          {!compact && enabled && !heard ? <span className="muted"> 无声音</span> : null}
        </span>
        <svg width={width} height={18} viewBox={`0 0 ${width} 18`} aria-hidden="true">
          {bars.map((b) => (
            <rect key={b.x} x={b.x} y={(18 - b.height) / 2} width={2} height={b.height} rx={1} fill={b.loud ? "var(--brand)" : "var(--border-strong)"} />
          ))}
        </svg>
      </div>
    </Tooltip>
  );
}

// ---- mark ------------------------------------------------------------------------------

export function markLabel(count: number, justMarked: boolean): string {
  const label = justMarked ? "已标记" : "标记重点";
  return count > 0 ? `${label}，共 ${count} 处` : label;
}

export function MarkButton({ marks, disabled, compact }: { marks: number; disabled: boolean; compact?: boolean }) {
  const control = useRecordingControl();
  const [justMarked, setJustMarked] = useState(false);
  const last = useRef(marks);
  useEffect(() => {
    if (marks > last.current) {
      setJustMarked(true);
      const timer = setTimeout(() => setJustMarked(false), 1500);
      last.current = marks;
      return () => clearTimeout(timer);
    }
    last.current = marks;
  }, [marks]);
  const name = markLabel(marks, justMarked);
  return (
    <Tooltip side="top" content={justMarked ? "再次点按取消" : "标记当前时刻，生成纪要时优先参考"}>
      <Button variant="ghost" className={`mark-btn${justMarked ? " marked" : ""}`} aria-label={name} disabled={disabled} onClick={() => control.mutate("mark")} icon={<Icon name="flag" size={14} />}>
        {compact ? null : <span className="bar-label">{justMarked ? "已标记" : "标记重点"}</span>}
        {marks > 0 ? <span className="tabular mark-count">{marks}</span> : null}
      </Button>
    </Tooltip>
  );
}

// ---- models ------------------------------------------------------------------------

// The same panel as the new-meeting popover's, loaded with the settings pickers on first open.
const MeetingModelsPanel = lazy(() => import("../settings/pickers").then((m) => ({ default: m.MeetingModelsPanel })));

/** The models of this recording; the transcription source stays fixed while it runs. */
export function ModelsButton() {
  const [open, setOpen] = useState(false);
  const settings = useQuery(queries.settings()).data;
  return (
    <Popover
      open={open}
      onOpenChange={setOpen}
      label="本次使用的模型"
      side="top"
      align="end"
      width={340}
      trigger={
        <Button variant="ghost" aria-label="模型" icon={<Icon name="wand" size={14} />}>
          <span className="bar-label">模型</span>
        </Button>
      }
    >
      <div className="popover-heading">本次使用的模型</div>
      {settings ? (
        <Suspense fallback={null}>
          <MeetingModelsPanel settings={settings} recording />
        </Suspense>
      ) : null}
    </Popover>
  );
}

// ---- pause and stop ----------------------------------------------------------------

export function PauseButton({ phase, icon }: { phase: RecordingPhase; icon?: boolean }) {
  const control = useRecordingControl();
  const paused = phase === "paused";
  const label = paused ? "继续" : "暂停";
  const disabled = phase === "starting" || phase === "saving" || control.isPending;
  const act = () => control.mutate(paused ? "resume" : "pause");
  if (icon) {
    return (
      <IconButton label={label} variant="outline" disabled={disabled} loading={control.isPending} onClick={act}>
        <Icon name={paused ? "play" : "pause"} />
      </IconButton>
    );
  }
  return (
    <Button variant="outline" disabled={disabled} loading={control.isPending} onClick={act} icon={<Icon name={paused ? "play" : "pause"} size={14} />}>
      {label}
    </Button>
  );
}

export function StopButton({ phase }: { phase: RecordingPhase }) {
  const control = useRecordingControl();
  const saving = phase === "saving";
  return (
    <Button variant="destructive" disabled={phase === "starting" || saving || control.isPending} loading={saving || control.isPending} onClick={() => control.mutate("stop")} icon={<Icon name="stop" size={14} />}>
      {saving ? "正在保存" : "结束"}
    </Button>
  );
}

export function RecorderBar({ recording }: { recording: LiveRecording }) {
  const phase = recording.phase;
  const paused = phase !== "recording";
  return (
    <section className="recorder-bar" aria-label="录音">
      <RecordingStatus phase={phase} />
      <TrackLevelMeter name="系统声音" track="system" enabled={recording.system} paused={paused} />
      <TrackLevelMeter name="麦克风" track="mic" enabled={recording.mic} paused={paused} />
      <span className="fill" />
      <ModelsButton />
      <MarkButton marks={recording.marks.length} disabled={phase !== "recording"} />
      <PauseButton phase={phase} />
      <StopButton phase={phase} />
    </section>
  );
}

// ---- the notice strip --------------------------------------------------------------

export type Notice =
  | { kind: "offline" }
  | { kind: "autoStop"; seconds: number }
  | { kind: "notice"; text: string };

/** The one message the strip shows, if any. */
export function chooseNotice(recording: LiveRecording, connection: string): Notice | null {
  if (recording.phase === "saving") return null;
  if (connection === "offline") return { kind: "offline" };
  if (recording.autoStopInS !== null) return { kind: "autoStop", seconds: recording.autoStopInS };
  if (recording.notice === null) return null;
  return { kind: "notice", text: recording.notice };
}

function DeniedButton({ recording }: { recording: LiveRecording }) {
  const permissions = useQuery(queries.permissions()).data;
  const opening = useMutation({ mutationFn: (kind: PermissionKind) => api.openPermissionSettings(kind) });
  if (!permissions) return null;
  let kind: PermissionKind | null = null;
  if (recording.mic && permissions.microphone === "denied") kind = "microphone";
  else if (recording.system && permissions.systemAudio === "denied") kind = "systemAudio";
  if (kind === null) return null;
  const open = kind;
  return (
    <Button variant="outline" loading={opening.isPending} onClick={() => opening.mutate(open)}>
      打开系统设置
    </Button>
  );
}

export function RecordingNotice() {
  const recording = useLive(selectRecording);
  const connection = useLive((s) => s.connection);
  const keep = useRecordingControl();
  if (!recording) return null;
  const notice = chooseNotice(recording, connection);
  if (!notice) return null;
  return (
    <div className="recording-notice" role="status">
      <Icon name="alert" size={14} />
      {notice.kind === "offline" ? <span>与后台服务断开，正在重连。录音不受影响</span> : null}
      {notice.kind === "autoStop" ? (
        <>
          <span>长时间无人发言，{notice.seconds} 秒后自动结束录音</span>
          <Button variant="outline" loading={keep.isPending} onClick={() => keep.mutate("keep")}>
            继续录音
          </Button>
        </>
      ) : null}
      {notice.kind === "notice" ? (
        <>
          <span>{notice.text}</span>
          <DeniedButton recording={recording} />
        </>
      ) : null}
    </div>
  );
}
