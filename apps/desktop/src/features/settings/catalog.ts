// The settings catalog: sections, the items with their search words, and the
// search over them. Rows take their titles and descriptions from here.

import type { SettingsSection } from "../../router/routes";

export interface CatalogItem {
  id: string;
  title: string;
  keywords?: string;
  description?: string;
  nested?: boolean;
}

export const sections: { id: SettingsSection; label: string }[] = [
  { id: "llm", label: "大模型" },
  { id: "speech", label: "转写" },
  { id: "recording", label: "录音" },
  { id: "minutes", label: "纪要" },
  { id: "calendar", label: "日历" },
  { id: "export", label: "导出" },
  { id: "mcp", label: "外部 AI" },
  { id: "general", label: "通用" },
  { id: "about", label: "关于" },
];

export const sectionLabel = (id: string): string => sections.find((s) => s.id === id)?.label ?? id;

const shortcutWords = "键盘快捷键 热键";

export const catalog: CatalogItem[] = [
  { id: "llm.services", title: "服务商", keywords: "大模型 API 密钥 模型 Claude Code Codex Gemini CLI Antigravity Grok Qwen Code Kimi Copilot Cursor Kiro OpenCode ACP 命令行 订阅 DeepSeek 通义千问 Kimi OpenAI Claude Gemini Ollama LM Studio 自定义 接口地址" },
  { id: "llm.url", title: "API 地址", nested: true },
  { id: "llm.protocol", title: "接口格式", nested: true },
  { id: "llm.key", title: "API 密钥", nested: true },
  { id: "llm.cli", title: "命令行工具", nested: true },
  { id: "llm.command", title: "启动命令", nested: true },
  { id: "llm.minutes", title: "生成纪要", keywords: "大模型 默认模型 推理 深度思考 reasoning thinking" },
  { id: "llm.ask", title: "对话", keywords: "大模型 默认模型 推理" },
  { id: "llm.quick", title: "实时要点与说话人", keywords: "大模型 默认模型 推理 要点 说话人" },
  { id: "speech.engine", title: "转写方式", keywords: "本机 云端 离线 引擎 服务商 接口地址 密钥" },
  { id: "speech.model", title: "识别模型", keywords: "下载 FireRedASR2 Qwen3-ASR whisper" },
  { id: "speech.provider", title: "服务商", keywords: "OpenAI 硅基流动 Groq 自定义", nested: true },
  { id: "speech.url", title: "接口地址", nested: true },
  { id: "speech.key", title: "API 密钥", nested: true },
  { id: "speech.cloud-model", title: "模型", nested: true },
  { id: "speech.language", title: "会议语言", keywords: "中文 英文 粤语 日语 韩语" },
  { id: "speech.user-name", title: "本人姓名", keywords: "名字 姓名 署名 说话人" },
  { id: "speech.vocabulary", title: "词汇表", keywords: "人名 项目名 术语 热词" },
  { id: "recording.mic", title: "麦克风", keywords: "权限 本地发言" },
  { id: "recording.system", title: "系统声音", keywords: "权限 远端 会议软件 监视源 PulseAudio" },
  { id: "recording.silence", title: "静音时自动结束", keywords: "静音 停止" },
  { id: "recording.autostart", title: "登录时启动", keywords: "开机启动 自启", description: "登录系统后自动运行，仅显示托盘图标" },
  { id: "minutes.auto", title: "自动生成纪要", keywords: "自动生成" },
  { id: "minutes.outline", title: "实时要点", keywords: "会中 实时" },
  { id: "minutes.language", title: "纪要语言", keywords: "中文 英文" },
  { id: "minutes.instruction", title: "自定义要求", keywords: "提示词 模板 风格 格式" },
  { id: "calendar.enabled", title: "读取系统日历", keywords: "日程 权限 显示哪些日历 隐藏 刷新日历 重新读取日历", description: "读取日历文件夹中的日程，录音时填入会议标题与参会人" },
  { id: "calendar.list", title: "显示的日历", nested: true },
  { id: "export.vault", title: "Obsidian 仓库", keywords: "笔记 vault" },
  { id: "export.folder", title: "目标文件夹", keywords: "目录" },
  { id: "export.auto", title: "自动保存纪要", keywords: "同步" },
  { id: "export.transcript", title: "包含完整转写", keywords: "原文" },
  { id: "mcp.clients", title: "客户端", keywords: "MCP 外部 接入 连接 移除 配置 Claude Desktop Claude Code Codex ChatGPT Antigravity Gemini Cursor VS Code Copilot Trae Cherry Studio" },
  { id: "mcp.scope", title: "可查阅的范围", keywords: "MCP 文件夹 权限 隐私" },
  { id: "general.appearance", title: "外观", keywords: "深色 浅色 主题 夜间 暗色" },
  { id: "general.shortcut-record", title: "新建会议", keywords: `${shortcutWords} ⌘N` },
  { id: "general.shortcut-search", title: "搜索", keywords: `${shortcutWords} ⌘K` },
  { id: "general.shortcut-settings", title: "打开设置", keywords: `${shortcutWords} ⌘,` },
  { id: "general.shortcut-play", title: "播放或暂停", keywords: `${shortcutWords} 空格 会议详情` },
  { id: "general.shortcut-seek", title: "快退、快进 5 秒", keywords: `${shortcutWords} 方向键 会议详情` },
  { id: "general.storage", title: "存储空间", keywords: "数据库 备份 恢复 存储 位置 磁盘 数据" },
  { id: "general.guide", title: "设置引导", keywords: "欢迎 教程 新手" },
  { id: "about.version", title: "版本", keywords: "检查更新 升级 新版本 重启" },
  { id: "about.check-updates", title: "自动检查更新", keywords: "升级 后台下载 自动安装" },
];

const byId = new Map(catalog.map((item) => [item.id, item]));

export function catalogItem(id: string): CatalogItem {
  const item = byId.get(id);
  if (!item) throw new Error(`no settings item ${id}`);
  return item;
}

/** Items that open their section without a row to point at. */
export const rowlessItems = new Set(["llm.services", "llm.minutes", "llm.ask", "llm.quick", "speech.engine"]);

export interface SearchResult {
  id: string;
  title: string;
  section: SettingsSection;
}

/** Titles first, then keyword or section matches, each in catalog order. */
export function searchCatalog(query: string): SearchResult[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [];
  const ranked: { rank: number; index: number; result: SearchResult }[] = [];
  catalog.forEach((item, index) => {
    if (item.nested) return;
    const section = sections.find((s) => item.id.startsWith(`${s.id}.`));
    if (!section) return;
    let rank: number | null = null;
    if (item.title.toLowerCase().includes(q)) rank = 0;
    else if (`${item.keywords ?? ""} ${section.label}`.toLowerCase().includes(q)) rank = 1;
    if (rank !== null) ranked.push({ rank, index, result: { id: item.id, title: item.title, section: section.id } });
  });
  ranked.sort((a, b) => a.rank - b.rank || a.index - b.index);
  return ranked.map((r) => r.result);
}

export interface ShortcutInfo {
  id: "record" | "search" | "settings" | "play" | "seek";
  label: string;
  keys: (mac: boolean) => string[];
  scope?: string;
}

export const shortcuts: ShortcutInfo[] = [
  { id: "record", label: "新建会议", keys: (mac) => [mac ? "⌘" : "Ctrl", "N"] },
  { id: "search", label: "搜索", keys: (mac) => [mac ? "⌘" : "Ctrl", "K"] },
  { id: "settings", label: "打开设置", keys: (mac) => [mac ? "⌘" : "Ctrl", ","] },
  { id: "play", label: "播放或暂停", keys: () => ["空格"], scope: "会议详情" },
  { id: "seek", label: "快退、快进 5 秒", keys: () => ["←", "→"], scope: "会议详情" },
];

/** Storage summary text: the total, the meeting count when there are any. */
export function storageSummary(report: { audioBytes: number; modelBytes: number; databaseBytes: number; meetingCount: number }, size: (n: number) => string): string {
  const total = report.audioBytes + report.modelBytes + report.databaseBytes;
  return `共 ${size(total)}${report.meetingCount > 0 ? `，${report.meetingCount} 场会议` : ""}，均保存在本机`;
}

export const instructionPresets = ["待办按负责人分组，标注未定截止日期的项", "完整保留技术细节、术语、型号和数字", "面向未参会者：先写背景，再写结论"];

/** Removes the preset's lines when present, else appends it. */
export function togglePreset(text: string, preset: string): string {
  const lines = text.split("\n");
  const next = lines.some((l) => l === preset) ? lines.filter((l) => l !== preset) : [...lines, preset];
  return next.join("\n").trim();
}

export const hasPreset = (text: string, preset: string) => text.split("\n").some((l) => l === preset);

/** The automatic-stop choices, with a stored value outside the list appended. */
export function silenceChoices(stored: number): { value: number; label: string }[] {
  const values = [0, 5, 10, 15, 30];
  if (!values.includes(stored)) values.push(stored);
  return values.map((value) => ({ value, label: value === 0 ? "不自动结束" : `${value} 分钟后` }));
}

export type UpdateState =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "upToDate" }
  | { state: "downloading"; version: string; downloaded?: number; total?: number | null }
  | { state: "ready"; version: string; notes?: string | null }
  | { state: "failed"; message: string }
  | { state: "unsupported"; message?: string };

export function updateStatusText(status: UpdateState): string {
  switch (status.state) {
    case "checking":
      return "正在检查更新…";
    case "upToDate":
      return "已是最新版本";
    case "downloading": {
      const total = status.total;
      const part = total ? `（${Math.floor(((status.downloaded ?? 0) / total) * 100)}%）` : "";
      return `正在下载 ${status.version}${part}`;
    }
    case "ready":
      return `${status.version} 已下载，退出时自动安装`;
    case "failed":
      return status.message;
    case "unsupported":
      // The shell says why it cannot update (a build without the release key).
      return status.message || "开发版本不检查更新";
    default:
      return "";
  }
}
