// The settings catalog: sections and items with their search keywords, and
// the search over it that the settings page and the palette share.

export const settingsSectionLabels: Record<string, string> = {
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

export interface CatalogItem {
  id: string;
  title: string;
  keywords?: string;
  description?: string;
  nested?: boolean;
}

export const settingsCatalog: CatalogItem[] = [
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
  { id: "recording.system", title: "系统声音", keywords: "权限 远端 会议软件 系统录音 录屏" },
  { id: "recording.silence", title: "静音时自动结束", keywords: "静音 停止" },
  { id: "recording.autostart", title: "登录时启动", keywords: "开机启动 自启", description: "登录系统后自动运行，仅显示在菜单栏" },
  { id: "minutes.auto", title: "自动生成纪要", keywords: "自动生成" },
  { id: "minutes.outline", title: "实时要点", keywords: "会中 实时" },
  { id: "minutes.language", title: "纪要语言", keywords: "中文 英文" },
  { id: "minutes.instruction", title: "自定义要求", keywords: "提示词 模板 风格 格式" },
  {
    id: "calendar.enabled",
    title: "读取系统日历",
    keywords: "日程 权限 显示哪些日历 隐藏 刷新日历 重新读取日历",
    description: "读取「日历」App 中的日程，录音时填入会议标题与参会人",
  },
  { id: "calendar.list", title: "显示的日历", nested: true },
  { id: "export.vault", title: "Obsidian 仓库", keywords: "笔记 vault" },
  { id: "export.folder", title: "目标文件夹", keywords: "目录" },
  { id: "export.auto", title: "自动保存纪要", keywords: "同步" },
  { id: "export.transcript", title: "包含完整转写", keywords: "原文" },
  { id: "mcp.clients", title: "客户端", keywords: "MCP 外部 接入 连接 移除 配置 Claude Desktop Claude Code Codex ChatGPT Antigravity Gemini Cursor VS Code Copilot Trae Cherry Studio" },
  { id: "mcp.scope", title: "可查阅的范围", keywords: "MCP 文件夹 权限 隐私" },
  { id: "general.appearance", title: "外观", keywords: "深色 浅色 主题 夜间 暗色" },
  { id: "general.shortcut-record", title: "新建会议", keywords: "键盘快捷键 热键 ⌘N" },
  { id: "general.shortcut-search", title: "搜索", keywords: "键盘快捷键 热键 ⌘K" },
  { id: "general.shortcut-settings", title: "打开设置", keywords: "键盘快捷键 热键 ⌘," },
  { id: "general.shortcut-play", title: "播放或暂停", keywords: "键盘快捷键 热键 空格 会议详情" },
  { id: "general.shortcut-seek", title: "快退、快进 5 秒", keywords: "键盘快捷键 热键 方向键 会议详情" },
  { id: "general.storage", title: "存储空间", keywords: "数据库 备份 恢复 存储 位置 磁盘 数据" },
  { id: "general.guide", title: "设置引导", keywords: "欢迎 教程 新手" },
  { id: "about.version", title: "版本", keywords: "检查更新 升级 新版本 重启" },
  { id: "about.check-updates", title: "自动检查更新", keywords: "升级 后台下载 自动安装" },
];

export interface CatalogHit {
  item: string;
  title: string;
  section: string;
}

/** Titles first (rank 0), then keywords with the section label (rank 1), in catalog order. */
export function searchCatalog(query: string): CatalogHit[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const ranked: { hit: CatalogHit; rank: number; index: number }[] = [];
  settingsCatalog.forEach((entry, index) => {
    if (entry.nested) return;
    const section = Object.keys(settingsSectionLabels).find((s) => entry.id.startsWith(`${s}.`));
    if (!section) return;
    let rank = -1;
    if (entry.title.toLowerCase().includes(q)) rank = 0;
    else if (`${entry.keywords ?? ""} ${settingsSectionLabels[section]}`.toLowerCase().includes(q)) rank = 1;
    if (rank >= 0) ranked.push({ hit: { item: entry.id, title: entry.title, section }, rank, index });
  });
  ranked.sort((a, b) => a.rank - b.rank || a.index - b.index);
  return ranked.map((r) => r.hit);
}
