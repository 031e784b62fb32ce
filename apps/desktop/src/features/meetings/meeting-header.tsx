// The meeting's title edited in place with its meta line, and the folder
// picker; shared by the meeting page and the recording page.

import { useQuery } from "@tanstack/react-query";
import type { MeetingDetail, VersionItem } from "../../api/types";
import { FolderIcon, FolderTag } from "../../components/folder";
import { Icon } from "../../components/icons";
import { MenuItem, MenuSeparator } from "../../components/menu";
import { Menu as BaseMenu } from "@base-ui/react/menu";
import { MenuPopup, MenuRadioGroup } from "../../components/menu";
import { dayLabel, formatDay, formatDuration, formatTime } from "../../lib/format";
import { useInlineEdit } from "../../lib/hooks";
import { queries } from "../../state/queries";
import { openCreateFolder } from "../../state/stores";
import { useMeetingUpdate } from "./mutations";

/** The named speakers in order, else the attendees; more than four as "甲、乙、丙、丁 等 n 人". */
export function participantsText(detail: Pick<MeetingDetail, "meeting" | "attendees">): string {
  const named = detail.meeting.speakers.filter((s) => s.named).map((s) => s.name);
  const names = named.length > 0 ? named : detail.attendees;
  if (names.length > 4) return `${names.slice(0, 4).join("、")} 等 ${names.length} 人`;
  return names.join("、");
}

export function metaLine(detail: Pick<MeetingDetail, "meeting" | "attendees">, now = Date.now()): string {
  const m = detail.meeting;
  const parts = [`${formatDay(m.startedAt, now)} ${formatTime(m.startedAt)}`];
  if (m.durationMs > 0) parts.push(formatDuration(m.durationMs));
  const people = participantsText(detail);
  if (people) parts.push(people);
  return parts.join(" · ");
}

export function MeetingTitle({ detail }: { detail: MeetingDetail }) {
  const update = useMeetingUpdate();
  const edit = useInlineEdit<HTMLHeadingElement>({
    value: detail.meeting.title,
    onCommit: (title) => update.mutate({ meetingId: detail.meeting.id, title }),
  });
  return (
    <div className="meeting-title-block">
      <h1 {...edit} aria-label="会议标题" data-placeholder="未命名会议" className="meeting-title selectable" spellCheck={false} />
      <p className="muted">{metaLine(detail)}</p>
    </div>
  );
}

export function FolderPicker({ detail }: { detail: MeetingDetail }) {
  const folders = useQuery(queries.folders()).data ?? [];
  const update = useMeetingUpdate();
  const current = folders.find((f) => f.id === detail.meeting.folderId);
  const move = (folderId: string) => update.mutate({ meetingId: detail.meeting.id, folderId });
  return (
    <BaseMenu.Root modal={false}>
      <BaseMenu.Trigger className={current ? "folder-picker" : "btn btn-ghost folder-picker"} aria-label={current ? `文件夹：${current.name}，点按更换` : "移到文件夹"}>
        {current ? (
          <FolderTag name={current.name} color={current.color} />
        ) : (
          <>
            <Icon name="folder" size={14} />
            <span>移到文件夹</span>
          </>
        )}
      </BaseMenu.Trigger>
      <MenuPopup>
        {folders.map((f) => (
          <MenuItem key={f.id} icon={<FolderIcon icon={f.icon} color={f.color} />} checked={f.id === current?.id} onSelect={() => move(f.id)}>
            {f.name}
          </MenuItem>
        ))}
        {folders.length > 0 ? <MenuSeparator /> : null}
        <MenuItem icon={<Icon name="plus" size={14} />} onSelect={() => openCreateFolder((f) => move(f.id))}>
          新建文件夹
        </MenuItem>
        {current ? (
          <MenuItem icon={<Icon name="close" size={14} />} onSelect={() => move("")}>
            移出「{current.name}」
          </MenuItem>
        ) : null}
      </MenuPopup>
    </BaseMenu.Root>
  );
}

// ---- versions -------------------------------------------------------------------

const effortLabels: Record<string, string> = { minimal: "最低", low: "低", medium: "中", high: "高", xhigh: "极高", max: "最高" };

/** The model label: the model, " · " and the effort's label. */
export function modelLabel(model: string | null, effort: string | null | undefined): string | null {
  if (!model) return null;
  return effort ? `${model} · ${effortLabels[effort] ?? effort}` : model;
}

export function versionLabel(v: VersionItem, now = Date.now()): string {
  return [modelLabel(v.model, v.effort), `${dayLabel(v.createdAt, now)} ${formatTime(v.createdAt)}`, v.edited ? "已编辑" : null].filter(Boolean).join(" · ");
}

export function VersionsMenu({ versions, onRestore }: { versions: VersionItem[]; onRestore: (id: string) => void }) {
  if (versions.length === 0) return null;
  const current = versions.find((v) => v.current) ?? versions[0];
  if (versions.length === 1) return <span className="muted small version-label">{versionLabel(current)}</span>;
  return (
    <BaseMenu.Root modal={false}>
      <BaseMenu.Trigger className="btn btn-ghost sm version-label">
        <span className="truncate-1">{versionLabel(current)}</span>
        <Icon name="chevron" size={12} />
      </BaseMenu.Trigger>
      <MenuPopup align="end">
        <MenuRadioGroup
          value={current.id}
          onChange={(id) => id !== current.id && onRestore(id)}
          options={versions.map((v) => ({
            value: v.id,
            label: [`${dayLabel(v.createdAt)} ${formatTime(v.createdAt)}`, modelLabel(v.model, v.effort), v.edited ? "已编辑" : null].filter(Boolean).join(" · "),
          }))}
        />
      </MenuPopup>
    </BaseMenu.Root>
  );
}
