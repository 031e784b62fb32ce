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
import { useMeetingUpdate, useMoveMeetings, useRestoreMeeting, useTrashMeeting } from "./mutations";

const several = (n: number) => (n > 1 ? `${n} 场会议` : "");
const movedText = (n: number, folder: Folder | null) => `${several(n)}${folder ? `已移到「${folder.name}」` : "已移出文件夹"}`;

/** The meetings whose folder differs from the target (no folder counts as ""). */
export function meetingsToMove(meetings: Pick<MeetingSummary, "id" | "folderId">[], target: string | null) {
  return meetings.filter((m) => (m.folderId ?? "") !== (target ?? ""));
}

export function useMeetingMoves() {
  const update = useMeetingUpdate();
  const trashMutation = useTrashMeeting();
  const restore = useRestoreMeeting();
  const bulk = useMoveMeetings();

  const move = useCallback(
    (meetings: MeetingSummary[], folder: Folder | null) => {
      const moving = meetingsToMove(meetings, folder?.id ?? null);
      if (moving.length === 0) return;
      for (const m of moving) update.mutate({ meetingId: m.id, folderId: folder?.id ?? "" });
      toast.success(movedText(moving.length, folder), {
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

  // By id, for a selection whose rows need not all be loaded (a whole
  // archive picked with Ctrl+A): one request, the toast once it has answered.
  const moveIds = useCallback(
    (ids: string[], folder: Folder | null) => {
      if (ids.length === 0) return;
      bulk.mutateAsync({ ids, folderId: folder?.id ?? "" }).then(
        (moved) => {
          if (moved.length === 0) return;
          toast.success(movedText(moved.length, folder), {
            action: {
              label: "撤销",
              run: () => {
                const back = new Map<string, string[]>();
                for (const m of moved) {
                  const group = back.get(m.folderId ?? "");
                  if (group) group.push(m.id);
                  else back.set(m.folderId ?? "", [m.id]);
                }
                for (const [folderId, group] of back) bulk.mutate({ ids: group, folderId });
              },
            },
          });
        },
        () => undefined, // the failure's toast is the mutation cache's
      );
    },
    [bulk],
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

  return { move, moveIds, trash };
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
