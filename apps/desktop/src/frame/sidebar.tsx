// The sidebar of the main window: recording pill or new-meeting button,
// the section links, the folder list, job progress, trash and settings.

import { useQueryClient } from "@tanstack/react-query";
import type { Job, MeetingOutline, MeetingSummary } from "../api/types";
import { Icon } from "../components/icons";
import { ProgressBar, jobProgress } from "../components/menu";
import { FolderList, TrashDropTarget } from "../features/folders/folders";
import { NewMeetingPopover } from "../features/recording/new-meeting";
import { formatClock } from "../lib/format";
import { Link } from "../router/link";
import { sectionTarget } from "../router/memory";
import { useRouter, useRouterState } from "../router/router";
import { splitLocation, type Section } from "../router/routes";
import { queryKeys, type MeetingWindowKey } from "../state/keys";
import { findMeeting } from "../state/cache";
import { selectRecording, sortedJobs, useLive } from "../state/live";
import type { AskThread } from "../api/types";

function useStillExists() {
  const client = useQueryClient();
  return (path: string) => {
    const [, kind, id] = path.split("/");
    if (kind === "meetings") {
      const lists = client.getQueriesData<MeetingSummary[]>({ queryKey: queryKeys.meetingLists });
      const cached = lists.filter(([, list]) => list !== undefined);
      // The home page's outline of every meeting outside the trash holds them too.
      const outlines = client
        .getQueriesData<MeetingOutline>({ queryKey: queryKeys.meetingOutlines })
        .filter(([key, outline]) => {
          const f = key[3] as MeetingWindowKey | undefined;
          return outline !== undefined && f !== undefined && !f.trashed && f.folderId === null && !f.openActions && f.since === null;
        });
      if (cached.length === 0 && outlines.length === 0) return true;
      return (
        cached.some(([, list]) => list!.some((m) => m.id === id)) ||
        outlines.some(([key, outline]) => (key[3] as MeetingWindowKey).except === id || outline!.ids.includes(id))
      );
    }
    if (kind === "ask") {
      const threads = client.getQueryData<AskThread[]>(queryKeys.askThreads);
      return threads === undefined || threads.some((t) => t.id === id);
    }
    return true;
  };
}

function SectionLink({ section, label, icon, current }: { section: Section; label: string; icon: string; current: boolean }) {
  const router = useRouter();
  const stillExists = useStillExists();
  const roots: Record<Section, string> = { meetings: "/", ask: "/ask", calendar: "/calendar", trash: "/trash", settings: "/settings" };
  return (
    <Link
      to={roots[section]}
      className="nav-link"
      current={current}
      onClick={(event) => {
        event.preventDefault();
        const { to, historyMove } = sectionTarget(section, splitLocation(router.state.location).path, stillExists);
        router.navigate(to, { historyMove });
      }}
    >
      <Icon name={icon} />
      <span>{label}</span>
    </Link>
  );
}

function RecordingPill() {
  const recording = useLive(selectRecording);
  const elapsed = useLive((s) => s.elapsedMs);
  const client = useQueryClient();
  if (!recording) return null;
  const paused = recording.phase === "paused";
  const cached = findMeeting(client, recording.meetingId);
  const title = cached?.title || recording.title || "正在录音";
  return (
    <Link to="/recording" className="rec-pill">
      <span className={`rec-dot${paused ? "" : " pulse"}`} />
      <span className="truncate-1">{paused ? "已暂停" : title}</span>
      <span className="time tabular">{formatClock(elapsed)}</span>
    </Link>
  );
}

export function pickJob(jobs: Job[]): { job: Job; others: number } | undefined {
  const candidates = jobs.filter((job) => job.meetingId !== null && job.state !== "failed");
  if (candidates.length === 0) return undefined;
  const job = candidates.find((j) => j.state === "running") ?? candidates[0];
  return { job, others: candidates.length - 1 };
}

function JobProgress() {
  const jobs = useLive((s) => s.jobs);
  const client = useQueryClient();
  const picked = pickJob(sortedJobs(jobs));
  if (!picked) return null;
  const { job, others } = picked;
  const title = findMeeting(client, job.meetingId!)?.title || job.stage;
  return (
    <Link to={`/meetings/${encodeURIComponent(job.meetingId!)}`} className="job" current={false}>
      <div className="job-line">
        <span className="title">{title}</span>
        <span className="side">{others > 0 ? `另有 ${others} 场` : job.stage}</span>
      </div>
      <ProgressBar value={jobProgress(job)} />
    </Link>
  );
}

export function Sidebar() {
  const recording = useLive(selectRecording);
  const { location } = useRouterState();
  const path = splitLocation(location).path;
  const active = (prefix: string) => path === prefix || path.startsWith(`${prefix}/`);
  return (
    <div className="sidebar">
      <div className="sidebar-strip" data-kelvary-drag-region="" />
      {recording ? <RecordingPill /> : <NewMeetingPopover />}
      <nav className="sidebar-scroll" aria-label="导航">
        <SectionLink section="meetings" label="会议" icon="meetings" current={path === "/" || path.startsWith("/meetings/")} />
        <SectionLink section="ask" label="对话" icon="chat" current={active("/ask")} />
        <SectionLink section="calendar" label="日历" icon="calendar" current={active("/calendar")} />
        <FolderList />
      </nav>
      <div className="sidebar-bottom">
        <JobProgress />
        <TrashDropTarget>
          <SectionLink section="trash" label="回收站" icon="trash" current={active("/trash")} />
        </TrashDropTarget>
        <SectionLink section="settings" label="设置" icon="settings" current={active("/settings")} />
      </div>
    </div>
  );
}
