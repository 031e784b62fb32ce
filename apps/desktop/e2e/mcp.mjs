// `kelvary mcp` against real MCP clients: the SDK's stdio client on a seeded
// data folder, raw lines on standard input, and the relay backend against a
// small local HTTP server.
//
//   node e2e/mcp.mjs --kelvary PATH --seed PATH
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { CallToolResultSchema, InitializeResultSchema, ListToolsResultSchema } from "@modelcontextprotocol/sdk/types.js";

const arg = (name) => {
  const i = process.argv.indexOf(name);
  if (i < 0 || !process.argv[i + 1]) throw new Error(`usage: node e2e/mcp.mjs --kelvary PATH --seed PATH (missing ${name})`);
  return path.resolve(process.argv[i + 1]);
};
const kelvary = arg("--kelvary");
const seed = arg("--seed");

// A safety net against a hung child, not a measurement.
const guard = setTimeout(() => {
  console.error("mcp: the checks did not finish within 5 minutes");
  process.exit(1);
}, 300_000);

const id = (n) => `0195a000-0000-7000-8000-${String(n).padStart(12, "0")}`;
const day = 86_400_000;
const march1 = 1740819600000;
const meetings = [
  {
    id: id(1),
    title: "预算评审",
    startedAt: march1,
    durationMs: 2_707_000,
    status: "ready",
    transcript: {
      speakers: [
        { index: 0, name: "张三", named: true },
        { index: 1, name: "李四", named: true },
      ],
      segments: [
        { id: 1, speaker: 0, startMs: 0, endMs: 60_000, text: "我们看一下预算。" },
        { id: 2, speaker: 1, startMs: 65_000, endMs: 120_000, text: "预算要砍掉一些。" },
      ],
    },
  },
  ...Array.from({ length: 9 }, (_, i) => ({ id: id(i + 2), title: `周会 ${i + 2}`, startedAt: march1 + (i + 1) * day, status: "ready" })),
];

const data = mkdtempSync(path.join(tmpdir(), "kelvary-mcp-data-"));
const baseEnv = { PATH: process.env.PATH, TZ: "UTC0", ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "" };

function seedFolder() {
  const run = spawnSync(seed, ["--data", data], { input: JSON.stringify(meetings), encoding: "utf8" });
  assert.equal(run.status, 0, `kelvary-seed failed: ${run.stderr}`);
}

function transport(env) {
  const t = new StdioClientTransport({ command: kelvary, args: ["mcp"], env: { ...baseEnv, ...env }, stderr: "pipe" });
  let stderr = "";
  t.stderr?.on("data", (chunk) => (stderr += chunk));
  const errors = [];
  t.onerror = (error) => errors.push(error);
  return { t, errors, stderr: () => stderr };
}

// One initialize with the given version, through the SDK's transport.
async function initializeWith(version) {
  const { t, errors } = transport({ KELVARY_DATA_DIR: data });
  const answer = new Promise((resolve) => (t.onmessage = resolve));
  await t.start();
  await t.send({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "check", version: "1" } } });
  const message = await answer;
  await t.close();
  assert.deepEqual(errors, []);
  return InitializeResultSchema.parse(message.result);
}

async function versions() {
  const cases = [
    ["2024-11-05", "2024-11-05"],
    ["2025-03-26", "2025-03-26"],
    ["2025-06-18", "2025-06-18"],
    ["2025-11-25", "2025-11-25"],
    ["2026-07-28", "2025-11-25"],
    ["2024-01-01", "2025-11-25"],
    ["2027-01-01", "2025-11-25"],
  ];
  for (const [asked, answered] of cases) {
    const result = await initializeWith(asked);
    assert.equal(result.protocolVersion, answered, `asked ${asked}`);
    assert.deepEqual(result.serverInfo, { name: "kelvary", version: "0.1.1" });
    assert.deepEqual(result.capabilities, { tools: {} });
    assert.equal(result.instructions.split("\n").length, 4);
  }
}

const text = (result) => {
  CallToolResultSchema.parse(result);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

async function sdkClient() {
  const { t, errors, stderr } = transport({ KELVARY_DATA_DIR: data });
  const client = new Client({ name: "kelvary-check", version: "1.0.0" });
  await client.connect(t);
  assert.equal(client.getServerVersion().name, "kelvary");
  assert.ok(client.getInstructions().includes("kelvary://meetings/<会议编号>?seg=<句号>"));

  const { tools } = ListToolsResultSchema.parse(await client.listTools());
  assert.deepEqual(tools.map((tool) => tool.name), ["search_meetings", "read_meeting", "list_actions"]);
  for (const tool of tools) {
    assert.deepEqual(tool.annotations, { readOnlyHint: true, destructiveHint: false });
    assert.equal(tool.inputSchema.type, "object");
  }
  assert.deepEqual(tools.map((tool) => tool.inputSchema.required), [[], ["meeting_id"], []]);

  const page1 = await client.callTool({ name: "search_meetings", arguments: {} });
  assert.equal(page1.isError, false);
  const listing = text(page1);
  assert.ok(listing.startsWith("符合条件的会议记录共 10 场，按开始时间从近到远列出第 1 至 8 场。用 read_meeting 核实详情。\n"), listing);
  const cursor = listing.match(/next_cursor=(\S+)\n$/)[1];
  assert.equal(cursor, `${march1 + 2 * day}/${id(3)}`);
  const page2 = text(await client.callTool({ name: "search_meetings", arguments: { cursor } }));
  assert.ok(page2.startsWith("符合条件的会议记录共 10 场，按开始时间从近到远列出第 9 至 10 场。"), page2);
  assert.ok(!page2.includes("next_cursor"));

  const found = text(await client.callTool({ name: "search_meetings", arguments: { query: "预算" } }));
  assert.ok(found.startsWith("按相关性列出前 1 场会议的纪要要点和转写片段。"), found);

  const read = text(await client.callTool({ name: "read_meeting", arguments: { meeting_id: id(1) } }));
  assert.equal(
    read,
    `\n## 预算评审 · 2025-03-01 09:00（周六）· 时长 45:07\n会议编号：${id(1)}\n说话人：张三、李四\n转写：\n` +
      "[1] 00:00 张三：我们看一下预算。\n[2] 01:05 李四：预算要砍掉一些。\n",
  );
  assert.equal(text(await client.callTool({ name: "list_actions", arguments: {} })), "没有符合条件的待办。\n");
  const unknown = await client.callTool({ name: "delete_meeting" });
  assert.equal(unknown.isError, false);
  assert.equal(text(unknown), "没有名为 delete_meeting 的工具。");
  const missing = await client.callTool({ name: "read_meeting", arguments: {} });
  assert.ok(text(missing).startsWith("参数有误："));

  await client.close();
  assert.deepEqual(errors, [], "every line on standard output is a protocol message");
  assert.equal(stderr(), "");
}

// Runs `kelvary mcp` with lines on standard input; resolves with its output.
function raw(lines, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(kelvary, ["mcp"], { env: { ...baseEnv, ...env }, stdio: ["pipe", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    child.on("error", reject);
    child.on("close", (status) => resolve({ status, stdout, stderr }));
    child.stdin.on("error", () => {});
    for (const line of lines) child.stdin.write(line);
    child.stdin.end();
  });
}

async function rawLines() {
  const init = (n, version) =>
    JSON.stringify({ jsonrpc: "2.0", id: n, method: "initialize", params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "raw", version: "0" } } }) + "\n";
  const { status, stdout, stderr } = await raw(
    [
      JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }) + "\n",
      "{not json\n",
      "[]\n",
      Buffer.from([0x22, 0xff, 0xfe, 0x22, 0x0a]),
      JSON.stringify({ jsonrpc: "1.0", id: 9, method: "ping" }) + "\n",
      "\n",
      init(2, "2025-06-18"),
      JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n",
      init(3, "2025-06-18"),
      JSON.stringify({ jsonrpc: "2.0", id: 4, method: "resources/list" }) + "\n",
      JSON.stringify({ jsonrpc: "2.0", id: "p", method: "ping" }) + "\r\n",
      JSON.stringify({ jsonrpc: "2.0", id: 5, method: "tools/call", params: { name: "list_actions", arguments: [] } }) + "\n",
      JSON.stringify({ jsonrpc: "2.0", id: 6, method: "tools/call", params: { name: "delete_meeting" } }),
    ],
    { KELVARY_DATA_DIR: data },
  );
  assert.equal(status, 0, stderr);
  assert.equal(stderr, "");
  const replies = stdout.trimEnd().split("\n").map((line) => JSON.parse(line));
  const summary = replies.map((r) => [r.id ?? null, r.error?.code ?? "ok"]);
  assert.deepEqual(summary, [
    [1, -32600],
    [null, -32700],
    [null, -32600],
    [null, -32700],
    [9, -32600],
    [2, "ok"],
    [3, -32600],
    [4, -32601],
    ["p", "ok"],
    [5, -32602],
    [6, "ok"],
  ]);
  assert.equal(replies[5].result.protocolVersion, "2025-06-18");
  assert.deepEqual(replies[8].result, {});
  assert.deepEqual(replies[10].result, { content: [{ type: "text", text: "没有名为 delete_meeting 的工具。" }], isError: false });

  // Input closed before the client initialised: a failure line and status 1.
  const early = await raw([JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }) + "\n"], { KELVARY_DATA_DIR: data });
  assert.equal(early.status, 1);
  assert.match(early.stderr, /^Kelvary MCP：.+\n$/);
  assert.equal(early.stdout, JSON.stringify({ id: 1, jsonrpc: "2.0", result: {} }) + "\n");

  // Failures before serving: one line, nothing on standard output.
  const empty = mkdtempSync(path.join(tmpdir(), "kelvary-mcp-empty-"));
  // A database file with nothing in it yet, and one that is no database.
  const blank = mkdtempSync(path.join(tmpdir(), "kelvary-mcp-blank-"));
  writeFileSync(path.join(blank, "kelvary.db"), "");
  const damaged = mkdtempSync(path.join(tmpdir(), "kelvary-mcp-damaged-"));
  writeFileSync(path.join(damaged, "kelvary.db"), "SQLite format 3\0".padEnd(4096, "\u00ff"));
  const failures = [
    [{ KELVARY_DATA_DIR: empty }, "Kelvary MCP：还没有会议数据，请先打开 Kelvary\n"],
    [{ KELVARY_DATA_DIR: blank }, "Kelvary MCP：还没有会议数据，请先打开 Kelvary\n"],
    [{ KELVARY_DATA_DIR: damaged }, `Kelvary MCP：数据库无法打开：磁盘已满、文件损坏或版本不兼容。录音保存在 ${path.join(damaged, "recordings")}\n`],
    [{}, "Kelvary MCP：找不到数据文件夹\n"],
  ];
  for (const [env, want] of failures) {
    const run = await raw([init(1, "2025-06-18")], env);
    assert.equal(run.status, 1);
    assert.equal(run.stderr, want);
    assert.equal(run.stdout, "");
  }
  for (const folder of [empty, blank, damaged]) rmSync(folder, { recursive: true, force: true });
}

// A line nested 300,000 levels deep (0.6 MB) is a parse error; the session
// goes on and answers the next ping.
async function deepLine() {
  const depth = 300_000;
  const deep = `{"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":${"[".repeat(depth)}${"]".repeat(depth)}}}\n`;
  const init = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "0" } } }) + "\n";
  const { status, stdout, stderr } = await raw([init, deep, JSON.stringify({ jsonrpc: "2.0", id: 3, method: "ping" }) + "\n"], { KELVARY_DATA_DIR: data });
  assert.equal(status, 0, stderr);
  assert.equal(stderr, "");
  const replies = stdout.trimEnd().split("\n").map((line) => JSON.parse(line));
  assert.deepEqual(replies.map((r) => [r.id ?? null, r.error?.code ?? "ok"]), [[1, "ok"], [null, -32700], [3, "ok"]]);
}

// What the data folder holds, entry by entry, with each file's size and time.
function folderState() {
  const state = {};
  for (const name of readdirSync(data, { recursive: true }).sort()) {
    const st = statSync(path.join(data, name));
    state[name] = [st.size, st.mtimeMs, st.mode];
  }
  return state;
}

// The server reads the archive and leaves the folder as it found it: no
// "-wal" or "-shm" beside the database once it has ended.
async function leavesTheFolderAlone() {
  const before = folderState();
  // Every earlier check ran `kelvary mcp` on this folder too.
  assert.deepEqual(Object.keys(before).filter((name) => name.startsWith("kelvary.db")), ["kelvary.db"]);
  const init = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "0" } } }) + "\n";
  const call = JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "search_meetings", arguments: {} } }) + "\n";
  const { status, stdout, stderr } = await raw([init, call], { KELVARY_DATA_DIR: data });
  assert.equal(status, 0, stderr);
  assert.equal(JSON.parse(stdout.trimEnd().split("\n")[1]).result.isError, false);
  assert.deepEqual(folderState(), before);
}

// The relay backend: a local server standing in for the app's tool routes.
async function relay() {
  let mode = "ok";
  const posted = [];
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      if (mode === "gone") return response.writeHead(404).end("这次运行已结束");
      if (request.method === "GET") {
        if (mode === "bad-list") return response.writeHead(200).end('[{"name":"x","description":"d","parameters":{}}]');
        if (mode === "trailing") return response.writeHead(200).end("[]\n\nx");
        return response.writeHead(200, { "Content-Type": "application/json" }).end(
          JSON.stringify([
            { name: "propose_add_action", description: "加一条待办", parameters: { type: "object", properties: {} }, readOnly: false },
            { name: "search_meetings", description: "找会", parameters: null, readOnly: true },
          ]) + "\n\n",
        );
      }
      posted.push({ type: request.headers["content-type"], body: JSON.parse(body) });
      if (mode === "fail") return response.writeHead(500).end("tool work failed");
      response.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" }).end("已记下");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = `http://127.0.0.1:${server.address().port}/v1/tools/run-key`;

  // No data folder at all, and a proxy that must not be used.
  const { t, errors, stderr } = transport({ KELVARY_MCP_RELAY: address, http_proxy: "http://127.0.0.1:9", HTTP_PROXY: "http://127.0.0.1:9" });
  const client = new Client({ name: "agent", version: "1.0.0" });
  await client.connect(t);
  assert.equal(client.getInstructions() ?? "", "");
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => [tool.name, tool.inputSchema, tool.annotations]),
    [
      ["propose_add_action", { type: "object", properties: {} }, { readOnlyHint: false, destructiveHint: false }],
      ["search_meetings", { type: "object" }, { readOnlyHint: true, destructiveHint: false }],
    ],
  );
  const done = await client.callTool({ name: "propose_add_action" });
  assert.deepEqual(done, { content: [{ type: "text", text: "已记下" }], isError: false });
  assert.deepEqual(posted.at(-1), { type: "application/json", body: { name: "propose_add_action", arguments: {} } });

  mode = "fail";
  assert.deepEqual(await client.callTool({ name: "x", arguments: { a: 1 } }), {
    content: [{ type: "text", text: "查找失败（500 Internal Server Error）" }],
    isError: true,
  });
  assert.deepEqual(posted.at(-1).body, { name: "x", arguments: { a: 1 } });
  mode = "gone";
  await assert.rejects(client.listTools(), (error) => error.code === -32603 && error.message.includes("获取工具失败（404 Not Found）"));
  assert.equal((await client.callTool({ name: "x" })).content[0].text, "查找失败（404 Not Found）");
  for (const bad of ["bad-list", "trailing"]) {
    mode = bad;
    await assert.rejects(client.listTools(), (error) => error.code === -32603, bad);
  }
  await client.close();
  await new Promise((resolve) => server.close(resolve));

  // The app is gone: the client's own message, never the end of the process.
  const after = transport({ KELVARY_MCP_RELAY: address });
  const late = new Client({ name: "agent", version: "1.0.0" });
  await late.connect(after.t);
  await assert.rejects(late.listTools(), (error) => error.code === -32603);
  const refused = await late.callTool({ name: "x" });
  assert.equal(refused.isError, true);
  await late.close();
  assert.deepEqual([...errors, ...after.errors], []);
  assert.equal(stderr() + after.stderr(), "");
}

try {
  seedFolder();
  for (const [name, check] of [["versions", versions], ["sdk client", sdkClient], ["raw lines", rawLines], ["deep line", deepLine], ["folder left alone", leavesTheFolderAlone], ["relay", relay]]) {
    await check();
    console.log(`mcp: ${name} ok`);
  }
} catch (error) {
  console.error("mcp:", error);
  process.exitCode = 1;
} finally {
  rmSync(data, { recursive: true, force: true });
  clearTimeout(guard);
}
