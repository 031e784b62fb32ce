// The model picker and effort picker every model choice uses, the panel of
// the models one meeting uses, and the guide shown when no model is set up.

import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Button } from "../../components/button";
import { EmptyState } from "../../components/page";
import { Icon } from "../../components/icons";
import { Menu, MenuGroupLabel, MenuItem, Popover, Switch } from "../../components/menu";
import type { LlmScenes, ModelChoice, Settings } from "../../api/types";
import { useNavigate } from "../../router/router";
import { queries } from "../../state/queries";
import { useUpdateSettings } from "./mutations";
import { KindTag, ProviderLogo } from "./controls";
import { effortFor, effortLabel, resolveChoice, sceneChoice, serviceKind, type Scene } from "./models";
import { SourceSelect } from "./speech";
import "./settings.css";

export interface ModelPickerProps {
  value: ModelChoice | null;
  onChange: (choice: ModelChoice) => void;
  label: string;
  placeholder?: string;
  disabled?: boolean;
}

export function ModelPicker({ value, onChange, label, placeholder = "选择模型", disabled }: ModelPickerProps) {
  const settings = useQuery(queries.settings()).data;
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  if (!settings) return null;
  const services = settings.llm.services;
  const resolved = resolveChoice(services, value);
  const text = resolved?.model ? (resolved.model.name ?? resolved.model.id) : value && resolved ? value.model : placeholder;
  const q = query.trim().toLowerCase();
  const groups = services
    .filter((s) => s.models.length > 0)
    .map((s) => ({ service: s, models: s.models.filter((m) => !q || `${s.name} ${m.id} ${m.name ?? ""}`.toLowerCase().includes(q)) }))
    .filter((g) => g.models.length > 0);
  const anyModels = services.some((s) => s.models.length > 0);
  const manage = !q || "管理模型 设置".includes(q);
  return (
    <Popover
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (!next) setQuery("");
      }}
      label={label}
      width={280}
      trigger={
        <button type="button" className="btn btn-outline model-trigger" aria-label={`${label}：${text}`} disabled={disabled}>
          {resolved ? <ProviderLogo id={resolved.service.provider} /> : null}
          <span className="truncate-1">{text}</span>
          {resolved ? <KindTag kind={serviceKind(resolved.service)} /> : null}
          <Icon name="chevron" size={14} />
        </button>
      }
    >
      <input className="text-input full" aria-label="搜索模型" placeholder="搜索模型" value={query} onChange={(e) => setQuery(e.target.value)} spellCheck={false} />
      <div className="picker-list" role="listbox" aria-label={label}>
        {groups.map(({ service, models }) => (
          <div key={service.id} role="group" aria-label={service.name}>
            <div className="menu-heading picker-heading">
              {service.name} <KindTag kind={serviceKind(service)} />
            </div>
            {models.map((m) => {
              const current = value?.serviceId === service.id && value.model === m.id;
              return (
                <button
                  key={m.id}
                  type="button"
                  role="option"
                  aria-selected={current}
                  className="menu-item picker-item"
                  onClick={() => {
                    onChange({ serviceId: service.id, model: m.id, effort: effortFor(m, value?.effort) });
                    setOpen(false);
                    setQuery("");
                  }}
                >
                  <ProviderLogo id={service.provider} />
                  <span className="menu-label">{m.name ?? m.id}</span>
                  {current ? <Icon name="check" size={14} /> : null}
                </button>
              );
            })}
          </div>
        ))}
        {groups.length === 0 ? <div className="combo-empty">{anyModels ? "无匹配的模型" : "尚未启用模型"}</div> : null}
        {manage ? (
          <button type="button" className="menu-item picker-item" onClick={() => navigate("/settings/llm")}>
            <Icon name="settings" size={14} />
            <span className="menu-label">管理模型</span>
          </button>
        ) : null}
      </div>
    </Popover>
  );
}

export function EffortPicker({ value, onChange }: { value: ModelChoice | null; onChange: (choice: ModelChoice) => void }) {
  const settings = useQuery(queries.settings()).data;
  if (!settings || !value) return null;
  const model = resolveChoice(settings.llm.services, value)?.model;
  if (!model || model.efforts.length === 0) return null;
  const text = value.effort ? effortLabel(value.effort) : "默认";
  return (
    <Menu
      label={`推理：${text}`}
      triggerClassName={`btn btn-outline effort-trigger${value.effort !== "off" ? " lit" : ""}`}
      trigger={
        <>
          <Icon name="lightbulb" size={14} />
          {text}
        </>
      }
    >
      <MenuGroupLabel>推理</MenuGroupLabel>
      {model.efforts.map((effort) => (
        <MenuItem key={effort} checked={effort === value.effort} onSelect={() => onChange({ ...value, effort })}>
          {effortLabel(effort)}
        </MenuItem>
      ))}
    </Menu>
  );
}

/** The scenes with one of them replaced. */
export const withScene = (scenes: LlmScenes, scene: Scene, choice: ModelChoice): LlmScenes => ({ ...scenes, [scene]: choice });

/** Transcription, live outline and minutes models of the next meeting. */
export function MeetingModelsPanel({ settings, recording }: { settings: Settings; recording?: boolean }) {
  const models = useQuery(queries.speechModels());
  const update = useUpdateSettings();
  const choose = (scene: Scene) => (choice: ModelChoice) => update.mutate({ llmScenes: withScene(settings.llm.scenes, scene, choice) });
  const minutes = sceneChoice(settings.llm, "minutes");
  return (
    <div className="meeting-models">
      <div className="field-row">
        <span>转写</span>
        <SourceSelect settings={settings} models={models.data} disabled={recording} />
      </div>
      {recording ? <div className="small muted">录音中不能更换转写模型，可在下次录音前更换</div> : null}
      <div className="field-row">
        <span>实时要点</span>
        <span className="settings-buttons">
          {settings.minutes.liveOutline ? (
            <ModelPicker label="实时要点模型" placeholder="未选择" value={sceneChoice(settings.llm, "quick")} onChange={choose("quick")} />
          ) : (
            <span className="small muted">已关闭</span>
          )}
          <Switch label="实时要点" checked={settings.minutes.liveOutline} onCheckedChange={(liveOutline) => update.mutate({ minutes: { ...settings.minutes, liveOutline } })} />
        </span>
      </div>
      <div className="field-row">
        <span>生成纪要</span>
        <span className="joined" role="group" aria-label="纪要模型与推理档位">
          <ModelPicker label="生成纪要" placeholder="未选择" value={minutes} onChange={choose("minutes")} />
          <EffortPicker value={minutes} onChange={choose("minutes")} />
        </span>
      </div>
    </div>
  );
}

/** Shown where a page needs a language model and none is set up. */
export function ModelGuide({ description = "对话需要大模型。可选择在线服务商或本机模型" }: { description?: string }) {
  const navigate = useNavigate();
  return (
    <EmptyState
      title="未配置大模型"
      description={description}
      actions={
        <Button variant="primary" onClick={() => navigate("/settings/llm")}>
          前往设置
        </Button>
      }
    />
  );
}
