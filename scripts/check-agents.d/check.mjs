// The real coding-agent CLIs against stand-in model servers on 127.0.0.1,
// through kelvary-serve's API: model list, minutes, ask with a tool call
// through the relay, assist proposing through the tools, a refused key,
// login detection, and for Codex one of its lite models. One line per agent;
// exit status 1 on any fault. Run by scripts/check-agents, which installs
// the CLIs and isolates the network.
//
//   node check.mjs SERVE SEED BIN HOME

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const [serve, seed, bin, home] = process.argv.slice(2);
const goodKey = "sk-check-agents";
const log = fs.createWriteStream(path.join(home, "check-agents.log"));
const note = (...a) => log.write(a.map((x) => (typeof x === "string" ? x : JSON.stringify(x))).join(" ") + "\n");

// ---- the stand-in model: one script for all three wire protocols ----------

const state = { refuse: false, requests: [] };

// What the stand-in model does with one request, whatever its protocol:
// call the search or propose tool when offered and not yet answered, write
// minutes when asked for them, else answer with a citation.
function decide({ tools, toolResult, text }) {
  const find = (suffix) => tools.find((t) => t.endsWith(suffix));
  if (!toolResult) {
    const propose = find("propose_add_action");
    if (propose) return { call: propose, args: { text: "整理预算表", reason: "会上提到要整理", refs: [2] } };
    const search = find("search_meetings");
    if (search) return { call: search, args: { query: "预算" } };
  }
  if (/"type":\s*"head"|纪要/.test(text) && !toolResult)
    return {
      text:
        '{"type":"head","title":"预算会","tldr":"预算定为十万元 [2]","keywords":["预算"]}\n' +
        '{"type":"topic","title":"预算","summary":"预算定为十万元，由财务审批","points":[{"text":"预算十万元","refs":[2]}]}\n',
    };
  if (toolResult && find("propose_add_action")) return { text: "补上一条整理预算表的待办。" };
  return { text: "预算定为十万元[2]。" };
}

function toolNames(list, pick) {
  const out = [];
  for (const t of list || []) {
    const n = pick(t);
    if (n) out.push(n);
    // Namespaced tool groups (Codex) and declarations inside another
    // tool's text (Codex's lite models, through its exec tool).
    for (const inner of t.tools || []) if (inner.name) out.push(`${t.name || ""}${inner.name}`);
  }
  return out;
}

function mentioned(body, suffix) {
  const m = JSON.stringify(body ?? "").match(new RegExp(`[A-Za-z0-9_.]*${suffix}`));
  return m ? [m[0]] : [];
}

// The tool results a request hands back to the model, in each protocol's
// own place for them.
function toolResults(body) {
  const out = [];
  for (const m of body.messages || [])
    if (Array.isArray(m.content)) for (const c of m.content) if (c.type === "tool_result") out.push(c);
  for (const i of Array.isArray(body.input) ? body.input : [])
    if (/function_call_output|custom_tool_call_output/.test(i.type || "")) out.push(i);
  for (const c of body.contents || []) for (const p of c.parts || []) if (p.functionResponse) out.push(p);
  return out;
}

function sse(res, events) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  for (const [name, data] of events) res.write((name ? `event: ${name}\n` : "") + `data: ${JSON.stringify(data)}\n\n`);
  res.end();
}

function anthropic(req, res, body) {
  if (req.headers["x-api-key"] !== goodKey && !String(req.headers.authorization || "").endsWith(goodKey)) {
    res.writeHead(401, { "content-type": "application/json" });
    return res.end(JSON.stringify({ type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } }));
  }
  const last = body.messages?.[body.messages.length - 1];
  const toolResult = Array.isArray(last?.content) && last.content.some((c) => c.type === "tool_result");
  const tools = toolNames(body.tools, (t) => t.name);
  const text = JSON.stringify(body.system || "") + JSON.stringify(body.messages || "");
  const d = decide({ tools, toolResult, text });
  const model = body.model || "claude";
  const usage = { input_tokens: 10, output_tokens: 5 };
  const block = d.call
    ? { type: "tool_use", id: "toolu_01", name: d.call, input: d.args }
    : { type: "text", text: d.text };
  if (!body.stream) {
    res.writeHead(200, { "content-type": "application/json" });
    return res.end(JSON.stringify({ id: "msg_01", type: "message", role: "assistant", model, content: [block],
      stop_reason: d.call ? "tool_use" : "end_turn", stop_sequence: null, usage }));
  }
  const start = d.call ? { ...block, input: {} } : { type: "text", text: "" };
  const delta = d.call
    ? { type: "input_json_delta", partial_json: JSON.stringify(d.args) }
    : { type: "text_delta", text: d.text };
  sse(res, [
    ["message_start", { type: "message_start", message: { id: "msg_01", type: "message", role: "assistant", model,
      content: [], stop_reason: null, stop_sequence: null, usage } }],
    ["content_block_start", { type: "content_block_start", index: 0, content_block: start }],
    ["content_block_delta", { type: "content_block_delta", index: 0, delta }],
    ["content_block_stop", { type: "content_block_stop", index: 0 }],
    ["message_delta", { type: "message_delta", delta: { stop_reason: d.call ? "tool_use" : "end_turn", stop_sequence: null },
      usage: { output_tokens: 5 } }],
    ["message_stop", { type: "message_stop" }],
  ]);
}

function responses(req, res, body) {
  if (!String(req.headers.authorization || "").endsWith(goodKey)) {
    res.writeHead(401, { "content-type": "application/json" });
    return res.end(JSON.stringify({ error: { message: "invalid api key", type: "invalid_request_error", code: "invalid_api_key" } }));
  }
  const input = body.input || [];
  const toolResult = input.length > 0 && /function_call_output|custom_tool_call_output/.test(input[input.length - 1]?.type || "");
  let tools = toolNames(body.tools, (t) => t.name);
  if (!tools.some((t) => t.endsWith("search_meetings"))) tools = tools.concat(mentioned(body.tools, "search_meetings"));
  if (!tools.some((t) => t.endsWith("propose_add_action"))) tools = tools.concat(mentioned(body.tools, "propose_add_action"));
  const exec = (body.tools || []).some((t) => t.name === "exec");
  const text = JSON.stringify(body.instructions || "") + JSON.stringify(input);
  // A lite model reaches our tools only through code for its exec tool;
  // the stand-in answers from what it was given instead.
  const lite = exec && !(body.tools || []).some((t) => String(t.name || "").includes("search_meetings"));
  const d = lite ? { text: decide({ tools: [], toolResult, text }).text } : decide({ tools, toolResult, text });
  const id = "resp_01";
  const usage = { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 };
  let item;
  if (d.call) {
    const [ns, name] = splitNamespace(body.tools, d.call);
    item = { type: "function_call", id: "fc_01", call_id: "call_01", name, arguments: JSON.stringify(d.args), ...(ns ? { namespace: ns } : {}) };
  } else {
    item = { type: "message", id: "msg_01", role: "assistant", status: "completed",
      content: [{ type: "output_text", text: d.text, annotations: [] }] };
  }
  const events = [["response.created", { type: "response.created", response: { id } }]];
  if (!d.call) {
    events.push(["response.output_item.added", { type: "response.output_item.added", output_index: 0,
      item: { ...item, status: "in_progress", content: [] } }]);
    events.push(["response.output_text.delta", { type: "response.output_text.delta", output_index: 0, content_index: 0,
      item_id: "msg_01", delta: d.text }]);
  }
  events.push(["response.output_item.done", { type: "response.output_item.done", output_index: 0, item }]);
  events.push(["response.completed", { type: "response.completed", response: { id, usage } }]);
  sse(res, events);
}

function splitNamespace(tools, full) {
  for (const t of tools || []) {
    if (t.name === full) return [null, full];
    for (const inner of t.tools || []) if (`${t.name || ""}${inner.name}` === full) return [t.name, inner.name];
  }
  return [null, full];
}

function gemini(req, res, body, url) {
  const key = req.headers["x-goog-api-key"] || url.searchParams.get("key");
  if (key !== goodKey) {
    res.writeHead(401, { "content-type": "application/json" });
    return res.end(JSON.stringify({ error: { code: 401, message: "API key not valid. Please pass a valid API key.", status: "UNAUTHENTICATED" } }));
  }
  if (url.pathname.endsWith(":countTokens")) {
    res.writeHead(200, { "content-type": "application/json" });
    return res.end(JSON.stringify({ totalTokens: 10 }));
  }
  const contents = body.contents || [];
  const last = contents[contents.length - 1];
  const toolResult = (last?.parts || []).some((p) => p.functionResponse);
  const tools = [];
  for (const t of body.tools || []) for (const f of t.functionDeclarations || []) tools.push(f.name);
  const text = JSON.stringify(body.systemInstruction || "") + JSON.stringify(contents);
  let d = decide({ tools, toolResult, text });
  // Its own side questions (who speaks next, loop checks) want JSON.
  if (body.generationConfig?.responseMimeType === "application/json" || body.generationConfig?.responseJsonSchema)
    d = { text: JSON.stringify({ reasoning: "done", next_speaker: "user" }) };
  const part = d.call ? { functionCall: { name: d.call, args: d.args } } : { text: d.text };
  const chunk = { candidates: [{ content: { role: "model", parts: [part] }, finishReason: "STOP", index: 0 }],
    usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 }, modelVersion: "gemini-check" };
  if (url.pathname.endsWith(":streamGenerateContent")) {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.write(`data: ${JSON.stringify(chunk)}\r\n\r\n`);
    return res.end();
  }
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify(chunk));
}

const standIn = http.createServer((req, res) => {
  let raw = "";
  req.on("data", (c) => (raw += c));
  req.on("end", () => {
    const url = new URL(req.url, "http://127.0.0.1");
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch { /* not JSON */ }
    state.requests.push({ at: Date.now(), path: url.pathname, body });
    note("request", req.method, url.pathname, raw.slice(0, 4000));
    if (state.refuse) {
      // Every key is refused, in each protocol's own words.
      req.headers["x-api-key"] = req.headers.authorization = req.headers["x-goog-api-key"] = "refused";
      url.searchParams.delete("key");
    }
    if (url.pathname.startsWith("/anthropic/") && url.pathname.endsWith("/messages")) return anthropic(req, res, body);
    if (url.pathname.startsWith("/openai/") && url.pathname.endsWith("/responses")) return responses(req, res, body);
    if (url.pathname.startsWith("/gemini/")) return gemini(req, res, body, url);
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { message: "not here" } }));
  });
});
// Codex tries a WebSocket first; refused plainly, it falls back to HTTPS.
// Each attempt counts as the agent asking the model.
standIn.on("upgrade", (req, socket) => {
  state.requests.push({ at: Date.now(), path: req.url, body: {}, upgrade: true });
  socket.end("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n");
});
await new Promise((ok) => standIn.listen(0, "127.0.0.1", ok));
const base = `http://127.0.0.1:${standIn.address().port}`;

// ---- the program ------------------------------------------------------------

const data = path.join(home, "data");
fs.mkdirSync(data, { recursive: true });
const meeting = [{ id: "m1", title: "预算会", startedAt: 1700000000000, status: "ready", durationMs: 15000,
  transcript: { speakers: [{ index: 0, name: "张三", named: true }],
    segments: [{ id: 1, speaker: 0, startMs: 0, endMs: 4000, text: "我们先看预算。" },
      { id: 2, speaker: 0, startMs: 5000, endMs: 9000, text: "预算定为十万元，由财务审批。" },
      { id: 3, speaker: 0, startMs: 10000, endMs: 14000, text: "下周一提交方案。" }] } }];
const seeded = spawnSync(seed, ["--data", data], { input: JSON.stringify(meeting) });
if (seeded.status !== 0) throw new Error(`kelvary-seed: ${seeded.stderr}`);

// Codex runs with --ignore-user-config, so no config file can point it at
// the stand-in: a wrapper first on PATH adds that one override and runs the
// real program with everything else as Kelvary gave it.
const wrapped = path.join(home, "bin");
fs.mkdirSync(wrapped, { recursive: true });
fs.writeFileSync(path.join(wrapped, "codex"),
  `#!/bin/sh\nexec '${path.join(bin, "codex")}' -c 'openai_base_url="${base}/openai/v1"' "$@"\n`, { mode: 0o755 });
for (const name of ["claude", "gemini"]) fs.symlinkSync(path.join(bin, name), path.join(wrapped, name));

const env = {
  ...process.env,
  HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local/share"),
  XDG_STATE_HOME: path.join(home, ".local/state"), XDG_CACHE_HOME: path.join(home, ".cache"),
  PATH: `${wrapped}:/usr/bin:/bin`, SHELL: "/bin/sh",
  ANTHROPIC_BASE_URL: `${base}/anthropic`, ANTHROPIC_API_KEY: goodKey,
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", DISABLE_TELEMETRY: "1", DISABLE_AUTOUPDATER: "1",
  DISABLE_ERROR_REPORTING: "1", CLAUDE_CODE_ENABLE_TELEMETRY: "0",
  OPENAI_API_KEY: goodKey, CODEX_HOME: path.join(home, ".codex"),
  GEMINI_API_KEY: goodKey, GOOGLE_GEMINI_BASE_URL: `${base}/gemini`, GEMINI_TELEMETRY_ENABLED: "false",
  GEMINI_CLI_DISABLE_AUTO_UPDATE: "true", NO_BROWSER: "true",
};
fs.mkdirSync(env.CODEX_HOME, { recursive: true });
const login = spawnSync(path.join(wrapped, "codex"), ["login", "--with-api-key"], { input: goodKey + "\n", env });
note("codex login", login.status, String(login.stdout), String(login.stderr));
fs.mkdirSync(path.join(home, ".gemini"), { recursive: true });
fs.writeFileSync(path.join(home, ".gemini", "settings.json"), JSON.stringify({
  security: { auth: { selectedType: "gemini-api-key" } }, telemetry: { enabled: false },
  privacy: { usageStatisticsEnabled: false }, general: { disableAutoUpdate: true, disableUpdateNag: true } }));

const server = spawn(serve, ["--data", data], { env, stdio: ["pipe", "pipe", "pipe"] });
server.stderr.on("data", (c) => log.write(c));
const started = await new Promise((ok, fail) => {
  let out = "";
  server.stdout.on("data", (c) => {
    out += c;
    if (out.includes("\n")) ok(JSON.parse(out.split("\n")[0]));
  });
  server.on("exit", (code) => fail(new Error(`kelvary-serve exited ${code}`)));
});

async function api(method, route, body) {
  const res = await fetch(`${started.url}/v1${route}`, { method,
    headers: { authorization: `Bearer ${started.token}`, ...(body ? { "content-type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined });
  const text = await res.text();
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch { json = text; }
  note(method, route, res.status, text.slice(0, 2000));
  return { status: res.status, json };
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
async function until(what, test, seconds = 240) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) throw new Error(`${what}: no end in ${seconds} s`);
    await sleep(200);
  }
}

async function useModel(serviceId, model) {
  await api("PATCH", `/settings/llm/services/${serviceId}`, { models: [{ id: model, name: null, efforts: [], defaultEffort: null }] });
  const choice = { serviceId, model, effort: null };
  await api("PATCH", "/settings", { llmScenes: { minutes: choice, ask: choice, quick: null } });
}

async function ask(question) {
  const asked = Date.now();
  const seen = state.requests.length;
  const r = await api("POST", "/ask", { threadId: null, scope: { type: "all" }, question });
  if (r.status !== 200) throw new Error(`ask: ${r.status} ${JSON.stringify(r.json)}`);
  const id = r.json.answer.id;
  const thread = r.json.thread?.id || r.json.answer.threadId;
  const message = await until("ask", async () => {
    const t = await api("GET", `/ask/threads/${thread}`);
    const list = Array.isArray(t.json) ? t.json : t.json?.messages || [];
    const m = list.find((x) => x.id === id);
    return m && m.state !== "streaming" ? m : null;
  });
  const first = state.requests.slice(seen)[0];
  return { message, toModel: first ? first.at - asked : null, took: Date.now() - asked,
    requests: state.requests.slice(seen) };
}

const agents = [
  { name: "Claude Code", provider: "claude-code", cli: "claudeCode" },
  { name: "Codex", provider: "codex", cli: "codex" },
  { name: "Gemini CLI", provider: "gemini-cli", cli: "geminiCli" },
  { name: "gemini --acp (custom)", provider: "acp-custom", cli: "acp", command: "gemini --acp",
    refused: "未登录：请在终端运行 gemini 完成登录" },
];
// Only Claude Code and Codex say whether they are logged in; the others
// show it by answering or refusing.
const reportsLogin = (agent) => agent.provider === "claude-code" || agent.provider === "codex";
const only = (process.env.CHECK_AGENTS || "").split(",").filter(Boolean);
let faults = 0;
for (const agent of agents) {
  if (only.length && !only.includes(agent.provider)) continue;
  const parts = [];
  const fault = (what) => { parts.push(`FAULT ${what}`); faults++; };
  try {
    const added = await api("POST", "/settings/llm/services",
      { provider: agent.provider, protocol: "openai", baseUrl: "", command: agent.command ?? null });
    const service = (added.json?.llm?.services || []).find((s) => s.provider === agent.provider);
    if (!service) throw new Error(`service not added: ${added.status}`);
    const providers = await api("GET", "/settings/llm/providers");
    const row = (providers.json || []).find((p) => p.id === agent.provider);
    if (!reportsLogin(agent)) parts.push(`version ${row?.cliStatus?.version ?? "-"}`);
    else if (row?.cliStatus?.loggedIn === true) parts.push(`login ${row.cliStatus.version}`);
    else fault(`login ${JSON.stringify(row?.cliStatus)}`);

    const listed = await api("POST", "/settings/llm/models", { serviceId: service.id, draft: null });
    const models = Array.isArray(listed.json) ? listed.json : listed.json?.models || [];
    if (listed.status === 200 && models.length) parts.push(`models ${models.length}`);
    else fault(`models ${listed.status} ${JSON.stringify(listed.json).slice(0, 200)}`);
    let model = models[0]?.id;
    if (agent.provider === "codex") model = (models.find((m) => m.id === "gpt-5.5") || models[0])?.id;
    await useModel(service.id, model);

    // Minutes.
    const job = await api("POST", "/meetings/m1/minutes", {});
    if (![200, 202, 204].includes(job.status)) fault(`minutes ${job.status}`);
    // A finished job leaves the list; a failed one stays with its error.
    const minutesAsked = Date.now();
    const done = await until("minutes", async () => {
      const jobs = await api("GET", "/jobs");
      const list = Array.isArray(jobs.json) ? jobs.json : jobs.json?.jobs || [];
      const j = list.filter((x) => x.meetingId === "m1" && x.kind === "summarize").pop() ||
        list.filter((x) => x.meetingId === "m1").pop();
      if (j && j.state === "failed") return j;
      return j ? null : { state: "gone" };
    });
    const read = await api("GET", "/meetings/m1");
    const topics = JSON.stringify(read.json?.minutes || "").includes("预算");
    if (done.state === "gone" && topics) parts.push(`minutes ${((Date.now() - minutesAsked) / 1000).toFixed(1)}s`);
    else fault(`minutes ${JSON.stringify(done).slice(0, 300)}`);

    // Ask with a tool call through the relay; twice for the time to the
    // model's request (the second finds what the first learnt).
    for (let round = 1; round <= 2; round++) {
      const a = await ask(`预算多少？（第${round}次）`);
      // The tool's result came back to the model in the protocol's own form
      // (retrieval's prompt holds the same line, but no tool result).
      const called = a.requests.some((r) => toolResults(r.body).some((x) => JSON.stringify(x).includes("由财务审批")));
      const cited = (a.message.citations || []).length > 0;
      if (a.message.state === "done" && called && cited) parts.push(`ask ${(a.toModel / 1000).toFixed(1)}s`);
      else fault(`ask ${a.message.state} ${a.message.error || ""} called=${called} cited=${cited}`);
    }

    // Assist proposes through the tools.
    await api("POST", "/assist/meetings/m1");
    const set = await until("assist", async () => {
      const s = await api("GET", "/assist/meetings/m1");
      return s.json && s.json.status !== "running" ? s.json : null;
    });
    if (set.status === "ready" && (set.proposals || []).length) parts.push("assist");
    else fault(`assist ${set.status} ${set.error || ""}`);
    if (set.id && set.status === "ready") await api("POST", `/assist/change-sets/${set.id}/reject`);

    // Codex's lite model: the tools reach it as exec declarations; it
    // answers from the material without a call, and that is the answer.
    if (agent.provider === "codex") {
      // What every run with tools paid before its listing was kept.
      const listing = Date.now();
      spawnSync(path.join(wrapped, "codex"), ["debug", "models"], { env, stdio: "ignore" });
      parts.push(`listing ${((Date.now() - listing) / 1000).toFixed(1)}s`);
      const lite = models.find((m) => m.id !== "gpt-5.5");
      await useModel(service.id, lite.id);
      const a = await ask("预算多少？");
      // One model run (no retrieval run after it); the questions predicted
      // after an answer are another request of their own.
      const runs = a.requests.filter((r) => {
        const text = JSON.stringify(r.body);
        return r.body.model === lite.id && (text.includes("search_meetings") || text.includes("由财务审批"));
      });
      const declared = runs.some((r) => JSON.stringify(r.body).includes("search_meetings"));
      if (a.message.state === "done" && declared && runs.length === 1) parts.push(`lite ${lite.id}`);
      else fault(`lite ${lite.id} ${a.message.state} ${a.message.error || ""} declared=${declared} runs=${runs.length}`);
      await useModel(service.id, model);
    }

    // A refused key.
    state.refuse = true;
    const refused = await ask("预算多少？");
    state.refuse = false;
    const refusedText = refused.message.error || "";
    if (refused.message.state === "failed" && (agent.refused ? refusedText === agent.refused : /未登录/.test(refusedText)))
      parts.push(`refused ${(refused.took / 1000).toFixed(1)}s`);
    else fault(`refused ${refused.message.state} ${refused.message.error || ""} after ${refused.took} ms`);
    await api("DELETE", `/settings/llm/services/${service.id}`);
  } catch (e) {
    fault(String(e.message || e));
  }
  console.log(`${agent.name}: ${parts.join(", ")}`);
}

server.stdin.end();
await new Promise((ok) => server.on("exit", ok));
standIn.close();
log.end();
process.exit(faults ? 1 : 0);
