// The section 大模型: configured services, the add dialog and the edit dialog
// with the model list.

import { useEffect, useRef, useState } from "react";
import { useIsMutating, useQuery } from "@tanstack/react-query";
import { settingsMutationKey } from "../../state/cache";
import { Button, Skeleton, Spinner } from "../../components/button";
import { Dialog } from "../../components/dialog";
import { Icon } from "../../components/icons";
import { errorMessage } from "../../api/client";
import type { LlmModel, LlmProvider, ModelService, Settings } from "../../api/types";
import { queries } from "../../state/queries";
import { useAddLlmService, useDeleteLlmService, useListLlmModels, useUpdateLlmService } from "../../features/settings/mutations";
import { ApiKeyField, AutoSaveField, Group, KindTag, ProviderLogo, Row, Segmented } from "../../features/settings/controls";
import { AddButtons, KeyNote, NewKeyField, PresetChoice, ServiceEditDialog, ServiceItem, ServiceList, useServicePreset } from "../../features/settings/services";
import {
  kindDescriptions,
  loginStatus,
  modelCandidates,
  orderPresets,
  presetKind,
  removalText,
  serviceKind,
  serviceSummary,
  serviceWarning,
  type ServiceKind,
} from "../../features/settings/models";

type Props = { settings: Settings };

const kindOptions: { value: ServiceKind; label: string }[] = [
  { value: "subscription", label: "订阅" },
  { value: "api", label: "API" },
  { value: "local", label: "本机" },
];

const protocolOptions: { value: "openai" | "anthropic"; label: string }[] = [
  { value: "openai", label: "OpenAI" },
  { value: "anthropic", label: "Anthropic" },
];

/** A choice in the add dialog: its label beside the segmented control. */
function SegmentedField<T extends string>({ label, value, options, onChange }: { label: string; value: T; options: { value: T; label: string }[]; onChange: (v: T) => void }) {
  return (
    <div className="field-row">
      <span>{label}</span>
      <Segmented label={label} value={value} options={options} onChange={onChange} />
    </div>
  );
}

function LoginLine({ preset, onRecheck, checking }: { preset: LlmProvider; onRecheck: () => void; checking: boolean }) {
  const status = loginStatus(preset);
  return (
    <div className="login-line">
      <span className={`small ${status.warning ? "warning" : "muted"}`}>{status.text}</span>
      <Button variant="outline" className="sm" loading={checking} onClick={onRecheck}>
        重新检测
      </Button>
    </div>
  );
}

// Codex is run without the user's own configuration, so only its login counts.
const codexNote = "Codex 只用它自己的登录运行，不使用 config.toml 中的自定义服务商和接口地址，也不使用 OPENAI_BASE_URL";

function presetState(preset: LlmProvider): { text: string; on: boolean } | undefined {
  if (preset.cli && preset.cli !== "acp") {
    if (!preset.cliStatus?.path) return { text: "未安装", on: false };
    if (preset.cliStatus.loggedIn === true) return { text: "已登录", on: true };
    if (preset.cliStatus.loggedIn === false) return { text: "未登录", on: false };
    return { text: "已安装", on: false };
  }
  if (preset.running === true) return { text: "运行中", on: true };
  if (preset.running === false) return { text: "未运行", on: false };
  return undefined;
}

function AddServiceDialog({ open, onOpenChange, settings, onAdded }: { open: boolean; onOpenChange: (o: boolean) => void; settings: Settings; onAdded: (id: string) => void }) {
  const presets = useQuery({ ...queries.llmProviders(), enabled: open });
  const add = useAddLlmService();
  const [kind, setKind] = useState<ServiceKind>("subscription");
  const [preset, setPreset] = useState<LlmProvider | null>(null);
  const [url, setUrl] = useState("");
  const [protocol, setProtocol] = useState<"openai" | "anthropic">("openai");
  const [key, setKey] = useState("");
  const [command, setCommand] = useState("");
  const reset = () => {
    setPreset(null);
    setUrl("");
    setKey("");
    setCommand("");
    setProtocol("openai");
    add.reset();
  };
  const close = () => {
    reset();
    setKind("subscription");
    onOpenChange(false);
  };
  const shownKind = preset ? presetKind(preset) : kind;
  const list = orderPresets((presets.data ?? []).filter((p) => presetKind(p) === kind));
  const acp = preset?.cli === "acp";
  const tool = preset?.cli && !acp;
  const custom = preset?.id === "custom";
  const blocked =
    !preset ||
    (acp && command.trim() === "") ||
    (tool && (!preset.cliStatus?.path || preset.cliStatus.loggedIn === false)) ||
    (custom && url.trim() === "") ||
    (!preset.cli && preset.running === null && !custom && key.trim() === "");
  const submit = () => {
    if (!preset) return;
    const before = new Set(settings.llm.services.map((s) => s.id));
    add.mutate(
      {
        provider: preset.id,
        protocol: custom ? protocol : preset.protocol,
        baseUrl: custom ? url.trim() : preset.baseUrl,
        apiKey: key.trim() || null,
        command: acp ? command.trim() : null,
      },
      {
        onSuccess: (next) => {
          const added = next.llm.services.filter((s) => !before.has(s.id)).at(-1) ?? next.llm.services.at(-1);
          close();
          if (added) onAdded(added.id);
        },
      },
    );
  };
  return (
    <Dialog open={open} onOpenChange={(o) => (o ? onOpenChange(true) : close())} title={preset ? `添加 ${preset.name}` : "添加服务商"}>
      <p className="muted small">{kindDescriptions[shownKind]}</p>
      {!preset ? (
        <>
          <SegmentedField label="接入方式" value={kind} options={kindOptions} onChange={setKind} />
          {presets.isPending ? (
            <div className="muted small">
              <Spinner /> 正在检测本机已安装的工具
            </div>
          ) : (
            <div className="choice-grid" role="group" aria-label="服务商">
              {list.map((p) => {
                const used = p.id !== "custom" && p.id !== "acp-custom" && settings.llm.services.some((s) => s.provider === p.id);
                const state = presetState(p);
                return (
                  <PresetChoice
                    key={p.id}
                    preset={p}
                    used={used}
                    note={state ? <span className={`small ${state.on ? "brand" : "muted"}`}>{state.text}</span> : null}
                    onPick={() => setPreset(p)}
                  />
                );
              })}
            </div>
          )}
        </>
      ) : (
        <>
          <div className="preset-head">
            <ProviderLogo id={preset.id} />
            <span>{preset.id === "custom" ? "自定义地址" : preset.name}</span>
            <KindTag kind={presetKind(preset)} />
          </div>
          {acp ? (
            <>
              <label className="field">
                <span>启动命令</span>
                <input className="text-input" value={command} placeholder="opencode acp" spellCheck={false} onChange={(e) => setCommand(e.target.value)} />
              </label>
              <div className="small muted">填写支持 Agent Client Protocol（ACP）的命令，如 opencode acp、goose acp。需先在终端登录该工具</div>
            </>
          ) : tool ? (
            <>
              <LoginLine preset={presets.data?.find((p) => p.id === preset.id) ?? preset} checking={presets.isFetching} onRecheck={() => void presets.refetch().then((r) => setPreset(r.data?.find((p) => p.id === preset.id) ?? preset))} />
              {preset.id === "codex" ? <div className="small muted">{codexNote}</div> : null}
            </>
          ) : preset.running !== null ? (
            <div className="small muted">{preset.running ? "正在本机运行" : `${preset.name} 未运行，可先添加，启动后即可使用`}</div>
          ) : (
            <>
              {custom ? (
                <>
                  <label className="field">
                    <span>API 地址</span>
                    <input className="text-input" value={url} placeholder="https://api.example.com/v1" spellCheck={false} onChange={(e) => setUrl(e.target.value)} />
                  </label>
                  <SegmentedField label="接口格式" value={protocol} options={protocolOptions} onChange={setProtocol} />
                </>
              ) : null}
              <NewKeyField name={custom ? "自定义地址" : preset.name} custom={custom} value={key} onChange={setKey} />
              <div className="small muted">
                <KeyNote text="仅保存在本机" keyUrl={preset.keyUrl} />
              </div>
            </>
          )}
          <AddButtons failed={add.isError} error={add.error} onBack={reset} blocked={!!blocked} adding={add.isPending} onAdd={submit} />
        </>
      )}
    </Dialog>
  );
}

function ModelList({ service, warning, round }: { service: ModelService; warning: string | undefined; round: number }) {
  const probe = useListLlmModels();
  const patch = useUpdateLlmService();
  const [search, setSearch] = useState("");
  const http = !service.cli;
  const { mutate } = probe;
  // Asked only once the service's changes have reached the server, else the
  // server would probe what it still holds.
  const settling = useIsMutating({ mutationKey: settingsMutationKey }) > 0;
  const probeKey = [service.id, service.baseUrl, service.protocol, service.hasKey, service.command, warning, round].join("\u0000");
  const probed = useRef<string | null>(null);
  useEffect(() => {
    if (warning || settling || probed.current === probeKey) return;
    probed.current = probeKey;
    mutate({ serviceId: service.id, draft: null });
  }, [probeKey, settling, warning, service.id, mutate]);
  const offered: LlmModel[] = probe.data ?? [];
  const candidates = modelCandidates(service, offered);
  const q = search.trim().toLowerCase();
  const shown = q ? candidates.filter((m) => `${m.id} ${m.name ?? ""}`.toLowerCase().includes(q)) : candidates;
  const chosen = new Set(service.models.map((m) => m.id));
  const canAdd = http && q !== "" && !candidates.some((m) => m.id.toLowerCase() === q);
  const setModels = (models: LlmModel[]) => patch.mutate({ id: service.id, models });
  const addTyped = () => {
    const efforts = offered[0]?.efforts ?? service.models[0]?.efforts ?? [];
    setModels([...service.models, { id: search.trim(), name: null, efforts, defaultEffort: null }]);
    setSearch("");
  };
  return (
    <div className="model-picker-list">
      <div className="model-list-head">
        <div>
          <div className="settings-row-title">模型</div>
          <div className="settings-row-desc">勾选的模型出现在模型菜单中</div>
        </div>
        <span className="small muted">已选 {service.models.length} 个</span>
      </div>
      {warning ? (
        <div className="warning small">{warning}，处理后可读取模型列表</div>
      ) : (
        <>
          <input
            className="text-input full"
            aria-label="搜索模型"
            placeholder={http ? "搜索或输入模型名" : "搜索模型"}
            value={search}
            spellCheck={false}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.nativeEvent.isComposing && canAdd) addTyped();
            }}
          />
          <div className="candidates">
            {probe.isPending ? <Skeleton lines={4} /> : null}
            {probe.isError ? <div className="field-error" role="alert">模型列表获取失败：{errorMessage(probe.error)}</div> : null}
            {canAdd ? (
              <button type="button" className="menu-item add-typed" onClick={addTyped}>
                <Icon name="plus" size={14} />
                添加「{search.trim()}」
              </button>
            ) : null}
            {shown.map((m) => (
              <label key={m.id} className="check-row">
                <input
                  type="checkbox"
                  checked={chosen.has(m.id)}
                  onChange={(e) => setModels(e.target.checked ? [...service.models, m] : service.models.filter((x) => x.id !== m.id))}
                />
                <span>{m.name ?? m.id}</span>
                {m.name ? <span className="small muted">{m.id}</span> : null}
              </label>
            ))}
            {!probe.isPending && shown.length === 0 && !canAdd ? <div className="small muted">{http ? "列表为空，可直接输入模型名" : "无匹配的模型"}</div> : null}
          </div>
        </>
      )}
    </div>
  );
}

function EditServiceDialog({ service, settings, onClose }: { service: ModelService; settings: Settings; onClose: () => void }) {
  const { presets, preset } = useServicePreset(queries.llmProviders(), service.provider);
  const patch = useUpdateLlmService();
  const remove = useDeleteLlmService();
  // A saved key asks for the model list again, even when it replaced another key.
  const [keyRound, setKeyRound] = useState(0);
  const kind = serviceKind(service);
  const custom = service.provider === "custom" || (presets.data !== undefined && !preset && !service.cli);
  const warning = presets.isPending && service.cli && service.cli !== "acp" ? undefined : serviceWarning(service, preset);
  return (
    <ServiceEditDialog service={service} tag={<KindTag kind={kind} />} removeLabel="移除服务商" removal={removalText(service, settings.llm)} remove={remove} onClose={onClose}>
      <p className="muted small">{kindDescriptions[kind]}</p>
      {service.cli === "acp" ? (
        <Row item="llm.command" description="支持 Agent Client Protocol 的命令，如 opencode acp">
          <AutoSaveField label="启动命令" placeholder="opencode acp" value={service.command ?? ""} onSave={(command) => patch.mutate({ id: service.id, command })} className="full" />
        </Row>
      ) : service.cli && preset ? (
        <Row item="llm.cli" description={preset.id === "codex" ? codexNote : undefined}>
          <LoginLine preset={preset} checking={presets.isFetching} onRecheck={() => void presets.refetch()} />
        </Row>
      ) : null}
      {custom ? (
        <>
          <Row item="llm.url" description="通常以 /v1 结尾">
            <AutoSaveField label="API 地址" placeholder="https://" value={service.baseUrl} onSave={(baseUrl) => patch.mutate({ id: service.id, baseUrl })} className="full" />
          </Row>
          <Row
            item="llm.protocol"
            control={
              <Segmented
                label="接口格式"
                value={service.protocol}
                options={protocolOptions}
                onChange={(protocol) => patch.mutate({ id: service.id, protocol })}
              />
            }
          />
        </>
      ) : null}
      {kind === "api" || (custom && kind !== "subscription") ? (
        <Row
          item="llm.key"
          description={<KeyNote text="仅保存在本机" keyUrl={preset?.keyUrl} />}
        >
          <ApiKeyField key={service.baseUrl} hasKey={service.hasKey} keyHint={service.keyHint} label={`${service.name} API 密钥`} onSave={(apiKey) => patch.mutate({ id: service.id, apiKey }, { onSuccess: () => setKeyRound((r) => r + 1) })} />
        </Row>
      ) : null}
      <ModelList service={service} warning={warning} round={keyRound} />
    </ServiceEditDialog>
  );
}

export function LlmSection({ settings }: Props) {
  const presets = useQuery(queries.llmProviders());
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const editingService = settings.llm.services.find((s) => s.id === editing);
  return (
    <Group>
      <ServiceList
        empty={settings.llm.services.length === 0 ? "尚未添加服务商。可用已登录的 Claude Code、Codex 订阅，也可填写 API 密钥或使用本机模型" : null}
        addLabel="添加服务商"
        onAdd={() => setAdding(true)}
      >
        {settings.llm.services.map((s) => {
          const preset = presets.data?.find((p) => p.id === s.provider);
          const summary = presets.isPending ? null : serviceSummary(s, preset, settings.llm);
          return (
            <ServiceItem key={s.id} provider={s.provider} name={s.name} onOpen={() => setEditing(s.id)}>
              <KindTag kind={serviceKind(s)} />
              {summary ? (
                <span className={`small ${summary.warning ? "warning" : "muted"}`}>{summary.text}</span>
              ) : (
                <span className="small muted service-checking">
                  <Spinner /> 正在检测
                </span>
              )}
            </ServiceItem>
          );
        })}
      </ServiceList>
      <AddServiceDialog open={adding} onOpenChange={setAdding} settings={settings} onAdded={setEditing} />
      {editingService ? <EditServiceDialog service={editingService} settings={settings} onClose={() => setEditing(null)} /> : null}
    </Group>
  );
}
