// The database backups dialog: lists, creates and restores backups through
// the shell's own commands, so that it works even when the API did not start.

import { useState } from "react";
import { unknownErrorMessage } from "../api/client";
import { inShell, invoke, shellErrorText, type DatabaseBackup } from "../shell/bridge";
import { formatBytes, formatDay, formatTime } from "../lib/format";
import { Button, Skeleton } from "./button";
import { ConfirmDialog, Dialog } from "./dialog";

export const backupKindLabels: Record<string, string> = { upgrade: "升级前", manual: "手动", previous: "恢复前" };

export function backupLabel(entry: DatabaseBackup, now = Date.now()): string {
  return `${formatDay(entry.createdAt, now)} ${formatTime(entry.createdAt, true)}`;
}

type Operation = "list" | "create" | "restore" | null;

export function BackupsDialog({ recovery = false, onCreated }: { recovery?: boolean; onCreated?: () => void }) {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<DatabaseBackup[] | null>(null);
  const [chosen, setChosen] = useState<DatabaseBackup | null>(null);
  const [operation, setOperation] = useState<Operation>(null);
  const [error, setError] = useState<string | null>(null);
  if (!inShell()) return null;

  const fail = (e: unknown) => setError(shellErrorText(e) ?? unknownErrorMessage);
  const load = async () => {
    setOperation("list");
    try {
      setList(await invoke("database_backups"));
    } catch (e) {
      fail(e);
    } finally {
      setOperation(null);
    }
  };
  const openDialog = () => {
    setError(null);
    setOpen(true);
    void load();
  };
  const create = async () => {
    setOperation("create");
    try {
      await invoke("create_database_backup");
      onCreated?.();
      setOperation(null);
      await load();
    } catch (e) {
      fail(e);
      setOperation(null);
    }
  };
  const restore = async () => {
    if (!chosen || operation !== null) return;
    setOperation("restore");
    setError(null);
    try {
      await invoke("restore_database_backup", { id: chosen.id });
    } catch (e) {
      fail(e);
      setChosen(null);
      setOperation(null);
    }
  };
  const locked = operation === "create" || operation === "restore";

  return (
    <>
      <Button variant="outline" onClick={openDialog}>
        {recovery ? "从备份恢复" : "数据库备份"}
      </Button>
      <Dialog open={open} onOpenChange={(next) => !locked && setOpen(next)} title="数据库备份" showClose={operation === null}>
        <p>数据库升级前自动备份会议记录和设置，不含录音文件、模型文件和密钥。备份可能包含后来删除的内容</p>
        <div style={{ margin: "14px 0", display: "flex", flexDirection: "column", gap: 8 }}>
          {operation === "list" ? (
            <Skeleton lines={3} />
          ) : list && list.length > 0 ? (
            list.map((entry) => (
              <div key={entry.id} style={{ display: "flex", alignItems: "center", gap: 8 }}>
                <div style={{ flex: 1 }}>
                  <div className="tabular">{backupLabel(entry)}</div>
                  <div style={{ color: "var(--muted-fg)", fontSize: 12 }}>
                    {backupKindLabels[entry.kind] ?? entry.kind} · {formatBytes(entry.bytes)}
                  </div>
                </div>
                <Button variant="outline" disabled={operation !== null} onClick={() => setChosen(entry)}>
                  恢复
                </Button>
              </div>
            ))
          ) : error === null ? (
            <p>本机暂无数据库备份</p>
          ) : null}
          {error !== null ? (
            <p role="alert" style={{ color: "var(--destructive)" }}>
              {error}
            </p>
          ) : null}
        </div>
        <div className="buttons" style={{ justifyContent: "space-between", alignItems: "center" }}>
          <span style={{ color: "var(--muted-fg)", fontSize: 12 }}>升级前、手动和恢复前备份各保留最近 3 份</span>
          {recovery ? null : (
            <Button variant="primary" loading={operation === "create"} disabled={operation !== null && operation !== "create"} onClick={create}>
              立即备份
            </Button>
          )}
        </div>
      </Dialog>
      <ConfirmDialog
        open={chosen !== null}
        onOpenChange={(next) => {
          if (!next && operation !== "restore") setChosen(null);
        }}
        title="恢复数据库"
        description={
          chosen
            ? `Kelvary 将重启并恢复到 ${backupLabel(chosen)}，替换此后的记录和设置。当前数据库会保留一份副本。录音文件保持不变，未完成的任务需要手动重试`
            : undefined
        }
        confirmLabel="恢复并重启"
        destructive
        loading={operation === "restore"}
        onConfirm={restore}
      />
    </>
  );
}
