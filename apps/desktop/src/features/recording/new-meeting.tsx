// The sidebar's "新建会议" with its popover of recording options, and the
// permission dialog that a start waits in when a source is not allowed.

import { lazy, Suspense, useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useStore } from "zustand";
import type { CalendarEvent, PermissionKind } from "../../api/types";
import { Button, Spinner } from "../../components/button";
import { Dialog } from "../../components/dialog";
import { FolderIcon } from "../../components/folder";
import { Icon } from "../../components/icons";
import { Popover, Select, Switch } from "../../components/menu";
import { formatTime, startsIn } from "../../lib/format";
import { useDelayedFlag, useInterval, useNow, useToday } from "../../lib/hooks";
import { PermissionButton, usePermissionSwitch } from "../../permissions/permissions";
import { useRouterState } from "../../router/router";
import { queries } from "../../state/queries";
import { sourceChoices } from "../settings/speech-helpers";
import { newMeetingPopoverStore, permissionKinds, permissionTexts, startRecordingStore, useStartRecording, useStartState } from "./start";

// The model pickers live with the settings pages: loaded as the button
// mounts, and the popover's body shows whole once they are in, so that
// nothing in it moves down under a quick click.
const loadModelsPanel = () => import("../settings/pickers").then((m) => ({ default: m.MeetingModelsPanel }));
const MeetingModelsPanel = lazy(loadModelsPanel);

/** Events to link: not all-day, no meeting, not over, starting within the hour. */
export function linkableEvents(events: CalendarEvent[], now: number): CalendarEvent[] {
  return events.filter((e) => !e.allDay && e.meetingId === null && e.end > now && e.start - now <= 3_600_000);
}

function SourceRow({ kind, label, switchLabel, hint, value, onChange }: { kind: PermissionKind; label: string; switchLabel: string; hint: string; value: boolean; onChange: (v: boolean) => void }) {
  const control = usePermissionSwitch(kind, value, onChange);
  return (
    <div className="source-row">
      <div>
        <div>{label}</div>
        <div className={control.hint ? "perm-hint" : "muted small"}>{control.hint ?? hint}</div>
      </div>
      <Switch label={switchLabel} checked={control.checked} onCheckedChange={control.onCheckedChange} />
    </div>
  );
}

function PopoverBody({ onStarted }: { onStarted: () => void }) {
  const now = useNow();
  const today = useToday();
  const { start, defaults } = useStartRecording();
  const starting = useStartState((s) => s.startingId !== null);
  const folders = useQuery(queries.folders()).data ?? [];
  const settings = useQuery(queries.settings()).data;
  const permissions = useQuery(queries.permissions());
  const calendarOn = !!settings?.calendar.enabled && permissions.data?.calendar === "granted";
  const events = useQuery({ ...queries.calendarEvents(today, today + 86_400_000), enabled: calendarOn }).data ?? [];
  const linkable = calendarOn ? linkableEvents(events, now) : [];
  const [eventId, setEventId] = useState<string | null>(null);
  const [system, setSystem] = useState<boolean>(defaults.system ?? false);
  const [mic, setMic] = useState<boolean>(defaults.mic ?? false);
  const [folder, setFolder] = useState("none");
  const systemOn = system && permissions.data?.systemAudio === "granted";
  const micOn = mic && permissions.data?.microphone === "granted";
  const any = systemOn || micOn;
  // Without a transcription model the way to one comes first; recording stays possible.
  const models = useQuery(queries.speechModels()).data;
  const noModel = !!settings && !!models && sourceChoices(settings, models).length === 0;
  return (
    <div className="new-meeting-popover">
      {linkable.length > 0 ? (
        <div className="popover-section">
          <div className="popover-heading">关联日程</div>
          {linkable.map((event) => {
            const selected = eventId === event.id;
            return (
              <button key={event.id} type="button" className={`event-choice${selected ? " selected" : ""}`} aria-pressed={selected} onClick={() => setEventId(selected ? null : event.id)}>
                <span className="event-bar" style={{ background: event.color }} />
                <span className="truncate-1">{event.title}</span>
                <span className="muted small">
                  {formatTime(event.start)} · {event.start <= now ? <span className="brand">进行中</span> : startsIn(event.start, now)}
                </span>
                {selected ? <Icon name="check" size={14} /> : null}
              </button>
            );
          })}
        </div>
      ) : null}
      <div className="popover-section">
        <SourceRow kind="systemAudio" label="系统声音" switchLabel="录制系统声音" hint="远端声音" value={system} onChange={setSystem} />
        <SourceRow kind="microphone" label="麦克风" switchLabel="录制麦克风" hint="本地发言" value={mic} onChange={setMic} />
      </div>
      {folders.length > 0 ? (
        <div className="field-row">
          <span>文件夹</span>
          <Select
            label="文件夹"
            value={folder}
            onChange={setFolder}
            options={[{ value: "none", label: "无" }, ...folders.map((f) => ({ value: f.id, label: f.name, icon: <FolderIcon icon={f.icon} color={f.color} /> }))]}
          />
        </div>
      ) : null}
      {settings ? (
        <div className="popover-section">
          <div className="popover-heading">模型</div>
          <MeetingModelsPanel settings={settings} />
        </div>
      ) : null}
      <Button
        variant={noModel ? "outline" : "primary"}
        className="full"
        icon={any ? <span className={`rec-dot${noModel ? "" : " light"}`} /> : undefined}
        disabled={!any}
        loading={starting}
        onClick={() => {
          start({ event: linkable.find((e) => e.id === eventId), folderId: folder === "none" ? null : folder, system: systemOn, mic: micOn });
          onStarted();
        }}
      >
        {any ? "开始录音" : "至少选择一路声音"}
      </Button>
    </div>
  );
}

export function NewMeetingPopover() {
  const open = useStore(newMeetingPopoverStore, (s) => s.open);
  const starting = useStartState((s) => s.startingId !== null);
  const spinning = useDelayedFlag(starting);
  const setOpen = (next: boolean) => newMeetingPopoverStore.setState({ open: next });
  // Leaving the page (the way to a model download) closes the options.
  const location = useRouterState().location;
  useEffect(() => newMeetingPopoverStore.setState({ open: false }), [location]);
  useEffect(() => void loadModelsPanel().catch(() => undefined), []);
  return (
    <Popover
      open={open}
      onOpenChange={setOpen}
      label="录音选项"
      width={328}
      className="scrolling"
      trigger={
        <button type="button" className="btn btn-primary new-meeting" disabled={starting} aria-expanded={open}>
          {spinning ? <Spinner /> : <Icon name="plus" />}
          <span>新建会议</span>
          <Icon name="chevron" size={14} className={open ? "turned" : undefined} />
        </button>
      }
    >
      <Suspense fallback={<div className="new-meeting-popover" aria-busy="true"><Spinner /></div>}>
        <PopoverBody onStarted={() => setOpen(false)} />
      </Suspense>
    </Popover>
  );
}

// ---- the permission dialog --------------------------------------------------------

export function PermissionDialog() {
  const waiting = useStore(startRecordingStore, (s) => s.waiting);
  const starting = useStartState((s) => s.startingId !== null);
  const { run } = useStartRecording();
  const permissions = useQuery(queries.permissions());
  useInterval(() => void permissions.refetch(), waiting ? 2000 : null);
  if (!waiting) return null;
  const kinds = permissionKinds(waiting) as ("microphone" | "systemAudio")[];
  const granted = kinds.filter((k) => permissions.data?.[k] === "granted");
  const all = granted.length === kinds.length;
  const only = !all && granted.length === 1 ? granted[0] : null;
  return (
    <Dialog open onOpenChange={(open) => !open && startRecordingStore.setState({ waiting: null })} title="录音权限">
      <p>所选音源需在系统中授权</p>
      <div className="perm-rows">
        {kinds.map((kind) => {
          const text = permissionTexts[kind];
          return (
            <div key={kind} className="perm-row">
              <Icon name={kind === "microphone" ? "mic" : "globe"} />
              <div className="perm-text">
                <div>{text.name}</div>
                <div className="muted small">{permissions.data?.[kind] === "denied" ? `已拒绝，需在「${text.pane}」中开启` : text.purpose}</div>
              </div>
              <PermissionButton kind={kind} />
            </div>
          );
        })}
      </div>
      <div className="buttons">
        {only ? (
          <Button variant="outline" loading={starting} onClick={() => void run({ ...waiting, mic: only === "microphone", system: only === "systemAudio" })}>
            仅录制{permissionTexts[only].name}
          </Button>
        ) : null}
        <Button variant="primary" disabled={!all} loading={starting} onClick={() => void run(waiting)}>
          开始录音
        </Button>
      </div>
    </Dialog>
  );
}
