import { useRouterState } from "../router/router";
import { PendingPage } from "./placeholder";

export const sectionLabels: Record<string, string> = {
  llm: "大模型",
  speech: "转写",
  recording: "录音",
  minutes: "纪要",
  calendar: "日历",
  export: "导出",
  mcp: "外部 AI",
  general: "通用",
  about: "关于",
};

export default function SettingsPage() {
  const { match } = useRouterState();
  const section = match?.params.shownSection ?? "llm";
  return <PendingPage title={`设置 · ${sectionLabels[section]}`} icon="settings" />;
}
