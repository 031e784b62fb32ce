// A small stroke icon set, drawn on a 24 unit grid.

import type { SVGProps } from "react";
import appIcon from "../../shell/icons/128x128.png";

const paths: Record<string, string> = {
  sidebar: "M4 5h16v14H4zM9 5v14",
  search: "M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM20 20l-4-4",
  back: "M15 18l-6-6 6-6",
  forward: "M9 18l6-6-6-6",
  meetings: "M4 6h16M4 12h16M4 18h10",
  chat: "M5 5h14v10H9l-4 4z",
  calendar: "M4 6h16v14H4zM4 10h16M9 3v4M15 3v4",
  trash: "M5 7h14M10 7V4h4v3M7 7l1 13h8l1-13",
  settings: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1-1-3-2 .5-1.5-1.5.5-2-3-1-1 2h-2l-1-2-3 1 .5 2L6 9.5 4 9l-1 3 2 1v2l-2 1 1 3 2-.5 1.5 1.5-.5 2 3 1 1-2h2l1 2 3-1-.5-2 1.5-1.5 2 .5 1-3-2-1z",
  plus: "M12 5v14M5 12h14",
  close: "M6 6l12 12M18 6L6 18",
  check: "M5 12l5 5 9-10",
  alert: "M12 4l9 16H3zM12 10v4M12 17v.5",
  info: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5M12 8v.5",
  mic: "M12 15a3 3 0 0 0 3-3V6a3 3 0 0 0-6 0v6a3 3 0 0 0 3 3zM6 11a6 6 0 0 0 12 0M12 17v3",
  folder: "M4 7h6l2 2h8v10H4z",
  star: "M12 4l2.5 5 5.5.8-4 3.9.9 5.5L12 16.6 7.1 19.2 8 13.7 4 9.8 9.5 9z",
  book: "M5 4h11a2 2 0 0 1 2 2v14H7a2 2 0 0 1-2-2zM5 18a2 2 0 0 1 2-2h11",
  briefcase: "M4 8h16v11H4zM9 8V5h6v3",
  users: "M9 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM3 19a6 6 0 0 1 12 0M16 5a3 3 0 0 1 0 6M21 19a6 6 0 0 0-4-5.6",
  flag: "M5 21V4h11l-2 4 2 4H5",
  heart: "M12 20s-7-4.5-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.5-7 10-7 10z",
  code: "M9 8l-4 4 4 4M15 8l4 4-4 4",
  lightbulb: "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9V16h7v-2.1A6 6 0 0 0 12 3z",
  megaphone: "M4 10v4h3l8 4V6L7 10zM18 9a4 4 0 0 1 0 6M8 14l1 5h3l-1-4",
  palette: "M12 21a9 9 0 1 1 9-9c0 2-1.5 3-3 3h-2a2 2 0 0 0-1 3.7A1.5 1.5 0 0 1 12 21zM7.5 11v.5M10 7v.5M14.5 7v.5M17 11v.5",
  "pie-chart": "M12 3v9h9A9 9 0 1 1 12 3zM15 3.5A9 9 0 0 1 20.5 9H15z",
  handshake: "M3 12l4-4 4 2 3-2 4 1 3 3M7 8v6l4 4 2-1 2 1 3-3-1-2M10 15l2 2M12 13l3 3",
  building: "M5 21V4h10v17M15 9h4v12M3 21h18M8 8h1M11 8h1M8 12h1M11 12h1M8 16h1M11 16h1",
  "graduation-cap": "M2 9l10-5 10 5-10 5zM6 11v5c3 2 9 2 12 0v-5M22 9v6",
  compass: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM15.5 8.5l-2 5-5 2 2-5z",
  coffee: "M5 9h11v6a5 5 0 0 1-5 5h-1a5 5 0 0 1-5-5zM16 11h2a2 2 0 0 1 0 4h-2M8 3v3M11 3v3M14 3v3",
  target: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 16a4 4 0 1 0 0-8 4 4 0 0 0 0 8z",
  rocket: "M12 15l-3-3a14 14 0 0 1 9-8 14 14 0 0 1-8 9zM9 12H5l3-4h4M12 15v4l4-3v-4",
  chart: "M4 20V10M10 20V4M16 20v-7M3 20h18",
  home: "M4 11l8-7 8 7v9H4z",
  globe: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18",
  tag: "M4 4h8l8 8-8 8-8-8zM8 8v.5",
  box: "M4 8l8-4 8 4v8l-8 4-8-4zM4 8l8 4 8-4M12 12v8",
  page: "M6 3h8l4 4v14H6zM14 3v4h4",
  chevron: "M6 9l6 6 6-6",
  more: "M5 12h.01M12 12h.01M19 12h.01",
  play: "M7 5l12 7-12 7z",
  pause: "M8 5v14M16 5v14",
  upload: "M12 16V4M7 9l5-5 5 5M4 16v4h16v-4",
  download: "M12 4v12M7 11l5 5 5-5M4 20h16",
  copy: "M8 8h12v12H8zM4 16V4h12",
  stop: "M7 7h10v10H7z",
  edit: "M4 20h4L19 9l-4-4L4 16zM13 7l4 4",
  flag2: "M6 21V4h10l-2 4 2 4H6",
  refresh: "M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7",
  restore: "M4 11a8 8 0 1 1 2.3 5.7M4 4v7h7",
  filter: "M4 5h16l-6 8v6l-4 2v-8z",
  list: "M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01",
  "check-square": "M4 4h16v16H4zM8 12l3 3 5-6",
  wand: "M4 20L16 8M14 4v2M18 8h2M19 3l-1 1M15 11l-3-3",
  user: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0",
  inbox: "M4 13l3-8h10l3 8v6H4zM4 13h5l1 2h4l1-2h5",
  "zoom-in": "M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM20 20l-4-4M8 11h6M11 8v6",
  "zoom-out": "M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM20 20l-4-4M8 11h6",
  fit: "M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5",
  quote: "M7 7h4v4c0 3-2 5-4 6M14 7h4v4c0 3-2 5-4 6",
  up: "M6 15l6-6 6 6",
  down: "M6 9l6 6 6-6",
};

export function Icon({ name, size = 16, strokeWidth = 1.8, ...rest }: { name: string; size?: number; strokeWidth?: number } & SVGProps<SVGSVGElement>) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={strokeWidth}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" {...rest}>
      <path d={paths[name] ?? paths.box} />
    </svg>
  );
}

export const hasIcon = (name: string) => name in paths;

/** The program's own icon, as the desktop shows it. */
export function AppIcon({ size }: { size: number }) {
  return <img className="app-icon" src={appIcon} width={size} height={size} alt="" aria-hidden="true" draggable={false} />;
}
