// The meeting page's tabs, in order, with their labels.

export type Tab = "minutes" | "transcript" | "notes";

export const tabs: [Tab, string][] = [
  ["minutes", "纪要"],
  ["transcript", "转写"],
  ["notes", "笔记"],
];

export const tabKeys = tabs.map(([key]) => key);
