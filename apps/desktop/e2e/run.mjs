// End-to-end checks of the frame in Debian's chromium against the local API.
//
//   node e2e/run.mjs --serve PATH/kelvary-serve [--out DIR]
//   node e2e/run.mjs --serve fake                 (the stand-in, for hand checks)
//   --group a,b / --skip-group a,b                 only, or all but, the tests of those backend groups
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serveDist, bridgeScript, pageOrigin } from "./browser.mjs";
import { startBackend } from "./backend.mjs";
import { settled } from "./settled.mjs";
import { longTranscriptTests, pageTests, prepareLongTranscript, preparePages } from "./pages.mjs";
import { importFlowMissing, importFlowTests, prepareImportFlow } from "./import-flow.mjs";
import { assistTests, prepareAssist } from "./assist.mjs";
import { calendarTests, prepareCalendar } from "./calendar.mjs";
import { prepareSearch, searchTests } from "./search.mjs";
import { notesTests } from "./notes.mjs";
import { askFlowTests } from "./ask-flow.mjs";
import { keyboardTests } from "./keyboard.mjs";
import { homeListTests, prepareHomeList } from "./home-list.mjs";
import { prepareRecordingFlow, recordingFlowEnv, recordingFlowMissing, recordingFlowTests } from "./recording-flow.mjs";
import { closeSettingsHub, expectFailures, mcpClientTests, missingModelTests, oddlyPlacedServe, prepareClients, prepareSettingsFlow, settingsEnv, settingsFlowMissing, settingsTests } from "./settings-flow.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, "..", "dist");
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const serve = option("--serve", process.env.KELVARY_SERVE);
const out = path.resolve(option("--out", path.resolve(here, "..", "..", "..", "build", "e2e")));
const only = option("--only", "");
// Only the tests of some backend groups ("frame", "pages", "import", "settings", "clients", ...),
// or all but some: two runs that split the groups between them run side by side.
const groupList = (name) => new Set(option(name, "").split(",").filter(Boolean));
const onlyGroups = groupList("--group");
const skipGroups = groupList("--skip-group");
if (!serve) {
  console.error("e2e: give --serve PATH of kelvary-serve");
  process.exit(2);
}
mkdirSync(out, { recursive: true });

const tests = [];
// A test runs against the backend of its group: "frame" starts empty, "pages"
// on a data folder filled beforehand, "import" with the test speech models.
const test = (name, fn, needs = [], group = "frame") => tests.push({ name, fn, needs, group });

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

let backend;
let browser;

// The console errors of every page the running test opened: any one fails it.
let pageErrors = [];

// The window is smaller than the screen, as a desktop window is: a page as
// large as the screen would count as full-screen.
// `prepare(context)` runs before the page loads (to route its requests, say).
async function openPage({ size = { width: 1280, height: 800 }, hash = "#/", bridge = {}, colorScheme = "light", api = backend, context: shared, prepare } = {}) {
  const context = shared ?? (await browser.browser.newContext({ viewport: size, screen: { width: 1920, height: 1080 }, locale: "zh-CN", colorScheme }));
  if (!shared) {
    await serveDist(context, dist);
    await context.addInitScript(bridgeScript({ url: api.url, token: api.token, ...bridge }));
    // The player's audio element is never in the document; keep the last one played.
    await context.addInitScript(`(() => {
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () { window.__kelvaryAudio = this; return play.call(this); };
    })();`);
  }
  if (prepare) await prepare(context);
  const page = await context.newPage();
  const errors = [];
  pageErrors.push(errors);
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(`console: ${message.text()} (${message.location().url ?? ""})`);
  });
  await page.goto(`${pageOrigin}/${hash}`);
  return { page, context, errors };
}

const hashOf = (page) => new URL(page.url()).hash;
const waitHash = (page, hash) => page.waitForFunction((h) => location.hash === h, hash, { timeout: 10_000 });

test("a first start goes to onboarding, and finishing it leads into the frame", async () => {
  const { page, context } = await openPage();
  await waitHash(page, "#/onboarding");
  await page.getByRole("heading", { name: "录音权限" }).waitFor();
  await page.getByRole("button", { name: "继续" }).click();
  await page.getByRole("heading", { name: "语音识别" }).waitFor();
  await page.getByRole("button", { name: /^(跳过|继续)$/ }).click();
  await page.getByRole("heading", { name: "大模型" }).waitFor();
  await page.getByRole("button", { name: /^(跳过|继续)$/ }).click();
  await page.getByRole("button", { name: "完成" }).click();
  await waitHash(page, "#/");
  await page.getByRole("navigation", { name: "导航" }).waitFor();
  // The button went with the guide: the home page holds the focus, as any new page does.
  await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body, null, { timeout: 10_000 }).catch(() => undefined);
  const focused = await page.evaluate(() => {
    const e = document.activeElement;
    return { tag: e?.tagName ?? null, inMain: !!e?.closest("main") };
  });
  assert(focused.inMain && (focused.tag === "H1" || focused.tag === "MAIN"), `after the guide the focus is on ${JSON.stringify(focused)}`);
  const settings = await backend.api("GET", "/settings");
  assert(settings.onboarded === true, "onboarded was not stored");
  await context.close();
}, ["/settings"]);

test("the frame renders and tells the shell once that the main window is ready", async () => {
  const { page, context, errors } = await openPage();
  const nav = page.getByRole("navigation", { name: "导航" });
  await nav.waitFor();
  for (const name of ["会议", "对话", "日历"]) await nav.getByRole("link", { name }).waitFor();
  for (const name of ["回收站", "设置"]) await page.getByRole("link", { name }).waitFor();
  for (const name of ["收起侧边栏", "搜索", "后退", "前进"]) await page.getByRole("button", { name, exact: true }).waitFor();
  await page.getByLabel("侧边栏", { exact: true }).getByRole("button", { name: "新建会议" }).waitFor();
  // The signal goes with the first route's render; a second one would come with a
  // later render, so wait for the home page's list from the server, drawn and still.
  await page.getByRole("list", { name: "会议列表" }).or(page.getByText("暂无会议")).first().waitFor();
  await settled(page);
  const emitted = await page.evaluate(() => window.__kelvaryTest.emitted);
  assert(JSON.stringify(emitted) === JSON.stringify([["window:ready", null, "main"]]), `emitted ${JSON.stringify(emitted)}`);
  const attrs = await page.evaluate(() => [document.documentElement.hasAttribute("data-shell"), document.documentElement.dataset.theme, document.documentElement.lang]);
  assert(attrs[0] === true && (attrs[1] === "light" || attrs[1] === "dark") && attrs[2] === "zh-CN", `root ${attrs}`);
  assert(errors.length === 0, errors.join("\n"));
  await context.close();
});

const routes = [
  ["#/", "#/", "会议"],
  ["#/meetings/0190a1b2-0000-7000-8000-000000000001?tab=transcript&at=-5&seg=3", null, "会议"],
  ["#/recording", "#/recording", "未在录音"],
  ["#/ask", "#/ask", "对话"],
  ["#/ask?folder=abc", "#/ask?folder=abc", "对话"],
  ["#/ask/0190a1b2-0000-7000-8000-000000000002", null, "对话"],
  ["#/calendar", "#/calendar", "日历"],
  ["#/trash", "#/trash", "回收站"],
  ["#/settings", "#/settings/llm", "添加服务商"],
  ["#/settings/general", "#/settings/general", "设置引导"],
  ["#/settings/nope", "#/settings/nope", "添加服务商"],
  ["#/folders/unknown-folder", null, "文件夹为空"],
];

test("every route resolves to its page", async () => {
  const { page, context, errors } = await openPage();
  await page.getByRole("navigation", { name: "导航" }).waitFor();
  for (const [hash, expectHash, text] of routes) {
    await page.evaluate((h) => (location.hash = h), hash);
    await page.getByText(text, { exact: true }).first().waitFor({ timeout: 10_000 });
    if (expectHash) await waitHash(page, expectHash);
    const bad = await page.getByText(/页面不存在|页面加载失败/).count();
    assert(bad === 0, `${hash} shows an error page`);
    await page.getByRole("navigation", { name: "导航" }).waitFor();
  }
  for (const [hash, text] of [["#/mini", "未在录音"], ["#/popover", "打开 Kelvary"]]) {
    await page.evaluate((h) => (location.hash = h), hash);
    await page.getByText(text).waitFor();
    assert((await page.getByRole("navigation", { name: "导航" }).count()) === 0, `${hash} is inside the frame`);
  }
  // The meeting and the conversation of the routes above do not exist: on a
  // busy machine the API's 404 for them reaches the console before the page
  // has moved on (otherwise leaving the page cancels the request).
  expectFailures(errors, "/v1/meetings/0190a1b2-0000-7000-8000-000000000001", [404]);
  expectFailures(errors, "/v1/ask/threads/0190a1b2-0000-7000-8000-000000000002", [404]);
  assert(errors.length === 0, errors.join("\n"));
  await context.close();
});

test("an unknown route shows the not-found page", async () => {
  const { page, context } = await openPage({ hash: "#/no/such/page" });
  await page.getByText("页面不存在").waitFor();
  await page.getByText("链接已失效").waitFor();
  await page.getByRole("navigation", { name: "导航" }).waitFor();
  await page.getByRole("button", { name: "返回会议列表" }).click();
  await waitHash(page, "#/");
  await context.close();
});

test("a folder created through the API appears in the sidebar without a reload", async () => {
  const { page, context } = await openPage();
  await page.getByRole("navigation", { name: "导航" }).waitFor();
  await page.evaluate(() => (window.__sameDocument = true));
  const created = await backend.api("POST", "/folders", { name: "产品周会", icon: "star", color: "violet" });
  const link = page.getByRole("navigation", { name: "导航" }).getByRole("link", { name: "产品周会" });
  await link.waitFor({ timeout: 10_000 });
  assert(await page.evaluate(() => window.__sameDocument === true), "the page was reloaded");
  await link.click();
  await waitHash(page, `#/folders/${created.id}`);
  await page.getByRole("heading", { name: "产品周会" }).waitFor();
  await context.close();
});

test("shortcuts, menu presses and shell navigation requests reach the frame", async () => {
  const { page, context } = await openPage();
  await page.getByRole("navigation", { name: "导航" }).waitFor();
  await page.keyboard.press("Control+Comma");
  await waitHash(page, "#/settings/llm");
  await page.keyboard.press("Control+KeyK");
  await page.getByRole("dialog", { name: "搜索" }).waitFor();
  await page.keyboard.press("Control+KeyK");
  await page.getByRole("dialog", { name: "搜索" }).waitFor({ state: "detached" });
  // Anything but a route from the shell is ignored.
  await page.evaluate(() => {
    window.__kelvaryTest.fire("window:navigate", 42);
    window.__kelvaryTest.fire("window:navigate", "javascript:alert(1)");
    window.__kelvaryTest.fire("menu:press", null);
  });
  assert(hashOf(page) === "#/settings/llm", `moved to ${hashOf(page)}`);
  await page.evaluate(() => window.__kelvaryTest.fire("window:navigate", "/calendar"));
  await waitHash(page, "#/calendar");
  // The menu's new meeting opens the recording options beside the sidebar's button.
  await page.evaluate(() => window.__kelvaryTest.fire("menu:press", "N"));
  await page.getByRole("dialog", { name: "录音选项" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "录音选项" }).waitFor({ state: "detached" });
  await page.evaluate(() => window.__kelvaryTest.fire("window:navigate", "/recording"));
  await waitHash(page, "#/recording");
  await page.getByRole("button", { name: "后退" }).click();
  await waitHash(page, "#/calendar");
  await page.getByRole("button", { name: "前进" }).click();
  await waitHash(page, "#/recording");
  // Section memory: back to the last settings page.
  await page.getByRole("link", { name: "设置" }).click();
  await waitHash(page, "#/settings/llm");
  await context.close();
});

test("without a transcription model the recording options lead to a download first, their labels lined up", async () => {
  const { page, context } = await openPage({ hash: "#/calendar" });
  await page.getByRole("navigation", { name: "导航" }).waitFor();
  await backend.api("POST", "/folders", { name: "一个名字很长很长很长很长很长很长的文件夹", icon: "star", color: "blue" });
  await page.evaluate(() => window.__kelvaryTest.fire("menu:press", "N"));
  const options = page.getByRole("dialog", { name: "录音选项" });
  await options.getByText("尚无可用的转写模型").waitFor();
  await options.getByText("文件夹", { exact: true }).waitFor();
  const record = options.getByRole("button", { name: /^(开始录音|至少选择一路声音)$/ });
  assert(!(await record.getAttribute("class")).includes("btn-primary"), "recording stays the first action without a model");
  const lefts = await options.evaluate((el) => {
    const left = (text) => [...el.querySelectorAll("span, div")].find((e) => e.childElementCount === 0 && e.textContent === text)?.getBoundingClientRect().left;
    return ["系统声音", "文件夹", "转写"].map(left);
  });
  assert(lefts.every((x) => x !== undefined && Math.abs(x - lefts[0]) <= 1), `labels start at ${JSON.stringify(lefts)}`);
  await page.screenshot({ path: path.join(out, "new-meeting-no-model.png") });
  await options.getByRole("button", { name: "下载模型" }).click();
  await page.waitForFunction(() => location.hash.startsWith("#/settings/speech") && location.hash.includes("item=speech.model"));
  await options.waitFor({ state: "detached" });
  // A folder name cut in the sidebar shows whole on hover.
  const name = page.getByRole("navigation", { name: "导航" }).getByText("一个名字很长很长很长很长很长很长的文件夹");
  await name.hover();
  await page.locator(".tooltip").getByText("一个名字很长很长很长很长很长很长的文件夹").waitFor();
  await context.close();
});

test("the sidebar resizes, collapses, peeks, and its layout survives a reload", async () => {
  const { page, context } = await openPage({ size: { width: 1280, height: 800 } });
  const handle = page.getByRole("separator", { name: "调整侧边栏宽度" });
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + box.width / 2, 300);
  await page.mouse.down();
  await page.mouse.move(box.x + 60, 300, { steps: 5 });
  await page.mouse.up();
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("kelvary.shell")).state.panelWidths.sidebar);
  assert(stored >= 280 && stored <= 300, `stored width ${stored}`);
  await page.getByRole("button", { name: "收起侧边栏" }).click();
  await page.getByRole("button", { name: "展开侧边栏" }).waitFor();
  await page.setViewportSize({ width: 900, height: 640 });
  await page.reload();
  await page.getByRole("button", { name: "展开侧边栏" }).hover();
  await page.locator(".peek-card").getByRole("link", { name: "日历" }).waitFor();
  await page.screenshot({ path: path.join(out, "sidebar-peek-900x640.png") });
  await page.locator(".peek-card").getByRole("link", { name: "日历" }).click();
  await waitHash(page, "#/calendar");
  await page.keyboard.press("Escape");
  await page.locator(".peek-card").waitFor({ state: "detached" });
  await page.getByRole("button", { name: "展开侧边栏" }).click();
  await page.getByRole("button", { name: "收起侧边栏" }).waitFor();
  // In the narrow window the content keeps its room: the sidebar opens narrower than stored.
  // Back in the wide window it returns to the stored width once its transition ends
  // (late on a busy machine, so the wait is for the width, not for a fixed time).
  await page.setViewportSize({ width: 1280, height: 800 });
  const sidebarWidth = () => document.querySelector('[data-panel="sidebar"] > .panel').getBoundingClientRect().width;
  const returned = (want) => Math.abs(document.querySelector('[data-panel="sidebar"] > .panel').getBoundingClientRect().width - want) <= 1;
  await page.waitForFunction(returned, stored, { timeout: 10_000 }).catch(() => undefined);
  const width = await page.evaluate(sidebarWidth);
  assert(Math.abs(width - stored) <= 1, `sidebar opened at ${width}, stored ${stored}`);
  await context.close();
});

test("a normal window keeps no room at the left of its title bar for window buttons", async () => {
  for (const size of [{ width: 1280, height: 800 }, { width: 900, height: 640 }]) {
    const { page, context } = await openPage({ size });
    await page.getByRole("navigation", { name: "导航" }).waitFor();
    const layout = await page.evaluate(() => ({
      fullscreen: document.documentElement.hasAttribute("data-fullscreen"),
      controls: document.querySelector(".titlebar-controls").getBoundingClientRect().left,
      inset: getComputedStyle(document.documentElement).getPropertyValue("--traffic-inset").trim(),
    }));
    assert(!layout.fullscreen, `${size.width}x${size.height} counts as full screen`);
    assert(layout.controls === 0 && layout.inset === "0px", `${size.width}x${size.height}: ${JSON.stringify(layout)}`);
    await context.close();
  }
});

test("the mini window never signals ready", async () => {
  const { page, context } = await openPage({ hash: "#/mini", bridge: { label: "mini" } });
  await page.getByText("未在录音").waitFor();
  // The main window signals from the effects of its first route's render; the mini
  // page tells the shell it is ready from an effect of that same render, just before.
  await page.waitForFunction(() => window.__kelvaryTest.invoked.some(([c]) => c === "mini_window_ready"));
  await settled(page);
  assert((await page.evaluate(() => window.__kelvaryTest.emitted.length)) === 0, "mini emitted window:ready");
  await context.close();
});

test("a failed backend start shows the failure screen with the recovery dialog", async () => {
  const { page, context } = await openPage({ bridge: { failBackend: "后台启动失败：数据目录已被另一个 Kelvary 使用" } });
  await page.getByText("Kelvary 启动失败").waitFor();
  await page.getByText("后台启动失败：数据目录已被另一个 Kelvary 使用").waitFor();
  await page.getByRole("button", { name: "从备份恢复" }).click();
  await page.getByText("本机暂无数据库备份").waitFor();
  assert((await page.getByRole("button", { name: "立即备份" }).count()) === 0, "recovery mode offers a backup");
  await page.screenshot({ path: path.join(out, "startup-failure.png") });
  const emitted = await page.evaluate(() => window.__kelvaryTest.emitted);
  assert(emitted.length === 1 && emitted[0][0] === "window:ready", `emitted ${JSON.stringify(emitted)}`);
  await context.close();
});

test("screenshots of the frame at two window sizes", async () => {
  for (const [name, size] of [["frame-1280x800", { width: 1280, height: 800 }], ["frame-900x640", { width: 900, height: 640 }]]) {
    const { page, context } = await openPage({ size });
    await page.getByRole("link", { name: "产品周会" }).waitFor();
    await settled(page);
    await page.screenshot({ path: path.join(out, `${name}.png`) });
    await context.close();
  }
  const { page, context } = await openPage({ size: { width: 1280, height: 800 }, hash: "#/no/such/page" });
  await page.getByText("页面不存在").waitFor();
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await settled(page);
  await page.screenshot({ path: path.join(out, "not-found-dark.png") });
  await context.close();
});

pageTests({ test: (name, fn) => test(name, fn, ["/meetings"], "pages"), assert, openPage, out });
importFlowTests({ test: (name, fn) => test(name, fn, ["/meetings", "/jobs"], "import"), assert, openPage, out });
assistTests({ test: (name, fn) => test(name, fn, ["/assist/meetings/x"], "assist"), assert, openPage, out });
calendarTests({ test: (name, fn) => test(name, fn, ["/calendar/calendars"], "calendar"), assert, openPage, out });
searchTests({ test: (name, fn) => test(name, fn, ["/meetings"], "search"), assert, openPage, out });
notesTests({ test: (name, fn) => test(name, fn, ["/meetings"], "pages"), assert, openPage, out, serve });
askFlowTests({ test: (name, fn) => test(name, fn, ["/meetings", "/ask/threads"], "pages"), assert, openPage, out });
keyboardTests({ test: (name, fn) => test(name, fn, ["/meetings"], "pages"), assert, openPage, out });
longTranscriptTests({ test: (name, fn) => test(name, fn, ["/meetings"], "transcript"), assert, openPage });
homeListTests({ test: (name, fn) => test(name, fn, ["/meetings"], "list"), assert, openPage, out });
recordingFlowTests({ test: (name, fn) => test(name, fn, ["/recording"], "recording"), assert, openPage, out });
settingsTests({ test: (name, fn) => test(name, fn, ["/settings", "/speech/models"], "settings"), assert, openPage, out });
missingModelTests({ test: (name, fn) => test(name, fn, ["/meetings", "/jobs"], "frame"), assert, openPage, out });
mcpClientTests({ test: (name, fn) => test(name, fn, ["/settings/mcp/clients"], "clients"), assert, openPage, out, clientsRoot: () => clientsRoot });

let passed = 0;
let failed = 0;
let skipped = 0;
const backends = new Map();
const prepares = { pages: preparePages, transcript: prepareLongTranscript, list: prepareHomeList, import: prepareImportFlow, assist: prepareAssist, calendar: prepareCalendar, search: prepareSearch, recording: prepareRecordingFlow, settings: prepareSettingsFlow };
// The fake external AI clients' home, made once for the "clients" group.
const clientsRoot = mkdtempSync(path.join(tmpdir(), "kelvary-e2e-clients-"));
const oddServe = serve === "fake" ? null : oddlyPlacedServe(serve, clientsRoot);
async function backendOf(group) {
  if (!backends.has(group)) {
    const prepare = prepares[group];
    const env =
      group === "settings" ? await settingsEnv()
      : group === "clients" ? prepareClients(clientsRoot)
      : group === "recording" ? recordingFlowEnv(serve)
      : {};
    const program = group === "clients" ? oddServe : serve;
    const started = await startBackend(program, { env, ...(prepare ? { prepare: (data) => prepare(serve, data) } : {}) });
    backends.set(group, started);
    if (group !== "frame" && (await started.serves("/settings"))) await started.api("PATCH", "/settings", { onboarded: true });
  }
  return backends.get(group);
}

try {
  backend = await backendOf("frame");
  // Routes whose services are not built yet are absent from the server's table.
  const served = new Map();
  for (const route of new Set(tests.flatMap((t) => t.needs))) served.set(route, await backend.serves(route));
  // A partial run skips the onboarding check, which the other checks follow.
  if (only && served.get("/settings") && !"a first start goes to onboarding".includes(only)) {
    await backend.api("PATCH", "/settings", { onboarded: true });
  }
  browser = await launchBrowser();
  for (const { name, fn, needs, group } of tests) {
    if (only && !name.includes(only)) continue;
    if ((onlyGroups.size > 0 && !onlyGroups.has(group)) || skipGroups.has(group)) continue;
    if (group !== "frame" && serve === "fake") {
      skipped += 1;
      console.log(`skipped - ${name} (the stand-in holds no meetings)`);
      continue;
    }
    const unable =
      group === "import" ? importFlowMissing(serve)
      : group === "recording" ? recordingFlowMissing(serve)
      : group === "settings" ? settingsFlowMissing(serve)
      : group === "clients" && !oddServe ? "the server cannot be linked under another name"
      : null;
    if (unable) {
      skipped += 1;
      console.log(`skipped - ${name} (${unable})`);
      continue;
    }
    const missing = needs.filter((route) => !served.get(route));
    if (missing.length > 0) {
      skipped += 1;
      console.log(`skipped - ${name} (the server does not serve ${missing.join(", ")} yet)`);
      continue;
    }
    const started = Date.now();
    try {
      backend = await backendOf(group);
      pageErrors = [];
      await fn({ backend });
      const seen = pageErrors.flat();
      assert(seen.length === 0, `the page logged errors:\n${seen.join("\n")}`);
      passed += 1;
      console.log(`ok - ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      failed += 1;
      console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split("\n").slice(0, 40).join("\n  ")}`);
    }
  }
} finally {
  await browser?.close();
  for (const started of backends.values()) await started.stop();
  await closeSettingsHub();
  rmSync(clientsRoot, { recursive: true, force: true });
}
console.log(`screenshots in ${out}`);
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
