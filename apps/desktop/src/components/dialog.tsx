// Modal dialogs. Every open popup carries data-modal, which keyboard
// shortcuts consult.

import { useEffect, useRef, type ReactNode } from "react";
import { useModal } from "./modal";
import { createPortal } from "react-dom";
import { Button, IconButton } from "./button";
import { Icon } from "./icons";

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title?: ReactNode;
  children?: ReactNode;
  showClose?: boolean;
  small?: boolean;
  label?: string;
}

export function Dialog({ open, onOpenChange, title, children, showClose = true, small, label }: DialogProps) {
  const panel = useRef<HTMLDivElement | null>(null);
  useModal(panel, open, () => onOpenChange(false));
  useEffect(() => {
    if (!open) return;
    const first = panel.current?.querySelector<HTMLElement>("input, textarea, button:not(.close), [tabindex]");
    (first ?? panel.current)?.focus();
  }, [open]);
  if (!open) return null;
  return createPortal(
    <div className="backdrop" onPointerDown={(e) => e.target === e.currentTarget && onOpenChange(false)}>
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={label ?? (typeof title === "string" ? title : undefined)}
        data-modal=""
        tabIndex={-1}
        className={`dialog${small ? " small" : ""}`}
      >
        {title ? <h2>{title}</h2> : null}
        {children}
        {showClose ? (
          <IconButton label="关闭" size="small" className="close" tooltip={false} onClick={() => onOpenChange(false)}>
            <Icon name="close" size={14} />
          </IconButton>
        ) : null}
      </div>
    </div>,
    document.body,
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel: string;
  cancelLabel?: string;
  destructive?: boolean;
  loading?: boolean;
  onConfirm: () => void;
}

export function ConfirmDialog({ open, onOpenChange, title, description, confirmLabel, cancelLabel = "取消", destructive, loading, onConfirm }: ConfirmDialogProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={title} small showClose={false}>
      {description ? <p>{description}</p> : null}
      <div className="buttons">
        <Button variant="outline" onClick={() => onOpenChange(false)}>
          {cancelLabel}
        </Button>
        <Button variant={destructive ? "destructive" : "primary"} loading={loading} onClick={onConfirm}>
          {confirmLabel}
        </Button>
      </div>
    </Dialog>
  );
}
