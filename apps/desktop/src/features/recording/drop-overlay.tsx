// Files dragged over the window: a full-window overlay that says what a drop
// will import and where to, with a drop box for every other folder.

import { useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { FolderIcon } from "../../components/folder";
import { Icon } from "../../components/icons";
import { useRouterState } from "../../router/router";
import { queries } from "../../state/queries";
import { overlayCount } from "./files";
import { filterBrowserFiles, useImportFiles } from "./import";

interface OverlayState {
  count: number;
  unsupported: boolean;
  folder: string | null;
}

const same = (a: OverlayState | null, b: OverlayState) => !!a && a.count === b.count && a.unsupported === b.unsupported && a.folder === b.folder;
const carriesFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes("Files");

export function DropOverlay() {
  const [state, setState] = useState<OverlayState | null>(null);
  const folders = useQuery(queries.folders()).data ?? [];
  const { match } = useRouterState();
  const pageFolder = match?.id === "folder" ? match.params.folderId : null;
  const importFiles = useImportFiles();
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef({ pageFolder, importFiles, state });
  latest.current = { pageFolder, importFiles, state };

  useEffect(() => {
    const close = () => {
      clearTimeout(timer.current);
      setState(null);
    };
    const over = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      const items = Array.from(e.dataTransfer!.items).map((i) => ({ kind: i.kind, type: i.type }));
      const { count, unsupported } = overlayCount(items);
      const box = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-drop-folder]") : null;
      const next = { count, unsupported, folder: box?.dataset.dropFolder ?? null };
      e.dataTransfer!.dropEffect = unsupported ? "none" : "copy";
      setState((s) => (same(s, next) ? s : next));
      clearTimeout(timer.current);
      timer.current = setTimeout(close, 600);
    };
    const leave = (e: DragEvent) => {
      if (e.clientX <= 0 || e.clientY <= 0 || e.clientX >= window.innerWidth || e.clientY >= window.innerHeight) close();
    };
    const drop = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      const box = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-drop-folder]") : null;
      const target = box?.dataset.dropFolder ?? latest.current.pageFolder ?? null;
      close();
      const files = filterBrowserFiles(Array.from(e.dataTransfer?.files ?? []));
      if (files.length > 0) void latest.current.importFiles(files, target);
    };
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
      clearTimeout(timer.current);
    };
  }, []);

  if (!state) return null;
  const others = folders.filter((f) => f.id !== pageFolder);
  const targetId = state.folder ?? pageFolder;
  const target = folders.find((f) => f.id === targetId);
  return (
    <div className="drop-overlay" role="presentation">
      <div className="drop-card">
        <Icon name="upload" size={28} />
        {state.unsupported ? (
          <>
            <h2>仅支持音频和视频文件</h2>
            <p>支持 mp3、m4a、wav、mp4、mov 等格式</p>
          </>
        ) : (
          <>
            <h2>
              松开以导入{state.count > 1 ? ` ${state.count} 个文件` : ""}
              {target ? `到「${target.name}」` : ""}
            </h2>
            <p>导入后自动转写并生成纪要</p>
          </>
        )}
        {!state.unsupported && others.length > 0 ? (
          <>
            <div className="drop-hint">{pageFolder ? "拖到此处以导入到其他文件夹" : "拖到此处以导入到文件夹"}</div>
            <div className="drop-boxes">
              {others.slice(0, 12).map((folder) => (
                <div key={folder.id} data-drop-folder={folder.id} className={`drop-box${state.folder === folder.id ? " over" : ""}`}>
                  <FolderIcon icon={folder.icon} color={folder.color} size="medium" />
                  <span className="truncate-1">{folder.name}</span>
                </div>
              ))}
            </div>
          </>
        ) : null}
      </div>
    </div>
  );
}
