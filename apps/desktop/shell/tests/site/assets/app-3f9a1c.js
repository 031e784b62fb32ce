// The test page: exercises the page bridge, the policy and the local API,
// paints the window by the outcome and reports it on the console, which the
// tests read from the program's standard output.
const bridge = window.__KELVARY__;
const results = {};
let backendAddress = null;

function text(error) {
  return typeof error === "string" ? error : `not a string: ${String(error)}`;
}

async function rejection(promise) {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: text(error) };
  }
}

function waitFor(make, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve("timeout"), ms);
    make((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

async function policy() {
  results.builtInline = window.__builtInlineRan === true;
  results.violation = await waitFor((done) => {
    document.addEventListener("securitypolicyviolation", (e) => done(e.effectiveDirective), { once: true });
    const script = document.createElement("script");
    script.textContent = "window.__injectedInlineRan = true;";
    document.head.appendChild(script);
  }, 2000);
  results.injectedInline = window.__injectedInlineRan === true;
  results.inlineStyle = getComputedStyle(document.getElementById("inline-style")).color;
  results.sameOriginFetch = await fetch("/index.html").then(() => "allowed", () => "refused");
}

async function commands() {
  results.frozen = Object.isFrozen(bridge);
  // What the window tells its page about room for title-bar buttons.
  results.trafficInset = typeof window.kelvaryTrafficInset === "number" ? window.kelvaryTrafficInset : null;
  results.unknown = await rejection(bridge.invoke("no_such_command"));
  results.badArgument = await rejection(bridge.invoke("popover_open", { path: 5 }));
  results.popoverHide = await rejection(bridge.invoke("popover_hide"));
  results.fractionalHeight = await rejection(bridge.invoke("popover_ready", { height: 12.5 }));
  results.launchLink = [await bridge.invoke("launch_link"), await bridge.invoke("launch_link")];
  // Nothing known about updates yet, and nothing to install.
  results.updateStatus = await rejection(bridge.invoke("update_status"));
  results.restartToUpdate = await rejection(bridge.invoke("restart_to_update"));
  results.ftp = await rejection(bridge.invoke("plugin:opener|open_url", { url: "ftp://example.com/" }));
  results.setSize = await rejection(bridge.invoke("plugin:window|set_size", { width: 10, height: 10 }));
  results.autostart = [await bridge.invoke("plugin:autostart|is_enabled")];
  await bridge.invoke("plugin:autostart|enable");
  results.autostart.push(await bridge.invoke("plugin:autostart|is_enabled"));
  await bridge.invoke("plugin:autostart|disable");
  results.autostart.push(await bridge.invoke("plugin:autostart|is_enabled"));
  await bridge.invoke("plugin:autostart|enable");
  results.echo = await waitFor((done) => {
    const off = bridge.listen("test:echo", (payload) => {
      off();
      done(payload);
    });
    bridge.invoke("plugin:event|emit", { event: "test:echo", payload: { n: 1, text: "会议" } });
  }, 3000);
}

async function backend() {
  const started = await rejection(bridge.invoke("backend"));
  if (started.rejected !== undefined) {
    results.backendError = started.rejected;
    return;
  }
  const { url, token } = started.resolved;
  results.backend = { url, tokenLength: token.length };
  backendAddress = { url, token };
  const answer = await fetch(`${url}/v1/app`, { headers: { Authorization: `Bearer ${token}` } });
  results.api = { status: answer.status, body: await answer.json() };
  results.withoutToken = (await fetch(`${url}/v1/app`)).status;
  results.events = await waitFor((done) => {
    const source = new EventSource(`${url}/v1/events?token=${token}`);
    source.onmessage = (e) => {
      source.close();
      done(JSON.parse(e.data).type);
    };
    source.onerror = () => {
      source.close();
      done("error");
    };
  }, 5000);
}

// Picking and importing through the native commands. The test program's
// picker answers from the test's list; without one every pick is cancelled.
async function imports() {
  const picks = [];
  for (let i = 0; i < 8; i++) picks.push(await rejection(bridge.invoke("pick_recordings")));
  results.picks = picks;
  const first = picks[0].resolved || [];
  const steps = {};
  if (results.launchLink[0] === "/meetings/import-test") {
    // Every file of the first pick becomes a meeting.
    steps.all = [];
    for (const file of first) steps.all.push(await rejection(bridge.invoke("import_recording", { rid: file.rid })));
    results.imports = steps;
    return;
  }
  if (first.length >= 1) {
    steps.imported = await rejection(bridge.invoke("import_recording", { rid: first[0].rid, folderId: null }));
    steps.again = await rejection(bridge.invoke("import_recording", { rid: first[0].rid }));
  }
  if (first.length >= 2) {
    steps.cancel = await rejection(bridge.invoke("cancel_recordings", { ids: [first[1].rid, 4000000000] }));
    steps.afterCancel = await rejection(bridge.invoke("import_recording", { rid: first[1].rid, folderId: null }));
  }
  steps.unknown = await rejection(bridge.invoke("import_recording", { rid: 3999999999, folderId: null }));
  steps.cancelNone = await rejection(bridge.invoke("cancel_recordings", { ids: [] }));
  steps.badRid = await rejection(bridge.invoke("import_recording", { rid: -1 }));
  results.imports = steps;
}

// The backup commands. With the launch link /meetings/backup-restore the page
// also restores its backup once the report is out (the program restarts);
// after that restart it only lists.
const restoreRoute = "/meetings/backup-restore";
async function backups() {
  const steps = {};
  steps.before = await rejection(bridge.invoke("database_backups"));
  const restored = (steps.before.resolved || []).some((e) => e.kind === "previous");
  if (!restored) {
    steps.create = await rejection(bridge.invoke("create_database_backup"));
    steps.after = await rejection(bridge.invoke("database_backups"));
    steps.unknown = await rejection(bridge.invoke("restore_database_backup", { id: "manual-none" }));
  }
  results.backups = steps;
}

async function restoreIfAsked() {
  const after = results.backups.after && results.backups.after.resolved;
  if (results.launchLink[0] !== restoreRoute || !after || after.length === 0) return;
  const answer = await rejection(bridge.invoke("restore_database_backup", { id: after[0].id }));
  console.log("KELVARY-RESTORE " + JSON.stringify(answer));
}

// Routes the shell sends the main window (links opened while it runs), and
// the menu's key presses. With the launch link /meetings/keys-test each
// press of "K" changes the menu's shortcuts: first N and "," are switched
// off, then a lower-case n, which switches nothing off.
const hiddenSteps = [["N", ","], ["n"]];
function navigations() {
  bridge.listen("window:navigate", (route) => console.log("KELVARY-NAVIGATE " + JSON.stringify(route)));
  bridge.listen("menu:press", async (key) => {
    console.log("KELVARY-MENU " + JSON.stringify(key));
    if (key !== "K" || results.launchLink[0] !== "/meetings/keys-test" || hiddenSteps.length === 0) return;
    const hidden = hiddenSteps.shift();
    const answer = await rejection(bridge.invoke("set_menu_shortcuts", { hidden }));
    console.log("KELVARY-SHORTCUTS " + JSON.stringify({ hidden, answer }));
  });
}

// The keys test: a text to copy in one field, the other reports pastes.
function keysTest() {
  const source = document.getElementById("source");
  const target = document.getElementById("target");
  target.addEventListener("input", () => console.log("KELVARY-PASTED " + JSON.stringify(target.value)));
  // A key the page handles itself never reaches the menu (Ctrl+W would
  // hide the window).
  window.addEventListener("keydown", (e) => {
    if (e.ctrlKey && e.key === "w") {
      e.preventDefault();
      console.log("KELVARY-PAGE-KEY w");
    }
  });
  source.value = "会议纪要 copy-42";
  source.focus();
  console.log("KELVARY-FOCUSED " + JSON.stringify(document.activeElement.id));
}

// The quit test: a recording from the helper's tone, started over the API.
async function recordingTest() {
  const { url, token } = (await bridge.invoke("backend"));
  const answer = await fetch(`${url}/v1/recording/start`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ system: true, mic: true, attendees: [] }),
  });
  console.log("KELVARY-RECORDING " + JSON.stringify({ status: answer.status, body: await answer.json() }));
  // A restore is refused while recording; the program goes on.
  await bridge.invoke("create_database_backup");
  const list = await bridge.invoke("database_backups");
  const restore = await rejection(bridge.invoke("restore_database_backup", { id: list[0].id }));
  console.log("KELVARY-RESTORE-WHILE-RECORDING " + JSON.stringify(restore));
}

// The notifications test: minutes of meeting m1 (the service answers), then
// of m2 (the service refuses), one after the other.
async function notifyTest() {
  const { url, token } = await bridge.invoke("backend");
  const headers = { Authorization: `Bearer ${token}`, "Content-Type": "application/json" };
  const idle = async () => {
    for (let i = 0; i < 600; i++) {
      const jobs = await (await fetch(`${url}/v1/jobs`, { headers })).json();
      // A failed job stays listed until dismissed.
      if (jobs.every((job) => job.state === "failed")) return;
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  for (const id of ["m1", "m2"]) {
    const answer = await fetch(`${url}/v1/meetings/${id}/minutes`, { method: "POST", headers, body: "{}" });
    console.log("KELVARY-MINUTES " + JSON.stringify({ id, status: answer.status }));
    await new Promise((r) => setTimeout(r, 300));
    await idle();
  }
  console.log("KELVARY-MINUTES-DONE");
}

async function main() {
  results.window = bridge ? bridge.window : null;
  if (!bridge) {
    console.log("KELVARY-TEST " + JSON.stringify(results));
    return;
  }
  await policy();
  navigations();
  await commands();
  await backend();
  await backups();
  await imports();
  const ok = results.api && results.api.status === 200;
  document.body.style.background = ok ? "rgb(0, 160, 80)" : "rgb(200, 40, 40)";
  document.getElementById("root").textContent = results.backendError || "ok";
  console.log("KELVARY-TEST " + JSON.stringify(results));
  // The same once the menu's N arrives. The test presses it as soon as the
  // window shows, which the next line asks for: listened for before.
  if (results.launchLink[0] === "/meetings/notify-focused") {
    const off = bridge.listen("menu:press", (key) => {
      if (key !== "N") return;
      off();
      notifyTest();
    });
  }
  await bridge.emit("window:ready", undefined, "main");
  // The shell takes the event in before it answers a later command: once
  // this line shows, a window meant to show has been asked to.
  await bridge.invoke("update_status");
  console.log("KELVARY-READY");
  await restoreIfAsked();
  if (results.launchLink[0] === "/meetings/keys-test") keysTest();
  if (results.launchLink[0] === "/meetings/quit-test") await recordingTest();
  if (results.launchLink[0] === "/meetings/notify-test") await notifyTest();
  // The links above drive tests of their own; without one the page follows
  // the recording and opens the mini window.
  if (backendAddress && !results.launchLink[0]) followRecording(backendAddress);
}

// The main window tells the test where the API is, reports the recording's
// phase as it changes, and opens the mini window when a recording starts.
function followRecording({ url, token }) {
  console.log("KELVARY-BACKEND " + JSON.stringify({ url, token }));
  let last = "none";
  let opened = false;
  // "m" opens the mini window again, as the recording page's button does.
  document.addEventListener("keydown", (e) => {
    if (e.key === "m") bridge.invoke("open_mini_window");
  });
  setInterval(async () => {
    try {
      const answer = await fetch(`${url}/v1/recording`, { headers: { Authorization: `Bearer ${token}` } });
      const state = (await answer.json()).state;
      const phase = state ? state.phase : "none";
      if (phase !== last) console.log("KELVARY-RECORDING " + phase);
      last = phase;
      if (state && !opened) {
        opened = true;
        await bridge.invoke("open_mini_window");
      }
      if (!state) opened = false;
    } catch {
      // The backend is going away with the program.
    }
  }, 200);
}

// The mini recorder's page: ready at once, painted so that it can be seen.
if (bridge && bridge.window === "mini") {
  document.body.style.background = "rgb(40, 80, 200)";
  console.log("KELVARY-MINI " + JSON.stringify({ hash: location.hash }));
  bridge.invoke("mini_window_ready");
} else if (bridge && bridge.window === "popover") {
  // The popover's page: 200 px of content.
  document.body.style.background = "rgb(200, 120, 40)";
  console.log("KELVARY-POPOVER " + JSON.stringify({ hash: location.hash }));
  bridge.invoke("popover_ready", { height: 200 });
} else {
  main();
}
