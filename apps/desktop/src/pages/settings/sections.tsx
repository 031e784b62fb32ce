// The sections 通用, 录音, 纪要, 日历, 导出 and 关于.

import { useEffect, useState, useSyncExternalStore } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Button, Skeleton } from "../../components/button";
import { BackupsDialog } from "../../components/backups-dialog";
import { AppIcon } from "../../components/icons";
import { Select } from "../../components/menu";
import { toast } from "../../state/toasts";
import { errorMessage } from "../../api/client";
import type { Settings } from "../../api/types";
import { isMac } from "../../features/shortcuts/hotkeys";
import { formatBytes } from "../../lib/format";
import { pickFolder, revealFile } from "../../lib/shell-wrappers";
import { usePermissionSwitch } from "../../permissions/permissions";
import { useNavigate } from "../../router/router";
import { inShell } from "../../shell/bridge";
import { queryKeys } from "../../state/keys";
import { queries } from "../../state/queries";
import { setAppearance, setShortcutEnabled, useHotkeyStore } from "../../state/stores";
import { useUpdateSettings } from "../../features/settings/mutations";
import { hasPreset, instructionPresets, shortcuts, silenceChoices, storageSummary, togglePreset, updateStatusText } from "../../features/settings/catalog";
import { AutoSaveField, Group, Row, Segmented, SwitchRow, useCurrentSettings } from "../../features/settings/controls";
import { autostart } from "../../features/settings/autostart";
import { checkForUpdate, restartToUpdate, updateStore } from "./update";

type Props = { settings: Settings };

export function GeneralSection({ settings }: Props) {
  const update = useUpdateSettings();
  const navigate = useNavigate();
  const client = useQueryClient();
  const storage = useQuery(queries.storage());
  const disabled = useHotkeyStore((s) => s.disabled);
  const report = storage.data;
  const parts = report
    ? [
        { label: "录音", bytes: report.audioBytes, tone: "brand" },
        { label: "识别模型", bytes: report.modelBytes, tone: "teal" },
        { label: "文本数据", bytes: report.databaseBytes, tone: "ochre" },
      ].filter((p) => p.bytes > 0)
    : [];
  const total = parts.reduce((sum, p) => sum + p.bytes, 0);
  return (
    <>
      <Group>
        <Row
          item="general.appearance"
          control={
            <Segmented
              label="外观"
              value={settings.appearance}
              options={[
                { value: "system", label: "跟随系统" },
                { value: "light", label: "浅色" },
                { value: "dark", label: "深色" },
              ]}
              onChange={(appearance) => {
                setAppearance(appearance);
                update.mutate({ appearance });
              }}
            />
          }
        />
        <Row
          item="general.storage"
          description={report ? storageSummary(report, formatBytes) : storage.isError ? errorMessage(storage.error) : undefined}
          control={
            inShell() && report ? (
              <span className="settings-buttons">
                <BackupsDialog onCreated={() => void client.invalidateQueries({ queryKey: queryKeys.storage })} />
                <Button variant="outline" className="sm" onClick={() => void revealFile(report.path).catch(() => undefined)}>
                  在文件管理器中显示
                </Button>
              </span>
            ) : undefined
          }
        >
          {report ? (
            <>
              <div className="storage-bar" aria-hidden="true">
                {parts.map((p) => (
                  <span key={p.label} className={`storage-${p.tone}`} style={{ width: `${(p.bytes / total) * 100}%` }} />
                ))}
              </div>
              <div className="storage-legend small">
                {parts.map((p) => (
                  <span key={p.label}>
                    <span className={`legend-dot storage-${p.tone}`} />
                    {p.label} {formatBytes(p.bytes)}
                  </span>
                ))}
              </div>
              <div className="selectable small muted path-text">{report.path}</div>
            </>
          ) : storage.isPending ? (
            <Skeleton lines={2} />
          ) : null}
        </Row>
        <Row
          item="general.guide"
          description="重新设置录音权限、识别模型和大模型"
          control={
            <Button variant="outline" className="sm" onClick={() => navigate("/onboarding")}>
              打开引导
            </Button>
          }
        />
      </Group>
      <Group title="键盘快捷键">
        {shortcuts.map((s) => (
          <SwitchRow
            key={s.id}
            item={`general.shortcut-${s.id}`}
            description={s.scope}
            checked={!disabled.includes(s.id)}
            onChange={(on) => setShortcutEnabled(s.id, on)}
            extra={
              <span className="keycaps">
                {s.keys(isMac).map((k) => (
                  <kbd key={k}>{k}</kbd>
                ))}
              </span>
            }
          />
        ))}
      </Group>
    </>
  );
}

/** Launch at login, read once when shown; only the desktop window can change it. */
export function useAutostart() {
  const [state, setState] = useState<boolean | null>(null);
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    autostart
      .isEnabled()
      .then((on) => live && setState(on))
      .catch(() => live && setState(false));
    return () => {
      live = false;
    };
  }, []);
  const set = (on: boolean) => {
    const before = state;
    setState(on);
    autostart.set(on).catch(() => {
      setState(before);
      toast.error("登录时启动设置失败", { description: "可在桌面环境的「自动启动」设置中手动添加 Kelvary" });
    });
  };
  return { state, set };
}

function SourceSwitch({ settings, kind }: Props & { kind: "microphone" | "systemAudio" }) {
  const update = useUpdateSettings();
  const field = kind === "microphone" ? "mic" : "system";
  const other = kind === "microphone" ? "system" : "mic";
  const current = useCurrentSettings(settings);
  const sw = usePermissionSwitch(kind, settings.recording[field], (value) => update.mutate({ recording: { ...current().recording, [field]: value } }));
  const fallback = kind === "microphone" ? "本地发言" : "会议软件中的远端声音，录自 PulseAudio 默认输出的监视源";
  return (
    <SwitchRow
      item={kind === "microphone" ? "recording.mic" : "recording.system"}
      description={sw.hint ?? fallback}
      warning={sw.hint !== undefined}
      checked={sw.checked}
      onChange={sw.onCheckedChange}
      disabled={sw.pending || (sw.checked && !settings.recording[other])}
    />
  );
}

export function RecordingSection({ settings }: Props) {
  const update = useUpdateSettings();
  const auto = useAutostart();
  const current = useCurrentSettings(settings);
  const choices = silenceChoices(settings.recording.autoStopSilenceMin);
  return (
    <>
      <Group title="音源">
        <SourceSwitch settings={settings} kind="microphone" />
        <SourceSwitch settings={settings} kind="systemAudio" />
      </Group>
      <Group title="自动结束">
        <Row
          item="recording.silence"
          description="持续无人发言时自动结束录音"
          control={
            <Select
              label="静音时自动结束"
              value={String(settings.recording.autoStopSilenceMin)}
              options={choices.map((c) => ({ value: String(c.value), label: c.label }))}
              onChange={(v) => update.mutate({ recording: { ...current().recording, autoStopSilenceMin: Number(v) } })}
            />
          }
        />
      </Group>
      <Group title="启动">
        <SwitchRow
          item="recording.autostart"
          description={inShell() ? undefined : "仅可在 Kelvary 应用中修改"}
          checked={auto.state === true}
          disabled={!inShell() || auto.state === null}
          onChange={auto.set}
        />
      </Group>
    </>
  );
}

export function MinutesSection({ settings }: Props) {
  const update = useUpdateSettings();
  const minutes = settings.minutes;
  const language = ["auto", "zh", "en"].includes(minutes.language) ? minutes.language : "auto";
  const current = useCurrentSettings(settings);
  const save = (change: Partial<Settings["minutes"]>) => update.mutate({ minutes: { ...current().minutes, ...change } });
  return (
    <Group>
      <SwitchRow item="minutes.auto" description="转写完成后自动生成。关闭后可在会议页手动生成" checked={minutes.autoGenerate} onChange={(autoGenerate) => save({ autoGenerate })} />
      <SwitchRow item="minutes.outline" description="录音期间约每两分钟将新字幕和词汇表发给所选模型，会增加用量" checked={minutes.liveOutline} onChange={(liveOutline) => save({ liveOutline })} />
      <Row
        item="minutes.language"
        description="可与会议语言不同，例如英文会议输出中文纪要"
        control={
          <Segmented
            label="纪要语言"
            value={language}
            options={[
              { value: "auto", label: "与会议一致" },
              { value: "zh", label: "中文" },
              { value: "en", label: "英文" },
            ]}
            onChange={(v) => save({ language: v })}
          />
        }
      />
      <Row item="minutes.instruction" description="每次生成纪要时附加">
        <AutoSaveField label="自定义要求" multiline delay={600} placeholder="例如：待办按负责人分组" value={minutes.instruction} onSave={(instruction) => save({ instruction })} className="full" />
        <div className="chips">
          {instructionPresets.map((preset) => (
            <button
              key={preset}
              type="button"
              className={`chip${hasPreset(minutes.instruction, preset) ? " on" : ""}`}
              aria-pressed={hasPreset(minutes.instruction, preset)}
              onClick={() => save({ instruction: togglePreset(current().minutes.instruction, preset) })}
            >
              {preset}
            </button>
          ))}
        </div>
      </Row>
    </Group>
  );
}

export function CalendarSection({ settings }: Props) {
  const update = useUpdateSettings();
  const client = useQueryClient();
  const calendar = settings.calendar;
  const current = useCurrentSettings(settings);
  const sw = usePermissionSwitch("calendar", calendar.enabled, (enabled) => update.mutate({ calendar: { ...current().calendar, enabled } }));
  const list = useQuery({ ...queries.calendars(), enabled: sw.checked });
  const [refreshing, setRefreshing] = useState(false);
  const refresh = async () => {
    setRefreshing(true);
    try {
      await client.refetchQueries({ queryKey: queryKeys.calendars }, { throwOnError: true });
      await client.refetchQueries({ queryKey: queryKeys.calendarEventRanges, type: "active" });
      toast.success("日历已刷新");
    } catch (e) {
      toast.error("日历刷新失败", { description: errorMessage(e) });
    } finally {
      setRefreshing(false);
    }
  };
  const hidden = new Set(calendar.hiddenCalendarIds);
  const accounts = new Map<string, NonNullable<typeof list.data>>();
  for (const c of list.data ?? []) accounts.set(c.account, [...(accounts.get(c.account) ?? []), c]);
  return (
    <Group>
      <SwitchRow item="calendar.enabled" description={sw.hint} warning={sw.hint !== undefined} checked={sw.checked} onChange={sw.onCheckedChange} disabled={sw.pending} />
      {sw.checked ? (
        <Row
          item="calendar.list"
          description="可隐藏生日、节假日等日历"
          control={
            <Button variant="outline" className="sm" loading={refreshing || list.isFetching} onClick={() => void refresh()}>
              重新读取日历
            </Button>
          }
        >
          {list.isPending ? (
            <Skeleton lines={3} />
          ) : list.isError && !list.data ? (
            <div className="warning small">{errorMessage(list.error)}</div>
          ) : (list.data ?? []).length === 0 ? (
            <div className="muted small">日历文件夹中没有日历</div>
          ) : (
            [...accounts].map(([account, items]) => (
              <div key={account} className="calendar-account">
                <div className="menu-heading">{account}</div>
                {items.map((c) => (
                  <label key={c.id} className="check-row">
                    <input
                      type="checkbox"
                      checked={!hidden.has(c.id)}
                      onChange={(e) => {
                        const now = current().calendar;
                        const ids = e.target.checked ? now.hiddenCalendarIds.filter((id) => id !== c.id) : [...now.hiddenCalendarIds, c.id];
                        update.mutate({ calendar: { ...now, hiddenCalendarIds: ids } });
                      }}
                    />
                    <span className="color-dot" style={{ background: c.color }} />
                    {c.title}
                  </label>
                ))}
              </div>
            ))
          )}
        </Row>
      ) : null}
    </Group>
  );
}

const lastSegment = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;

export function ExportSection({ settings }: Props) {
  const update = useUpdateSettings();
  const vaults = useQuery(queries.obsidianVaults());
  const obsidian = settings.obsidian;
  const current = useCurrentSettings(settings);
  const save = (change: Partial<Settings["obsidian"]>) => update.mutate({ obsidian: { ...current().obsidian, ...change } });
  const known = [...new Set([...(obsidian.vault ? [obsidian.vault] : []), ...(vaults.data ?? [])])];
  const choose = async () => {
    const folder = await pickFolder("选择 Obsidian 仓库").catch(() => undefined);
    if (folder) save({ vault: folder });
  };
  const none = !obsidian.vault;
  return (
    <Group>
      <Row
        item="export.vault"
        description={obsidian.vault ? <span className="selectable">{obsidian.vault}</span> : "选择仓库后以下选项生效"}
        control={
          known.length === 0 ? (
            <Button variant="outline" className="sm" onClick={() => void choose()}>
              选择文件夹
            </Button>
          ) : (
            <Select
              label="Obsidian 仓库"
              value={obsidian.vault ?? ""}
              options={[
                ...(obsidian.vault ? [] : [{ value: "", label: "未选择" }]),
                ...known.map((v) => ({ value: v, label: lastSegment(v) })),
                { value: "\u0000other", label: "其他文件夹…" },
                ...(obsidian.vault ? [{ value: "\u0000none", label: "不使用 Obsidian" }] : []),
              ]}
              onChange={(v) => {
                if (v === "\u0000other") void choose();
                else if (v === "\u0000none") save({ vault: null });
                else if (v) save({ vault: v });
              }}
            />
          )
        }
      />
      <Row
        item="export.folder"
        description="仓库内的相对路径，不存在时自动创建。留空则保存在根目录"
        control={<AutoSaveField label="目标文件夹" value={obsidian.folder} disabled={none} onSave={(folder) => save({ folder })} />}
      />
      <SwitchRow item="export.auto" description="重新生成纪要时更新同一篇笔记" checked={obsidian.autoExport} disabled={none} onChange={(autoExport) => save({ autoExport })} />
      <SwitchRow item="export.transcript" description="附在纪要之后，便于在 Obsidian 中搜索原话" checked={obsidian.includeTranscript} disabled={none} onChange={(includeTranscript) => save({ includeTranscript })} />
    </Group>
  );
}

export function AboutSection({ settings }: Props) {
  const update = useUpdateSettings();
  const app = useQuery(queries.app());
  const status = useSyncExternalStore(updateStore.subscribe, updateStore.get);
  const [checking, setChecking] = useState(false);
  const busy = status.state === "checking" || status.state === "downloading" || checking;
  const notes = status.state === "ready" && status.notes ? status.notes.split("\n").map((l) => l.replace(/^- /, "")).filter((l) => l.trim() !== "") : [];
  return (
    <Group>
      <Row
        item="about.version"
        description={updateStatusText(status) || undefined}
        control={
          <span className="settings-buttons">
            <span className="version selectable">
              <AppIcon size={16} /> Kelvary {app.data?.version ?? ""}
            </span>
            {status.state === "ready" ? (
              <Button variant="primary" className="sm" onClick={() => void restartToUpdate()}>
                立即重启
              </Button>
            ) : (
              <Button
                variant="outline"
                className="sm"
                loading={busy}
                disabled={status.state === "unsupported"}
                onClick={async () => {
                  setChecking(true);
                  try {
                    await checkForUpdate();
                  } finally {
                    setChecking(false);
                  }
                }}
              >
                {status.state === "checking" ? "正在检查" : status.state === "downloading" ? "正在下载" : "检查更新"}
              </Button>
            )}
          </span>
        }
      >
        {notes.length > 0 ? (
          <ul className="release-notes small">
            {notes.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        ) : undefined}
      </Row>
      <SwitchRow item="about.check-updates" description="启动时检查，新版本在后台下载，退出时安装" checked={settings.checkUpdates} onChange={(checkUpdates) => update.mutate({ checkUpdates })} />
    </Group>
  );
}
