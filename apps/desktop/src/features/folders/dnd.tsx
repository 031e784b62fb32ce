// Drag and drop around the whole frame: meetings onto folders or the trash,
// folders among themselves. Pointer drags start after 6 px; keyboard drags
// start with Space, move with the arrows and drop with Space, Enter or Tab.

import { createContext, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import {
  DndContext,
  DragOverlay,
  KeyboardSensor,
  PointerSensor,
  pointerWithin,
  closestCenter,
  useSensor,
  useSensors,
  type Announcements,
  type CollisionDetection,
  type DragEndEvent,
  type DragStartEvent,
  type Modifier,
} from "@dnd-kit/core";
import { arrayMove, sortableKeyboardCoordinates } from "@dnd-kit/sortable";
import { restrictToVerticalAxis } from "@dnd-kit/modifiers";
import { useQueryClient } from "@tanstack/react-query";
import type { Folder, MeetingSummary } from "../../api/types";
import { queryKeys } from "../../state/keys";
import { useReorderFolders } from "./mutations";
import { useMeetingMoves } from "../meetings/moves";

export type DragData =
  | { type: "meetings"; meetings: MeetingSummary[] }
  | { type: "folder"; folder: Folder }
  | { type: "trash" };

export const dragInstructions = "按空格键拿起，使用上下方向键移动，再按空格键放下，按 Esc 取消";
export const folderRowDescription = "按空格键拿起，使用上下方向键排序";

const itemText = (data: DragData | undefined) =>
  data?.type === "folder" ? `文件夹「${data.folder.name}」` : "会议";

export function dragLabel(meetings: MeetingSummary[]): string {
  if (meetings.length > 1) return `${meetings.length} 场会议`;
  return meetings[0]?.title || "未命名会议";
}

/** The folder ids after the dragged one moved to the target's place. */
export function reorderedIds(folders: Folder[], dragged: string, target: string): string[] | undefined {
  const ids = folders.map((f) => f.id);
  const from = ids.indexOf(dragged);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0 || from === to) return undefined;
  return arrayMove(ids, from, to);
}

const DragState = createContext<DragData | null>(null);
/** What is being dragged, if anything. */
export const useDragging = () => useContext(DragState);

const dataOf = (x: { data: { current?: unknown } } | null | undefined) => x?.data.current as DragData | undefined;

// Folders only meet folders; meetings meet what lies under the pointer.
const collisions: CollisionDetection = (args) => {
  const active = dataOf(args.active);
  if (active?.type === "folder") {
    return closestCenter({ ...args, droppableContainers: args.droppableContainers.filter((c) => dataOf(c)?.type === "folder") });
  }
  return pointerWithin(args);
};

const verticalForFolders: Modifier = (args) => (dataOf(args.active)?.type === "folder" ? restrictToVerticalAxis(args) : args.transform);

export function ArchiveDnd({ children }: { children: ReactNode }) {
  const client = useQueryClient();
  const reorder = useReorderFolders();
  const { move, trash } = useMeetingMoves();
  const [active, setActive] = useState<DragData | null>(null);
  const pointerDrag = useRef(false);
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 6 } }),
    useSensor(KeyboardSensor, {
      coordinateGetter: sortableKeyboardCoordinates,
      keyboardCodes: { start: ["Space"], cancel: ["Escape"], end: ["Space", "Enter", "Tab"] },
    }),
  );

  const announcements: Announcements = useMemo(
    () => ({
      onDragStart: ({ active: a }) => `已拿起${itemText(dataOf(a))}`,
      onDragOver: ({ over }) => {
        const target = dataOf(over);
        return target?.type === "folder" ? `已移到「${target.folder.name}」的位置` : undefined;
      },
      onDragMove: () => undefined,
      onDragEnd: ({ active: a }) => `已放下${itemText(dataOf(a))}`,
      onDragCancel: () => "已取消，位置未变",
    }),
    [],
  );

  const start = (event: DragStartEvent) => {
    setActive(dataOf(event.active) ?? null);
    pointerDrag.current = event.activatorEvent instanceof PointerEvent || event.activatorEvent instanceof MouseEvent;
  };

  const end = (event: DragEndEvent) => {
    setActive(null);
    if (pointerDrag.current) {
      // The release would click the row under it; a drop never opens anything.
      const swallow = (e: MouseEvent) => {
        e.stopPropagation();
        e.preventDefault();
      };
      window.addEventListener("click", swallow, { capture: true, once: true });
      setTimeout(() => window.removeEventListener("click", swallow, { capture: true }), 0);
    }
    const dragged = dataOf(event.active);
    const target = dataOf(event.over);
    if (!dragged || !target) return;
    if (dragged.type === "folder" && target.type === "folder") {
      const folders = client.getQueryData<Folder[]>(queryKeys.folders) ?? [];
      const ids = reorderedIds(folders, dragged.folder.id, target.folder.id);
      if (ids) reorder.mutate({ ids });
    } else if (dragged.type === "meetings") {
      if (target.type === "folder") move(dragged.meetings, target.folder);
      else if (target.type === "trash") trash(dragged.meetings.map((m) => m.id));
    }
  };

  return (
    <DndContext
      sensors={sensors}
      collisionDetection={collisions}
      modifiers={[verticalForFolders]}
      accessibility={{ announcements, screenReaderInstructions: { draggable: dragInstructions } }}
      onDragStart={start}
      onDragEnd={end}
      onDragCancel={() => setActive(null)}
      autoScroll={{ enabled: true }}
    >
      <DragState.Provider value={active}>{children}</DragState.Provider>
      <DragOverlay dropAnimation={null} modifiers={[followPointer]}>
        {active?.type === "meetings" ? <div className="drag-label">{dragLabel(active.meetings)}</div> : null}
      </DragOverlay>
    </DndContext>
  );
}

// The floating label sits 10 px right of and below the pointer.
const followPointer: Modifier = ({ activatorEvent, draggingNodeRect, transform }) => {
  if (!activatorEvent || !draggingNodeRect || !("clientX" in activatorEvent)) return transform;
  const e = activatorEvent as PointerEvent;
  return {
    ...transform,
    x: transform.x + e.clientX - draggingNodeRect.left + 10,
    y: transform.y + e.clientY - draggingNodeRect.top + 10,
  };
};
