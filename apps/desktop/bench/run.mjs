// The production bundle's size and the time from page load to the first
// rendered frame, beside a bare Vite React page built and loaded the same way
// that also waits for the settings, the answer the app draws its first page on;
// and the home page's first screen with 50,000 and 10,000 meetings against 20, with the
// rows in the page counted before and after scrolling to the end, the time a
// jump in the list takes to show its rows, and the server's peak memory;
// and the search palette's answer to a word typed at five keys a second.
//
//   node bench/run.mjs [--serve PATH/kelvary-serve] [--runs N] [--out DIR] [--archives DIR] [--only home|typed-word]
//
// --only home measures the home page alone (first row, jumps, peak memory);
// --only typed-word the typed word's answer alone.
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { gzipSync } from "node:zlib";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, serveDist, serveDistOverHttp, bridgeScript, pageOrigin } from "../e2e/browser.mjs";
import { startBackend } from "../e2e/backend.mjs";
import { seedGenerated } from "../e2e/fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const app = path.resolve(here, "..");
const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const serve = option("--serve", process.env.KELVARY_SERVE ?? "fake");
const runs = Number(option("--runs", "15"));
const onlyHome = option("--only", null) === "home";
const out = path.resolve(option("--out", path.join(app, "..", "..", "build", "frontend-bench")));
mkdirSync(out, { recursive: true });

const bareDist = path.join(out, "bare-dist");
await build({
  root: path.join(here, "bare"),
  base: "./",
  logLevel: "warn",
  plugins: [react()],
  build: { outDir: bareDist, emptyOutDir: true, target: "es2022" },
});

function files(dir) {
  return readdirSync(dir, { recursive: true })
    .map((f) => path.join(dir, String(f)))
    .filter((f) => statSync(f).isFile());
}

/** Raw and gzip bytes of what the first load fetches and of everything. */
function sizes(dir) {
  const html = readFileSync(path.join(dir, "index.html"), "utf8");
  const initial = new Set(["index.html"]);
  for (const m of html.matchAll(/(?:src|href)="\.\/([^"]+)"/g)) initial.add(m[1]);
  const sum = { initialRaw: 0, initialGzip: 0, allRaw: 0, allGzip: 0 };
  for (const file of files(dir)) {
    const data = readFileSync(file);
    const gz = gzipSync(data, { level: 9 }).length;
    sum.allRaw += data.length;
    sum.allGzip += gz;
    if (initial.has(path.relative(dir, file))) {
      sum.initialRaw += data.length;
      sum.initialGzip += gz;
    }
  }
  return sum;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const backend = await startBackend(serve);
if (await backend.serves("/settings")) await backend.api("PATCH", "/settings", { onboarded: true });
// Jumps are timed in a page served over HTTP: its requests do not wait on
// this process as a route's do (see serveDistOverHttp).
const pages = await serveDistOverHttp(path.join(app, "dist"));
const browser = await launchBrowser({ args: pages.args });

async function firstFrame(dist, isApp) {
  const times = [];
  for (let i = 0; i < runs + 2; i++) {
    const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
    await serveDist(context, dist);
    await context.addInitScript(bridgeScript({ url: backend.url, token: backend.token }));
    if (isApp) {
      // The frame counts as rendered when the page tells the shell it is ready.
      await context.addInitScript(`(() => {
        const bridge = window.__KELVARY__;
        const emit = bridge.emit;
        bridge.emit = (event, payload, target) => {
          if (event === "window:ready") window.__firstFrame = performance.now();
          return emit(event, payload, target);
        };
      })();`);
    }
    const page = await context.newPage();
    await page.goto(`${pageOrigin}/#/`);
    const t = await page.waitForFunction(() => window.__firstFrame, null, { timeout: 30_000 }).then((h) => h.jsonValue());
    if (isApp) await page.getByRole("navigation", { name: "导航" }).waitFor();
    if (i >= 2) times.push(t); // two warm-up loads
    await context.close();
  }
  return times;
}

/** The server's peak resident memory in KiB (VmHWM), when the system tells it. */
function peakMemoryKiB(pid) {
  const status = `/proc/${pid}/status`;
  if (!existsSync(status)) return null;
  const found = readFileSync(status, "utf8").match(/^VmHWM:\s+(\d+) kB/m);
  return found ? Number(found[1]) : null;
}

// Jumps: the list scrolled at once to these fractions of its length, each
// timed from the scroll to the frame in which every row in view is drawn.
const jumpTargets = [0.5, 1, 0.25, 0, 0.75, 0.1, 0.9, 0.4, 0.6, 0];

async function jumps(page) {
  const times = [];
  for (const fraction of jumpTargets) {
    times.push(
      await page.evaluate(
        (fraction) =>
          new Promise((resolve) => {
            const list = document.querySelector('[aria-label="会议列表"]');
            let scroller = list.parentElement;
            while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
            const start = performance.now();
            scroller.scrollTop = Math.round((scroller.scrollHeight - scroller.clientHeight) * fraction);
            const view = scroller.getBoundingClientRect();
            const drawn = () => {
              const inView = [...list.querySelectorAll('[role="listitem"]')].filter((el) => {
                const r = el.getBoundingClientRect();
                return r.bottom > view.top && r.top < view.bottom;
              });
              const rows = inView.filter((el) => el.querySelector("a"));
              if (rows.length > 0 && !inView.some((el) => el.querySelector(".row-pending"))) resolve(performance.now() - start);
              else requestAnimationFrame(drawn);
            };
            requestAnimationFrame(drawn);
          }),
        fraction,
      ),
    );
    await page.waitForTimeout(100);
  }
  return times;
}

/** The jumps in a page of its own, loaded over HTTP, once its list is laid out. */
async function jumpsOverHttp(api) {
  const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(bridgeScript({ url: api.url, token: api.token }));
    const page = await context.newPage();
    await page.goto(`${pageOrigin}/#/`);
    await page.locator('[aria-label="会议列表"] [role="listitem"] a').first().waitFor({ timeout: 60_000 });
    // The first rows come before the outline: jumps are in the whole list, once the header counts it.
    await page.locator(".page-header .meta").getByText(/^\d+ 场$/).waitFor({ timeout: 60_000 });
    return await jumps(page);
  } finally {
    await context.close();
  }
}

/** Page load to the first meeting row on screen, the rows drawn at the top and at the end, jumps and peak memory. */
async function homeList(count) {
  const seeded = await startBackend(serve, { prepare: (data) => seedGenerated(serve, data, count) });
  if (await seeded.serves("/settings")) await seeded.api("PATCH", "/settings", { onboarded: true });
  const times = [];
  let rows = null;
  let jumpTimes = [];
  let peakKiB = null;
  try {
    for (let i = 0; i < runs + 2; i++) {
      const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
      await serveDist(context, path.join(app, "dist"));
      await context.addInitScript(bridgeScript({ url: seeded.url, token: seeded.token }));
      const page = await context.newPage();
      await page.goto(`${pageOrigin}/#/`);
      const t = await page
        .waitForFunction(() => (document.querySelector('[aria-label="会议列表"] [role="listitem"] a') ? performance.now() : null), null, { timeout: 60_000, polling: "raf" })
        .then((h) => h.jsonValue());
      if (i >= 2) times.push(t);
      if (i === runs + 1) {
        jumpTimes = await jumpsOverHttp(seeded);
        const drawn = () => page.evaluate(() => document.querySelectorAll('[aria-label="会议列表"] [role="listitem"]').length);
        await page.evaluate(() => {
          const list = document.querySelector('[aria-label="会议列表"]');
          let scroller = list.parentElement;
          while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
          scroller.scrollTop = 0;
        });
        await page.getByText("例会 1", { exact: true }).waitFor();
        const top = await drawn();
        const last = `例会 ${count}`;
        for (let step = 0; step < 200; step++) {
          if (await page.getByText(last, { exact: true }).isVisible()) break;
          await page.evaluate(() => {
            const list = document.querySelector('[aria-label="会议列表"]');
            let scroller = list.parentElement;
            while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
            scroller.scrollTop = scroller.scrollHeight;
          });
          await page.waitForTimeout(50);
        }
        await page.getByText(last, { exact: true }).waitFor();
        rows = { top, end: await drawn() };
      }
      await context.close();
    }
  } finally {
    peakKiB = peakMemoryKiB(seeded.pid);
    await seeded.stop();
  }
  return { median: median(times), min: Math.min(...times), max: Math.max(...times), rows, jumpMs: { median: median(jumpTimes), max: Math.max(...jumpTimes) }, serverPeakKiB: peakKiB };
}

// ---- The typed word's answer -------------------------------------------------
// The palette on the search benchmark's archives (200 lines a meeting; built
// by app_bench under the build folder's "archives"), a word typed a key at a
// time at five keys a second, timed from its last key to the frame that
// shows the word's own results (a highlight of the whole word), against the
// word pasted at once. "季度复盘" is rare and its first texts are short terms
// that scan the lines; "项目进度" is common.
const archives = path.resolve(option("--archives", path.join(out, "..", "archives")));
const typedWords = ["季度复盘", "项目进度"];
const wordRuns = Math.min(runs, 7);

async function wordAnswer(api, word, typed) {
  const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await serveDist(context, path.join(app, "dist"));
    await context.addInitScript(bridgeScript({ url: api.url, token: api.token }));
    const page = await context.newPage();
    await page.goto(`${pageOrigin}/#/`);
    await page.getByRole("navigation", { name: "导航" }).waitFor();
    await page.keyboard.press("Control+k");
    const input = page.getByRole("combobox", { name: "搜索" });
    await input.waitFor();
    await page.getByRole("listbox", { name: "搜索结果" }).getByRole("group", { name: "操作" }).waitFor();
    await page.evaluate((word) => {
      window.__wordTyped = null;
      window.__wordShown = null;
      document.addEventListener("input", (e) => {
        if (e.target.value === word) window.__wordTyped = performance.now();
      }, true);
      const look = () => {
        const marks = [...document.querySelectorAll("#search-list mark")];
        if (window.__wordTyped !== null && marks.some((m) => m.textContent.includes(word))) window.__wordShown = performance.now();
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }, word);
    if (typed) await page.keyboard.type(word, { delay: 200 });
    else await input.fill(word);
    await page.waitForFunction(() => window.__wordShown, null, { timeout: 120_000 });
    // Where the time went: the rest before the request, the request, and the page's drawing after it.
    return await page.evaluate((word) => {
      const asked = performance.getEntriesByType("resource").filter((e) => e.name.includes("/v1/search?") && new URL(e.name).searchParams.get("q") === word).pop();
      const total = window.__wordShown - window.__wordTyped;
      if (!asked) return { total, rest: null, request: null, drawing: null };
      return { total, rest: asked.startTime - window.__wordTyped, request: asked.responseEnd - asked.startTime, drawing: window.__wordShown - asked.responseEnd };
    }, word);
  } finally {
    await context.close();
  }
}

/** Per word: the typed and the pasted word's answer, or null without the archive. */
async function typedWord(count) {
  const archive = path.join(archives, "v4", String(count), "kelvary.db");
  if (!existsSync(archive)) return null;
  const api = await startBackend(serve, { prepare: (data) => copyFileSync(archive, path.join(data, "kelvary.db")) });
  if (await api.serves("/settings")) await api.api("PATCH", "/settings", { onboarded: true });
  const result = {};
  try {
    for (const word of typedWords) {
      const typed = [];
      const pasted = [];
      for (let i = 0; i < wordRuns + 1; i++) {
        const t = await wordAnswer(api, word, true);
        const p = await wordAnswer(api, word, false);
        if (i >= 1) { // one warm-up
          typed.push(t);
          pasted.push(p);
        }
      }
      const stats = (xs) => ({ median: median(xs), min: Math.min(...xs), max: Math.max(...xs) });
      const parts = (xs) => Object.fromEntries(["rest", "request", "drawing"].map((k) => [k, xs.every((x) => x[k] !== null) ? median(xs.map((x) => x[k])) : null]));
      result[word] = { typed: { ...stats(typed.map((x) => x.total)), parts: parts(typed) }, pasted: stats(pasted.map((x) => x.total)) };
    }
  } finally {
    await api.stop();
  }
  return result;
}

async function reportTypedWord(report) {
  report.typedWordMs = { goal: 250, runs: wordRuns };
  for (const count of [10_000, 50_000]) {
    const found = await typedWord(count);
    if (!found) {
      console.log(`typed word's answer, ${count} meetings: no archive under ${archives} (app_bench builds it), not measured`);
      continue;
    }
    report.typedWordMs[`meetings${count}`] = found;
    const part = (x) => (x === null ? "?" : x.toFixed(0));
    for (const [word, { typed, pasted }] of Object.entries(found))
      console.log(`typed word's answer after its last key, ${count} meetings, "${word}" at five keys a second, median of ${wordRuns}: ${typed.median.toFixed(0)} ms (${typed.min.toFixed(0)}-${typed.max.toFixed(0)}; rest ${part(typed.parts.rest)}, request ${part(typed.parts.request)}, drawing ${part(typed.parts.drawing)}) vs pasted at once ${pasted.median.toFixed(0)} ms (goal at most 250 ms)`);
  }
}

// --only typed-word: the typed word's answer alone, into typed-word.json.
if (option("--only", null) === "typed-word") {
  const report = {};
  try {
    await reportTypedWord(report);
    writeFileSync(path.join(out, "typed-word.json"), JSON.stringify(report, null, 2));
  } finally {
    await browser.close();
    await backend.stop();
  }
  process.exit(0);
}

const kb = (n) => (n / 1024).toFixed(1);
const ms = (n) => n.toFixed(1);
let report = { backend: serve === "fake" ? "stand-in API" : "kelvary-serve", runs };
try {
  if (!onlyHome) {
    const bare = { size: sizes(bareDist), times: await firstFrame(bareDist, false) };
    const kelvary = { size: sizes(path.join(app, "dist")), times: await firstFrame(path.join(app, "dist"), true) };
    report = {
      ...report,
      bundle: { kelvary: kelvary.size, bare: bare.size, initialGzipRatio: kelvary.size.initialGzip / bare.size.initialGzip },
      firstFrameMs: {
        kelvary: { median: median(kelvary.times), min: Math.min(...kelvary.times), max: Math.max(...kelvary.times) },
        bare: { median: median(bare.times), min: Math.min(...bare.times), max: Math.max(...bare.times) },
        ratio: median(kelvary.times) / median(bare.times),
      },
    };
    console.log(`front end bundle, first load (gzip): ${kb(kelvary.size.initialGzip)} KiB vs bare ${kb(bare.size.initialGzip)} KiB (x${report.bundle.initialGzipRatio.toFixed(2)})`);
    console.log(`front end bundle, all chunks (gzip): ${kb(kelvary.size.allGzip)} KiB (raw ${kb(kelvary.size.allRaw)} KiB)`);
    console.log(`page load to first frame after the settings answer, median of ${runs}: ${ms(report.firstFrameMs.kelvary.median)} ms (first load ${kb(kelvary.size.initialGzip)} KiB gzip) vs bare ${ms(report.firstFrameMs.bare.median)} ms (${kb(bare.size.initialGzip)} KiB) (x${report.firstFrameMs.ratio.toFixed(2)}), against the ${report.backend}`);
  }
  if (serve === "fake") {
    console.log("home page with 50,000 meetings: needs kelvary-serve and kelvary-seed, not measured");
  } else {
    const small = await homeList(20);
    const middle = await homeList(10_000);
    const large = await homeList(50_000);
    report.homeFirstScreenMs = { meetings20: small, meetings10000: middle, meetings50000: large, ratio: large.median / small.median, goal: 1.5 };
    report.homeJumpMs = { meetings20: small.jumpMs, meetings10000: middle.jumpMs, meetings50000: large.jumpMs, over: large.jumpMs.median - small.jumpMs.median, goal: 33 };
    report.homeServerPeakKiB = { meetings20: small.serverPeakKiB, meetings10000: middle.serverPeakKiB, meetings50000: large.serverPeakKiB };
    console.log(`home page to its first row, median of ${runs}: 50,000 meetings ${ms(large.median)} ms vs 20 meetings ${ms(small.median)} ms (x${report.homeFirstScreenMs.ratio.toFixed(2)}, goal at most x1.5)`);
    console.log(`home page rows in the page with 50,000 meetings: ${large.rows.top} at the top, ${large.rows.end} at the end (20 meetings: ${small.rows.top}, ${small.rows.end})`);
    console.log(`home list jump to its rows drawn, median of ${jumpTargets.length}: 50,000 meetings ${ms(large.jumpMs.median)} ms (slowest ${ms(large.jumpMs.max)}) vs 20 meetings ${ms(small.jumpMs.median)} ms (+${ms(report.homeJumpMs.over)} ms, goal at most +33 ms)`);
    const mib = (k) => (k === null ? "unknown" : `${(k / 1024).toFixed(1)} MiB`);
    console.log(`home page to its first row, median of ${runs}: 10,000 meetings ${ms(middle.median)} ms (x${(middle.median / small.median).toFixed(2)}); jump ${ms(middle.jumpMs.median)} ms (+${ms(middle.jumpMs.median - small.jumpMs.median)} ms)`);
    console.log(`server peak memory after the home page runs: 50,000 meetings ${mib(large.serverPeakKiB)}, 10,000 meetings ${mib(middle.serverPeakKiB)} vs 20 meetings ${mib(small.serverPeakKiB)}`);
    if (!onlyHome) await reportTypedWord(report);
  }
  // The whole report is the one the bench summary reads.
  writeFileSync(path.join(out, onlyHome ? "report-home.json" : "report.json"), JSON.stringify(report, null, 2));
} finally {
  await browser.close();
  await pages.close();
  await backend.stop();
}
