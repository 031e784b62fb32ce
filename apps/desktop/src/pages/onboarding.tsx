// The first-run guide: recording permissions, speech recognition, language
// model, calendar and launch at login. It stands outside the frame.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useQuery } from "@tanstack/react-query";
import { Button, Skeleton, Spinner } from "../components/button";
import { AppIcon, Icon } from "../components/icons";
import { ProgressBar, Switch, jobProgress } from "../components/menu";
import { errorMessage } from "../api/client";
import { api } from "../api/routes";
import type { LlmProvider, Settings, SpeechModel } from "../api/types";
import { formatBytes } from "../lib/format";
import { PermissionButton, usePermission, usePermissionSwitch } from "../permissions/permissions";
import { useNavigate } from "../router/router";
import { inShell } from "../shell/bridge";
import { jobOfModel, useLive } from "../state/live";
import { queries } from "../state/queries";
import { onboardingStore, onboardingSteps, resetOnboarding, type OnboardingStep } from "./onboarding/store";
import { useAddLlmService, useUpdateLlmService, useUpdateSettings } from "../features/settings/mutations";
import { autostart } from "../features/settings/autostart";
import { CALENDAR_DENIED_HINT } from "../features/calendar/access";
import { catalogItem } from "../features/settings/catalog";
import { ProviderLogo } from "../features/settings/controls";
import { orderModels, orderPresets, resolveChoice, sceneChoice, sceneReady } from "../features/settings/models";
import { DownloadFailure, ResumeDownloadButton, SourceSelect, useStartDownload } from "../features/settings/speech";
import { usableCloud } from "../features/settings/speech-helpers";
import { owePageFocus } from "../components/modal";
import "../features/settings/settings.css";


function useOnboarding() {
  return useSyncExternalStore(onboardingStore.subscribe, onboardingStore.getState);
}

function PermissionsStep() {
  return (
    <div className="onboarding-rows">
      <div className="onboarding-row">
        <div>
          <div className="settings-row-title">系统声音</div>
          <div className="settings-row-desc">采集会议软件等应用播放的声音，即其他参会人的发言</div>
        </div>
        <PermissionButton kind="systemAudio" />
      </div>
      <div className="onboarding-row">
        <div>
          <div className="settings-row-title">麦克风</div>
          <div className="settings-row-desc">采集本机麦克风输入，即本人的发言</div>
        </div>
        <PermissionButton kind="microphone" />
      </div>
    </div>
  );
}

function modelState(model: SpeechModel, settings: Settings | undefined, job: ReturnType<typeof jobOfModel>) {
  if (model.unavailable) return { text: model.unavailable };
  if (model.installed) return { text: settings?.speech.engine === "local" && settings.speech.localModel === model.id ? "使用中" : "已下载" };
  if (job && job.state !== "failed") {
    if (job.state === "queued" || job.progress === null) return { text: "等待下载", progress: jobProgress(job) };
    return { text: `${Math.floor(job.progress * 100)}%`, progress: jobProgress(job) };
  }
  return undefined;
}

function SpeechStep({ settings }: { settings: Settings | undefined }) {
  const models = useQuery(queries.speechModels());
  const jobs = useLive((s) => s.jobs);
  const start = useStartDownload(settings, models.data);
  const cloudUsable = (settings?.speech.services ?? []).some(usableCloud);
  const installed = (models.data ?? []).some((m) => m.installed && !m.unavailable);
  const cloud = settings?.speech.engine === "cloud" ? settings.speech.services.find((s) => s.id === settings.speech.cloudService) : undefined;
  let body;
  if (settings && cloudUsable && installed) {
    body = (
      <div className="onboarding-row">
        <div>
          <div className="settings-row-title">默认识别模型</div>
          <div className="settings-row-desc">转写时使用此项</div>
        </div>
        <SourceSelect settings={settings} models={models.data} />
      </div>
    );
  } else if (cloud) {
    body = (
      <div className="perm-ok">
        <Icon name="check" size={14} />
        已启用云端识别：{cloud.name}
      </div>
    );
  } else if (models.isPending) {
    body = <Skeleton lines={3} />;
  } else {
    const list = (models.data ?? []).filter((m) => !m.id.startsWith("imported-")).sort((a, b) => Number(b.recommended) - Number(a.recommended));
    body = (
      <div className="onboarding-rows">
        {list.map((m) => {
          const job = jobOfModel(jobs, m.id);
          const state = modelState(m, settings, job);
          return (
            <div key={m.id} className="onboarding-model" data-model={m.id}>
              <div className="onboarding-row">
                <div>
                  <div className="model-name">
                    {m.name}
                    {m.recommended ? <span className="badge">推荐</span> : null}
                  </div>
                  <div className="small muted">
                    {m.languages} · {m.sizeBytes > 0 ? formatBytes(m.sizeBytes) : "系统内置"}
                  </div>
                  <div className="small muted">{m.description}</div>
                </div>
                {state ? (
                  <span className="small muted tabular">{state.text}</span>
                ) : job?.state === "failed" ? (
                  <ResumeDownloadButton job={job} />
                ) : (
                  <Button variant={m.recommended ? "primary" : "outline"} className="sm" aria-label={`下载 ${m.name}`} onClick={() => start(m)}>
                    下载
                  </Button>
                )}
              </div>
              {state && "progress" in state ? <ProgressBar value={state.progress ?? null} label={`下载 ${m.name}`} /> : null}
              {job?.state === "failed" && !m.installed ? <DownloadFailure job={job} /> : null}
            </div>
          );
        })}
      </div>
    );
  }
  return (
    <>
      {body}
      <p className="small muted onboarding-note">导入模型与云端识别可在「设置 → 转写」中配置</p>
    </>
  );
}

function directlyUsable(preset: LlmProvider): boolean {
  if (preset.cli && preset.cli !== "acp") return preset.cliStatus?.loggedIn === true;
  return !preset.cli && preset.running === true;
}

function PresetRow({ preset, settings }: { preset: LlmProvider; settings: Settings }) {
  const add = useAddLlmService();
  const patch = useUpdateLlmService();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const enable = async () => {
    setBusy(true);
    setError(null);
    try {
      let service = settings.llm.services.find((s) => s.provider === preset.id);
      if (!service) {
        const next = await add.mutateAsync({ provider: preset.id, protocol: preset.protocol, baseUrl: preset.baseUrl, apiKey: null, command: null });
        service = next.llm.services.at(-1);
      }
      if (!service) return;
      const offered = await api.listLlmModels({ serviceId: service.id, draft: null });
      const first = orderModels(offered)[0];
      if (!first) {
        setError(`${preset.name} 未返回可用模型`);
        return;
      }
      await patch.mutateAsync({ id: service.id, models: [first] });
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="onboarding-model">
      <div className="onboarding-row">
        <div className="title-with-logo">
          <ProviderLogo id={preset.id} />
          <div>
            <div className="settings-row-title">{preset.name}</div>
            <div className="small muted">{preset.cli ? "已登录 · 使用订阅额度" : "本机运行 · 数据不离开本机"}</div>
          </div>
        </div>
        <Button variant="outline" className="sm" loading={busy} onClick={() => void enable()}>
          启用
        </Button>
      </div>
      {error ? <div className="field-error">{error}</div> : null}
    </div>
  );
}

function LlmStep({ settings }: { settings: Settings | undefined }) {
  const presets = useQuery(queries.llmProviders());
  if (settings && sceneReady(settings.llm, "minutes")) {
    const resolved = resolveChoice(settings.llm.services, sceneChoice(settings.llm, "minutes"))!;
    const model = resolved.model?.name ?? sceneChoice(settings.llm, "minutes")!.model;
    return (
      <div className="perm-ok">
        <Icon name="check" size={14} />
        已启用 {resolved.service.name} · {model}
      </div>
    );
  }
  if (presets.isPending || !settings)
    return (
      <div className="small muted">
        <Spinner /> 正在检测本机可用的服务
      </div>
    );
  const usable = orderPresets((presets.data ?? []).filter(directlyUsable));
  if (usable.length === 0)
    return (
      <p className="small muted">
        未检测到可直接使用的服务，即已登录的 Claude Code、Codex 等命令行工具，或运行中的 Ollama、LM Studio。完成登录后此处自动更新；API 服务可在「设置 → 大模型」中配置
      </p>
    );
  return (
    <div className="onboarding-rows">
      {usable.map((p) => (
        <PresetRow key={p.id} preset={p} settings={settings} />
      ))}
    </div>
  );
}

function SystemStep({ settings, firstRun, autostartShown, onAutostart }: { settings: Settings | undefined; firstRun: boolean; autostartShown: boolean; onAutostart: (v: boolean) => void }) {
  const update = useUpdateSettings();
  const calendar = settings?.calendar ?? { enabled: false, hiddenCalendarIds: [] };
  const sw = usePermissionSwitch("calendar", calendar.enabled, (enabled) => update.mutate({ calendar: { ...calendar, enabled } }));
  void firstRun;
  let control;
  if (sw.failed)
    control = (
      <Button variant="outline" className="sm" onClick={() => sw.onCheckedChange(true)}>
        重试
      </Button>
    );
  else if (sw.checked)
    control = (
      <span className="perm-ok">
        <Icon name="check" size={14} />
        已连接
      </span>
    );
  else
    control = (
      <Button
        variant="outline"
        className="sm"
        loading={sw.pending}
        aria-label={sw.needsSettings ? "在系统设置中允许使用日历" : "连接系统日历"}
        onClick={() => sw.onCheckedChange(true)}
      >
        {sw.needsSettings ? "打开系统设置" : "连接"}
      </Button>
    );
  return (
    <div className="onboarding-rows">
      <div className="onboarding-row">
        <div>
          <div className="settings-row-title">{catalogItem("calendar.enabled").title}</div>
          <div className="settings-row-desc">{sw.needsSettings ? CALENDAR_DENIED_HINT : catalogItem("calendar.enabled").description}</div>
        </div>
        {control}
      </div>
      {inShell() ? (
        <div className="onboarding-row">
          <div>
            <div className="settings-row-title">{catalogItem("recording.autostart").title}</div>
            <div className="settings-row-desc">{catalogItem("recording.autostart").description}</div>
          </div>
          <Switch label="登录时启动" checked={autostartShown} onCheckedChange={onAutostart} />
        </div>
      ) : null}
    </div>
  );
}

export default function OnboardingPage() {
  const navigate = useNavigate();
  const settingsQuery = useQuery(queries.settings());
  const settings = settingsQuery.data;
  const update = useUpdateSettings();
  const { step, autostart: chosen } = useOnboarding();
  const mic = usePermission("microphone");
  const system = usePermission("systemAudio");
  const models = useQuery(queries.speechModels());
  const jobs = useLive((s) => s.jobs);
  const index = onboardingSteps.indexOf(step);
  const [direction, setDirection] = useState(1);
  const [shownStep, setShownStep] = useState(step);
  const [leaving, setLeaving] = useState<OnboardingStep | null>(null);
  if (shownStep !== step) {
    setShownStep(step);
    setLeaving(shownStep);
  }
  // A run that started onboarded is a re-run: launch at login is read, not assumed.
  const firstRun = useRef<boolean | null>(null);
  if (firstRun.current === null && settings) firstRun.current = !settings.onboarded;
  const [current, setCurrent] = useState<boolean | null>(null);
  const heading = useRef<HTMLHeadingElement | null>(null);
  useEffect(() => heading.current?.focus(), [step]);
  useEffect(() => {
    if (step !== "system" || !inShell() || firstRun.current !== false) return;
    autostart.isEnabled().then(setCurrent, () => setCurrent(null));
  }, [step]);

  const speechDone = (() => {
    if (!settings) return false;
    const sp = settings.speech;
    if (sp.engine === "cloud" && sp.cloudService) return true;
    if (models.data?.some((m) => m.id === sp.localModel && m.installed)) return true;
    return Object.values(jobs).some((j) => j.kind === "modelDownload" && j.state !== "failed");
  })();
  const done: Record<OnboardingStep, boolean> = {
    permissions: mic.granted || system.granted,
    speech: speechDone,
    llm: settings !== undefined && sceneReady(settings.llm, "minutes"),
    system: true,
  };
  const required = step === "permissions";
  const last = index === onboardingSteps.length - 1;
  const autostartShown = chosen ?? (firstRun.current !== false ? true : current ?? false);

  const go = (to: number) => {
    setDirection(to > index ? 1 : -1);
    onboardingStore.setState({ step: onboardingSteps[to] });
  };
  const finish = async (applyAutostart: boolean) => {
    try {
      if (settings && !settings.onboarded) await update.mutateAsync({ onboarded: true });
      const value = chosen ?? (firstRun.current ? true : null);
      if (applyAutostart && value !== null && inShell()) {
        await autostart.set(value).catch(() => {
          void import("../state/toasts").then(({ toast }) =>
            toast.error("登录时启动设置失败", { description: "可在桌面环境的「自动启动」设置中手动添加 Kelvary" }),
          );
        });
      }
      // The button goes with the guide: the home page takes the focus.
      owePageFocus();
      navigate("/", { replace: true });
      resetOnboarding();
    } catch {
      // The user stays on the page.
    }
  };
  const primary = async () => {
    if (last) return finish(true);
    if (step === "permissions" && settings && !settings.onboarded && (mic.granted !== settings.recording.mic || system.granted !== settings.recording.system)) {
      try {
        await update.mutateAsync({ recording: { ...settings.recording, mic: mic.granted, system: system.granted } });
      } catch {
        return;
      }
    }
    go(index + 1);
  };
  const label = last ? "完成" : done[step] || required ? "继续" : "跳过";
  const stepBody = (shown: OnboardingStep, headingRef?: typeof heading) => (
    <>
      <h1 ref={headingRef} tabIndex={-1}>
        {titles[shown].title}
      </h1>
      <p className="muted">{titles[shown].description}</p>
      {shown === "permissions" ? <PermissionsStep /> : null}
      {shown === "speech" ? <SpeechStep settings={settings} /> : null}
      {shown === "llm" ? <LlmStep settings={settings} /> : null}
      {shown === "system" ? <SystemStep settings={settings} firstRun={firstRun.current !== false} autostartShown={autostartShown} onAutostart={(v) => onboardingStore.setState({ autostart: v })} /> : null}
    </>
  );
  const titles: Record<OnboardingStep, { title: string; description: string }> = {
    permissions: { title: "录音权限", description: "至少允许一路音源。仅在录音期间使用，录音文件保存在本机" },
    speech: {
      title: "语音识别",
      description: (settings?.speech.services ?? []).some(usableCloud)
        ? "本机模型在本机转写，云端服务需上传音频。模型在后台下载"
        : "转写在本机完成，音频不上传。模型在后台下载，不影响后续设置与录音",
    },
    llm: { title: "大模型", description: "用于生成纪要与对话。未配置时不影响录音与转写" },
    system: inShell() ? { title: "日历与启动", description: "均为可选，可随时在设置中修改" } : { title: "日历", description: "可选，可随时在设置中修改" },
  };
  return (
    <div className="onboarding">
      <div className="onboarding-titlebar" data-kelvary-drag-region="deep">
        {settings?.onboarded ? (
          <Button variant="ghost" className="sm" onClick={() => void finish(false)}>
            关闭
          </Button>
        ) : null}
      </div>
      <div className="onboarding-body">
        <div className="onboarding-brand">
          <AppIcon size={36} />
          <div>
            <div className="onboarding-name">Kelvary</div>
            <div className="small muted">初始设置</div>
          </div>
        </div>
        <div className="onboarding-steps">
          {leaving ? (
            // The step left fades out over the one coming in.
            <div key={`leaving-${leaving}`} className="onboarding-step leaving" aria-hidden="true" inert onAnimationEnd={() => setLeaving(null)}>
              {stepBody(leaving)}
            </div>
          ) : null}
          <div key={step} className={`onboarding-step ${direction > 0 ? "from-right" : "from-left"}`}>
            {stepBody(step, heading)}
          </div>
        </div>
      </div>
      <div className="onboarding-footer">
        <div className="onboarding-progress">
          {onboardingSteps.map((s, i) => (
            <span key={s} className={i <= index ? "on" : undefined} />
          ))}
          <span className="sr-only">{`第 ${index + 1} 步，共 ${onboardingSteps.length} 步`}</span>
        </div>
        <div className="settings-buttons">
          {index > 0 ? (
            <Button variant="ghost" onClick={() => go(index - 1)}>
              上一步
            </Button>
          ) : null}
          <Button variant={label === "跳过" ? "outline" : "primary"} disabled={required && !done[step]} loading={update.isPending} onClick={() => void primary()}>
            {label}
          </Button>
        </div>
      </div>
    </div>
  );
}
