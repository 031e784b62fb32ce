// The toolbar of the picked meetings: it floats above the list's bottom,
// lifts the toasts, clears with Escape and selects all with mod+a.

import { useEffect, type ReactNode } from "react";
import { IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import { useHotkey } from "../shortcuts/hotkeys";
import type { Selection } from "../../lib/selection";

export function SelectionBar({ selection, actions }: { selection: Selection; actions: ReactNode }) {
  const shown = selection.ids.length > 0;
  useEffect(() => {
    if (!shown) return;
    document.documentElement.setAttribute("data-bottom-bar", "");
    return () => document.documentElement.removeAttribute("data-bottom-bar");
  }, [shown]);
  useHotkey("escape", () => selection.clear(), { enabled: shown, inInput: false });
  useHotkey("mod+a", () => selection.selectAll(), { enabled: shown, inInput: false });
  if (!shown) return null;
  return (
    <div className="selection-bar" role="toolbar" aria-label="选中的会议">
      <span className="count">已选 {selection.ids.length} 场</span>
      {actions}
      <IconButton label="取消选择" onClick={() => selection.clear()}>
        <Icon name="close" />
      </IconButton>
    </div>
  );
}
