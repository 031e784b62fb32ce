// The rows and controls every settings section is made of: titled rows,
// switch rows, groups, segmented choices, auto-saving text fields, the API
// key field and the provider logos with their kind tags.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { queryKeys } from "../../state/keys";
import { Button } from "../../components/button";
import { Icon } from "../../components/icons";
import { Switch } from "../../components/menu";
import { useUnmount } from "../../lib/hooks";
import { catalogItem } from "./catalog";
import { kindLabels, type ServiceKind } from "./models";
import type { Settings } from "../../api/types";
import { useSettingsHighlight } from "./highlight";
import { radioGroupKeyDown, radioTabIndex } from "../../lib/radio";

/**
 * The settings as the cache holds them now: a patch built from them keeps a
 * change made a moment ago that the page has not drawn yet.
 */
export function useCurrentSettings(settings: Settings): () => Settings {
  const client = useQueryClient();
  return () => client.getQueryData<Settings>(queryKeys.settings) ?? settings;
}

export function Group({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="settings-group">
      {title ? <h3 className="settings-group-title">{title}</h3> : null}
      <div className="settings-card">{children}</div>
    </section>
  );
}

export interface RowProps {
  item?: string;
  title?: string;
  description?: ReactNode;
  control?: ReactNode;
  children?: ReactNode;
  warning?: boolean;
}

export function Row({ item, title, description, control, children, warning }: RowProps) {
  const entry = item ? catalogItem(item) : undefined;
  const ref = useRef<HTMLDivElement | null>(null);
  const flashing = useSettingsHighlight(item, ref);
  const shownTitle = title ?? entry?.title ?? "";
  const shownDescription = description === undefined ? entry?.description : description;
  return (
    <div ref={ref} className={`settings-row${flashing ? " flash" : ""}`} data-item={item}>
      <div className="settings-row-head">
        <div className="settings-row-text">
          <div className="settings-row-title">{shownTitle}</div>
          {shownDescription ? <div className={`settings-row-desc${warning ? " warning" : ""}`}>{shownDescription}</div> : null}
        </div>
        {control ? <div className="settings-row-control">{control}</div> : null}
      </div>
      {children ? <div className="settings-row-body">{children}</div> : null}
    </div>
  );
}

export function SwitchRow({ item, title, description, checked, onChange, disabled, extra, warning }: RowProps & { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; extra?: ReactNode }) {
  const shownTitle = title ?? (item ? catalogItem(item).title : "");
  return (
    <Row
      item={item}
      title={shownTitle}
      description={description}
      warning={warning}
      control={
        <span className="settings-switch">
          {extra}
          <Switch checked={checked} onCheckedChange={onChange} label={shownTitle} disabled={disabled} />
        </span>
      }
    />
  );
}

export function Segmented<T extends string>({ value, options, onChange, label, disabled }: { value: T; options: { value: T; label: string }[]; onChange: (v: T) => void; label: string; disabled?: boolean }) {
  const values = options.map((o) => o.value);
  return (
    <div
      className="segmented"
      role="radiogroup"
      aria-label={label}
      onKeyDown={(e) => radioGroupKeyDown(e, values, value, (v) => v !== value && onChange(v), () => !disabled)}
    >
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          tabIndex={radioTabIndex(values, value, option.value)}
          className={option.value === value ? "on" : undefined}
          disabled={disabled}
          onClick={() => option.value !== value && onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

export interface AutoSaveProps {
  value: string;
  onSave: (value: string) => void;
  placeholder?: string;
  label: string;
  multiline?: boolean;
  delay?: number;
  disabled?: boolean;
  className?: string;
  invalid?: boolean;
}

/** Keeps its own text while focused; saves the trimmed text when it changed. */
export function AutoSaveField({ value, onSave, placeholder, label, multiline, delay, disabled, className, invalid }: AutoSaveProps) {
  const [text, setText] = useState(value);
  const focused = useRef(false);
  const saved = useRef(value);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef(text);
  latest.current = text;
  useEffect(() => {
    saved.current = value;
    if (focused.current) return;
    // Also what a save on leaving reads, before the new text is drawn.
    latest.current = value;
    setText(value);
  }, [value]);
  const save = () => {
    clearTimeout(timer.current);
    const trimmed = latest.current.trim();
    if (trimmed !== saved.current.trim()) {
      saved.current = trimmed;
      onSave(trimmed);
    }
  };
  const saveRef = useRef(save);
  saveRef.current = save;
  useUnmount(() => saveRef.current());
  const common = {
    value: text,
    placeholder,
    disabled,
    spellCheck: false,
    "aria-label": label,
    "aria-invalid": invalid || undefined,
    className: `text-input${multiline ? " multiline" : ""}${className ? ` ${className}` : ""}`,
    onFocus: () => (focused.current = true),
    onBlur: () => {
      focused.current = false;
      save();
    },
    onChange: (e: { target: { value: string } }) => {
      setText(e.target.value);
      if (delay !== undefined) {
        clearTimeout(timer.current);
        timer.current = setTimeout(() => saveRef.current(), delay);
      }
    },
  };
  if (multiline) return <textarea rows={3} {...common} />;
  return (
    <input
      {...common}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.nativeEvent.isComposing) e.currentTarget.blur();
      }}
    />
  );
}

/** A saved key shows its last four characters; entry mode takes a new one. */
export function ApiKeyField({ hasKey, keyHint, label, onSave, placeholder = "粘贴 API 密钥", busy }: { hasKey: boolean; keyHint: string | null; label: string; onSave: (key: string) => void; placeholder?: string; busy?: boolean }) {
  const [replacing, setReplacing] = useState(false);
  const [text, setText] = useState("");
  if (hasKey && !replacing) {
    return (
      <div className="key-field">
        <span className="key-saved" aria-label={keyHint ? `末四位 ${keyHint}` : "已保存"}>
          ••••{keyHint ?? "已保存"}
        </span>
        <Button variant="outline" className="sm" onClick={() => setReplacing(true)}>
          更换
        </Button>
        <Button variant="ghost" className="sm" loading={busy} onClick={() => onSave("")}>
          清除
        </Button>
      </div>
    );
  }
  const cancel = () => {
    setText("");
    setReplacing(false);
  };
  return (
    <div className="key-field">
      <input
        type="password"
        className="text-input"
        autoComplete="off"
        aria-label={label}
        placeholder={placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && (replacing || text !== "")) {
            e.preventDefault();
            e.stopPropagation();
            cancel();
          }
          if (e.key === "Enter" && !e.nativeEvent.isComposing && text.trim() !== "") {
            onSave(text.trim());
            cancel();
          }
        }}
      />
      <Button
        variant="outline"
        className="sm"
        disabled={text.trim() === ""}
        loading={busy}
        onClick={() => {
          onSave(text.trim());
          cancel();
        }}
      >
        保存
      </Button>
      {replacing ? (
        <Button variant="ghost" className="sm" onClick={cancel}>
          取消
        </Button>
      ) : null}
    </div>
  );
}

const kindSlots: Record<ServiceKind, number> = { subscription: 3, api: 7, local: 8 };

export function KindTag({ kind }: { kind: ServiceKind }) {
  const slot = kindSlots[kind];
  return (
    <span className="kind-tag" style={{ color: `var(--spot${slot}-ink)`, background: `var(--spot${slot}-bg)` }}>
      {kindLabels[kind]}
    </span>
  );
}

const logoLetters: Record<string, string> = {
  openai: "O", claude: "A", "claude-code": "A", codex: "O", gemini: "G", "gemini-cli": "G", antigravity: "G", deepseek: "D",
  kimi: "K", "kimi-cli": "K", qwen: "Q", "qwen-code": "Q", zhipu: "Z", doubao: "豆", siliconflow: "S", openrouter: "R",
  ollama: "L", lmstudio: "L", groq: "G", cursor: "C", copilot: "C", trae: "T", "cherry-studio": "C", kiro: "K", opencode: "O", "grok-build": "X",
};

/** A provider's mark: its initial on a small plate; a plug for unknown ids. */
export function ProviderLogo({ id }: { id: string }) {
  const letter = logoLetters[id];
  if (!letter) return <Icon name="box" size={14} aria-hidden="true" />;
  return (
    <span className="provider-logo" aria-hidden="true">
      {letter}
    </span>
  );
}
