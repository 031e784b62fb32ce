// A recording end to end: speech played into a private PulseAudio server's
// microphone, recorded by the helper through the recording page (live
// captions from the small test models), paused, resumed, marked, stopped
// into a transcript, and a second one discarded; the mini recorder and
// popover pages beside it.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { speak } from "./fixtures.mjs";
import { importFlowMissing, prepareImportFlow } from "./import-flow.mjs";
import { expectFailures } from "./settings-flow.mjs";
import { settled } from "./settled.mjs";

/** The helper program of the build that holds `serve`, or null. */
function helperOf(serve) {
  for (let dir = path.dirname(path.resolve(serve)); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    const helper = path.join(dir, "native", "helper", "kelvary-helper");
    if (existsSync(helper)) return helper;
  }
  return null;
}

function installed(program) {
  return ["/usr/bin", "/bin", "/usr/local/bin"].some((dir) => existsSync(path.join(dir, program)));
}

export function recordingFlowMissing(serve) {
  if (!installed("pulseaudio") || !installed("paplay")) return "PulseAudio is not installed";
  return importFlowMissing(serve) ?? (helperOf(serve) ? null : "the build has no helper program");
}

export const prepareRecordingFlow = prepareImportFlow;

// A private sound server: the default sink "speakers" (silent: the computer's
// own sound) and a microphone fed by whatever plays into "micsink".
let pulse = null;

function startPulse() {
  const root = mkdtempSync(path.join(tmpdir(), "kelvary-e2e-pulse-"));
  const run = path.join(root, "run");
  mkdirSync(run, { mode: 0o700 });
  const socket = path.join(root, "native");
  writeFileSync(
    path.join(root, "server.pa"),
    [
      "load-module module-null-sink sink_name=speakers",
      "load-module module-null-sink sink_name=micsink",
      "load-module module-remap-source source_name=mic master=micsink.monitor",
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      "set-default-sink speakers",
      "set-default-source mic",
      "",
    ].join("\n"),
  );
  const env = { ...process.env, HOME: root, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(root, "config") };
  delete env.PULSE_SERVER;
  const server = spawn("pulseaudio", ["--daemonize=no", "--exit-idle-time=-1", "-n", "-F", path.join(root, "server.pa"), "--log-target=stderr"], { env, stdio: "ignore" });
  const client = { ...process.env, PULSE_SERVER: `unix:${socket}` };
  for (let i = 0; i < 100; i++) {
    try {
      execFileSync("pactl", ["info"], { env: client, stdio: "ignore" });
      break;
    } catch {
      execFileSync("sleep", ["0.1"]);
    }
  }
  // Speech with pauses, played over and over into the microphone.
  const speech = speak(path.join(root, "speech.wav"), "今天我们确认新的排期。先把测试做完，再安排上线。");
  let player = null;
  let stopped = false;
  const play = () => {
    if (stopped) return;
    player = spawn("paplay", ["--device=micsink", speech], { env: client, stdio: "ignore" });
    player.once("exit", () => setTimeout(play, 600));
  };
  play();
  const stop = () => {
    stopped = true;
    player?.kill("SIGKILL");
    server.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
  };
  process.once("exit", stop);
  return { env: { PULSE_SERVER: `unix:${socket}` }, stop };
}

/** The helper records from the private sound server. */
export function recordingFlowEnv(serve) {
  const helper = helperOf(serve);
  if (!helper) return {};
  pulse ??= startPulse();
  return { KELVARY_HELPER: helper, ...pulse.env };
}

export function recordingFlowTests({ test, assert, openPage, out }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });
  const captionCount = (page) => page.getByRole("log", { name: "实时字幕" }).locator(".caption-row").count();
  const captionText = (page) => page.getByRole("log", { name: "实时字幕" }).innerText();
  // The phase label of the page's own recorder (the sidebar shows the phase too).
  const phase = (page, text) => page.locator(".rec-status-label", { hasText: text }).first().waitFor({ timeout: 30_000 });

  test("speech recorded from the recording page shows growing captions, pauses, resumes, stops into a transcript", async ({ backend }) => {
    const { page, context } = await openPage({ hash: "#/recording" });
    await page.getByText("未在录音").waitFor();
    await shot(page, "recording-idle");
    await page.setViewportSize({ width: 900, height: 640 });
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "recording-idle-900-dark");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByRole("button", { name: "开始录音" }).click();
    await page.waitForFunction(() => location.hash === "#/recording");
    await phase(page, "正在录音");

    // Captions arrive and grow while the tone plays.
    await page.getByRole("log", { name: "实时字幕" }).waitFor({ timeout: 60_000 });
    const first = (await captionText(page)).length;
    await page.waitForFunction(
      (n) => (document.querySelector('[role="log"]')?.textContent?.length ?? 0) > n,
      first,
      { timeout: 60_000 },
    );
    assert((await captionCount(page)) >= 1, "no caption rows");
    const meter = page.getByRole("meter", { name: /^麦克风：/ });
    await meter.waitFor();
    await page.waitForFunction(() => document.querySelector('[role="meter"][aria-label="麦克风：有声音"]') !== null, null, { timeout: 20_000 });

    // Notes written in the side panel while recording, in the rich editor.
    const notes = page.getByRole("region", { name: "笔记" }).getByRole("textbox", { name: "笔记" });
    await notes.click();
    await page.keyboard.type("会中笔记：");
    await page.keyboard.press("Enter");
    await page.keyboard.type("/dai");
    await page.getByRole("listbox", { name: "插入" }).waitFor();
    await page.keyboard.press("Enter");
    await page.keyboard.type("确认排期");

    // A mark: the button counts it.
    await page.getByRole("button", { name: "标记重点" }).click();
    await page.getByRole("button", { name: /共 1 处$/ }).waitFor({ timeout: 10_000 });
    await shot(page, "recording-live");
    await page.setViewportSize({ width: 900, height: 640 });
    await shot(page, "recording-live-900");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "recording-live-900-dark");
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot(page, "recording-live-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // This recording's models: the transcription source cannot change now.
    await page.getByRole("region", { name: "录音" }).getByRole("button", { name: "模型" }).click();
    const models = page.getByRole("dialog", { name: "本次使用的模型" });
    await models.getByText("录音中不能更换转写模型，可在下次录音前更换").waitFor();
    await models.getByRole("switch", { name: "实时要点" }).waitFor();
    await shot(page, "recording-models");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.setViewportSize({ width: 900, height: 640 });
    await shot(page, "recording-models-900-dark");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: "light" });
    await page.keyboard.press("Escape");
    await models.waitFor({ state: "hidden" });

    // Pause and resume.
    await page.getByRole("button", { name: "暂停" }).click();
    await phase(page, "已暂停");
    const state = await backend.api("GET", "/recording");
    assert(state.state?.phase === "paused", `the server says ${state.state?.phase}`);
    assert(await page.getByRole("button", { name: "标记重点，共 1 处" }).isDisabled(), "mark stays enabled while paused");
    await page.getByRole("button", { name: "继续" }).click();
    await phase(page, "正在录音");

    // The mini window from inside the shell: the command goes to the shell.
    await page.getByRole("button", { name: "切换到小窗" }).click();
    const invoked = await page.evaluate(() => window.__kelvaryTest.invoked.map(([c]) => c));
    assert(invoked.includes("open_mini_window"), `commands: ${invoked.join(", ")}`);

    // The same recording in the mini and popover pages of their own windows.
    for (const [label, hash, size] of [
      ["mini", "#/mini", { width: 360, height: 560 }],
      ["popover", "#/popover", { width: 300, height: 400 }],
    ]) {
      for (const colorScheme of ["light", "dark"]) {
        const other = await openPage({ hash, size, bridge: { label }, colorScheme });
        await phase(other.page, "正在录音");
        if (label === "mini") await other.page.getByRole("log", { name: "实时字幕" }).waitFor({ timeout: 20_000 });
        await settled(other.page);
        await shot(other.page, `${label}-recording-${colorScheme}`);
        const calls = await other.page.evaluate(() => window.__kelvaryTest.invoked.map(([c]) => c));
        const expected = label === "mini" ? "mini_window_ready" : "popover_ready";
        assert(calls.includes(expected), `${label} sent ${calls.join(", ")}`);
        await other.context.close();
      }
    }

    // Stop: saved, and the page becomes the meeting's, whose transcript fills.
    await page.getByRole("button", { name: "结束" }).click();
    await page.waitForFunction(() => location.hash.startsWith("#/meetings/"), null, { timeout: 60_000 });
    const id = (await page.evaluate(() => location.hash)).slice("#/meetings/".length).split("?")[0];
    let ready = false;
    for (let i = 0; i < 600 && !ready; i++) {
      const detail = await backend.api("GET", `/meetings/${id}`);
      ready = detail.meeting.status === "ready";
      if (!ready) await new Promise((r) => setTimeout(r, 200));
    }
    assert(ready, "the meeting never became ready");
    const transcript = await backend.api("GET", `/meetings/${id}/transcript`);
    assert((transcript.segments ?? []).length > 0, "the transcript is empty");
    const saved = await backend.api("GET", `/meetings/${id}`);
    assert(saved.notes === "会中笔记：\n\n- [ ] 确认排期", `notes: ${JSON.stringify(saved.notes)}`);
    await context.close();
  });

  test("a discarded recording leaves nothing and says so", async ({ backend }) => {
    const { page, context, errors } = await openPage({ hash: "#/recording" });
    await page.getByRole("button", { name: "开始录音" }).click();
    await phase(page, "正在录音");
    const meetingId = (await backend.api("GET", "/recording")).state.meetingId;
    await page.getByRole("button", { name: "更多" }).click();
    await page.getByRole("menuitem", { name: "丢弃录音" }).click();
    await page.getByRole("dialog").getByText(/^已录制的 .+及笔记将被删除，无法恢复$/).waitFor();
    await shot(page, "recording-discard-dialog");
    await page.getByRole("dialog").getByRole("button", { name: "丢弃录音" }).click();
    await page.waitForFunction(() => location.hash === "#/", null, { timeout: 30_000 });
    await page.getByText("录音已丢弃").waitFor({ timeout: 10_000 });
    const state = await backend.api("GET", "/recording");
    assert(state.state === null, "still recording");
    const meetings = await backend.api("GET", "/meetings");
    assert(!meetings.some((m) => m.id === meetingId), "the discarded meeting is listed");
    await context.close();
    // The recording page still shows the meeting when its removal is announced and
    // reads it again; on a busy machine the API's 404 for it reaches the console
    // before the page has moved on.
    expectFailures(errors, `/v1/meetings/${meetingId}`, [404]);
  });

  test("the popover outside a recording offers to start one", async () => {
    for (const colorScheme of ["light", "dark"]) {
      const { page, context } = await openPage({ hash: "#/popover", size: { width: 300, height: 320 }, bridge: { label: "popover" }, colorScheme });
      await page.getByRole("button", { name: /^开始录音\s*，音源：系统声音和麦克风$/ }).waitFor();
      await page.getByRole("button", { name: /^开始录音/ }).click();
      await page.keyboard.press("Escape");
      const calls = await page.evaluate(() => window.__kelvaryTest.invoked.map(([c]) => c));
      assert(calls.includes("popover_start_recording") && calls.includes("popover_hide"), `calls: ${calls.join(", ")}`);
      await shot(page, `popover-idle-${colorScheme}`);
      await context.close();
    }
  });
}
