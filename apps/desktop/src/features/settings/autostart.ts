// Launch at login through the window shell's autostart facility.

import { shellBridge } from "../../shell/bridge";

async function call<T>(cmd: string): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) throw new Error("不在桌面窗口中");
  return (await bridge.invoke(cmd, {})) as T;
}

export const autostart = {
  isEnabled: async (): Promise<boolean> => (await call<boolean>("plugin:autostart|is_enabled")) === true,
  set: async (on: boolean): Promise<void> => {
    await call(on ? "plugin:autostart|enable" : "plugin:autostart|disable");
  },
};
