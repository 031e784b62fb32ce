// End-to-end checks of the notes editor against a kelvary-serve of its own,
// which the test kills (SIGKILL) and starts again on the same port and data:
// text typed just before leaving the tab, before the server dies, and in two
// windows at once is never lost.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { contrastFailures } from "./contrast.mjs";
import { createInterface } from "node:readline";
import { eventually, seed } from "./fixtures.mjs";

const meetingId = "0190a1b2-0000-7000-8000-00000000e001";

async function serveOn(serve, data, { port, token } = {}) {
  const args = ["--data", data, ...(port ? ["--port", String(port)] : []), ...(token ? ["--token", token] : [])];
  const child = spawn(serve, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, KELVARY_LOG: "error" } });
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("server did not start")), 60_000);
    child.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(line);
    });
  });
  const { url, token: given } = JSON.parse(first);
  const api = async (method, route, body) => {
    const response = await fetch(`${url}/v1${route}`, {
      method,
      headers: { Authorization: `Bearer ${given}`, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return response.ok ? response.json() : null;
  };
  return { child, url, token: given, port: Number(new URL(url).port), api };
}

export function notesTests({ test, assert, openPage, out, serve }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });

  test("notes typed before leaving the tab, before the server is killed, and in two windows are all kept", async () => {
    const data = mkdtempSync(path.join(tmpdir(), "kelvary-e2e-notes-"));
    let server;
    const stopped = [];
    const contrast = [];
    try {
      seed(serve, data, [{ id: meetingId, title: "笔记测试", startedAt: Date.now() - 3_600_000, durationMs: 60_000, status: "ready" }]);
      server = await serveOn(serve, data);
      await server.api("PATCH", "/settings", { onboarded: true });
      const notesOf = async () => (await server.api("GET", `/meetings/${meetingId}`))?.notes ?? null;

      const { page, context, errors } = await openPage({ hash: `#/meetings/${meetingId}?tab=notes`, api: server });
      const editor = page.getByRole("textbox", { name: "笔记" });
      await editor.click();
      // The slash menu, by keyboard.
      await page.keyboard.type("/xbt");
      await page.getByRole("listbox", { name: "插入" }).getByRole("option", { name: /小标题/ }).waitFor();
      await page.keyboard.press("Enter");
      await page.keyboard.type("议题");
      await page.keyboard.press("Enter");
      await page.keyboard.type("1. 不是列表");
      await page.keyboard.press("Enter");
      await page.keyboard.type("> 不是引用");
      await page.getByRole("tab", { name: "纪要" }).click();
      assert(await eventually(async () => (await notesOf()) === "## 议题\n\n1\\. 不是列表\n\n\\> 不是引用"), `notes after leaving the tab: ${JSON.stringify(await notesOf())}`);

      // Killed within the delay: the text stays on screen and pending, and is saved when the server is back.
      await page.getByRole("tab", { name: "笔记" }).click();
      await editor.click();
      await page.keyboard.press("Control+End");
      await page.keyboard.press("Enter");
      await page.keyboard.type("服务器停止前的内容");
      // The delayed save reads the meeting first; that read fails once the server is gone.
      const failedRead = page.waitForEvent("requestfailed", {
        predicate: (r) => r.method() === "GET" && new URL(r.url()).pathname === `/v1/meetings/${meetingId}`,
        timeout: 20_000,
      });
      server.child.kill("SIGKILL");
      stopped.push(server.child);
      await new Promise((r) => server.child.exitCode !== null || server.child.signalCode !== null ? r() : server.child.once("exit", r));
      await failedRead;
      await page.waitForFunction((id) => localStorage.getItem(`kelvary.pendingNotes.${id}`)?.includes("服务器停止前的内容"), meetingId);
      await editor.getByText("服务器停止前的内容").waitFor();
      const pending = await page.evaluate((id) => localStorage.getItem(`kelvary.pendingNotes.${id}`), meetingId);
      assert(pending && JSON.parse(pending).markdown.includes("服务器停止前的内容"), `nothing pending: ${pending}`);
      await shot(page, "notes-pending");
      server = await serveOn(serve, data, { port: server.port, token: server.token });
      // A reload stands for coming back: the unsaved text is shown and sent.
      await page.reload();
      await editor.getByText("服务器停止前的内容").waitFor();
      assert(await eventually(async () => (await notesOf())?.includes("服务器停止前的内容")), `not saved after the restart: ${JSON.stringify(await notesOf())}`);
      // Requests refused while the server was down are expected; nothing else may be logged.
      for (let i = errors.length - 1; i >= 0; i--) if (/ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_INCOMPLETE_CHUNKED_ENCODING|Failed to fetch|ERR_EMPTY_RESPONSE/.test(errors[i])) errors.splice(i, 1);

      // Two windows: B keeps the focus (so it is not refreshed) while A saves; B's save keeps A's text.
      const other = await openPage({ hash: `#/meetings/${meetingId}?tab=notes`, context });
      const editorB = other.page.getByRole("textbox", { name: "笔记" });
      await editorB.getByText("服务器停止前的内容").waitFor();
      await editorB.click();
      await other.page.keyboard.press("Control+End");
      await editor.click();
      await page.keyboard.press("Control+End");
      await page.keyboard.press("Enter");
      await page.keyboard.type("窗口甲的内容");
      assert(await eventually(async () => (await notesOf())?.includes("窗口甲的内容")), "window A's text was not saved");
      await other.page.bringToFront();
      await editorB.focus();
      // B's delayed save, merged with what A stored meanwhile.
      const savedB = other.page.waitForResponse(
        (r) => r.request().method() === "PATCH" && new URL(r.url()).pathname === `/v1/meetings/${meetingId}` && (r.request().postData() ?? "").includes("窗口乙的内容"),
        { timeout: 20_000 },
      );
      await other.page.keyboard.press("Enter");
      await other.page.keyboard.type("窗口乙的内容");
      assert((await savedB).ok(), `window B's save was answered ${(await savedB).status()}`);
      assert(
        await eventually(async () => {
          const notes = await notesOf();
          return notes?.includes("窗口甲的内容") && notes.includes("窗口乙的内容");
        }),
        `one window's text was lost: ${JSON.stringify(await notesOf())}`,
      );
      await editorB.getByText("窗口甲的内容").waitFor();
      await shot(other.page, "notes-two-windows");
      await context.close();

      // How the notes look, with the slash menu open.
      await server.api("PATCH", `/meetings/${meetingId}`, {
        notes: "# 周会笔记\n\n## 待办\n\n- [ ] 整理需求\n- [x] 发会议邀请\n\n> 重点：**登录流程**要简化\n\n1. 第一项\n2. 第二项\n\n`code` 和 [文档](https://example.com)\n\n---\n\n结尾",
      });
      for (const [size, scheme, suffix] of [
        [{ width: 1280, height: 800 }, "light", "1280x800"],
        [{ width: 1280, height: 800 }, "dark", "1280x800-dark"],
        [{ width: 1080, height: 600 }, "light", "1080x600"],
        [{ width: 1080, height: 600 }, "dark", "1080x600-dark"],
      ]) {
        const view = await openPage({ size, colorScheme: scheme, hash: `#/meetings/${meetingId}?tab=notes`, api: server });
        const box = view.page.getByRole("textbox", { name: "笔记" });
        await box.getByText("整理需求", { exact: true }).waitFor();
        await box.getByText("结尾").click();
        await view.page.keyboard.press("End");
        await view.page.keyboard.press("Enter");
        await view.page.keyboard.type("/");
        await view.page.getByRole("listbox", { name: "插入" }).waitFor();
        await shot(view.page, `notes-${suffix}`);
      for (const failure of await contrastFailures(view.page)) contrast.push(`notes-${suffix}: ${failure}`);
        await view.page.keyboard.press("Escape");
        await view.context.close();
      }
      assert(contrast.length === 0, `below AA:\n${contrast.join("\n")}`);
    } finally {
      if (server && !stopped.includes(server.child)) {
        server.child.kill("SIGTERM");
        await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.once("exit", r)));
      }
      rmSync(data, { recursive: true, force: true });
    }
  });

  test("a meeting page keeps its meeting while the server is gone, says so, and recovers when it is back", async () => {
    const id = "0190a1b2-0000-7000-8000-00000000e002";
    const data = mkdtempSync(path.join(tmpdir(), "kelvary-e2e-lost-"));
    let server;
    const stopped = [];
    try {
      seed(serve, data, [{ id, title: "断线测试", startedAt: Date.now() - 3_600_000, durationMs: 60_000, status: "ready" }]);
      server = await serveOn(serve, data);
      await server.api("PATCH", "/settings", { onboarded: true });
      for (const [size, scheme] of [[{ width: 1280, height: 800 }, "light"], [{ width: 1080, height: 600 }, "dark"]]) {
        const { page, context, errors } = await openPage({ size, colorScheme: scheme, hash: `#/meetings/${id}?tab=notes`, api: server });
        let failedReads = 0;
        page.on("requestfailed", (r) => {
          if (r.method() === "GET" && new URL(r.url()).pathname === `/v1/meetings/${id}`) failedReads += 1;
        });
        const editor = page.getByRole("textbox", { name: "笔记" });
        await editor.click();
        server.child.kill("SIGKILL");
        stopped.push(server.child);
        await new Promise((r) => (server.child.exitCode !== null || server.child.signalCode !== null ? r() : server.child.once("exit", r)));
        // A change that cannot be saved reads the meeting again, which fails after its retries.
        await page.keyboard.type("断线时写的");
        await page.getByText("与后台服务断开，正在重连。页面保留断开前的内容").waitFor({ timeout: 20_000 });
        // Reads are retried while the window has the focus, as it has for a user looking at it.
        await page.bringToFront();
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        assert(await eventually(async () => failedReads >= 1, 400), "the meeting was not read again");
        // The page still works on what it showed: the tabs switch over the kept meeting.
        await page.getByRole("tab", { name: "纪要" }).click();
        await page.getByRole("tab", { name: "笔记" }).click();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert((await page.getByText("会议无法打开").count()) === 0, "the meeting page was replaced by its failure");
        await page.getByRole("tab", { name: "笔记" }).waitFor();
        await editor.getByText("断线时写的").waitFor();
        await shot(page, `meeting-connection-lost-${size.width}x${size.height}-${scheme}`);
        // Back on the same address: the notice goes and the unsaved text is stored.
        server = await serveOn(serve, data, { port: server.port, token: server.token });
        await page.getByText("与后台服务断开，正在重连。页面保留断开前的内容").waitFor({ state: "detached", timeout: 30_000 });
        await editor.click();
        await page.keyboard.press("End");
        await page.keyboard.type("。");
        assert(
          await eventually(async () => ((await server.api("GET", `/meetings/${id}`))?.notes ?? "").includes("断线时写的")),
          "the notes typed while the server was gone were lost",
        );
        for (let i = errors.length - 1; i >= 0; i--) if (/ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_INCOMPLETE_CHUNKED_ENCODING|Failed to fetch|ERR_EMPTY_RESPONSE|连接失败/.test(errors[i])) errors.splice(i, 1);
        await context.close();
      }
    } finally {
      if (server && !stopped.includes(server.child)) {
        server.child.kill("SIGTERM");
        await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.once("exit", r)));
      }
      rmSync(data, { recursive: true, force: true });
    }
  });
}

