// The command list behind the pickers: an input over a list of options,
// arrow keys that wrap around at both ends, and a filter that keeps, in
// order, the items whose value or a keyword contains the query.

import { useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface CommandItem {
  value: string;
  keywords?: string[];
  disabled?: boolean;
  content: ReactNode;
  onSelect: () => void;
}

/** Case-insensitive substring of the trimmed, lower-cased query; an empty query keeps everything. */
export function filterCommandItems<T extends Pick<CommandItem, "value" | "keywords">>(items: T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (!q) return items;
  return items.filter((item) => item.value.toLowerCase().includes(q) || (item.keywords ?? []).some((k) => k.toLowerCase().includes(q)));
}

/** The next enabled index from `at` in `step` direction, wrapping at both ends. */
export function wrapIndex(enabled: boolean[], at: number, step: 1 | -1): number {
  const n = enabled.length;
  if (n === 0 || !enabled.some(Boolean)) return -1;
  let i = at;
  for (let k = 0; k < n; k++) {
    i = i < 0 ? (step === 1 ? 0 : n - 1) : (i + step + n) % n;
    if (enabled[i]) return i;
  }
  return -1;
}

export interface CommandListProps {
  items: CommandItem[];
  placeholder?: string;
  label?: string;
  /** Off when the user of the list filters by itself. */
  shouldFilter?: boolean;
  empty?: ReactNode;
  autoFocus?: boolean;
}

export function CommandList({ items, placeholder, label = "命令", shouldFilter = true, empty, autoFocus = true }: CommandListProps) {
  const [query, setQuery] = useState("");
  const id = useId();
  const input = useRef<HTMLInputElement | null>(null);
  const shown = useMemo(() => (shouldFilter ? filterCommandItems(items, query) : items), [items, query, shouldFilter]);
  const [active, setActive] = useState(0);
  useEffect(() => setActive(wrapIndex(shown.map((i) => !i.disabled), -1, 1)), [shown]);
  useEffect(() => {
    if (autoFocus) input.current?.focus();
  }, [autoFocus]);
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setActive((at) => wrapIndex(shown.map((i) => !i.disabled), at, e.key === "ArrowDown" ? 1 : -1));
    } else if (e.key === "Enter" && shown[active] && !shown[active].disabled) {
      e.preventDefault();
      shown[active].onSelect();
    }
  };
  return (
    <div className="command-list">
      <input
        ref={input}
        role="combobox"
        aria-expanded="true"
        aria-controls={`${id}-list`}
        aria-activedescendant={active >= 0 ? `${id}-${active}` : undefined}
        aria-label={label}
        placeholder={placeholder}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <div id={`${id}-list`} role="listbox" aria-label={label}>
        {shown.length === 0 ? empty ?? null : null}
        {shown.map((item, i) => (
          <div
            key={item.value}
            id={`${id}-${i}`}
            role="option"
            aria-selected={i === active}
            aria-disabled={item.disabled || undefined}
            className="command-item"
            onPointerMove={() => !item.disabled && setActive(i)}
            onPointerDown={(e) => e.preventDefault()}
            onClick={() => !item.disabled && item.onSelect()}
          >
            {item.content}
          </div>
        ))}
      </div>
    </div>
  );
}

/** The list in a modal with a hidden title and description. */
export function CommandDialog({
  open,
  onOpenChange,
  title = "命令面板",
  description = "搜索要执行的命令",
  ...list
}: CommandListProps & { open: boolean; onOpenChange: (open: boolean) => void; title?: string; description?: string }) {
  const id = useId();
  if (!open) return null;
  return createPortal(
    <div className="backdrop" onPointerDown={(e) => e.target === e.currentTarget && onOpenChange(false)}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        aria-describedby={`${id}-description`}
        data-modal=""
        className="dialog command-dialog"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onOpenChange(false);
          }
        }}
      >
        <h2 id={`${id}-title`} className="sr-only">
          {title}
        </h2>
        <p id={`${id}-description`} className="sr-only">
          {description}
        </p>
        <CommandList {...list} />
      </div>
    </div>,
    document.body,
  );
}
