// The two small pages of the shell's floating windows: the mini recorder
// (#/mini) and the popover under the tray icon (#/popover). Outside the shell
// they show as cards and their buttons fall back to navigation.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useQueries, useQuery } from "@tanstack/react-query";
import { Button } from "../components/button";
import { Icon } from "../components/icons";
import { ProgressBar, jobProgress } from "../components/menu";
import { Tooltip } from "../components/tooltip";
import { useDelayedFlag } from "../lib/hooks";
import { useNavigate } from "../router/router";
import { invoke, inShell } from "../shell/bridge";
import { queries } from "../state/queries";
import { selectRecording, useLive, type LiveRecording } from "../state/live";
import type { Job } from "../api/types";
import { LiveCaptions, LiveOutline, closeMiniWindow, miniWindowReady, useLiveOutlineEnabled } from "../features/recording/live-outline";
import { MarkButton, PauseButton, RecordingStatus, StopButton } from "../features/recording/recorder-bar";
import { useRecordingSettings } from "../features/recording/start";

// ---- mini recorder -----------------------------------------------------------------

/** Whether the banner shows: the outline changed since it was acknowledged and has a topic. */
export function bannerShown(updatedAt: number | null, acknowledged: number | null, topics: number): boolean {
  return updatedAt !== null && updatedAt !== acknowledged && topics > 0;
}

function OutlineBanner({ onOpen }: { onOpen: () => void }) {
  const outline = useLive((s) => s.outline);
  const [acknowledged, setAcknowledged] = useState<number | null>(outline.updatedAt);
  const shown = bannerShown(outline.updatedAt, acknowledged, outline.topics.length);
  useEffect(() => {
    if (!shown) return;
    const timer = setTimeout(() => setAcknowledged(outline.updatedAt), 8000);
    return () => clearTimeout(timer);
  }, [shown, outline.updatedAt]);
  if (!shown) return null;
  const last = outline.topics[outline.topics.length - 1];
  return (
    <button
      type="button"
      className="outline-banner"
      onClick={() => {
        setAcknowledged(outline.updatedAt);
        onOpen();
      }}
    >
      <span>要点已更新</span>
      <span className="dim ellipsis">{last.title}</span>
    </button>
  );
}

function MiniRecording({ recording }: { recording: LiveRecording }) {
  const navigate = useNavigate();
  const detail = useQuery(queries.meeting(recording.meetingId)).data;
  const outlineEnabled = useLiveOutlineEnabled();
  const [tab, setTab] = useState<"captions" | "outline">("captions");
  const title = detail?.meeting.title || recording.title || "未命名会议";
  const phase = recording.phase;
  return (
    <>
      <header className="mini-header" data-kelvary-drag-region="deep">
        <Tooltip content={title}>
          <span className="mini-title ellipsis">{title}</span>
        </Tooltip>
        <span className="fill" />
        <button type="button" className="btn btn-ghost icon-btn sm" aria-label="返回主窗口" onClick={() => closeMiniWindow(navigate, true)}>
          <Icon name="back" size={14} />
        </button>
      </header>
      <section className="mini-controls" aria-label="录音" data-kelvary-drag-region="deep">
        <RecordingStatus phase={phase} />
        <span className="fill" />
        <MarkButton marks={recording.marks.length} disabled={phase !== "recording"} compact />
        <PauseButton phase={phase} icon />
        <StopButton phase={phase} />
      </section>
      {outlineEnabled ? (
        <div className="tab-bar mini-tabs" role="tablist" aria-label="实时内容">
          <button type="button" role="tab" className="tab" aria-selected={tab === "captions"} onClick={() => setTab("captions")}>
            字幕
          </button>
          <button type="button" role="tab" className="tab" aria-selected={tab === "outline"} onClick={() => setTab("outline")}>
            要点
          </button>
        </div>
      ) : (
        <hr className="mini-divider" />
      )}
      {tab === "captions" || !outlineEnabled ? (
        <div className="mini-pane" role={outlineEnabled ? "tabpanel" : undefined}>
          <LiveCaptions meetingId={recording.meetingId} marks={recording.marks} empty={phase === "paused" ? "已暂停" : "等待发言"} compact />
          {outlineEnabled ? <OutlineBanner onOpen={() => setTab("outline")} /> : null}
        </div>
      ) : (
        <div className="mini-pane" role="tabpanel">
          <LiveOutline bare />
        </div>
      )}
    </>
  );
}

function MiniIdle() {
  const navigate = useNavigate();
  const shown = useDelayedFlag(true, 400);
  if (!shown) return null;
  return (
    <div className="mini-idle">
      <p>未在录音</p>
      <Button variant="outline" onClick={() => closeMiniWindow(navigate, false)}>
        返回主窗口
      </Button>
    </div>
  );
}

/** Inside the shell the panel's window is transparent: only the rounded page shows. */
function useClearWindow(): void {
  useEffect(() => {
    if (!inShell()) return;
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
  }, []);
}

export function MiniRecorderPage() {
  const recording = useLive(selectRecording);
  useClearWindow();
  useEffect(() => miniWindowReady(), []);
  return (
    <div className={`mini-page${inShell() ? " in-shell" : " card"}`}>
      {recording ? <MiniRecording key={recording.meetingId} recording={recording} /> : <MiniIdle />}
    </div>
  );
}

// ---- popover ---------------------------------------------------------------------------

/** The jobs the popover lists: of a meeting, not failed, oldest first; three at most and how many more. */
export function popoverJobs(jobs: readonly Job[]): { shown: Job[]; more: number } {
  const listed = jobs.filter((j) => j.meetingId !== null && j.state !== "failed").sort((a, b) => a.startedAt - b.startedAt);
  return { shown: listed.slice(0, 3), more: Math.max(0, listed.length - 3) };
}

export function sourcesText(system: boolean, mic: boolean): string {
  return [system ? "系统声音" : null, mic ? "麦克风" : null].filter(Boolean).join("和");
}

function popoverOpen(navigate: (to: string) => void, path: string | null): void {
  if (inShell()) invoke("popover_open", { path }).catch(() => undefined);
  else if (path !== null) navigate(path);
}

function PopoverRecording({ recording }: { recording: LiveRecording }) {
  const navigate = useNavigate();
  const detail = useQuery(queries.meeting(recording.meetingId)).data;
  const title = detail?.meeting.title || recording.title || "正在录音";
  return (
    <>
      <Tooltip content={title}>
        <button type="button" className="popover-title ellipsis" onClick={() => popoverOpen(navigate, "/recording")}>
          {title}
        </button>
      </Tooltip>
      <div className="popover-controls">
        <RecordingStatus phase={recording.phase} />
        <span className="fill" />
        <PauseButton phase={recording.phase} icon />
        <StopButton phase={recording.phase} />
      </div>
    </>
  );
}

function PopoverStart() {
  const { system, mic } = useRecordingSettings();
  const start = () => {
    if (inShell()) invoke("popover_start_recording").catch(() => undefined);
  };
  return (
    <button type="button" className="popover-start" onClick={start}>
      <span className="recorder-dot live" aria-hidden="true" />
      <span>开始录音</span>
      <span className="sr-only">，音源：{sourcesText(system, mic)}</span>
      <span className="fill" />
      <span className="muted popover-sources" aria-hidden="true">
        {system ? <Icon name="globe" size={14} /> : null}
        {mic ? <Icon name="mic" size={14} /> : null}
      </span>
    </button>
  );
}

function PopoverJobs() {
  const navigate = useNavigate();
  const jobs = useLive((s) => s.jobs);
  const { shown, more } = popoverJobs(Object.values(jobs));
  // Only the listed jobs' meetings are read, not the whole archive.
  const details = useQueries({ queries: shown.map((job) => queries.meeting(job.meetingId!)) });
  if (shown.length === 0) return null;
  const titles = new Map(details.flatMap((d) => (d.data ? [[d.data.meeting.id, d.data.meeting.title] as const] : [])));
  return (
    <section className="popover-section" aria-label="处理中">
      <h3>处理中</h3>
      {shown.map((job) => {
        const title = titles.get(job.meetingId!) || job.stage;
        const state = job.state === "queued" ? "排队中" : job.stage;
        return (
          <button key={job.id} type="button" className="popover-job" onClick={() => popoverOpen(navigate, `/meetings/${job.meetingId}`)}>
            <span className="popover-job-line">
              <span className="ellipsis">{title}</span>
              <span className="muted small">{state}</span>
            </span>
            <ProgressBar value={job.state === "queued" ? 0 : jobProgress(job)} label={`${title} ${job.stage}`} />
          </button>
        );
      })}
      {more > 0 ? <p className="muted small">另有 {more} 项</p> : null}
    </section>
  );
}

export function PopoverPage() {
  const navigate = useNavigate();
  const recording = useLive(selectRecording);
  const root = useRef<HTMLDivElement | null>(null);
  const shell = inShell();
  useClearWindow();
  useLayoutEffect(() => {
    const el = root.current;
    if (!el || !shell) return;
    const report = () => invoke("popover_ready", { height: el.offsetHeight }).catch(() => undefined);
    report();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(report);
    observer.observe(el);
    return () => observer.disconnect();
  }, [shell]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && shell) invoke("popover_hide").catch(() => undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shell]);
  return (
    <div className={`popover-page${shell ? " in-shell" : " card"}`} ref={root}>
      <section className="popover-section" aria-label="录音">
        {recording ? <PopoverRecording recording={recording} /> : <PopoverStart />}
      </section>
      <PopoverJobs />
      <nav className="popover-section popover-nav" aria-label="常用入口">
        <button type="button" className="popover-link" onClick={() => popoverOpen(navigate, null)}>
          <Icon name="home" size={14} />
          打开 Kelvary
        </button>
        <button type="button" className="popover-link" onClick={() => popoverOpen(navigate, "/settings")}>
          <Icon name="settings" size={14} />
          设置
        </button>
      </nav>
    </div>
  );
}
