// Moving meetings between folders and into the trash, each with a toast
// whose "撤销" puts them back; and the move menu that offers the targets.

import { useCallback } from "react";
import { useQuery } from "@tanstack/react-query";
import type { Folder, MeetingSummary } from "../../api/types";
import { FolderIcon } from "../../components/folder";
import { Icon } from "../../components/icons";
import { MenuItem, MenuSeparator } from "../../components/menu";
import { toast } from "../../state/toasts";
import { queries } from "../../state/queries";
import { openCreateFolder } from "../../state/stores";
import { useMeetingUpdate, useRestoreMeeting, useTrashMeeting } from "./mutations";

const several = (n: number) => (n > 1 ? `${n} 场会议` : "");

/** The meetings whose folder differs from the target (no folder counts as ""). */
export function meetingsToMove(meetings: Pick<MeetingSummary, "id" | "folderId">[], target: string | null) {
  return meetings.filter((m) => (m.folderId ?? "") !== (target ?? ""));
}

export function useMeetingMoves() {
  const update = useMeetingUpdate();
  const trashMutation = useTrashMeeting();
  const restore = useRestoreMeeting();

  const move = useCallback(
    (meetings: MeetingSummary[], folder: Folder | null) => {
      const moving = meetingsToMove(meetings, folder?.id ?? null);
      if (moving.length === 0) return;
      for (const m of moving) update.mutate({ meetingId: m.id, folderId: folder?.id ?? "" });
      const text = `${several(moving.length)}${folder ? `已移到「${folder.name}」` : "已移出文件夹"}`;
      toast.success(text, {
        action: {
          label: "撤销",
          run: () => {
            for (const m of moving) update.mutate({ meetingId: m.id, folderId: m.folderId ?? "" });
          },
        },
      });
    },
    [update],
  );

  const trash = useCallback(
    (ids: string[]) => {
      if (ids.length === 0) return;
      for (const id of ids) trashMutation.mutate({ meetingId: id });
      toast.success(`${several(ids.length)}已移到回收站`, {
        action: {
          label: "撤销",
          run: () => {
            for (const id of ids) restore.mutate({ meetingId: id });
          },
        },
      });
    },
    [trashMutation, restore],
  );

  return { move, trash };
}

/**
 * The folders as menu items (the current one disabled), "新建文件夹" whose new
 * folder receives the meetings, and "移出文件夹" unless they are in none.
 * `current` is a folder id, null for no folder, undefined for a mixed set.
 */
export function MoveMenuItems({ current, onMove }: { current: string | null | undefined; onMove: (folder: Folder | null) => void }) {
  const folders = useQuery(queries.folders()).data ?? [];
  return (
    <>
      {folders.map((folder) => (
        <MenuItem key={folder.id} disabled={folder.id === current} icon={<FolderIcon icon={folder.icon} color={folder.color} />} onSelect={() => onMove(folder)}>
          {folder.name}
        </MenuItem>
      ))}
      {folders.length > 0 ? <MenuSeparator /> : null}
      <MenuItem icon={<Icon name="plus" size={14} />} onSelect={() => openCreateFolder((folder) => onMove(folder))}>
        新建文件夹
      </MenuItem>
      {current !== null ? (
        <MenuItem icon={<Icon name="close" size={14} />} onSelect={() => onMove(null)}>
          移出文件夹
        </MenuItem>
      ) : null}
    </>
  );
}

/** The common folder of a set of meetings, or undefined when they differ. */
export function commonFolder(meetings: Pick<MeetingSummary, "folderId">[]): string | null | undefined {
  if (meetings.length === 0) return undefined;
  const first = meetings[0].folderId;
  return meetings.every((m) => m.folderId === first) ? first : undefined;
}
