// The trash: meetings moved there, how many days each still stays, and
// restoring or deleting them for good, singly, by selection or all at once.

import { useMemo, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import type { MeetingSummary } from "../api/types";
import { Button, IconButton, Skeleton } from "../components/button";
import { ConfirmDialog } from "../components/dialog";
import { Icon } from "../components/icons";
import { MenuItem, MenuSeparator } from "../components/menu";
import { EmptyState, PageBody, PageHeader } from "../components/page";
import { toast } from "../state/toasts";
import { calendarDaysBetween, formatDay, formatDuration, formatTime } from "../lib/format";
import { useToday } from "../lib/hooks";
import { useSelection } from "../lib/selection";
import { queries } from "../state/queries";
import { useDeleteMeeting, useRestoreMeeting } from "../features/meetings/mutations";
import { SelectableRow, untitled } from "../features/meetings/meeting-row";
import { SelectionBar } from "../features/meetings/selection-bar";

export const keepDays = 30;

/** Days a trashed meeting still stays: 30 less the calendar days since it was trashed, at least 0. */
export function daysLeft(trashedAt: number | null, today: number | Date): number {
  return Math.max(0, keepDays - calendarDaysBetween(trashedAt ?? 0, today));
}

export function sortByTrashed(list: MeetingSummary[]): MeetingSummary[] {
  return [...list].sort((a, b) => (b.trashedAt ?? 0) - (a.trashedAt ?? 0));
}

export default function TrashPage() {
  const today = useToday();
  const query = useQuery(queries.meetings({ trashed: true }));
  const restore = useRestoreMeeting();
  const remove = useDeleteMeeting();
  const [confirming, setConfirming] = useState<MeetingSummary[] | null>(null);
  const list = useMemo(() => sortByTrashed(query.data ?? []), [query.data]);
  const ids = useMemo(() => list.map((m) => m.id), [list]);
  const selection = useSelection(ids);
  const selected = list.filter((m) => selection.ids.includes(m.id));
  const selecting = selection.ids.length > 0;

  const restoreAll = (meetings: MeetingSummary[]) => {
    for (const m of meetings) restore.mutate({ meetingId: m.id });
    toast.success(meetings.length === 1 ? "已恢复" : `${meetings.length} 场会议已恢复`);
    selection.clear();
  };
  const confirmTitle = confirming
    ? confirming.length === 1
      ? `彻底删除「${confirming[0].title || untitled}」`
      : `彻底删除 ${confirming.length} 场会议`
    : "";

  let body: React.ReactNode;
  if (query.isPending) {
    body = (
      <>
        <Skeleton className="row-skeleton" />
        <Skeleton className="row-skeleton" style={{ marginTop: 10 }} />
      </>
    );
  } else if (query.isError && !query.data) {
    body = (
      <EmptyState
        title="回收站加载失败"
        description="后台服务无响应"
        actions={
          <Button variant="outline" onClick={() => void query.refetch()}>
            重试
          </Button>
        }
      />
    );
  } else if (list.length === 0) {
    body = <EmptyState icon={<Icon name="trash" size={28} />} title="回收站为空" description="会议在回收站保留 30 天，期间可恢复" />;
  } else {
    body = (
      <>
        <p className="muted trash-note">会议保留 {keepDays} 天，到期后连同录音永久删除</p>
        <div className={`trash-list${selecting ? " selecting" : ""}`} role="list">
          {list.map((m) => {
            const days = daysLeft(m.trashedAt, today);
            const menu = (
              <>
                <MenuItem icon={<Icon name="restore" size={14} />} onSelect={() => restoreAll([m])}>
                  恢复
                </MenuItem>
                <MenuSeparator />
                <MenuItem destructive icon={<Icon name="trash" size={14} />} onSelect={() => setConfirming([m])}>
                  彻底删除
                </MenuItem>
              </>
            );
            return (
              <div role="listitem" key={m.id}>
                <SelectableRow
                  meeting={m}
                  dragged={[m]}
                  selected={selection.ids.includes(m.id)}
                  selecting={selecting}
                  mode="select"
                  onPick={(shift) => selection.pick(m.id, shift)}
                  menu={menu}
                  trailing={
                    <div className="trash-side">
                      <span className={`days${days <= 3 ? " warning" : ""}`}>{days === 0 ? "今日删除" : `剩余 ${days} 天`}</span>
                      <span className="trash-actions">
                        <Button variant="outline" className="sm" onClick={() => restoreAll([m])}>
                          恢复
                        </Button>
                        <IconButton label="彻底删除" size="small" className="danger-hover" onClick={() => setConfirming([m])}>
                          <Icon name="trash" size={14} />
                        </IconButton>
                      </span>
                    </div>
                  }
                >
                  <span className="row-main">
                    <b className="truncate-1">{m.title || untitled}</b>
                    <span className="muted small">
                      {formatDay(m.startedAt)} {formatTime(m.startedAt)}
                      {m.durationMs > 0 ? ` · ${formatDuration(m.durationMs)}` : ""}
                    </span>
                  </span>
                </SelectableRow>
              </div>
            );
          })}
        </div>
      </>
    );
  }

  return (
    <>
      <PageHeader
        divider
        title="回收站"
        meta={list.length > 0 ? `${list.length} 场` : undefined}
        actions={
          list.length > 0 ? (
            <Button variant="outline" icon={<Icon name="trash" size={14} />} onClick={() => setConfirming(list)}>
              清空回收站
            </Button>
          ) : undefined
        }
      />
      <div className="home-main">
        <PageBody width="list">{body}</PageBody>
        <SelectionBar
          selection={selection}
          actions={
            <>
              <Button variant="ghost" onClick={() => restoreAll(selected)}>
                恢复
              </Button>
              <Button variant="ghost" onClick={() => setConfirming(selected)}>
                彻底删除
              </Button>
            </>
          }
        />
      </div>
      <ConfirmDialog
        open={confirming !== null}
        onOpenChange={(open) => !open && setConfirming(null)}
        title={confirmTitle}
        description="录音、转写、纪要和笔记将一并删除，无法恢复"
        confirmLabel="彻底删除"
        destructive
        onConfirm={() => {
          for (const m of confirming ?? []) remove.mutate({ meetingId: m.id });
          selection.clear();
          setConfirming(null);
        }}
      />
    </>
  );
}
