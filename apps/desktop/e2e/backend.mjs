// Starts the local API on a fresh data folder and hands out its address and
// token: the real kelvary-serve, or for hand checks the stand-in.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

/**
 * `prepare(data)` fills the data folder before the server opens it and may
 * return variables for the server's environment; `env` adds to them.
 */
export async function startBackend(serve, { prepare, env = {} } = {}) {
  const data = mkdtempSync(path.join(tmpdir(), "kelvary-e2e-data-"));
  // A home of its own: the server reads nothing of the account running the
  // tests (its login shell's profile, its agents' settings, its calendars).
  const home = mkdtempSync(path.join(tmpdir(), "kelvary-e2e-home-"));
  const homeEnv = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
    XDG_STATE_HOME: path.join(home, ".local", "state"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
  };
  const fake = serve === "fake";
  const extraEnv = prepare && !fake ? ((await prepare(data)) ?? {}) : {};
  const spawnServer = () =>
    fake
      ? spawn(process.execPath, [path.join(here, "fake-api.mjs"), "e2e-token"], { stdio: ["pipe", "pipe", "inherit"] })
      : spawn(serve, ["--data", data], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...homeEnv, KELVARY_LOG: process.env.KELVARY_LOG ?? "warn", ...extraEnv, ...env } });
  let child;
  let url;
  let token;
  const launch = async () => {
    child = spawnServer();
    const lines = createInterface({ input: child.stdout });
    let first;
    try {
      first = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("backend did not start within 60 s")), 60_000);
        child.once("error", reject);
        child.once("exit", (code) => reject(new Error(`backend exited with ${code}`)));
        lines.once("line", (line) => {
          clearTimeout(timer);
          resolve(line);
        });
      });
    } catch (error) {
      // A backend that never started leaves no process or data folder behind.
      child.kill("SIGKILL");
      rmSync(data, { recursive: true, force: true });
      rmSync(home, { recursive: true, force: true });
      throw error;
    }
    ({ url, token } = JSON.parse(first));
  };
  await launch();
  const api = async (method, route, body) => {
    const response = await fetch(`${url}/v1${route}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { "Content-Type": "application/json" }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  /** Whether GET route is in the server's table (an absent route answers 404 "接口不存在"). */
  const serves = async (route) => {
    const response = await fetch(`${url}/v1${route}`, { headers: { Authorization: `Bearer ${token}` } });
    const text = await response.text();
    return !(response.status === 404 && text.includes("接口不存在"));
  };
  const end = async () => {
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000))]);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  };
  const backend = {
    get url() {
      return url;
    },
    get token() {
      return token;
    },
    /** The server's process id (the stand-in's too). */
    get pid() {
      return child.pid;
    },
    data,
    api,
    serves,
    /** Stops the server and starts it again on the same data folder. */
    async restart() {
      await end();
      await launch();
    },
    async stop() {
      await end();
      rmSync(data, { recursive: true, force: true });
      rmSync(home, { recursive: true, force: true });
    },
  };
  return backend;
}
