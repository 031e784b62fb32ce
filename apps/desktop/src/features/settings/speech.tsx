// The section 转写: local models (download, import, delete), cloud services,
// the meeting language, the user's name and the vocabulary; and the
// transcription source select used elsewhere.

import { useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { useIsMutating, useQuery } from "@tanstack/react-query";
import { Button, Skeleton } from "../../components/button";
import { ConfirmDialog, Dialog } from "../../components/dialog";
import { Icon } from "../../components/icons";
import { ProgressBar, Select, jobProgress } from "../../components/menu";
import { errorMessage } from "../../api/client";
import type { CloudSpeechService, Job, Settings, SpeechModel, SpeechProvider } from "../../api/types";
import { formatBytes } from "../../lib/format";
import { pickFolder } from "../../lib/shell-wrappers";
import { jobOfModel, useLive } from "../../state/live";
import { settingsMutationKey } from "../../state/cache";
import { queries } from "../../state/queries";
import { useNavigate } from "../../router/router";
import { useCancelJob, useRetryJob } from "../jobs/mutations";
import {
  useAddSpeechService,
  useDeleteModel,
  useDeleteSpeechService,
  useDownloadModel,
  useImportModel,
  useUpdateSettings,
  useUpdateSpeechService,
} from "./mutations";
import { ApiKeyField, AutoSaveField, Group, Row, useCurrentSettings } from "./controls";
import { AddButtons, KeyNote, NewKeyField, PresetChoice, ServiceEditDialog, ServiceItem, ServiceList, useServicePreset } from "./services";
import {
  addWords,
  applySource,
  cloudRemovalText,
  cloudSummary,
  currentSource,
  downloadStatus,
  meetingLanguages,
  retiringLine,
  retiringOf,
  sourceChoices,
  speechPatch,
  splitWords,
  suggestedModels,
  vocabularyLimit,
  wordLimit,
} from "./speech-helpers";

type Props = { settings: Settings };

/** Starts a download and chooses the model when the chosen one is missing. */
export function useStartDownload(settings: Settings | undefined, models: SpeechModel[] | undefined) {
  const download = useDownloadModel();
  const update = useUpdateSettings();
  return (model: SpeechModel) => {
    download.mutate(model.id);
    if (!settings) return;
    const chosen = models?.find((m) => m.id === settings.speech.localModel);
    if (!chosen?.installed) update.mutate({ speech: speechPatch(settings, { localModel: model.id }) });
  };
}

/** A failed download's action, the same here and in the first-run guide. */
export function ResumeDownloadButton({ job }: { job: Job }) {
  const retry = useRetryJob();
  return (
    <Button variant="outline" className="sm" loading={retry.isPending} onClick={() => retry.mutate(job.id)}>
      继续下载
    </Button>
  );
}

/** Why a download failed, under its model. */
export function DownloadFailure({ job }: { job: Job }) {
  return <div className="small warning">{job.error || "下载未完成"}</div>;
}

function ModelRow({ model, job, onDownload, onDelete }: { model: SpeechModel; job: Job | undefined; onDownload: () => void; onDelete: () => void }) {
  const cancel = useCancelJob();
  const running = job && job.state !== "failed";
  let action;
  if (model.unavailable) action = <span className="muted small">{model.unavailable}</span>;
  else if (running)
    action = (
      <span className="settings-buttons">
        <span className="small muted tabular">{downloadStatus(job)}</span>
        <Button variant="outline" className="sm" loading={cancel.isPending} onClick={() => cancel.mutate(job.id)}>
          取消下载
        </Button>
      </span>
    );
  else if (model.installed)
    action = (
      // "已下载" ends where the other rows' buttons end; 删除 shows before it on hover.
      <span className="settings-buttons">
        <Button variant="ghost" className="sm hover-reveal" onClick={onDelete}>
          删除
        </Button>
        <span className="perm-ok">
          <Icon name="check" size={14} />
          已下载
        </span>
      </span>
    );
  else if (job?.state === "failed") action = <ResumeDownloadButton job={job} />;
  else
    action = (
      <Button variant={model.recommended ? "primary" : "outline"} className="sm" aria-label={`下载 ${model.name}`} onClick={onDownload}>
        下载
      </Button>
    );
  return (
    <div className="model-row" data-model={model.id}>
      <div className="model-head">
        <div className="model-text">
          <div className="model-name">
            {model.name}
            {model.recommended ? <span className="badge">推荐</span> : null}
          </div>
          <div className="small muted">{[model.languages, model.sizeBytes > 0 ? formatBytes(model.sizeBytes) : ""].filter(Boolean).join(" · ")}</div>
          <div className="small muted">{model.description}</div>
        </div>
        <div className="model-action">{action}</div>
      </div>
      {running ? <ProgressBar value={jobProgress(job)} label={`下载 ${model.name}`} /> : null}
      {job?.state === "failed" && !model.installed ? <DownloadFailure job={job} /> : null}
    </div>
  );
}

function LocalModels({ settings }: Props) {
  const models = useQuery(queries.speechModels());
  const jobs = useLive((s) => s.jobs);
  const start = useStartDownload(settings, models.data);
  const remove = useDeleteModel();
  const importer = useImportModel();
  const update = useUpdateSettings();
  const [deleting, setDeleting] = useState<SpeechModel | null>(null);
  const importModel = async () => {
    const folder = await pickFolder("选择识别模型文件夹").catch(() => undefined);
    if (!folder) return;
    importer.mutate(folder, {
      onSuccess: (model) => update.mutate({ speech: speechPatch(settings, { localModel: model.id }) }),
    });
  };
  return (
    <Row item="speech.model" description="下载或导入后离线可用，录音不离开本机">
      {models.isPending ? (
        <Skeleton lines={3} />
      ) : models.isError ? (
        <div className="warning small">{errorMessage(models.error)}</div>
      ) : (
        <div className="model-list">
          {models.data.map((m) => (
            <ModelRow key={m.id} model={m} job={jobOfModel(jobs, m.id)} onDownload={() => start(m)} onDelete={() => setDeleting(m)} />
          ))}
        </div>
      )}
      <div className="import-line">
        <Button variant="outline" className="sm" loading={importer.isPending} icon={<Icon name="folder" size={14} />} onClick={() => void importModel()}>
          导入模型
        </Button>
        <span className="small muted">{importer.isPending ? "正在复制并检查模型文件" : "选择 sherpa-onnx 格式的模型文件夹，如 SenseVoice、Paraformer、Whisper"}</span>
      </div>
      <ConfirmDialog
        open={deleting !== null}
        onOpenChange={(open) => !open && setDeleting(null)}
        title={`删除 ${deleting?.name ?? ""}`}
        description={deleting ? `释放 ${formatBytes(deleting.sizeBytes)}，再次使用需重新${deleting.id.startsWith("imported-") ? "导入" : "下载"}。已有转写不受影响` : undefined}
        confirmLabel="删除"
        destructive
        loading={remove.isPending}
        onConfirm={() => deleting && remove.mutate(deleting.id, { onSettled: () => setDeleting(null) })}
      />
    </Row>
  );
}

/** Text with a list of choices; Enter or leaving commits what was typed. */
export function ModelCombo({ value, choices, onCommit, label, placeholder, emptyText, loading }: { value: string; choices: string[]; onCommit: (v: string) => void; label: string; placeholder: string; emptyText: string; loading?: boolean }) {
  const [text, setText] = useState(value);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const committed = useRef(value);
  if (committed.current !== value && !open) {
    committed.current = value;
    setText(value);
  }
  const typed = text.trim();
  const shown = choices.filter((c) => c.toLowerCase().includes(typed.toLowerCase()) || typed === value);
  const commit = (v: string) => {
    const t = v.trim();
    setText(t);
    setOpen(false);
    setActive(-1);
    if (t !== committed.current) {
      committed.current = t;
      onCommit(t);
    }
  };
  return (
    <div className="combo">
      <div className="combo-input">
        <input
          className="text-input"
          aria-label={label}
          role="combobox"
          aria-expanded={open}
          placeholder={placeholder}
          value={text}
          spellCheck={false}
          onFocus={() => setOpen(true)}
          onChange={(e) => {
            setText(e.target.value);
            setOpen(true);
          }}
          onBlur={() => commit(text)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") setActive((a) => Math.min(a + 1, shown.length - 1));
            else if (e.key === "ArrowUp") setActive((a) => Math.max(a - 1, -1));
            else if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              commit(active >= 0 && shown[active] ? shown[active] : text);
            } else if (e.key === "Escape" && open) {
              e.stopPropagation();
              setOpen(false);
            }
          }}
        />
        <button type="button" className="combo-toggle" aria-label={`展开${label}列表`} onMouseDown={(e) => e.preventDefault()} onClick={() => setOpen((o) => !o)}>
          <Icon name="chevron" size={14} />
        </button>
      </div>
      {open ? (
        <div className="combo-list" role="listbox">
          {loading ? (
            <div className="combo-empty">正在获取列表</div>
          ) : shown.length === 0 ? (
            <div className="combo-empty">{typed ? "按回车使用输入值" : emptyText}</div>
          ) : (
            shown.map((c, i) => (
              <div key={c} role="option" aria-selected={i === active} className={`menu-item${i === active ? " active" : ""}`} onMouseDown={(e) => e.preventDefault()} onClick={() => commit(c)}>
                {c}
              </div>
            ))
          )}
        </div>
      ) : null}
    </div>
  );
}

function AddCloudDialog({ open, onOpenChange, settings, onAdded }: { open: boolean; onOpenChange: (o: boolean) => void; settings: Settings; onAdded: (s: Settings) => void }) {
  const presets = useQuery({ ...queries.speechProviders(), enabled: open });
  const add = useAddSpeechService();
  const [preset, setPreset] = useState<SpeechProvider | null>(null);
  const [url, setUrl] = useState("");
  const [key, setKey] = useState("");
  const [model, setModel] = useState("");
  const reset = () => {
    setPreset(null);
    setUrl("");
    setKey("");
    setModel("");
    add.reset();
  };
  const note = "录音片段会发给该服务。模型支持时，也会发送词汇表和本场参会人姓名";
  const custom = preset?.id === "custom";
  const name = custom ? "自定义服务" : preset?.name ?? "";
  const retiring = preset ? retiringOf({ model: model.trim() }, preset) : undefined;
  const blocked = model.trim() === "" || (custom ? url.trim() === "" : key.trim() === "");
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => {
        if (!o) reset();
        onOpenChange(o);
      }}
      title={preset ? `添加 ${name}` : "添加云端服务"}
    >
      <p className="muted small">{preset ? note : `兼容 OpenAI 语音转写接口的服务。${note}`}</p>
      {!preset ? (
        presets.isPending ? (
          <div className="muted small">正在读取服务商</div>
        ) : (
          <div className="choice-grid" role="group" aria-label="服务商">
            {(presets.data ?? []).map((p) => {
              const used = p.id !== "custom" && settings.speech.services.some((s) => s.provider === p.id);
              return (
                <PresetChoice
                  key={p.id}
                  preset={p}
                  used={used}
                  onPick={() => {
                    setPreset(p);
                    setModel(suggestedModels(p)[0] ?? "");
                    setUrl("");
                  }}
                />
              );
            })}
          </div>
        )
      ) : (
        <>
          {custom ? (
            <label className="field">
              <span>接口地址</span>
              <input className="text-input" value={url} placeholder="https://api.example.com/v1" onChange={(e) => setUrl(e.target.value)} spellCheck={false} />
            </label>
          ) : null}
          <NewKeyField name={name} custom={custom} value={key} onChange={setKey} />
          <div className="field">
            <span>识别模型</span>
            <ModelCombo value={model} choices={suggestedModels(preset)} onCommit={setModel} label="识别模型" placeholder="选择或输入模型名" emptyText="可直接输入模型名" />
          </div>
          {retiring ? <div className="warning small">{`${retiringLine({ model: model.trim() }, preset)}，建议使用 ${retiring.replacement}`}</div> : null}
          <div className="small muted">
            <KeyNote text="密钥仅保存在本机" keyUrl={preset.keyUrl} />
          </div>
          <AddButtons
            failed={add.isError}
            error={add.error}
            onBack={reset}
            blocked={blocked}
            adding={add.isPending}
            onAdd={() =>
              add.mutate(
                { provider: preset.id, baseUrl: custom ? url.trim() : preset.baseUrl, model: model.trim(), apiKey: key.trim() || null },
                {
                  onSuccess: (next) => {
                    reset();
                    onOpenChange(false);
                    onAdded(next);
                  },
                },
              )
            }
          />
        </>
      )}
    </Dialog>
  );
}

function EditCloudDialog({ service, settings, onClose }: { service: CloudSpeechService; settings: Settings; onClose: () => void }) {
  const { presets, preset } = useServicePreset(queries.speechProviders(), service.provider);
  const patch = useUpdateSpeechService();
  const remove = useDeleteSpeechService();
  const custom = service.provider === "custom";
  const retiring = retiringOf(service, preset);
  return (
    <ServiceEditDialog service={service} removeLabel="移除服务" removal={cloudRemovalText(service, settings.speech)} remove={remove} onClose={onClose}>
      <p className="muted small">录音片段会发给该服务。模型支持时，也会发送词汇表和本场参会人姓名</p>
      {retiring ? (
        <div className="banner warning small">
          {`${retiringLine(service, preset)}。改用 ${retiring.replacement} 后，密钥和其他设置不变`}
          <Button variant="outline" className="sm" onClick={() => patch.mutate({ id: service.id, model: retiring.replacement })}>
            改用新型号
          </Button>
        </div>
      ) : null}
      {custom ? (
        <Row item="speech.url" description="兼容 OpenAI 语音接口，通常以 /v1 结尾">
          <AutoSaveField label="接口地址" placeholder="https://" value={service.baseUrl} onSave={(baseUrl) => patch.mutate({ id: service.id, baseUrl })} className="full" />
        </Row>
      ) : null}
      <Row
        item="speech.key"
        description={<KeyNote text={custom ? "仅保存在本机，无需密钥时可留空" : "仅保存在本机"} keyUrl={preset?.keyUrl} />}
      >
        <ApiKeyField key={service.baseUrl} hasKey={service.hasKey} keyHint={service.keyHint} label={`${service.name} API 密钥`} onSave={(apiKey) => patch.mutate({ id: service.id, apiKey })} />
      </Row>
      <Row item="speech.cloud-model" description="从列表选择，或直接输入模型名">
        <ModelCombo value={service.model} choices={suggestedModels(preset)} loading={presets.isPending} onCommit={(model) => patch.mutate({ id: service.id, model })} label="模型" placeholder="选择模型" emptyText="可直接输入模型名" />
      </Row>
    </ServiceEditDialog>
  );
}

function CloudServices({ settings }: Props) {
  const presets = useQuery(queries.speechProviders());
  const models = useQuery(queries.speechModels());
  const jobs = useLive((s) => s.jobs);
  const update = useUpdateSettings();
  const download = useDownloadModel();
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const baseJob = jobOfModel(jobs, "base");
  const editingService = settings.speech.services.find((s) => s.id === editing);
  const onAdded = (next: Settings) => {
    const added = next.speech.services.at(-1);
    if (!added || !models.data || models.data.some((m) => m.installed)) return;
    // The cloud transcribes; the base model still splits sentences and tells speakers apart here.
    download.mutate("base");
    update.mutate({ speech: speechPatch(next, { engine: "cloud", cloudService: added.id }) });
  };
  return (
    <Group title="云端服务">
      <ServiceList
        empty={settings.speech.services.length === 0 ? "尚未添加云端服务。添加后可在录音时选用，录音片段会上传到所选服务" : null}
        addLabel="添加云端服务"
        onAdd={() => setAdding(true)}
        after={
          baseJob && baseJob.state !== "failed" ? (
            <div className="base-note">
              <div className="small muted">正在下载基础模型（约 30 MB），用于本机切句和区分说话人</div>
              <ProgressBar value={jobProgress(baseJob)} label="下载基础模型" />
            </div>
          ) : null
        }
      >
        {settings.speech.services.map((s) => {
          const summary = cloudSummary(s, presets.data?.find((p) => p.id === s.provider));
          return (
            <ServiceItem key={s.id} provider={s.provider} name={s.name} onOpen={() => setEditing(s.id)}>
              <span className={`small ${summary.warning ? "warning" : "muted"}`}>{summary.text}</span>
            </ServiceItem>
          );
        })}
      </ServiceList>
      <AddCloudDialog open={adding} onOpenChange={setAdding} settings={settings} onAdded={onAdded} />
      {editingService ? <EditCloudDialog service={editingService} settings={settings} onClose={() => setEditing(null)} /> : null}
    </Group>
  );
}

export function VocabularyEditor({ words, onChange }: { words: string[]; onChange: (words: string[]) => void }) {
  const [text, setText] = useState("");
  const [tooLong, setTooLong] = useState(false);
  const input = useRef<HTMLInputElement | null>(null);
  const add = (extra: string) => {
    // The server drops over-long words without a word; keep them in the input instead.
    if (splitWords(extra).some((w) => [...w].length > wordLimit)) {
      setTooLong(true);
      return;
    }
    setTooLong(false);
    const next = addWords(words, extra);
    if (next.length > words.length) onChange(next);
    setText("");
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.key === "Enter" || e.key === "," || e.key === "，" || e.key === "、") {
      e.preventDefault();
      add(text);
    } else if (e.key === "Backspace" && text === "" && !e.repeat && words.length > 0) {
      onChange(words.slice(0, -1));
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text");
    if (splitWords(pasted).length < 2) return;
    e.preventDefault();
    add(`${text}\n${pasted}`);
  };
  const full = words.length >= vocabularyLimit;
  return (
    <>
    <div className="chip-box" onClick={(e) => e.target === e.currentTarget && input.current?.focus()}>
      {words.map((word, i) => (
        <span key={word} className="chip on">
          {word}
          <button
            type="button"
            className="chip-remove"
            aria-label={`移除「${word}」`}
            onClick={() => {
              onChange(words.filter((_, j) => j !== i));
              input.current?.focus();
            }}
          >
            <Icon name="close" size={10} />
          </button>
        </span>
      ))}
      <input
        ref={input}
        className="chip-input"
        aria-label="词汇表"
        value={text}
        disabled={full}
        placeholder={words.length === 0 ? "输入词语后按回车，支持批量粘贴" : "添加"}
        aria-invalid={tooLong || undefined}
        onChange={(e) => {
          setText(e.target.value);
          if (tooLong) setTooLong(false);
        }}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onBlur={() => text.trim() && add(text)}
      />
    </div>
    {tooLong ? (
      <div className="field-error" role="alert">
        {`词语过长，请精简到 ${wordLimit} 字以内`}
      </div>
    ) : null}
    </>
  );
}

export function SourceSelect({ settings, models, disabled }: { settings: Settings; models: SpeechModel[] | undefined; disabled?: boolean }) {
  const update = useUpdateSettings();
  // Another choice made while one is saved would race it.
  const saving = useIsMutating({ mutationKey: settingsMutationKey }) > 0;
  const navigate = useNavigate();
  const choices = sourceChoices(settings, models);
  // Until the models are read, "none" would be a guess.
  if (choices.length === 0 && models === undefined) return null;
  if (choices.length === 0)
    return (
      <span className="settings-buttons">
        <span className="warning small">尚无可用的转写模型</span>
        <Button variant="primary" className="sm" onClick={() => navigate("/settings/speech?item=speech.model")}>
          下载模型
        </Button>
      </span>
    );
  return (
    <Select
      label="转写模型"
      disabled={disabled || saving}
      value={currentSource(settings)}
      options={choices.map((c) => ({ value: c.value, label: `${c.label}（${c.kind}）` }))}
      onChange={(value) => update.mutate({ speech: applySource(settings, value) })}
    />
  );
}

export function SpeechSection({ settings }: Props) {
  const update = useUpdateSettings();
  const current = useCurrentSettings(settings);
  return (
    <>
      <Group title="本机模型">
        <LocalModels settings={settings} />
      </Group>
      <CloudServices settings={settings} />
      <Group title="识别">
        <Row
          item="speech.language"
          description="语言识别有误时再指定"
          control={<Select label="会议语言" value={settings.speech.language} options={meetingLanguages} onChange={(language) => update.mutate({ speech: speechPatch(current(), { language }) })} />}
        />
        <Row
          item="speech.user-name"
          description="自动为麦克风一侧的发言署名，生成纪要和推测说话人时会发给所选模型"
          control={<AutoSaveField label="本人姓名" placeholder="未填写" value={settings.userName} onSave={(userName) => update.mutate({ userName })} />}
        />
        <Row item="speech.vocabulary" description="用于转写、生成纪要和实时要点。使用云端服务时会一并发送">
          <VocabularyEditor words={settings.vocabulary} onChange={(vocabulary) => update.mutate({ vocabulary })} />
        </Row>
      </Group>
    </>
  );
}
