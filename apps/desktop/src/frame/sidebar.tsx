// The sidebar of the main window: recording pill or new-meeting button,
// the section links, the folder list, job progress, trash and settings.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import type { Job, MeetingSummary } from "../api/types";
import { Icon } from "../components/icons";
import { FolderIcon } from "../components/folder";
import { Button } from "../components/button";
import { formatClock } from "../lib/format";
import { Link } from "../router/link";
import { sectionTarget } from "../router/memory";
import { useRouter, useRouterState } from "../router/router";
import { splitLocation, type Section } from "../router/routes";
import { queryKeys } from "../state/keys";
import { queries } from "../state/queries";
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
      if (cached.length === 0) return true;
      return cached.some(([, list]) => list!.some((m) => m.id === id));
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
  const value = job.state === "queued" ? 0 : job.progress === null ? null : Math.round(job.progress * 100);
  return (
    <Link to={`/meetings/${encodeURIComponent(job.meetingId!)}`} className="job" current={false}>
      <div className="job-line">
        <span className="title">{title}</span>
        <span className="side">{others > 0 ? `另有 ${others} 场` : job.stage}</span>
      </div>
      <div
        className={`progress${value === null ? " indeterminate" : ""}`}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={value ?? undefined}
      >
        <div style={value === null ? undefined : { width: `${value}%` }} />
      </div>
    </Link>
  );
}

function FolderList() {
  const folders = useQuery(queries.folders());
  const { location } = useRouterState();
  const path = splitLocation(location).path;
  if (!folders.data || folders.data.length === 0) return null;
  return (
    <>
      <div className="nav-heading">文件夹</div>
      <ul role="list" aria-label="文件夹" style={{ listStyle: "none", margin: 0, padding: 0 }}>
        {folders.data.map((folder) => {
          const to = `/folders/${encodeURIComponent(folder.id)}`;
          return (
            <li key={folder.id}>
              <Link to={to} className="nav-link" current={path === to}>
                <FolderIcon icon={folder.icon} color={folder.color} />
                <span className="truncate-1">{folder.name}</span>
                {folder.meetingCount > 0 ? <span className="count tabular">{folder.meetingCount}</span> : null}
              </Link>
            </li>
          );
        })}
      </ul>
    </>
  );
}

export function Sidebar({ onNewMeeting }: { onNewMeeting: () => void }) {
  const recording = useLive(selectRecording);
  const { location } = useRouterState();
  const path = splitLocation(location).path;
  const active = (prefix: string) => path === prefix || path.startsWith(`${prefix}/`);
  return (
    <div className="sidebar">
      <div className="sidebar-strip" data-kelvary-drag-region="" />
      {recording ? (
        <RecordingPill />
      ) : (
        <Button className="new-meeting" variant="primary" icon={<Icon name="plus" />} onClick={onNewMeeting}>
          新建会议
        </Button>
      )}
      <nav className="sidebar-scroll" aria-label="导航">
        <SectionLink section="meetings" label="会议" icon="meetings" current={path === "/" || path.startsWith("/meetings/")} />
        <SectionLink section="ask" label="对话" icon="chat" current={active("/ask")} />
        <SectionLink section="calendar" label="日历" icon="calendar" current={active("/calendar")} />
        <FolderList />
      </nav>
      <div className="sidebar-bottom">
        <JobProgress />
        <SectionLink section="trash" label="回收站" icon="trash" current={active("/trash")} />
        <SectionLink section="settings" label="设置" icon="settings" current={active("/settings")} />
      </div>
    </div>
  );
}
