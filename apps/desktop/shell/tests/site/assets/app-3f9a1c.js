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
  results.backups = await rejection(bridge.invoke("database_backups"));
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

async function main() {
  results.window = bridge ? bridge.window : null;
  if (!bridge) {
    console.log("KELVARY-TEST " + JSON.stringify(results));
    return;
  }
  await policy();
  await commands();
  await backend();
  await imports();
  const ok = results.api && results.api.status === 200;
  document.body.style.background = ok ? "rgb(0, 160, 80)" : "rgb(200, 40, 40)";
  document.getElementById("root").textContent = results.backendError || "ok";
  console.log("KELVARY-TEST " + JSON.stringify(results));
  await bridge.emit("window:ready", undefined, "main");
  if (backendAddress) followRecording(backendAddress);
}

// The main window tells the test where the API is, reports the recording's
// phase as it changes, and opens the mini window when a recording starts.
function followRecording({ url, token }) {
  console.log("KELVARY-BACKEND " + JSON.stringify({ url, token }));
  let last = "none";
  let opened = false;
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
