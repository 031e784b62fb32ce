// Importing recordings: choosing files (the shell's picker or the browser's
// file input), asking for the folder when it matters, importing one after
// the other with progress in a toast, and the messages that follow.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { cancelRecordings, isPickedItem, type ImportSource } from "../../api/routes";
import { errorMessage } from "../../api/client";
import type { PickedItem } from "../../shell/bridge";
import { inShell, invoke } from "../../shell/bridge";
import { Button, type Variant } from "../../components/button";
import { Dialog } from "../../components/dialog";
import { FolderIcon } from "../../components/folder";
import { Icon } from "../../components/icons";
import { Select } from "../../components/menu";
import { dismissToast, toast, updateToast } from "../../state/toasts";
import { formatBytes } from "../../lib/format";
import { useIsMounted } from "../../lib/hooks";
import { useRouter } from "../../router/router";
import { queries } from "../../state/queries";
import { useImportMeeting } from "../meetings/mutations";
import { acceptList, importFailureMessage, refusedMessage, splitFiles } from "./files";

export type ImportItem = ImportSource;

export function itemKey(item: ImportItem): string {
  return isPickedItem(item) ? `rid-${item.rid}` : `${item.name}-${item.size}-${item.lastModified}`;
}

/** Browser files that pass the type check; the refused ones are told in a toast. */
export function filterBrowserFiles(files: File[]): File[] {
  const { accepted, refused } = splitFiles(files);
  const message = refusedMessage(refused, accepted.length);
  if (message) toast.error(message.text, { description: message.description });
  return accepted;
}

/** pick() and, outside the shell, the hidden file input to place in the page. */
export function useFilePicker(onPicked: (items: ImportItem[]) => void) {
  const input = useRef<HTMLInputElement | null>(null);
  const isMounted = useIsMounted();
  const pick = useCallback(async () => {
    if (!inShell()) {
      input.current?.click();
      return;
    }
    let picked: PickedItem[];
    try {
      picked = await invoke("pick_recordings");
    } catch (error) {
      toast.error(typeof error === "string" && error !== "" ? error : "无法选择录音，请重试");
      return;
    }
    if (!isMounted()) {
      cancelRecordings(picked);
      return;
    }
    if (picked.length > 0) onPicked(picked);
  }, [onPicked, isMounted]);
  const element = inShell() ? null : (
    <input
      ref={input}
      type="file"
      multiple
      hidden
      accept={acceptList}
      aria-label="选择要导入的录音或视频"
      onChange={(e) => {
        const files = filterBrowserFiles(Array.from(e.target.files ?? []));
        e.target.value = "";
        if (files.length > 0) onPicked(files);
      }}
    />
  );
  return { pick, input: element };
}

export function useImportFiles() {
  const importMeeting = useImportMeeting();
  const router = useRouter();
  return useCallback(
    async (items: ImportItem[], folderId?: string | null) => {
      if (items.length === 0) return;
      const first = items[0];
      const loading = toast.loading(items.length === 1 ? `正在导入「${first.name}」` : "正在导入");
      const done: string[] = [];
      const failures: { name: string; reason: string }[] = [];
      for (let i = 0; i < items.length; i++) {
        if (items.length > 1) updateToast(loading, `正在导入 ${i + 1}/${items.length}`);
        try {
          const result = await importMeeting.mutateAsync({ file: items[i], ...(folderId ? { folderId } : {}) });
          done.push(result.meetingId);
        } catch (error) {
          failures.push({ name: items[i].name, reason: errorMessage(error) });
        }
      }
      dismissToast(loading);
      if (done.length === 1) {
        const id = done[0];
        toast.success("已导入，正在转写", { action: { label: "打开", run: () => router.navigate(`/meetings/${encodeURIComponent(id)}`) } });
      } else if (done.length > 1) {
        toast.success(`已导入 ${done.length} 个文件，正在依次转写`);
      }
      const failure = importFailureMessage(failures);
      if (failure) toast.error(failure.text, { description: failure.description, duration: 10_000 });
    },
    [importMeeting, router],
  );
}

function ImportDialog({ items, onImport, onCancel }: { items: ImportItem[]; onImport: (folderId: string | null) => void; onCancel: () => void }) {
  const folders = useQuery(queries.folders()).data ?? [];
  const [folder, setFolder] = useState("none");
  const options = [
    { value: "none", label: "无" },
    ...folders.map((f) => ({ value: f.id, label: f.name, icon: <FolderIcon icon={f.icon} color={f.color} /> })),
  ];
  return (
    <Dialog open onOpenChange={(open) => !open && onCancel()} title={items.length > 1 ? `导入 ${items.length} 个文件` : "导入录音"}>
      <ul className="import-list">
        {items.map((item) => (
          <li key={itemKey(item)}>
            <Icon name="page" size={14} />
            <span className="truncate-1">{item.name}</span>
            <span className="muted tabular">{formatBytes(item.size)}</span>
          </li>
        ))}
      </ul>
      <div className="field-row">
        <span>文件夹</span>
        <Select label="文件夹" value={folder} onChange={setFolder} options={options} />
      </div>
      <div className="buttons">
        <Button variant="outline" onClick={onCancel}>
          取消
        </Button>
        <Button variant="primary" onClick={() => onImport(folder === "none" ? null : folder)}>
          导入
        </Button>
      </div>
    </Dialog>
  );
}

/** Picks recordings, then imports them at once or after asking for the folder. */
export function useImportPicker(folderId?: string) {
  const folders = useQuery(queries.folders()).data ?? [];
  const importFiles = useImportFiles();
  const [asking, setAsking] = useState<ImportItem[] | null>(null);
  const askingRef = useRef<ImportItem[] | null>(null);
  askingRef.current = asking;
  const onPicked = useCallback(
    (items: ImportItem[]) => {
      if (folderId !== undefined || folders.length === 0) void importFiles(items, folderId ?? null);
      else setAsking(items);
    },
    [folderId, folders.length, importFiles],
  );
  const { pick, input } = useFilePicker(onPicked);
  // Picked items of a dialog that goes away unanswered are released.
  useEffect(() => () => {
    if (askingRef.current) cancelRecordings(askingRef.current.filter(isPickedItem));
  }, []);
  const element = (
    <>
      {input}
      {asking ? (
        <ImportDialog
          items={asking}
          onCancel={() => {
            cancelRecordings(asking.filter(isPickedItem));
            setAsking(null);
          }}
          onImport={(folder) => {
            setAsking(null);
            void importFiles(asking, folder);
          }}
        />
      ) : null}
    </>
  );
  return { pick, element };
}

/** "导入录音": picks, then imports at once or after asking for the folder. */
export function ImportButton({ folderId, variant = "outline", children }: { folderId?: string; variant?: Variant; children?: ReactNode }) {
  const { pick, element } = useImportPicker(folderId);
  return (
    <>
      <Button variant={variant} icon={<Icon name="upload" size={14} />} onClick={() => void pick()} className="import-button" aria-label={typeof children === "string" ? children : "导入录音"}>
        <span className="label">{children ?? "导入录音"}</span>
      </Button>
      {element}
    </>
  );
}
