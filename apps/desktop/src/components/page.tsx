// The page skeleton: header in the title-bar strip, a scrolling body that
// remembers its offset, and the empty state.

import { useRef, type ReactNode, type RefObject } from "react";
import { useScrollMemory } from "../lib/hooks";
import { useRouterState } from "../router/router";
import { Icon } from "./icons";
import { IconButton } from "./button";

export interface PageHeaderProps {
  title?: ReactNode;
  primary?: boolean;
  onBack?: () => void;
  lead?: ReactNode;
  meta?: ReactNode;
  actions?: ReactNode;
  divider?: boolean;
}

export function PageHeader({ title, primary, onBack, lead, meta, actions, divider }: PageHeaderProps) {
  return (
    <header className={`page-header${divider ? " divider" : ""}`} data-kelvary-drag-region="deep">
      {onBack ? (
        <IconButton label="返回" onClick={onBack}>
          <Icon name="back" />
        </IconButton>
      ) : null}
      {lead ? <div>{lead}</div> : null}
      {title !== undefined ? <h1 className={primary ? "primary" : undefined}>{title}</h1> : null}
      {meta ? <span className="meta">{meta}</span> : null}
      <div className="fill" />
      {actions ? <div style={{ display: "flex", gap: 6 }}>{actions}</div> : null}
    </header>
  );
}

export function PageBody({
  children,
  width = "list",
  scrollRef,
}: {
  children: ReactNode;
  width?: "reading" | "list" | "wide";
  scrollRef?: RefObject<HTMLDivElement | null>;
}) {
  const own = useRef<HTMLDivElement | null>(null);
  const ref = scrollRef ?? own;
  return (
    <div className="page-body" ref={ref}>
      {scrollRef ? null : <ScrollMemory target={own} />}
      <div className={`content ${width}`}>{children}</div>
    </div>
  );
}

function ScrollMemory({ target }: { target: RefObject<HTMLDivElement | null> }) {
  const { location } = useRouterState();
  useScrollMemory(target, { key: location });
  return null;
}

export interface EmptyStateProps {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  live?: boolean;
}

export function EmptyState({ icon, title, description, children, actions, live }: EmptyStateProps) {
  return (
    <div className="empty" aria-live={live ? "polite" : undefined}>
      {icon ? <div className="icon">{icon}</div> : null}
      <h2>{title}</h2>
      {description ? <p>{description}</p> : null}
      {children}
      {actions ? <div className="actions">{actions}</div> : null}
    </div>
  );
}
