// The route table: which path shows which page, inside the frame or not,
// and how each page's query parameters are read.

export type RouteId =
  | "home"
  | "folder"
  | "meeting"
  | "recording"
  | "ask"
  | "thread"
  | "calendar"
  | "trash"
  | "settings"
  | "settingsSection"
  | "onboarding"
  | "mini"
  | "popover";

export type Section = "meetings" | "ask" | "calendar" | "trash" | "settings";

interface RouteDef {
  id: RouteId;
  pattern: string;
  inFrame: boolean;
}

export const routeTable: RouteDef[] = [
  { id: "home", pattern: "/", inFrame: true },
  { id: "folder", pattern: "/folders/$folderId", inFrame: true },
  { id: "meeting", pattern: "/meetings/$meetingId", inFrame: true },
  { id: "recording", pattern: "/recording", inFrame: true },
  { id: "ask", pattern: "/ask", inFrame: true },
  { id: "thread", pattern: "/ask/$threadId", inFrame: true },
  { id: "calendar", pattern: "/calendar", inFrame: true },
  { id: "trash", pattern: "/trash", inFrame: true },
  { id: "settings", pattern: "/settings", inFrame: true },
  { id: "settingsSection", pattern: "/settings/$section", inFrame: true },
  { id: "onboarding", pattern: "/onboarding", inFrame: false },
  { id: "mini", pattern: "/mini", inFrame: false },
  { id: "popover", pattern: "/popover", inFrame: false },
];

export const settingsSections = ["llm", "speech", "recording", "minutes", "calendar", "export", "mcp", "general", "about"] as const;
export type SettingsSection = (typeof settingsSections)[number];

export const settingsItems: readonly string[] = [
  "llm.services", "llm.url", "llm.protocol", "llm.key", "llm.cli", "llm.command", "llm.minutes", "llm.ask", "llm.quick",
  "speech.engine", "speech.model", "speech.provider", "speech.url", "speech.key", "speech.cloud-model", "speech.language",
  "speech.user-name", "speech.vocabulary", "recording.mic", "recording.system", "recording.silence", "recording.autostart",
  "minutes.auto", "minutes.outline", "minutes.language", "minutes.instruction", "calendar.enabled", "calendar.list",
  "export.vault", "export.folder", "export.auto", "export.transcript", "mcp.clients", "mcp.scope", "general.appearance",
  "general.shortcut-record", "general.shortcut-search", "general.shortcut-settings", "general.shortcut-play",
  "general.shortcut-seek", "general.storage", "general.guide", "about.version", "about.check-updates",
];

export interface MatchedRoute {
  id: RouteId;
  inFrame: boolean;
  params: Record<string, string>;
  search: Record<string, string | number>;
  path: string;
  /** Path and query as given. */
  location: string;
}

export function splitLocation(location: string): { path: string; query: URLSearchParams } {
  const at = location.indexOf("?");
  const path = at < 0 ? location : location.slice(0, at);
  return { path: path || "/", query: new URLSearchParams(at < 0 ? "" : location.slice(at + 1)) };
}

function matchPattern(pattern: string, path: string): Record<string, string> | undefined {
  const want = pattern.split("/").filter(Boolean);
  const got = path.split("/").filter(Boolean);
  if (want.length !== got.length) return undefined;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith("$")) {
      let value: string;
      try {
        value = decodeURIComponent(got[i]);
      } catch {
        return undefined;
      }
      params[want[i].slice(1)] = value;
    } else if (want[i] !== got[i]) return undefined;
  }
  return params;
}

const wholeNumber = (text: string | null): number | undefined => {
  if (text === null || !/^-?\d+$/.test(text.trim())) return undefined;
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : undefined;
};

export function validateSearch(id: RouteId, query: URLSearchParams): Record<string, string | number> {
  const out: Record<string, string | number> = {};
  if (id === "meeting") {
    const tab = query.get("tab");
    if (tab === "minutes" || tab === "transcript" || tab === "notes") out.tab = tab;
    const at = wholeNumber(query.get("at"));
    if (at !== undefined && at >= 0) out.at = at;
    const seg = wholeNumber(query.get("seg"));
    if (seg !== undefined) out.seg = seg;
  } else if (id === "ask") {
    for (const key of ["folder", "meeting", "q"]) {
      const value = query.get(key);
      if (value) out[key] = value;
    }
  } else if (id === "settingsSection") {
    const item = query.get("item");
    if (item && settingsItems.includes(item)) out.item = item;
  }
  return out;
}

export function matchLocation(location: string): MatchedRoute | undefined {
  const { path, query } = splitLocation(location);
  const normalized = path.length > 1 ? path.replace(/\/+$/, "") || "/" : path;
  for (const route of routeTable) {
    const params = matchPattern(route.pattern, normalized);
    if (!params) continue;
    if (route.id === "settingsSection" && !(settingsSections as readonly string[]).includes(params.section)) {
      params.shownSection = "llm";
    } else if (route.id === "settingsSection") {
      params.shownSection = params.section;
    }
    return { id: route.id, inFrame: route.inFrame, params, search: validateSearch(route.id, query), path: normalized, location };
  }
  return undefined;
}

/** The sidebar section a path belongs to; folder pages belong to none. */
export function sectionOf(path: string): Section | undefined {
  if (path === "/" || path.startsWith("/meetings/")) return "meetings";
  if (path === "/ask" || path.startsWith("/ask/")) return "ask";
  if (path === "/calendar") return "calendar";
  if (path === "/trash") return "trash";
  if (path === "/settings" || path.startsWith("/settings/")) return "settings";
  return undefined;
}

export const sectionRoots: Record<Section, string> = {
  meetings: "/",
  ask: "/ask",
  calendar: "/calendar",
  trash: "/trash",
  settings: "/settings",
};

/** Paths that count as one for the page fade. */
export function transitionKey(path: string): string {
  if (path.startsWith("/folders/")) return "/folders";
  if (path === "/settings" || path.startsWith("/settings/")) return "/settings";
  if (path === "/ask" || path.startsWith("/ask/")) return "/ask";
  return path;
}
