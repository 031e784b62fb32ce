// What the model service sections share: the list of configured services,
// the add dialog's pieces and the edit dialog's frame with its removal.

import { useState, type ReactNode } from "react";
import { useQuery, type QueryKey, type UseQueryOptions } from "@tanstack/react-query";
import { Button } from "../../components/button";
import { ConfirmDialog, Dialog } from "../../components/dialog";
import { Icon } from "../../components/icons";
import { errorMessage } from "../../api/client";
import { openUrl } from "../../lib/shell-wrappers";
import { ProviderLogo } from "./controls";

/** The providers the server offers, and the one a service was made from. */
export function useServicePreset<T extends { id: string }, K extends QueryKey>(options: UseQueryOptions<T[], Error, T[], K>, provider: string) {
  const presets = useQuery(options);
  return { presets, preset: presets.data?.find((p) => p.id === provider) };
}

/** The configured services as buttons that open their edit dialog, and the add button. */
export function ServiceList({ empty, addLabel, onAdd, children, after }: { empty: string | null; addLabel: string; onAdd: () => void; children: ReactNode; after?: ReactNode }) {
  return (
    <div className="settings-row">
      {empty !== null ? <div className="dashed-note small muted">{empty}</div> : <div className="service-list">{children}</div>}
      <div className="import-line">
        <Button variant="outline" className="sm" icon={<Icon name="plus" size={14} />} onClick={onAdd}>
          {addLabel}
        </Button>
      </div>
      {after}
    </div>
  );
}

export function ServiceItem({ provider, name, onOpen, children }: { provider: string; name: string; onOpen: () => void; children: ReactNode }) {
  return (
    <button type="button" className="service-item" onClick={onOpen}>
      <ProviderLogo id={provider} />
      <span className="service-name">{name}</span>
      {children}
    </button>
  );
}

/** A provider to pick in the add dialog; one already added cannot be picked again. */
export function PresetChoice({ preset, used, note, onPick }: { preset: { id: string; name: string }; used: boolean; note?: ReactNode; onPick: () => void }) {
  return (
    <button type="button" className="choice" disabled={used} onClick={onPick}>
      <ProviderLogo id={preset.id} />
      <span className="choice-name">{preset.id === "custom" ? "自定义地址" : preset.name}</span>
      {used ? <span className="small muted">已添加</span> : note ?? null}
    </button>
  );
}

/** The key entry of the add dialog; a custom address may go without a key. */
export function NewKeyField({ name, custom, value, onChange }: { name: string; custom: boolean; value: string; onChange: (key: string) => void }) {
  return (
    <label className="field">
      <span>API 密钥</span>
      <input
        type="password"
        className="text-input"
        autoComplete="off"
        aria-label={`${name} API 密钥`}
        placeholder={custom ? "API 密钥（服务无需密钥时可留空）" : "粘贴 API 密钥"}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}

/** Where the key stays, and where to get one when the provider says. */
export function KeyNote({ text, keyUrl }: { text: string; keyUrl: string | null | undefined }) {
  return (
    <>
      {text}
      {keyUrl ? (
        <>
          {" "}
          <button type="button" className="link-button text-link" onClick={() => void openUrl(keyUrl)}>
            获取 API 密钥
          </button>
        </>
      ) : null}
    </>
  );
}

/** The add dialog's failure line and its back and add buttons. */
export function AddButtons({ failed, error, onBack, blocked, adding, onAdd }: { failed: boolean; error: unknown; onBack: () => void; blocked: boolean; adding: boolean; onAdd: () => void }) {
  return (
    <>
      {failed ? (
        <div className="field-error" role="alert">
          添加失败：{errorMessage(error)}
        </div>
      ) : null}
      <div className="buttons">
        <Button variant="outline" onClick={onBack}>
          上一步
        </Button>
        <Button variant="primary" disabled={blocked} loading={adding} onClick={onAdd}>
          添加
        </Button>
      </div>
    </>
  );
}

type RemoveMutation = { isPending: boolean; mutate: (id: string, options: { onSuccess: () => void; onSettled: () => void }) => void };

/**
 * The edit dialog of one service: its logo and name as title, the caller's
 * rows, and the remove and finish buttons with the removal asked first.
 */
export function ServiceEditDialog({
  service,
  tag,
  removeLabel,
  removal,
  remove,
  onClose,
  children,
}: {
  service: { id: string; name: string; provider: string };
  tag?: ReactNode;
  removeLabel: string;
  removal: string;
  remove: RemoveMutation;
  onClose: () => void;
  children: ReactNode;
}) {
  const [confirming, setConfirming] = useState(false);
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      label={service.name}
      title={
        <span className="title-with-logo">
          <ProviderLogo id={service.provider} />
          {service.name}
          {tag}
        </span>
      }
    >
      {children}
      <div className="buttons spread">
        <Button variant="ghost" className="danger-text" onClick={() => setConfirming(true)}>
          {removeLabel}
        </Button>
        <Button variant="primary" onClick={onClose}>
          完成
        </Button>
      </div>
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title={`移除 ${service.name}`}
        description={removal || undefined}
        confirmLabel="移除"
        destructive
        loading={remove.isPending}
        onConfirm={() => remove.mutate(service.id, { onSuccess: onClose, onSettled: () => setConfirming(false) })}
      />
    </Dialog>
  );
}
