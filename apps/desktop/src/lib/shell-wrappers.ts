// File dialogs and the opener. Inside the desktop window the shell's own
// commands serve them; in a plain browser they fall back.

import { inShell, shellBridge } from "../shell/bridge";

async function shellCall<T>(cmd: string, args: object): Promise<T> {
  return (await shellBridge()!.invoke(cmd, args)) as T;
}

export function extensionOf(fileName: string): string {
  const at = fileName.lastIndexOf(".");
  return at < 0 ? "" : fileName.slice(at + 1);
}

export async function pickSaveFile(options: { fileName: string; title?: string }): Promise<string | undefined> {
  if (inShell()) {
    const ext = extensionOf(options.fileName);
    const path = await shellCall<string | null>("plugin:dialog|save", {
      options: {
        ...(options.title ? { title: options.title } : {}),
        defaultPath: options.fileName,
        filters: ext ? [{ name: ext.toUpperCase(), extensions: [ext] }] : [],
      },
    });
    return path ?? undefined;
  }
  const answer = window.prompt("保存到哪里（完整路径）", `/tmp/${options.fileName}`);
  return answer ? answer : undefined;
}

export async function pickFolder(title: string): Promise<string | undefined> {
  if (inShell()) {
    const path = await shellCall<string | null>("plugin:dialog|open", { options: { title, directory: true } });
    return typeof path === "string" ? path : undefined;
  }
  const answer = window.prompt(`${title}（完整路径）`);
  return answer ? answer : undefined;
}

export async function revealFile(path: string): Promise<void> {
  if (inShell()) await shellCall("plugin:opener|reveal_item_in_dir", { path });
}

export async function openUrl(url: string): Promise<void> {
  if (inShell()) {
    await shellCall("plugin:opener|open_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
