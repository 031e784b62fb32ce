// Folders: the sortable list of the sidebar, the folder menu, the dialog
// that creates or edits one, and the confirmation before deleting one.

import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useDroppable } from "@dnd-kit/core";
import { SortableContext, useSortable, verticalListSortingStrategy, type SortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { useStore } from "zustand";
import type { Folder } from "../../api/types";
import { Button, IconButton } from "../../components/button";
import { ConfirmDialog, Dialog } from "../../components/dialog";
import { FolderIcon, folderColors, folderColorVars } from "../../components/folder";
import { Icon } from "../../components/icons";
import { CutText } from "../../components/tooltip";
import { ContextMenu, Menu, MenuItem, MenuSeparator } from "../../components/menu";
import { Link } from "../../router/link";
import { useRouter, useRouterState } from "../../router/router";
import { splitLocation } from "../../router/routes";
import { queries } from "../../state/queries";
import { closeFolderDialog, folderDialogStore, openCreateFolder, openEditFolder } from "../../state/stores";
import { useCreateFolder, useDeleteFolder, useUpdateFolder } from "./mutations";
import { folderRowDescription, useDragging } from "./dnd";
import { radioGroupKeyDown, radioTabIndex } from "../../lib/radio";

export const folderIcons: [string, string][] = [
  ["folder", "方块"], ["briefcase", "公文包"], ["users", "团队"], ["rocket", "火箭"], ["lightbulb", "灯泡"],
  ["megaphone", "喇叭"], ["code", "代码"], ["palette", "调色板"], ["pie-chart", "饼图"], ["handshake", "握手"],
  ["building", "大楼"], ["graduation-cap", "学位帽"], ["compass", "指南针"], ["flag", "旗子"], ["star", "星星"],
  ["heart", "爱心"], ["coffee", "咖啡"], ["book", "书"],
];
const iconIds = folderIcons.map(([id]) => id);
export const folderColorNames: Record<string, string> = {
  blue: "蓝", ochre: "珊瑚", violet: "紫", teal: "绿", rose: "玫红", olive: "橄榄", cyan: "湖蓝", brown: "棕", gray: "灰",
};

/** "对话", "编辑", a separator and the destructive "删除文件夹". */
export function FolderMenuItems({ folder, onDelete }: { folder: Folder; onDelete: () => void }) {
  const router = useRouter();
  return (
    <>
      <MenuItem icon={<Icon name="chat" size={14} />} onSelect={() => router.navigate(`/ask?folder=${encodeURIComponent(folder.id)}`)}>
        对话
      </MenuItem>
      <MenuItem icon={<Icon name="edit" size={14} />} onSelect={() => openEditFolder(folder)}>
        编辑
      </MenuItem>
      <MenuSeparator />
      <MenuItem destructive icon={<Icon name="trash" size={14} />} onSelect={onDelete}>
        删除文件夹
      </MenuItem>
    </>
  );
}

export function DeleteFolderDialog({ folder, onClose }: { folder: Folder | null; onClose: () => void }) {
  const remove = useDeleteFolder();
  const router = useRouter();
  const { location } = useRouterState();
  if (!folder) return null;
  return (
    <ConfirmDialog
      open
      onOpenChange={(open) => !open && onClose()}
      title={`删除文件夹「${folder.name}」`}
      description={folder.meetingCount > 0 ? `仅删除文件夹，其中 ${folder.meetingCount} 场会议保留在「会议」中` : "文件夹内无会议"}
      confirmLabel="删除文件夹"
      destructive
      onConfirm={() => {
        remove.mutate({ id: folder.id });
        if (splitLocation(location).path === `/folders/${encodeURIComponent(folder.id)}`) router.navigate("/");
        onClose();
      }}
    />
  );
}

/** Keeps folders in place while meetings are dragged over them. */
const foldersOnly: SortingStrategy = (args) => (args.activeIndex < 0 ? null : verticalListSortingStrategy(args));

function FolderRow({ folder, current, onDelete }: { folder: Folder; current: boolean; onDelete: () => void }) {
  const dragging = useDragging();
  // Each menu has its own state: one shared by both opened the 更多 menu
  // beside every context menu.
  const [contextOpen, setContextOpen] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const menuOpen = contextOpen || moreOpen;
  const sortable = useSortable({ id: `folder:${folder.id}`, data: { type: "folder", folder } });
  const over = sortable.isOver && dragging?.type === "meetings";
  const style = { transform: CSS.Translate.toString(sortable.transform), transition: sortable.transition ?? "transform 180ms ease" };
  const to = `/folders/${encodeURIComponent(folder.id)}`;
  const menu = <FolderMenuItems folder={folder} onDelete={onDelete} />;
  return (
    <li ref={sortable.setNodeRef} style={style} className={`folder-row${over ? " drop-over" : ""}${sortable.isDragging ? " dragging" : ""}${menuOpen ? " menu-open" : ""}`}>
      <ContextMenu menu={menu} onOpenChange={setContextOpen}>
        <Link
          to={to}
          className="nav-link"
          current={current}
          {...sortable.attributes}
          {...sortable.listeners}
          aria-describedby={undefined}
          aria-description={folderRowDescription}
          role="link"
        >
          <FolderIcon icon={folder.icon} color={folder.color} />
          <CutText text={folder.name} side="right" />
          {folder.meetingCount > 0 ? <span className="count tabular">{folder.meetingCount}</span> : null}
        </Link>
      </ContextMenu>
      <span className="row-more">
        <Menu label="更多" trigger={<Icon name="more" />} open={moreOpen} onOpenChange={setMoreOpen} triggerClassName="btn btn-ghost icon-btn sm">
          {menu}
        </Menu>
      </span>
    </li>
  );
}

export function FolderList() {
  const folders = useQuery(queries.folders());
  const router = useRouter();
  const { location } = useRouterState();
  const path = splitLocation(location).path;
  const [deleting, setDeleting] = useState<Folder | null>(null);
  const create = () => openCreateFolder((folder) => router.navigate(`/folders/${encodeURIComponent(folder.id)}`));
  const list = folders.data ?? [];
  return (
    <>
      <div className="nav-heading folder-heading">
        <span>文件夹</span>
        <IconButton label="新建文件夹" size="small" onClick={create}>
          <Icon name="plus" size={14} />
        </IconButton>
      </div>
      {list.length === 0 ? (
        <button type="button" className="nav-link as-button" onClick={create}>
          <Icon name="plus" size={14} />
          <span>新建文件夹</span>
        </button>
      ) : (
        <SortableContext items={list.map((f) => `folder:${f.id}`)} strategy={foldersOnly}>
          <ul role="list" aria-label="文件夹" className="folder-list">
            {list.map((folder) => (
              <FolderRow
                key={folder.id}
                folder={folder}
                current={path === `/folders/${encodeURIComponent(folder.id)}` || path === `/folders/${folder.id}`}
                onDelete={() => setDeleting(folder)}
              />
            ))}
          </ul>
        </SortableContext>
      )}
      <DeleteFolderDialog folder={deleting} onClose={() => setDeleting(null)} />
    </>
  );
}

/** The sidebar's trash link, also where meetings are dropped to trash them. */
export function TrashDropTarget({ children }: { children: React.ReactNode }) {
  const dragging = useDragging();
  const drop = useDroppable({ id: "trash", data: { type: "trash" } });
  const over = drop.isOver && dragging?.type === "meetings";
  return (
    <div ref={drop.setNodeRef} className={over ? "drop-over" : undefined}>
      {children}
    </div>
  );
}

// ---- the folder dialog ----------------------------------------------------------

export function FolderDialog() {
  const state = useStore(folderDialogStore);
  if (!state.open) return null;
  return <FolderForm key={state.openings} editing={state.editing} onCreated={state.onCreated} />;
}

function FolderForm({ editing, onCreated }: { editing: Folder | null; onCreated?: (folder: Folder) => void }) {
  const [name, setName] = useState(editing?.name ?? "");
  const [icon, setIcon] = useState(editing?.icon ?? "folder");
  const [color, setColor] = useState(editing?.color ?? "teal");
  const create = useCreateFolder();
  const update = useUpdateFolder();
  const trimmed = name.trim();
  const canSubmit = trimmed !== "" && !create.isPending;
  useEffect(() => () => create.reset(), []); // eslint-disable-line react-hooks/exhaustive-deps

  const submit = () => {
    if (!canSubmit) return;
    const body = { name: trimmed, icon, color };
    if (editing) {
      update.mutate({ id: editing.id, ...body });
      closeFolderDialog();
      return;
    }
    create.mutate(body, {
      onSuccess: (folder) => {
        closeFolderDialog();
        onCreated?.(folder);
      },
    });
  };

  return (
    <Dialog open onOpenChange={(open) => !open && closeFolderDialog()} title={editing ? "编辑文件夹" : "新建文件夹"}>
      <form
        className="folder-form"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <label className="field">
          <span>名称</span>
          <input value={name} maxLength={40} placeholder="例如：客户访谈" onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <div role="radiogroup" aria-label="颜色" className="swatches" onKeyDown={(e) => radioGroupKeyDown(e, folderColors, color, setColor)}>
          {folderColors.map((id) => {
            const { ink, bg } = folderColorVars(id);
            return (
              <button
                key={id}
                type="button"
                role="radio"
                aria-checked={color === id}
                tabIndex={radioTabIndex(folderColors, color, id)}
                aria-label={folderColorNames[id]}
                className="swatch"
                style={{ background: bg, color: ink }}
                onClick={() => setColor(id)}
              >
                <span style={{ background: ink }} />
              </button>
            );
          })}
        </div>
        <div role="radiogroup" aria-label="图标" className="icon-choices" onKeyDown={(e) => radioGroupKeyDown(e, iconIds, icon, setIcon)}>
          {folderIcons.map(([id, label]) => (
            <button
              key={id}
              type="button"
              role="radio"
              aria-checked={icon === id}
              tabIndex={radioTabIndex(iconIds, icon, id)}
              aria-label={label}
              className="icon-choice"
              onClick={() => setIcon(id)}
            >
              {icon === id ? <FolderIcon icon={id} color={color} size="medium" /> : <FolderIcon icon={id} color="gray" size="medium" />}
            </button>
          ))}
        </div>
        <div className="buttons">
          <Button variant="outline" onClick={() => closeFolderDialog()}>
            取消
          </Button>
          <Button variant="primary" type="submit" disabled={!canSubmit} loading={create.isPending}>
            {editing ? "保存" : "新建"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
