// Folder icons and tags in the folder's colour.

import { Icon, hasIcon } from "./icons";
import { CutText } from "./tooltip";

export const folderColors = ["blue", "ochre", "violet", "teal", "rose", "olive", "cyan", "brown", "gray"] as const;

export function folderColorVars(color: string): { ink: string; bg: string } {
  const spot = folderColors.indexOf(color as (typeof folderColors)[number]);
  if (spot < 0 || spot === 8) return { ink: "var(--second-fg)", bg: "var(--secondary)" };
  return { ink: `var(--spot${spot + 1}-ink)`, bg: `var(--spot${spot + 1}-bg)` };
}

export function FolderIcon({ icon, color, size = "small" }: { icon: string; color: string; size?: "small" | "medium" }) {
  const { ink, bg } = folderColorVars(color);
  const small = size === "small";
  const dot = icon === "folder" || !hasIcon(icon);
  return (
    <span className={`folder-icon ${small ? "sm" : "md"}`} style={{ color: ink, background: bg }} aria-hidden="true">
      {dot ? (
        <span className="dot" style={{ width: small ? 6 : 8, height: small ? 6 : 8 }} />
      ) : (
        <Icon name={icon} size={small ? 10 : 14} strokeWidth={2.25} />
      )}
    </span>
  );
}

export function FolderTag({ name, color, maxWidth = 160 }: { name: string; color: string; maxWidth?: number }) {
  const { ink, bg } = folderColorVars(color);
  return (
    <span className="folder-tag" style={{ color: ink, background: bg, maxWidth }}>
      <CutText text={name} className="folder-tag-name" />
    </span>
  );
}
