// Menus, context menus, popovers, selects and switches: thin, styled
// wrappers over the accessible primitives, so pages say what is in a menu
// and not how it is positioned or navigated by keyboard.

import { Menu as BaseMenu } from "@base-ui/react/menu";
import { ContextMenu as BaseContextMenu } from "@base-ui/react/context-menu";
import { Popover as BasePopover } from "@base-ui/react/popover";
import { Select as BaseSelect } from "@base-ui/react/select";
import { Switch as BaseSwitch } from "@base-ui/react/switch";
import { mergeProps } from "@base-ui/react/merge-props";
import { cloneElement } from "react";
import type { HTMLProps, MouseEvent as ReactMouseEvent, ReactElement, ReactNode, RefObject, TouchEvent as ReactTouchEvent } from "react";
import { Icon } from "./icons";

type Side = "top" | "bottom" | "left" | "right" | "inline-end" | "inline-start";
type Align = "start" | "center" | "end";

export interface MenuProps {
  /** The trigger button's contents and label. */
  trigger: ReactNode;
  label: string;
  triggerClassName?: string;
  children: ReactNode;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  side?: Side;
  align?: Align;
  disabled?: boolean;
}

/** A dropdown menu opened by a button. */
export function Menu({ trigger, label, triggerClassName, children, open, onOpenChange, side = "bottom", align = "end", disabled }: MenuProps) {
  return (
    <BaseMenu.Root open={open} onOpenChange={(next) => onOpenChange?.(next)} modal={false}>
      <BaseMenu.Trigger className={triggerClassName ?? "btn btn-ghost icon-btn"} aria-label={label} disabled={disabled}>
        {trigger}
      </BaseMenu.Trigger>
      <MenuPopup side={side} align={align}>
        {children}
      </MenuPopup>
    </BaseMenu.Root>
  );
}

export type MenuHandle<Payload> = BaseMenu.Handle<Payload>;
export const createMenuHandle = <Payload,>(): MenuHandle<Payload> => BaseMenu.createHandle<Payload>();

/**
 * One of many buttons that open the same menu (`SharedMenu` with the same
 * handle), each telling it what it is for: a long list draws one menu, not one
 * a row.
 */
export function MenuButton<Payload>({ handle, payload, label, className, children }: { handle: MenuHandle<Payload>; payload: Payload; label: string; className?: string; children: ReactNode }) {
  return (
    <BaseMenu.Trigger handle={handle} payload={payload} className={className ?? "btn btn-ghost icon-btn"} aria-label={label}>
      {children}
    </BaseMenu.Trigger>
  );
}

/** The menu of a handle's buttons, its items drawn for the button that opened it. */
export function SharedMenu<Payload>({ handle, children, onOpenChange, side = "bottom", align = "end" }: { handle: MenuHandle<Payload>; children: (payload: Payload) => ReactNode; onOpenChange?: (open: boolean, trigger: Element | undefined) => void; side?: Side; align?: Align }) {
  return (
    <BaseMenu.Root handle={handle} onOpenChange={(open, details) => onOpenChange?.(open, details.trigger)} modal={false}>
      {({ payload }) => (
        <MenuPopup side={side} align={align}>
          {payload === undefined ? null : children(payload)}
        </MenuPopup>
      )}
    </BaseMenu.Root>
  );
}

export function MenuPopup({ children, side = "bottom", align = "start" }: { children: ReactNode; side?: Side; align?: Align }) {
  return (
    <BaseMenu.Portal>
      <BaseMenu.Positioner className="floating" side={side} align={align} sideOffset={4} collisionPadding={8}>
        <BaseMenu.Popup className="menu">{children}</BaseMenu.Popup>
      </BaseMenu.Positioner>
    </BaseMenu.Portal>
  );
}

export function MenuItem({ children, onSelect, destructive, disabled, icon, checked }: { children: ReactNode; onSelect?: () => void; destructive?: boolean; disabled?: boolean; icon?: ReactNode; checked?: boolean }) {
  return (
    <BaseMenu.Item className={`menu-item${destructive ? " destructive" : ""}`} disabled={disabled} onClick={() => onSelect?.()}>
      {icon ? <span className="menu-icon">{icon}</span> : null}
      <span className="menu-label">{children}</span>
      {checked ? <Icon name="check" size={14} /> : null}
    </BaseMenu.Item>
  );
}

export function MenuSeparator() {
  return <BaseMenu.Separator className="menu-sep" />;
}

export function MenuGroupLabel({ children }: { children: ReactNode }) {
  return <div className="menu-heading">{children}</div>;
}

/** A submenu of a menu: its own item opens the nested list. */
export function Submenu({ label, children, icon }: { label: string; children: ReactNode; icon?: ReactNode }) {
  return (
    <BaseMenu.SubmenuRoot>
      <BaseMenu.SubmenuTrigger className="menu-item">
        {icon ? <span className="menu-icon">{icon}</span> : null}
        <span className="menu-label">{label}</span>
        <Icon name="forward" size={14} />
      </BaseMenu.SubmenuTrigger>
      <MenuPopup side="inline-end" align="start">
        {children}
      </MenuPopup>
    </BaseMenu.SubmenuRoot>
  );
}

/** Radio items of a menu. */
export function MenuRadioGroup<T extends string>({ value, onChange, options }: { value: T; onChange: (value: T) => void; options: { value: T; label: ReactNode }[] }) {
  return (
    <BaseMenu.RadioGroup value={value} onValueChange={(v) => onChange(v as T)}>
      {options.map((option) => (
        <BaseMenu.RadioItem key={option.value} value={option.value} className="menu-item" closeOnClick>
          <span className="menu-label">{option.label}</span>
          <BaseMenu.RadioItemIndicator className="menu-check">
            <Icon name="check" size={14} />
          </BaseMenu.RadioItemIndicator>
        </BaseMenu.RadioItem>
      ))}
    </BaseMenu.RadioGroup>
  );
}

// The trigger's props on `children`, all but its ref: the trigger cancels,
// from the document, the page's own menu for any secondary click inside the
// element its ref holds, and where `at` declines (a list's headings, the
// gaps between its rows) the click is the page's as if no menu were there.
function withoutTriggerRef(children: ReactElement<Record<string, unknown>>, { ref: _ref, ...props }: HTMLProps<HTMLElement>) {
  return cloneElement(children, mergeProps(props as Record<string, unknown>, children.props));
}

// Opens the context menu only where `at` accepts the pressed element (a
// secondary click or a long press).
const only = (at: (target: Element) => boolean, e: { target: EventTarget | null; preventBaseUIHandler?: () => void }) => {
  if (!(e.target instanceof Element) || !at(e.target)) e.preventBaseUIHandler?.();
};

/**
 * The menu the secondary button opens over `children`. With `at`, only over
 * the parts of them it accepts (it is told the clicked element first, so that
 * one menu can serve every row of a list).
 */
export function ContextMenu({ menu, children, disabled, onOpenChange, at, actionsRef }: { menu: ReactNode; children: ReactElement<Record<string, unknown>>; disabled?: boolean; onOpenChange?: (open: boolean) => void; at?: (target: Element) => boolean; actionsRef?: RefObject<{ close: () => void } | null> }) {
  if (disabled) return children;
  return (
    <BaseContextMenu.Root onOpenChange={(open) => onOpenChange?.(open)} actionsRef={actionsRef as RefObject<BaseContextMenu.Root.Actions | null> | undefined}>
      <BaseContextMenu.Trigger
        render={at ? (props) => withoutTriggerRef(children, props) : children}
        onContextMenu={at ? (e: ReactMouseEvent) => only(at, e) : undefined}
        onTouchStart={at ? (e: ReactTouchEvent) => only(at, e) : undefined}
      />
      <BaseContextMenu.Portal>
        <BaseContextMenu.Positioner className="floating">
          <BaseContextMenu.Popup className="menu">{menu}</BaseContextMenu.Popup>
        </BaseContextMenu.Positioner>
      </BaseContextMenu.Portal>
    </BaseContextMenu.Root>
  );
}

export interface PopoverProps {
  trigger: ReactElement<Record<string, unknown>>;
  children: ReactNode;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  label?: string;
  side?: Side;
  align?: Align;
  className?: string;
  width?: number;
}

/** A panel opened by its trigger, closed by Escape or a press outside. */
export function Popover({ trigger, children, open, onOpenChange, label, side = "bottom", align = "start", className, width }: PopoverProps) {
  return (
    <BasePopover.Root open={open} onOpenChange={(next) => onOpenChange?.(next)}>
      <BasePopover.Trigger render={trigger} />
      <BasePopover.Portal>
        <BasePopover.Positioner className="floating" side={side} align={align} sideOffset={6} collisionPadding={8}>
          <BasePopover.Popup className={`popover${className ? ` ${className}` : ""}`} aria-label={label} style={width ? { width } : undefined}>
            {children}
          </BasePopover.Popup>
        </BasePopover.Positioner>
      </BasePopover.Portal>
    </BasePopover.Root>
  );
}

export interface SelectOption<T extends string> {
  value: T;
  label: string;
  icon?: ReactNode;
}

/** A labelled choice of one value. */
export function Select<T extends string>({ value, onChange, options, label, disabled, className }: { value: T; onChange: (value: T) => void; options: SelectOption<T>[]; label: string; disabled?: boolean; className?: string }) {
  const current = options.find((o) => o.value === value);
  return (
    <BaseSelect.Root value={value} onValueChange={(v) => v !== null && onChange(v as T)} items={options.map((o) => ({ value: o.value, label: o.label }))} disabled={disabled} modal={false}>
      <BaseSelect.Trigger className={`btn btn-outline select-trigger${className ? ` ${className}` : ""}`} aria-label={label}>
        {current?.icon ? <span className="menu-icon">{current.icon}</span> : null}
        <BaseSelect.Value className="truncate-1" />
        <Icon name="chevron" size={14} />
      </BaseSelect.Trigger>
      <BaseSelect.Portal>
        <BaseSelect.Positioner className="floating" sideOffset={4} alignItemWithTrigger={false}>
          <BaseSelect.Popup className="menu">
            {options.map((option) => (
              <BaseSelect.Item key={option.value} value={option.value} className="menu-item">
                {option.icon ? <span className="menu-icon">{option.icon}</span> : null}
                <BaseSelect.ItemText className="menu-label">{option.label}</BaseSelect.ItemText>
                <BaseSelect.ItemIndicator className="menu-check">
                  <Icon name="check" size={14} />
                </BaseSelect.ItemIndicator>
              </BaseSelect.Item>
            ))}
          </BaseSelect.Popup>
        </BaseSelect.Positioner>
      </BaseSelect.Portal>
    </BaseSelect.Root>
  );
}

export function Switch({ checked, onCheckedChange, label, disabled }: { checked: boolean; onCheckedChange: (checked: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <BaseSwitch.Root className="switch" checked={checked} onCheckedChange={(c) => onCheckedChange(c)} aria-label={label} disabled={disabled}>
      <BaseSwitch.Thumb className="switch-thumb" />
    </BaseSwitch.Root>
  );
}

/** 0 while waiting, a moving bar without a value, else the percentage. */
export function ProgressBar({ value, label }: { value: number | null; label?: string }) {
  return (
    <div
      className={`progress${value === null ? " indeterminate" : ""}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value ?? undefined}
    >
      <div style={value === null ? undefined : { width: `${value}%` }} />
    </div>
  );
}

/** The bar value of a job: 0 while queued, none without progress, else a whole percentage. */
export function jobProgress(job: { state: string; progress: number | null } | undefined): number | null {
  if (!job || job.state === "queued") return 0;
  return job.progress === null ? null : Math.round(job.progress * 100);
}
