// The meeting page's dialogs: export, new minutes, a new transcription, and
// the confirmation before stopping a running job.

import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import type { ExportRequest, Job, MeetingDetail } from "../../api/types";
import { errorMessage } from "../../api/client";
import { inShell } from "../../shell/bridge";
import { Button } from "../../components/button";
import { ConfirmDialog, Dialog } from "../../components/dialog";
import { Switch } from "../../components/menu";
import { toast } from "../../state/toasts";
import { createVersionedStore } from "../../state/persisted";
import { useStore } from "zustand";
import { pickSaveFile, revealFile } from "../../lib/shell-wrappers";
import { radioGroupKeyDown, radioTabIndex } from "../../lib/radio";
import { Link } from "../../router/link";
import { queries } from "../../state/queries";
import { liveStore } from "../../state/live";
import { useExportMeeting, useRegenerateMinutes, useTranscribeMeeting } from "../../features/meetings/mutations";
import { useCancelJob } from "../../features/jobs/mutations";

type Format = ExportRequest["format"];

export const exportFormats: { format: Format; label: string; description: string; extension: string | null }[] = [
  { format: "docx", label: "Word", description: "带排版，可编辑", extension: "docx" },
  { format: "pdf", label: "PDF", description: "带排版，适合分享", extension: "pdf" },
  { format: "markdown", label: "Markdown", description: "纯文本，通用", extension: "md" },
  { format: "srt", label: "字幕（SRT）", description: "带时间码的原话", extension: "srt" },
  { format: "audio", label: "录音", description: "原始音质，不重新压缩", extension: "m4a" },
  { format: "obsidian", label: "Obsidian", description: "保存到仓库，再次保存时更新同一篇", extension: null },
];

export function formatAvailable(format: Format, m: { hasMinutes: boolean; hasTranscript: boolean; hasAudio: boolean }): boolean {
  if (format === "srt") return m.hasTranscript;
  if (format === "audio") return m.hasAudio;
  return m.hasMinutes || m.hasTranscript;
}

/** "2025-03-04 周会.docx": the local date, the title made safe for a file name, the extension. */
export function proposedFileName(startedAt: number, title: string, extension: string): string {
  const d = new Date(startedAt);
  const date = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  let name = title.replace(/[/\\:*?"<>|\n\r\t]+/g, " ").replace(/\s+/g, " ").trim();
  name = Array.from(name).slice(0, 80).join("") || "会议";
  return `${date} ${name}.${extension}`;
}

const exportChoices = createVersionedStore<{ format: Format; includeTranscript: boolean }>({
  key: "kelvary.export",
  version: 0,
  defaults: { format: "docx", includeTranscript: false },
});

const lastComponent = (path: string) => path.replace(/\/+$/, "").split("/").pop() ?? path;

export function ExportDialog({ detail, onClose }: { detail: MeetingDetail; onClose: () => void }) {
  const meeting = detail.meeting;
  const remembered = useStore(exportChoices);
  const settings = useQuery(queries.settings()).data;
  const run = useExportMeeting();
  const [error, setError] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const available = exportFormats.filter((f) => formatAvailable(f.format, meeting));
  const format = available.some((f) => f.format === remembered.format) ? remembered.format : (available[0]?.format ?? "docx");
  const chosen = exportFormats.find((f) => f.format === format)!;
  const obsidian = settings?.obsidian;
  const noVault = format === "obsidian" && !obsidian?.vault;

  const formats = exportFormats.map((f) => f.format);
  const canExport = (f: Format) => formatAvailable(f, meeting);
  const choose = (f: Format) => {
    exportChoices.setState({ format: f });
    setError(null);
  };
  const save = async () => {
    setError(null);
    let path: string | null = null;
    if (chosen.extension) {
      setPicking(true);
      let picked: string | undefined;
      try {
        picked = await pickSaveFile({ fileName: proposedFileName(meeting.startedAt, meeting.title, chosen.extension), title: "导出到" });
      } finally {
        setPicking(false);
      }
      if (!picked) return;
      path = picked;
    }
    const includeTranscript = !meeting.hasMinutes ? true : format === "obsidian" ? !!obsidian?.includeTranscript : remembered.includeTranscript;
    run.mutate(
      { meetingId: meeting.id, format, includeTranscript, path },
      {
        onSuccess: (result) => {
          onClose();
          toast.success(format === "obsidian" ? "已保存到 Obsidian" : "已导出", {
            description: lastComponent(result.path),
            duration: 8000,
            action: inShell() ? { label: "在文件管理器中显示", run: () => void revealFile(result.path).catch(() => undefined) } : undefined,
          });
        },
        onError: (e) => setError(errorMessage(e)),
      },
    );
  };

  let explain: React.ReactNode;
  if (format === "obsidian" && !obsidian?.vault) explain = <span>未选择仓库</span>;
  else if (format === "obsidian")
    explain = (
      <span>
        保存到「{lastComponent(obsidian!.vault!)}」{obsidian!.folder ? ` / ${obsidian!.folder}` : ""}
        {obsidian!.includeTranscript ? "，包含转写" : ""}{" "}
        <Link to="/settings/export" className="text-link">
          更改
        </Link>
      </span>
    );
  else if (format === "audio") explain = <span>只导出录音，不含纪要和转写</span>;
  else if (format === "srt") explain = <span>字幕包含完整转写，不含纪要</span>;
  else if (!meeting.hasMinutes) explain = <span>暂无纪要，将导出完整转写</span>;
  else
    explain = (
      <label className="switch-row">
        <span>包含完整转写</span>
        <Switch label="包含完整转写" checked={remembered.includeTranscript} disabled={!meeting.hasTranscript} onCheckedChange={(v) => exportChoices.setState({ includeTranscript: v })} />
      </label>
    );

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()} title="导出">
      <div role="radiogroup" aria-label="格式" className="format-list" onKeyDown={(e) => radioGroupKeyDown(e, formats, format, choose, canExport)}>
        {exportFormats.map((f) => {
          const on = canExport(f.format);
          return (
            <button
              key={f.format}
              type="button"
              role="radio"
              aria-checked={format === f.format}
              tabIndex={radioTabIndex(formats, format, f.format, canExport)}
              disabled={!on}
              className="format-choice"
              onClick={() => choose(f.format)}
            >
              <b>{f.label}</b>
              <span className="muted small">{f.description}</span>
            </button>
          );
        })}
      </div>
      <div className="export-explain">{explain}</div>
      {error ? (
        <p role="alert" className="inline-error">
          {error}
        </p>
      ) : null}
      <div className="buttons">
        <Button variant="outline" onClick={onClose}>
          取消
        </Button>
        <Button variant="primary" disabled={picking || noVault} loading={run.isPending} onClick={() => void save()}>
          {format === "obsidian" ? "保存到 Obsidian" : "选择位置"}
        </Button>
      </div>
    </Dialog>
  );
}

export function RegenerateDialog({ detail, onClose }: { detail: MeetingDetail; onClose: () => void }) {
  const regenerate = useRegenerateMinutes();
  const [text, setText] = useState("");
  const again = detail.meeting.hasMinutes;
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()} title={again ? "重新生成纪要" : "生成纪要"}>
      {again ? <p>生成新版本，当前版本保留在历史版本中</p> : null}
      <label className="field">
        <span>
          本次要求 <span className="muted">可选</span>
        </span>
        <textarea value={text} placeholder="例如：保留技术细节；待办按负责人分组" onChange={(e) => setText(e.target.value)} />
      </label>
      <div className="buttons">
        <Button variant="outline" onClick={onClose}>
          取消
        </Button>
        <Button
          variant="primary"
          loading={regenerate.isPending}
          onClick={() =>
            regenerate.mutate({ meetingId: detail.meeting.id, instruction: text.trim() || null, model: null }, { onSuccess: onClose })
          }
        >
          {again ? "重新生成" : "生成"}
        </Button>
      </div>
    </Dialog>
  );
}

export function RetranscribeDialog({ detail, onClose }: { detail: MeetingDetail; onClose: () => void }) {
  const transcribe = useTranscribeMeeting();
  const again = detail.meeting.hasTranscript;
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()} title={again ? "重新转写" : "转写"}>
      {liveStore.getState().recording ? <p className="muted small">录音中不可更换</p> : null}
      <div className="buttons">
        <Button variant="outline" onClick={onClose}>
          取消
        </Button>
        <Button variant="primary" loading={transcribe.isPending} onClick={() => transcribe.mutate({ meetingId: detail.meeting.id }, { onSuccess: onClose })}>
          {again ? "重新转写" : "开始转写"}
        </Button>
      </div>
    </Dialog>
  );
}

/** "取消排队" for a queued job; for a running one its stop label, asking first. */
export function StopJobButton({ job, detail }: { job: Job; detail: MeetingDetail }) {
  const cancel = useCancelJob();
  const [asking, setAsking] = useState(false);
  const summarize = job.kind === "summarize";
  if (job.state === "queued") {
    return (
      <Button variant="ghost" className="sm" loading={cancel.isPending} onClick={() => cancel.mutate(job.id)}>
        取消排队
      </Button>
    );
  }
  const label = summarize ? "停止生成" : "停止转写";
  const description = summarize
    ? detail.meeting.hasMinutes
      ? "已有的纪要不变"
      : "已经写完的议题会保存为纪要，其余部分不保留"
    : detail.meeting.hasTranscript
      ? "本次识别的进度不会保留，当前转写不变"
      : "本次识别的进度不会保留。录音已保存，之后可以重新转写";
  return (
    <>
      <Button variant="ghost" className="sm" onClick={() => setAsking(true)}>
        {label}
      </Button>
      <ConfirmDialog
        open={asking}
        onOpenChange={setAsking}
        title={summarize ? "停止生成纪要？" : "停止转写？"}
        description={description}
        confirmLabel={label}
        destructive
        onConfirm={() => {
          setAsking(false);
          cancel.mutate(job.id);
        }}
      />
    </>
  );
}
