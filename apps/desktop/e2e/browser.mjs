// Debian's chromium (its headless shell) driven by playwright-core, with the
// page served from the built files under the desktop shell's origin and the
// shell bridge replaced by a script that hands out the backend's address and
// token.
import { chromium } from "playwright-core";
import { readFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";

export const pageOrigin = process.env.KELVARY_PAGE_ORIGIN ?? "http://kelvary-app.localhost";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".webp": "image/webp" };

// playwright-core gives every launch a fresh profile folder of its own (its
// --user-data-dir) and removes it on close; it downloads nothing. The
// headless shell is chromium's page engine without the browser's windows,
// address bar and profile services, none of which the tests use: a fifth
// less processor time than the full browser run headless. `args` are more
// of chromium's switches.
export async function launchBrowser({ args = [] } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium-headless-shell",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
      // The page's origin is served by interception, so chromium cannot tell
      // that it is local and would refuse the loopback API; the desktop web
      // view has no such rule.
      "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults," +
        // With the full browser (CHROMIUM=/usr/bin/chromium) every new
        // context opens a window whose address bar drops down a web page of
        // its own (two renderers), never seen in a headless run.
        "WebUIOmniboxPopup,WebUIOmniboxAimPopup",
      ...args,
    ],
  });
  return {
    browser,
    async close() {
      await browser.close().catch(() => undefined);
    },
  };
}

/** The file of dir a path of the page asks for: index.html for the app's own routes. */
function distFile(dir, pathname) {
  const file = path.join(dir, decodeURIComponent(pathname));
  return !file.startsWith(dir) || pathname === "/" || !existsSync(file) ? path.join(dir, "index.html") : file;
}

/** Serves dir under pageOrigin for every page of the context. */
export async function serveDist(context, dir) {
  await context.route(`${pageOrigin}/**`, async (route) => {
    const file = distFile(dir, new URL(route.request().url()).pathname);
    await route.fulfill({ status: 200, contentType: types[path.extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
  });
}

/**
 * Serves dir over HTTP on 127.0.0.1, for a browser launched with `args`,
 * which send pageOrigin there: the page keeps its origin, and no request of
 * the page passes through this process. A route (serveDist) sends every
 * request of its context, the API's too, through here first: a pause of
 * several milliseconds each on a busy machine, which the desktop window,
 * serving its page through its own scheme, does not have.
 */
export async function serveDistOverHttp(dir) {
  const server = createServer((request, response) => {
    const file = distFile(dir, new URL(request.url, pageOrigin).pathname);
    response.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise((resolve, reject) => server.once("error", reject).listen(0, "127.0.0.1", resolve));
  return {
    args: [`--host-resolver-rules=MAP ${new URL(pageOrigin).hostname} 127.0.0.1:${server.address().port}`],
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/**
 * The stand-in for the desktop shell's bridge. With `plainBrowser` it only
 * hands out the backend and is gone after that: the page then runs as in a
 * plain browser (the browser's file input instead of the shell's picker).
 */
export function bridgeScript({ url, token, label = "main", failBackend = null, plainBrowser = false, trafficInset = 0 }) {
  // The desktop shell tells its main window the title-bar inset: 0, as the
  // Linux window keeps the desktop's own title bar.
  const inset = label === "main" && trafficInset !== null ? `window.kelvaryTrafficInset = ${trafficInset};` : "";
  return `${inset}(() => {
    const emitted = [];
    const listeners = new Map();
    window.__kelvaryTest = { emitted, invoked: [], fire(event, payload) { for (const h of listeners.get(event) ?? []) h(payload); } };
    let bridge = {
      window: ${JSON.stringify(label)},
      invoke(cmd, args) {
        window.__kelvaryTest.invoked.push([cmd, args ?? null]);
        if (cmd === "backend" && ${plainBrowser}) bridge = undefined;
        if (cmd === "backend") return ${failBackend ? `Promise.reject(${JSON.stringify(failBackend)})` : `Promise.resolve(${JSON.stringify({ url, token })})`};
        if (cmd === "launch_link") return Promise.resolve(null);
        if (cmd === "database_backups") return Promise.resolve([]);
        return Promise.resolve(null);
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        return () => listeners.get(event).delete(handler);
      },
      emit(event, payload, target) { emitted.push([event, payload ?? null, target ?? null]); return Promise.resolve(); },
    };
    Object.defineProperty(window, "__KELVARY__", { configurable: true, get: () => bridge });
  })();`;
}
