// Buttons with a delayed busy state, icon buttons whose label is also their
// tooltip, and skeleton placeholders.

import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { useDelayedFlag } from "../lib/hooks";
import { Tooltip, type Side } from "./tooltip";

export type Variant = "default" | "primary" | "outline" | "ghost" | "destructive";

export function Spinner() {
  return <span className="spinner" role="status" aria-label="加载中" />;
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: Variant;
  loading?: boolean;
  icon?: ReactNode;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", loading = false, icon, className, children, disabled, onClick, ...rest },
  ref,
) {
  const spinning = useDelayedFlag(loading);
  return (
    <button
      ref={ref}
      type="button"
      className={`btn btn-${variant}${className ? ` ${className}` : ""}`}
      // Loading keeps keyboard focus, so the button is only marked disabled.
      aria-disabled={disabled || loading || undefined}
      disabled={disabled}
      aria-busy={loading || undefined}
      onClick={(event) => {
        if (loading) return;
        onClick?.(event);
      }}
      {...rest}
    >
      {spinning ? <Spinner /> : icon}
      {children}
    </button>
  );
});

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> {
  label: string;
  size?: "small" | "medium" | "large";
  variant?: Variant;
  tooltipSide?: Side;
  pressed?: boolean;
  tooltip?: boolean;
  loading?: boolean;
  children: ReactNode;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, size = "medium", variant = "ghost", tooltipSide = "bottom", pressed, tooltip = true, loading = false, children, className, onClick, ...rest },
  ref,
) {
  const spinning = useDelayedFlag(loading);
  const sizeClass = size === "small" ? " sm" : size === "large" ? " lg" : "";
  return (
    <Tooltip content={label} side={tooltipSide} disabled={!tooltip}>
      <button
        ref={ref}
        type="button"
        aria-label={label}
        aria-pressed={pressed}
        aria-busy={loading || undefined}
        className={`btn btn-${variant} icon-btn${sizeClass}${className ? ` ${className}` : ""}`}
        onClick={(event) => {
          if (loading) return;
          onClick?.(event);
        }}
        {...rest}
      >
        {spinning ? <Spinner /> : children}
      </button>
    </Tooltip>
  );
});

export function Skeleton({ className, style, lines }: { className?: string; style?: React.CSSProperties; lines?: number }) {
  if (lines !== undefined) {
    return (
      <div aria-hidden="true">
        {Array.from({ length: lines }, (_, i) => (
          <div key={i} className="skeleton skeleton-line" style={{ width: i === lines - 1 ? "60%" : "100%" }} />
        ))}
      </div>
    );
  }
  return <div aria-hidden="true" className={`skeleton${className ? ` ${className}` : ""}`} style={style} />;
}
