// The updater's state as the page sees it: "unsupported" outside the desktop
// window; inside, what the shell last reported through `update` events and
// the status commands.

import { invoke, inShell, listen, shellErrorText } from "../../shell/bridge";
import { toast } from "../../state/toasts";
import type { UpdateState } from "../../features/settings/catalog";

let state: UpdateState = inShell() ? { state: "idle" } : { state: "unsupported" };
let started = false;
const listeners = new Set<() => void>();

function set(next: unknown): void {
  if (!next || typeof next !== "object" || typeof (next as { state?: unknown }).state !== "string") return;
  state = next as UpdateState;
  for (const listener of listeners) listener();
}

function start(): void {
  if (started || !inShell()) return;
  started = true;
  listen("update", set);
  invoke("update_status").then(set, () => undefined);
}

export const updateStore = {
  subscribe(listener: () => void) {
    start();
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  get: (): UpdateState => state,
};

export async function checkForUpdate(): Promise<void> {
  try {
    const answer = (await invoke("check_update")) as UpdateState;
    set(answer);
    if (answer.state === "upToDate") toast.success("已是最新版本");
    else if (answer.state === "failed") toast.error("检查更新失败", { description: answer.message });
    else if (answer.state === "ready") toast.success(`${answer.version} 已下载`, { description: "退出时自动安装，也可立即重启" });
  } catch (error) {
    toast.error("检查更新失败", { description: shellErrorText(error) });
  }
}

export async function restartToUpdate(): Promise<void> {
  try {
    await invoke("restart_to_update");
  } catch (error) {
    toast.error("无法重启", { description: shellErrorText(error) });
  }
}
