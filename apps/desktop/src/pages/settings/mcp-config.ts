// What external AI clients need to start this program's MCP server: the
// configuration text, shell command lines and one-click install links.

export const serverName = "kelvary";

/** Quotes a word for a POSIX shell; plain paths stay as they are. */
export function shellQuote(text: string): string {
  if (text !== "" && /^[A-Za-z0-9_./-]+$/.test(text)) return text;
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

export function configJson(exe: string): string {
  return JSON.stringify({ mcpServers: { [serverName]: { command: exe, args: ["mcp"] } } }, null, 2);
}

export function agentCommand(program: string, exe: string, options = ""): string {
  return `${program} mcp add${options} ${serverName} -- ${shellQuote(exe)} mcp`;
}

function base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export function cursorLink(exe: string): string {
  const config = base64(JSON.stringify({ command: exe, args: ["mcp"] }));
  return `cursor://anysphere.cursor-deeplink/mcp/install?name=${serverName}&config=${encodeURIComponent(config)}`;
}

const vscodeJson = (exe: string) => JSON.stringify({ name: serverName, type: "stdio", command: exe, args: ["mcp"] });

export const vscodeLink = (exe: string): string => `vscode:mcp/install?${encodeURIComponent(vscodeJson(exe))}`;
export const vscodeCommand = (exe: string): string => `code --add-mcp ${shellQuote(vscodeJson(exe))}`;

/**
 * Whether the executable is a development build: one run from a build
 * folder rather than from an installed prefix.
 */
export function developmentBuild(exe: string): boolean {
  const installed = ["/usr/bin/", "/usr/local/bin/", "/usr/lib/", "/usr/local/lib/", "/opt/", "/app/bin/", "/snap/"];
  return !installed.some((prefix) => exe.startsWith(prefix)) && !exe.includes("/.local/bin/");
}

export type ManagedClient = "claudeDesktop" | "claudeCode" | "codex" | "antigravity";

export interface ClientInfo {
  id: string;
  name: string;
  icon: string;
  summary: string;
  managed?: ManagedClient;
  link?: (exe: string) => string;
  steps: string;
  content: (exe: string) => string;
  check: string;
}

export const clients: ClientInfo[] = [
  { id: "claude-desktop", name: "Claude Desktop", icon: "claude", summary: "Anthropic 的桌面应用", managed: "claudeDesktop", steps: "在 Claude Desktop 的 Settings → Developer → Edit Config 打开配置文件，把这段内容合并进去", content: configJson, check: "完全退出并重新打开 Claude Desktop，在输入框左下角的「+」→ Connectors 中可看到 kelvary" },
  { id: "claude-code", name: "Claude Code", icon: "claude-code", summary: "Anthropic 的命令行编程助手，登记后所有项目可用", managed: "claudeCode", steps: "安装 Claude Code 后，在终端运行", content: (exe) => agentCommand("claude", exe, " -s user"), check: "新开一个会话，输入 /mcp 可看到 kelvary" },
  { id: "codex", name: "Codex", icon: "codex", summary: "OpenAI 的编程助手，命令行、ChatGPT 桌面版和 IDE 插件共用这项配置", managed: "codex", steps: "安装 Codex 命令行后，在终端运行。也可在 ChatGPT 桌面版的 Settings → MCP servers 中手动添加", content: (exe) => agentCommand("codex", exe), check: "新开一个会话，输入 /mcp 可看到 kelvary；ChatGPT 桌面版在 Settings → MCP servers 中查看" },
  { id: "antigravity", name: "Antigravity", icon: "antigravity", summary: "Google 的编程助手，接替 Gemini CLI，命令行和 IDE 共用这项配置", managed: "antigravity", steps: "安装 Antigravity 命令行后，在终端运行", content: (exe) => agentCommand("agy", exe), check: "命令行会话中输入 /mcp 查看；IDE 在智能体面板的「…」→ MCP Servers 中查看" },
  { id: "cursor", name: "Cursor", icon: "cursor", summary: "AI 代码编辑器", link: cursorLink, steps: "也可把这段内容合并进 ~/.cursor/mcp.json", content: configJson, check: "在 Cursor 的 MCP 设置中可看到 kelvary，在智能体对话中使用" },
  { id: "vscode", name: "VS Code", icon: "copilot", summary: "在 GitHub Copilot 的智能体模式中使用", link: vscodeLink, steps: "也可在终端运行", content: vscodeCommand, check: "扩展视图的 MCP SERVERS - INSTALLED 中可看到 kelvary，在 Copilot 对话的智能体模式中使用" },
  { id: "trae", name: "Trae", icon: "trae", summary: "字节跳动的 AI 代码编辑器", steps: "在 Trae 的设置 → MCP → 添加 → 手动配置中粘贴这段内容", content: configJson, check: "设置 → MCP 中可看到 kelvary，在智能体对话中使用" },
  { id: "cherry-studio", name: "Cherry Studio", icon: "cherry-studio", summary: "桌面 AI 对话客户端", steps: "在 Cherry Studio 的设置 → MCP 服务器 → 添加 → 从 JSON 导入中粘贴这段内容", content: configJson, check: "在智能体的编辑 → MCP 中启用 kelvary 后使用" },
  { id: "other", name: "其他客户端", icon: "mcp-other", summary: "其他支持 MCP 的客户端", steps: "多数客户端接受这段配置，加入其 MCP 设置", content: configJson, check: "按该客户端的说明查看已接入的 MCP 服务" },
];

export const linkLabels: Record<string, string | undefined> = { missing: "未安装", connected: "已接入", elsewhere: "已接入" };

export function statusLine(link: string, name: string, command: string | null, error: string | null): { text: string; tone: "muted" | "success" | "warning" | "error" } {
  switch (link) {
    case "missing":
      return { text: `本机未检测到 ${name}，可按下面的方式手动配置`, tone: "muted" };
    case "disconnected":
      return { text: "未接入，可由 Kelvary 代为登记", tone: "muted" };
    case "connected":
      return { text: "已接入", tone: "success" };
    case "elsewhere":
      return { text: `已接入另一位置的 Kelvary：${command ?? ""}`, tone: "warning" };
    default:
      return { text: `无法读取接入状态：${error ?? ""}`, tone: "error" };
  }
}
