// The settings pages and the first-run guide end to end: a new user on an
// empty archive goes through the guide, downloads the speech model's missing
// files from a local model hub (with progress, a cancel and a resume), adds
// the scripted language model as a service and picks its model, imports a
// recording and reads its transcript and minutes. Then every setting the
// pages write survives a restart of the server, bad values are shown by their
// field, a hostile hub leaves no half-installed model, and external AI
// clients are registered and removed against fake client programs.
import { chmodSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { eventually, speak } from "./fixtures.mjs";
import { importFlowMissing, prepareImportFlow } from "./import-flow.mjs";
import { startModelHub } from "./model-hub.mjs";
import { startModelServer } from "./model-server.mjs";
import { contrastFailures } from "./contrast.mjs";
import { settled } from "./settled.mjs";

const vadPath = "/csukuangfj/vad/resolve/main/silero_vad.onnx";

/** The import flow's models without the voice activity file, which the hub then serves. */
export function prepareSettingsFlow(serve, data) {
  prepareImportFlow(serve, data);
  const vad = path.join(data, "models", "silero_vad.onnx");
  hubFiles.set(vadPath, readFileSync(vad));
  unlinkSync(vad);
}

const hubFiles = new Map();
let hub = null;

/** The hub the settings backend downloads from; started before that backend. */
export async function settingsEnv() {
  hub ??= await startModelHub(hubFiles, { piece: 32 * 1024, pause: 60 });
  return { KELVARY_MODEL_MIRRORS: hub.url };
}

export const settingsFlowMissing = importFlowMissing;

export async function closeSettingsHub() {
  await hub?.close();
}

/** A fake Claude Code and Codex on PATH, as the registration route tests make them. */
export function prepareClients(root) {
  const bin = path.join(root, "bin");
  for (const dir of [bin, path.join(root, "home"), path.join(root, "config")]) mkdirSync(dir, { recursive: true });
  const fake = (name, script) => {
    writeFileSync(path.join(bin, name), `#!/bin/sh\nstate='${path.join(root, `${name}.registered`)}'\n${script}`);
    chmodSync(path.join(bin, name), 0o755);
  };
  const add = `next=0; for a in "$@"; do if [ $next = 1 ]; then printf '%s' "$a" > "$state"; break; fi; [ "$a" = "--" ] && next=1; done`;
  fake("claude", `case "$1 $2" in
"mcp get") if [ -f "$state" ]; then echo "kelvary:"; echo "  Scope: User config"; echo "  Type: stdio"; echo "   Command:  $(cat "$state")  "; echo "  Args: mcp"; exit 0; fi
  echo "No MCP server named kelvary found." >&2; exit 1;;
"mcp add") if [ -f "$state" ]; then echo "MCP server kelvary already exists in user config" >&2; exit 1; fi
  ${add}; echo "Added stdio MCP server kelvary"; exit 0;;
"mcp remove") if [ -f "$state" ]; then rm "$state"; echo "Removed MCP server kelvary"; exit 0; fi
  echo "No MCP server named kelvary found in user config" >&2; exit 1;;
esac
exit 2
`);
  fake("codex", `case "$1 $2" in
"mcp get") if [ -f "$state" ]; then printf '{"name":"kelvary","enabled":true,"transport":{"type":"stdio","command":"%s","args":["mcp"]}}\\n' "$(cat "$state")"; exit 0; fi
  echo "Error: No MCP server named 'kelvary' found." >&2; exit 1;;
"mcp add") ${add}; exit 0;;
"mcp remove") if [ -f "$state" ]; then rm "$state"; exit 0; fi
  echo "Error: No MCP server named 'kelvary' found." >&2; exit 1;;
esac
exit 2
`);
  return { HOME: path.join(root, "home"), XDG_CONFIG_HOME: path.join(root, "config"), PATH: `${bin}:/usr/bin:/bin` };
}

/**
 * kelvary-serve under a folder whose name holds spaces and both kinds of
 * quotes, inside `root` (a hard link, so the program reports that path as
 * its own; outside the build folder, where tools look for the real one).
 */
export function oddlyPlacedServe(serve, root) {
  const dir = path.join(root, `it's a "test" build`);
  mkdirSync(dir, { recursive: true });
  const target = path.join(dir, "kelvary-serve");
  try {
    linkSync(serve, target);
    return target;
  } catch {
    return null;
  }
}

/**
 * Drops from a page's errors the browser's own lines for failed requests a
 * test provoked on purpose (the route and statuses given); any other error stays.
 */
export function expectFailures(errors, route, statuses) {
  const expected = (line) => line.startsWith("console: Failed to load resource") && line.includes(route) && statuses.some((s) => line.includes(`status of ${s} `));
  const kept = errors.filter((line) => !expected(line));
  errors.splice(0, errors.length, ...kept);
}

export function settingsTests({ test, assert, openPage, out }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });
  const models = (backend) => path.join(backend.data, "models");

  test("the first-run guide walks its four steps, keeps its place on reload and ends in the frame", async ({ backend }) => {
    await backend.api("PATCH", "/settings", { onboarded: false });
    const { page, context } = await openPage();
    await page.waitForFunction(() => location.hash === "#/onboarding");
    await page.getByRole("heading", { name: "录音权限" }).waitFor();
    await page.getByText("第 1 步，共 4 步").waitFor();
    const next = page.getByRole("button", { name: "继续" });
    await next.waitFor();
    await page.waitForFunction(() => ![...document.querySelectorAll("button")].find((b) => b.textContent === "继续")?.disabled);
    await shot(page, "onboarding-1-permissions");
    // The program's own icon heads the guide, not a glyph.
    const icon = await page.evaluate(() => {
      const img = document.querySelector(".onboarding-brand img");
      return img ? { complete: img.complete, width: img.naturalWidth } : null;
    });
    assert(icon?.complete && icon.width === 128, `the guide's icon: ${JSON.stringify(icon)}`);
    // The step left fades out in 0.1 s (held still here, so that it can be read).
    await page.addStyleTag({ content: ".onboarding-step.leaving { animation-play-state: paused !important; }" });
    await next.click();
    const leaving = await page.evaluate(() => {
      const el = document.querySelector(".onboarding-step.leaving");
      if (!el) return null;
      const style = getComputedStyle(el);
      return { duration: style.animationDuration, text: el.textContent.includes("录音权限"), hidden: el.getAttribute("aria-hidden") };
    });
    assert(leaving?.duration === "0.1s" && leaving.text && leaving.hidden === "true", `the step left: ${JSON.stringify(leaving)}`);
    await page.evaluate(() => document.querySelectorAll("style").forEach((s) => s.textContent.includes("animation-play-state: paused") && s.remove()));
    await page.locator(".onboarding-step.leaving").waitFor({ state: "detached" });

    await page.getByRole("heading", { name: "语音识别" }).waitFor();
    await page.getByText("FireRedASR2").waitFor();
    assert((await page.getByText("甲模型").count()) === 0, "the guide offers an imported model");
    assert((await page.getByText("Apple 语音识别").count()) === 0, "the guide offers a model this system cannot run");
    await page.getByText("导入模型与云端识别可在「设置 → 转写」中配置").waitFor();
    await shot(page, "onboarding-2-speech");
    // A model the hub does not have: the guide says why, and offers what the settings offer.
    const speechBefore = (await backend.api("GET", "/settings")).speech;
    const fire = page.locator(".onboarding-model").filter({ hasText: "FireRedASR2" });
    await fire.getByRole("button", { name: /^下载 / }).click();
    await fire.getByRole("button", { name: "继续下载" }).waitFor({ timeout: 120_000 });
    const reason = (await fire.locator(".warning").textContent()).trim();
    assert(/^模型下载失败/.test(reason), `the guide's failure: ${JSON.stringify(reason)}`);
    await shot(page, "onboarding-2-speech-failed");
    // The settings draw the same row parts from the same job.
    const failedJob = (await backend.api("GET", "/jobs")).find((j) => j.kind === "modelDownload" && j.state === "failed");
    assert(failedJob?.error === reason, `the job says ${JSON.stringify(failedJob?.error)}, the guide ${JSON.stringify(reason)}`);
    // Downloading chose the model, as the chosen one was missing: the next checks use the one chosen before.
    const { engine, localModel, language, cloudService } = speechBefore;
    await backend.api("PATCH", "/settings", { speech: { engine, localModel, language, cloudService } });
    // The attempt fetched the shared base files first; the next checks start without them.
    for (const name of readdirSync(models(backend))) if (name.startsWith("silero_vad")) rmSync(path.join(models(backend), name), { force: true });
    await page.getByRole("button", { name: "跳过" }).click();

    await page.getByRole("heading", { name: "大模型" }).waitFor();
    await page.getByText(/未检测到可直接使用的服务|已登录 · 使用订阅额度|本机运行 · 数据不离开本机/).first().waitFor();
    await shot(page, "onboarding-3-llm");
    // The step is kept across a reload.
    await page.reload();
    await page.getByRole("heading", { name: "大模型" }).waitFor();
    await page.getByText("第 3 步，共 4 步").waitFor();
    await page.getByRole("button", { name: "跳过" }).click();

    await page.getByRole("heading", { name: "日历与启动" }).waitFor();
    await page.getByRole("switch", { name: "登录时启动" }).waitFor();
    assert((await page.getByRole("switch", { name: "登录时启动" }).getAttribute("aria-checked")) === "true", "a first run does not default to launching at login");
    await shot(page, "onboarding-4-system");
    await page.getByRole("button", { name: "上一步" }).click();
    await page.getByRole("heading", { name: "大模型" }).waitFor();
    await page.getByRole("button", { name: "跳过" }).click();
    await page.getByRole("button", { name: "完成" }).click();
    await page.waitForFunction(() => location.hash === "#/");
    await page.getByRole("navigation", { name: "导航" }).waitFor();
    const settings = await backend.api("GET", "/settings");
    assert(settings.onboarded === true, "onboarded was not stored");
    const invoked = await page.evaluate(() => window.__kelvaryTest.invoked.map(([cmd]) => cmd));
    assert(invoked.includes("plugin:autostart|enable"), `launch at login was not turned on: ${invoked.join(", ")}`);
    const stored = await page.evaluate(() => localStorage.getItem("kelvary.onboarding"));
    assert(JSON.parse(stored).state.step === "permissions", `the guide kept its place after finishing: ${stored}`);
    await context.close();
  });

  test("a model's missing files download with progress, cancel and resume from where they stopped", async ({ backend }) => {
    const { page, context } = await openPage({ hash: "#/settings/speech" });
    const row = page.locator('[data-model^="imported-"]');
    await row.getByText("甲模型").waitFor();
    await shot(page, "speech-before-download");
    await row.getByRole("button", { name: "下载 甲模型" }).click();
    const bar = row.getByRole("progressbar", { name: "下载 甲模型" });
    await bar.waitFor();
    await page.waitForFunction(() => /\d+%/.test(document.querySelector('[data-model^="imported-"]')?.textContent ?? ""), null, { timeout: 20_000 });
    await shot(page, "speech-downloading");
    await row.getByRole("button", { name: "取消下载" }).click();
    await row.getByRole("button", { name: "下载 甲模型" }).waitFor({ timeout: 20_000 });
    const part = path.join(models(backend), "silero_vad.onnx.part");
    assert(existsSync(part), "the cancelled download left nothing to resume from");
    assert(!existsSync(path.join(models(backend), "silero_vad.onnx")), "a cancelled file was put in place");
    const before = hub.gets.length;
    await row.getByRole("button", { name: "下载 甲模型" }).click();
    await row.getByText("已下载").waitFor({ timeout: 60_000 });
    const resumed = hub.gets.slice(before).find((g) => g.path === vadPath);
    assert(resumed?.range?.startsWith("bytes="), `the second download started over: ${JSON.stringify(hub.gets.slice(before))}`);
    const list = await backend.api("GET", "/speech/models");
    assert(list.find((m) => m.id.startsWith("imported-")).installed, "the model is not installed");
    await shot(page, "speech-downloaded");
    // Every row's state or button ends at the same right edge.
    const ends = await page.evaluate(() =>
      [...document.querySelectorAll(".model-row .model-action")].map((a) => {
        const shown = [...a.querySelectorAll(".perm-ok, .btn, .muted")].filter((e) => getComputedStyle(e).opacity !== "0");
        return Math.round(Math.max(...shown.map((e) => e.getBoundingClientRect().right)));
      }),
    );
    assert(ends.length > 1 && Math.max(...ends) - Math.min(...ends) <= 2, `the rows end at ${JSON.stringify(ends)}`);
    await context.close();
  });

  test("a language-model service is added from the page, its errors shown by their field, and its model picked", async ({ backend }) => {
    const model = await startModelServer();
    try {
      const { page, context, errors } = await openPage({ hash: "#/settings/llm" });
      await page.getByText("尚未添加服务商").waitFor();
      await page.getByRole("button", { name: "添加服务商" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("radio", { name: "API" }).click();
      await dialog.getByRole("button", { name: "自定义地址" }).click();
      // An address nothing answers at.
      await dialog.getByLabel("API 地址").fill("http://127.0.0.1:9/v1");
      await dialog.getByLabel("自定义地址 API 密钥").fill("sk-refused");
      await dialog.getByRole("button", { name: "添加" }).click();
      const edit = page.getByRole("dialog");
      await edit.getByText(/^模型列表获取失败：/).waitFor({ timeout: 30_000 });
      await shot(page, "llm-unreachable");
      // The right address with a key the provider refuses.
      const address = edit.getByRole("textbox", { name: "API 地址" });
      await address.fill(model.url);
      await address.press("Enter");
      // The address change dropped the key; without one the provider lists its models.
      await edit.getByRole("checkbox", { name: "scripted" }).waitFor({ timeout: 30_000 });
      await edit.getByLabel(/API 密钥$/).fill("sk-refused");
      await edit.getByRole("button", { name: "保存" }).click();
      await edit.getByText(/^模型列表获取失败：/).waitFor({ timeout: 30_000 });
      const refused = await edit.getByText(/^模型列表获取失败：/).textContent();
      await shot(page, "llm-refused-key");
      let settings = await backend.api("GET", "/settings");
      assert(settings.llm.services[0].baseUrl === model.url, "the address was lost with the failure");
      await edit.getByRole("button", { name: "更换" }).click();
      await edit.getByLabel(/API 密钥$/).fill("sk-e2e-good-key-1234");
      await edit.getByRole("button", { name: "保存" }).click();
      await edit.getByText("••••1234").waitFor();
      const scripted = edit.getByRole("checkbox", { name: "scripted" });
      await scripted.waitFor({ timeout: 30_000 });
      await scripted.click();
      await edit.getByText("已选 1 个").waitFor();
      await shot(page, "llm-edit-dialog");
      await edit.getByRole("button", { name: "完成" }).click();
      await page.getByText(/1 个模型 · 用于生成纪要/).waitFor();
      await shot(page, "llm-service-list");
      settings = await backend.api("GET", "/settings");
      assert(settings.llm.scenes.minutes?.model === "scripted", `the minutes scene is ${JSON.stringify(settings.llm.scenes)}`);
      // The scenes are picked in the new-meeting popover's models panel.
      await page.getByLabel("侧边栏", { exact: true }).getByRole("button", { name: "新建会议" }).click();
      const panel = page.getByRole("dialog", { name: "录音选项" });
      await panel.getByRole("button", { name: "生成纪要：scripted" }).waitFor();
      await panel.getByRole("switch", { name: "实时要点" }).click();
      await panel.getByRole("button", { name: /^实时要点模型：/ }).click();
      await page.getByRole("listbox", { name: "实时要点模型" }).getByRole("option", { name: "scripted" }).click();
      assert(
        await eventually(async () => (await backend.api("GET", "/settings")).llm.scenes.quick?.model === "scripted"),
        "the live outline model was not saved",
      );
      await shot(page, "new-meeting-models");
      await panel.getByRole("switch", { name: "实时要点" }).click();
      assert(
        await eventually(async () => (await backend.api("GET", "/settings")).minutes.liveOutline === false),
        "turning the live outline off was not saved",
      );
      assert(refused.length > "模型列表获取失败：".length, "the refusal has no reason");
      expectFailures(errors, "/v1/settings/llm/models", [503, 409]);
      await context.close();
    } finally {
      await model.close();
    }
  });

  test("a recording imported after the settings are made is transcribed and summarized", async ({ backend }) => {
    const model = await startModelServer();
    const folder = mkdtempSync(path.join(tmpdir(), "kelvary-e2e-recording-"));
    try {
      const settings = await backend.api("GET", "/settings");
      const service = settings.llm.services[0];
      // The scripted model moved to a new port: point the service at it.
      await backend.api("PATCH", `/settings/llm/services/${service.id}`, { baseUrl: model.url, apiKey: "sk-e2e-good-key-1234" });
      const recording = speak(path.join(folder, "周会录音.wav"), "今天我们确认新的排期。先把测试做完，再安排上线。");
      const { page, context } = await openPage({ bridge: { plainBrowser: true } });
      const chooser = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: "导入录音" }).first().click();
      await (await chooser).setFiles(recording);
      const list = page.getByRole("list", { name: "会议列表" });
      await list.getByRole("link", { name: /周会录音/ }).click();
      await page.getByRole("heading", { name: "导入的周会" }).waitFor({ timeout: 240_000 });
      await page.getByRole("tab", { name: "转写" }).click();
      await page.getByText(/甲/).first().waitFor();
      await shot(page, "journey-minutes");
      await context.close();
    } finally {
      await model.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("every setting the pages write survives a restart, and a bad value is shown by its field", async ({ backend }) => {
    const { page, context } = await openPage({ hash: "#/settings/general" });
    await page.getByRole("radio", { name: "深色" }).click();
    await page.getByRole("switch", { name: "新建会议" }).waitFor();
    await page.goto(page.url().replace(/#.*/, "#/settings/recording"));
    await page.getByRole("combobox", { name: "静音时自动结束" }).click();
    await page.getByRole("option", { name: "10 分钟后" }).click();
    await page.goto(page.url().replace(/#.*/, "#/settings/minutes"));
    await page.getByRole("switch", { name: "自动生成纪要" }).click();
    await page.getByRole("switch", { name: "实时要点" }).click();
    await page.getByRole("radio", { name: "英文" }).click();
    await page.getByRole("button", { name: "完整保留技术细节、术语、型号和数字" }).click();
    await page.goto(page.url().replace(/#.*/, "#/settings/speech"));
    await page.getByRole("combobox", { name: "会议语言" }).click();
    await page.getByRole("option", { name: "粤语" }).click();
    const name = page.getByRole("textbox", { name: "本人姓名" });
    await name.fill("  王小明 ");
    await name.press("Enter");
    const words = page.getByRole("textbox", { name: "词汇表" });
    await words.fill("Kelvary");
    await words.press("Enter");
    await page.getByRole("button", { name: "移除「Kelvary」" }).waitFor();
    await words.evaluate((el) => {
      const data = new DataTransfer();
      data.setData("text/plain", "张三，李四、王五");
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await page.getByRole("button", { name: "移除「王五」" }).waitFor();
    // A word longer than the server keeps is refused by the field, the others stay.
    await words.fill("很".repeat(61));
    await words.press("Enter");
    await page.getByText("词语过长，请精简到 60 字以内").waitFor();
    await shot(page, "speech-bad-word");
    assert((await words.inputValue()).length === 61, "the refused word left the input");
    await page.goto(page.url().replace(/#.*/, "#/settings/about"));
    await page.getByRole("switch", { name: "自动检查更新" }).click();
    await page.goto(page.url().replace(/#.*/, "#/settings/export"));
    await page.getByText("选择仓库后以下选项生效").waitFor();
    assert(
      await eventually(async () => (await backend.api("GET", "/settings")).checkUpdates === false),
      "the update check setting was not saved as off",
    );
    const before = await backend.api("GET", "/settings");
    await context.close();

    await backend.restart();
    const after = await backend.api("GET", "/settings");
    const expected = {
      appearance: "dark",
      "recording.autoStopSilenceMin": 10,
      "minutes.autoGenerate": false,
      "minutes.liveOutline": true,
      "minutes.language": "en",
      "minutes.instruction": "完整保留技术细节、术语、型号和数字",
      "speech.language": "yue",
      userName: "王小明",
      vocabulary: ["Kelvary", "张三", "李四", "王五"],
      checkUpdates: false,
    };
    for (const [key, want] of Object.entries(expected)) {
      const got = key.split(".").reduce((o, k) => o?.[k], after);
      assert(JSON.stringify(got) === JSON.stringify(want), `${key} is ${JSON.stringify(got)} after the restart, not ${JSON.stringify(want)}`);
    }
    assert(JSON.stringify(after) === JSON.stringify(before), "the settings changed across the restart");

    // The page reads them back from the restarted server.
    const again = await openPage({ hash: "#/settings/minutes" });
    await again.page.getByRole("radio", { name: "英文" }).waitFor();
    assert((await again.page.getByRole("radio", { name: "英文" }).getAttribute("aria-checked")) === "true", "the page shows another minutes language");
    assert((await again.page.getByRole("switch", { name: "自动生成纪要" }).getAttribute("aria-checked")) === "false", "the page shows automatic minutes on");
    await again.context.close();
  });

  test("a hostile model hub leaves no half-installed model and the page shows the failure", async ({ backend }) => {
    // Start over without the downloaded file.
    for (const name of readdirSync(models(backend))) if (name.startsWith("silero_vad")) rmSync(path.join(models(backend), name), { force: true });
    const { page, context } = await openPage({ hash: "#/settings/speech" });
    const row = page.locator('[data-model^="imported-"]');
    for (const mode of ["wrongDigest", "wrongSize", "cut"]) {
      hub.setMode(mode);
      const start = row.getByRole("button", { name: "下载 甲模型" }).or(row.getByRole("button", { name: "继续下载" }));
      await start.first().click();
      await row.getByRole("button", { name: "取消下载" }).waitFor();
      await row.getByRole("button", { name: "继续下载" }).waitFor({ timeout: 120_000 });
      const message = await page.evaluate(() => document.querySelector('[data-model^="imported-"] .warning')?.textContent ?? "");
      assert(message.trim() !== "", `no failure shown for ${mode}`);
      assert(!existsSync(path.join(models(backend), "silero_vad.onnx")), `${mode}: a bad file was put in place`);
      const list = await backend.api("GET", "/speech/models");
      assert(!list.find((m) => m.id.startsWith("imported-")).installed, `${mode}: the model counts as installed`);
      await shot(page, `speech-hostile-${mode}`);
    }
    // A stalled hub: the user cancels, nothing is installed.
    hub.setMode("stall");
    await row.getByRole("button", { name: "继续下载" }).click();
    await row.getByRole("button", { name: "取消下载" }).click({ timeout: 20_000 });
    await row.getByRole("button", { name: "下载 甲模型" }).waitFor({ timeout: 30_000 });
    assert(!existsSync(path.join(models(backend), "silero_vad.onnx")), "a stalled file was put in place");
    hub.setMode("normal");
    await context.close();
  });

  test("a cloud speech service added without any local model fetches the base model and becomes the engine", async ({ backend }) => {
    for (const name of readdirSync(models(backend))) if (name.startsWith("silero_vad")) rmSync(path.join(models(backend), name), { force: true });
    const { page, context } = await openPage({ hash: "#/settings/speech" });
    await page.getByRole("button", { name: "添加云端服务" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Groq" }).click();
    await dialog.getByRole("heading", { name: "添加 Groq" }).waitFor();
    assert((await dialog.getByRole("combobox", { name: "识别模型" }).inputValue()) === "whisper-large-v3-turbo", "the first suggested model is not preset");
    const add = dialog.getByRole("button", { name: "添加", exact: true });
    assert(await add.isDisabled(), "a service without a key can be added");
    await dialog.getByLabel("Groq API 密钥").fill("gsk-e2e-key-123456");
    await add.click();
    await page.getByRole("progressbar", { name: "下载基础模型" }).waitFor();
    await page.getByText("正在下载基础模型（约 30 MB），用于本机切句和区分说话人").waitFor();
    await shot(page, "speech-cloud-base-download");
    await page.getByRole("progressbar", { name: "下载基础模型" }).waitFor({ state: "detached", timeout: 60_000 });
    await page.getByText("whisper-large-v3-turbo · ••••3456").waitFor();
    const settings = await backend.api("GET", "/settings");
    const service = settings.speech.services.find((s) => s.provider === "groq");
    assert(settings.speech.engine === "cloud" && settings.speech.cloudService === service?.id, `speech is ${JSON.stringify(settings.speech)}`);
    assert(existsSync(path.join(models(backend), "silero_vad.onnx")), "the base model was not fetched");
    await shot(page, "speech-cloud-service");
    await context.close();
  });

  test("every settings section meets AA contrast, light and dark, at two sizes", async ({ backend }) => {
    // An earlier check stored the dark appearance; the screenshots follow the browser's.
    await backend.api("PATCH", "/settings", { appearance: "system" });
    const failures = [];
    for (const colorScheme of ["light", "dark"]) {
      for (const size of [{ width: 1280, height: 800 }, { width: 1080, height: 600 }]) {
        const { page, context } = await openPage({ hash: "#/settings/llm", size, colorScheme });
        for (const section of ["llm", "speech", "recording", "minutes", "calendar", "export", "mcp", "general", "about"]) {
          await page.evaluate((s) => (location.hash = `#/settings/${s}`), section);
          await page.locator(".settings-group").first().waitFor();
          await settled(page);
          await shot(page, `settings-${section}-${size.width}-${colorScheme}`);
          // Linux names its own places and offers nothing that cannot run here.
          const macOnly = (await page.locator("main, .settings-page, body").first().innerText()).match(/macOS|访达|菜单栏|「日历」|系统录音|登录项|Apple 语音识别/g);
          assert(!macOnly, `${section} speaks of ${macOnly}`);
          if (section === "about") {
            const width = await page.evaluate(() => document.querySelector(".version img")?.naturalWidth ?? 0);
            assert(width === 128, "关于 does not show the program's icon");
          }
          for (const failure of await contrastFailures(page)) failures.push(`${section}-${size.width}-${colorScheme}: ${failure}`);
        }
        // The guide opened again from the settings, with its close button.
        await page.evaluate(() => (location.hash = "#/onboarding"));
        await page.getByRole("heading", { name: "录音权限" }).waitFor();
        await page.getByRole("button", { name: "关闭" }).waitFor();
        await settled(page);
        await shot(page, `onboarding-${size.width}-${colorScheme}`);
        for (const failure of await contrastFailures(page)) failures.push(`onboarding-${size.width}-${colorScheme}: ${failure}`);
        await page.getByRole("button", { name: "关闭" }).click();
        await page.waitForFunction(() => location.hash === "#/");
        await page.evaluate(() => (location.hash = "#/settings/llm"));
        // The search finds the shortcuts and opens the first with its row flashing.
        const search = page.getByRole("searchbox", { name: "搜索设置" });
        await search.fill("热键");
        await page.getByRole("navigation", { name: "设置分区" }).getByRole("link").nth(4).waitFor();
        await search.press("Enter");
        await page.waitForFunction(() => location.hash.includes("item=general.shortcut-record"));
        await page.locator(".settings-row.flash").waitFor();
        await context.close();
      }
    }
    assert(failures.length === 0, `below AA:\n${failures.join("\n")}`);
  });
}

export function mcpClientTests({ test, assert, openPage, out, clientsRoot }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });
  test("external AI clients are registered and removed from the page with correctly quoted commands", async ({ backend }) => {
    const app = await backend.api("GET", "/app");
    const exe = app.executable;
    assert(exe.includes(`it's a "test" build`), `the server runs from ${exe}`);
    const quoted = `'${exe.replace(/'/g, `'\\''`)}'`;
    const { page, context } = await openPage({ hash: "#/settings/mcp" });
    await page.getByText("尚未接入。支持 Claude、Codex、Cursor 等 AI 助手").waitFor();
    await page.getByText(/^当前为开发版，接入登记的是 /).waitFor();
    await page.getByRole("button", { name: "接入客户端" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: /Claude Code/ }).click();
    await dialog.getByText("未接入，可由 Kelvary 代为登记").waitFor();
    await shot(page, "mcp-claude-code");
    await dialog.getByRole("button", { name: "接入", exact: true }).click();
    await dialog.getByText("已接入", { exact: true }).waitFor();
    await page.getByText("已接入 Claude Code").waitFor();
    let list = await backend.api("GET", "/settings/mcp/clients");
    assert(list.find((c) => c.client === "claudeCode").link === "connected", "Claude Code is not registered");
    const registered = readFileSync(path.join(clientsRoot(), "claude.registered"), "utf8");
    assert(registered === exe, `Claude Code was given ${registered}`);
    await dialog.getByRole("button", { name: "上一步" }).click();
    await dialog.getByRole("button", { name: /Codex/ }).click();
    await dialog.getByRole("button", { name: "接入", exact: true }).click();
    await dialog.getByText("已接入", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "移除" }).click();
    await dialog.getByText("未接入，可由 Kelvary 代为登记").waitFor();
    await dialog.getByRole("button", { name: "上一步" }).click();
    // Antigravity is not installed here: the page shows the command to run by hand.
    await dialog.getByRole("button", { name: /Antigravity/ }).click();
    await dialog.getByText(/^本机未检测到 Antigravity/).waitFor();
    const command = await dialog.locator("pre").textContent();
    assert(command === `agy mcp add kelvary -- ${quoted} mcp`, `the command reads ${command}`);
    await shot(page, "mcp-antigravity-manual");
    await dialog.getByRole("button", { name: "上一步" }).click();
    await dialog.getByRole("button", { name: /VS Code/ }).click();
    const vscode = await dialog.locator("pre").textContent();
    const json = JSON.stringify({ name: "kelvary", type: "stdio", command: exe, args: ["mcp"] });
    assert(vscode === `code --add-mcp '${json.replace(/'/g, `'\\''`)}'`, `the VS Code command reads ${vscode}`);
    await dialog.getByRole("button", { name: "上一步" }).click();
    await dialog.getByRole("button", { name: /Claude Desktop/ }).click();
    await dialog.getByText(/^本机未检测到 Claude Desktop/).waitFor();
    const config = JSON.parse(await dialog.locator("pre").textContent());
    assert(config.mcpServers.kelvary.command === exe, "the configuration names another program");
    await dialog.getByRole("button", { name: "完成" }).click();
    await page.getByText("已接入", { exact: true }).waitFor();
    await shot(page, "mcp-connected");
    list = await backend.api("GET", "/settings/mcp/clients");
    assert(list.find((c) => c.client === "codex").link === "disconnected", "Codex is still registered");
    // Removing through the connected list.
    await page.getByRole("button", { name: /Claude Code/ }).click();
    await page.getByRole("dialog").getByRole("button", { name: "移除" }).click();
    await page.getByText("已从 Claude Code 移除").waitFor();
    list = await backend.api("GET", "/settings/mcp/clients");
    assert(list.find((c) => c.client === "claudeCode").link === "disconnected", "Claude Code is still registered");
    await context.close();
  });
}

/** On an archive without any speech model, a failed transcription leads to the speech settings. */
export function missingModelTests({ test, assert, openPage, out }) {
  test("a transcription that fails for want of a model offers the way to the speech settings", async ({ backend }) => {
    const folder = mkdtempSync(path.join(tmpdir(), "kelvary-e2e-recording-"));
    try {
      const recording = speak(path.join(folder, "没有模型.wav"), "这是一段没有模型可用的录音。");
      const { page, context } = await openPage({ bridge: { plainBrowser: true } });
      const chooser = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: "导入录音" }).first().click();
      await (await chooser).setFiles(recording);
      const list = page.getByRole("list", { name: "会议列表" });
      // With folders on the machine the page first asks where the recording goes.
      const link = list.getByRole("link", { name: /没有模型/ });
      const ask = page.getByRole("dialog", { name: "导入录音" }).getByRole("button", { name: "导入", exact: true });
      await link.or(ask).first().waitFor({ timeout: 30_000 });
      if (await ask.isVisible()) await ask.click();
      await link.click();
      await page.getByRole("heading", { name: "转写失败", exact: true }).waitFor({ timeout: 60_000 });
      await page.getByText(/未下载$/).first().waitFor();
      // The file was decoded all the same: its length is known and shown.
      const failed = (await backend.api("GET", "/meetings")).find((m) => m.title.includes("没有模型"));
      assert(failed?.durationMs > 1000, `the failed import's length: ${failed?.durationMs}`);
      await page.waitForFunction(() => Number(document.querySelector('[aria-label="播放位置"]')?.getAttribute("aria-valuemax")) > 0);
      await page.screenshot({ path: path.join(out, "model-missing-failure.png") });
      await page.getByRole("button", { name: "前往设置" }).click();
      await page.waitForFunction(() => location.hash.startsWith("#/settings/speech") && location.hash.includes("item=speech.model"));
      await page.locator('.settings-row.flash[data-item="speech.model"]').waitFor();
      const meetings = await backend.api("GET", "/meetings");
      assert(meetings.some((m) => m.title.includes("没有模型")), "the recording was not kept");
      await context.close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
}
