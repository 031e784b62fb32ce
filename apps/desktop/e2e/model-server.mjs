// A scripted language model speaking the OpenAI-compatible chat protocol
// with streamed answers, for the minutes of an imported meeting. It answers
// the transcript correction pass with no fixes, and a minutes request with
// blocks that cite the sentences it was given: the head, a topic, a
// decision, a risk on the last sentence and a quote of the first speaker.
//
// Bound on 127.0.0.2 by default, so that the app takes it for a hosted
// service (no probing of a local model's context).
import http from "node:http";

const chunk = (content) => ({ model: "scripted", choices: [{ index: 0, delta: { content }, finish_reason: null }] });
const finish = { model: "scripted", choices: [{ index: 0, delta: {}, finish_reason: "stop" }] };

/** The numbered transcript lines of a prompt: "[12] 说话人 1：…" or "[12]★ …". */
export function citedLines(prompt) {
  const lines = [];
  for (const match of prompt.matchAll(/^\[(\d+)\]★? ([^：\n]+)：(.*)$/gm)) lines.push({ id: Number(match[1]), speaker: match[2], text: match[3] });
  return lines;
}

/** The minutes, one JSON block a line, for the given transcript lines. */
export function minutesFor(lines) {
  const first = lines[0]?.id ?? 1;
  const last = lines.at(-1)?.id ?? first;
  const middle = lines[Math.floor(lines.length / 2)]?.id ?? first;
  return [
    { type: "head", title: "导入的周会", tldr: `确认了新的排期 [${middle}]`, keywords: ["排期", "测试"] },
    { type: "topic", title: "排期与分工", summary: "按新的排期推进", points: [{ text: "先完成测试再上线", refs: [first, middle] }] },
    { type: "decisions", items: [{ text: "按新的排期执行", refs: [middle] }] },
    { type: "risks", items: [{ text: "测试人手紧张", refs: [last] }] },
    { type: "quotes", items: [{ text: lines[0]?.text ?? "", refs: [first] }] },
  ]
    .map((block) => JSON.stringify(block))
    .join("\n");
}

/**
 * Starts the server; `requests` keeps every request body, `url` is the API
 * base ("…/v1"); `linePause` ms pass after each line of minutes.
 */
export async function startModelServer({ host = "127.0.0.2", linePause = 0 } = {}) {
  const requests = [];
  let gate = null;
  // Minutes answers stop before this line (0 the head) until it is opened.
  let lineGate = null;
  const server = http.createServer(async (req, res) => {
    let body = "";
    for await (const part of req) body += part;
    // The model list the settings page reads; a key of "sk-refused" is turned away as a provider does.
    if (req.method === "GET" && req.url.endsWith("/models")) {
      if (req.headers.authorization === "Bearer sk-refused") {
        res.writeHead(401, { "content-type": "application/json" });
        return res.end(JSON.stringify({ error: { message: "Incorrect API key provided", type: "invalid_request_error", code: "invalid_api_key" } }));
      }
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ object: "list", data: [{ id: "scripted", object: "model", owned_by: "e2e" }] }));
    }
    if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
      res.writeHead(404, { "content-type": "application/json" });
      return res.end(JSON.stringify({ error: { message: "no such route", type: "invalid_request_error" } }));
    }
    const request = JSON.parse(body);
    requests.push(request);
    const prompt = request.messages.map((m) => (typeof m.content === "string" ? m.content : "")).join("\n");
    const correction = prompt.includes("任务：校正会议转写");
    if (!correction && gate) await gate.promise;
    const answer = correction ? '{"fixes":[]}' : minutesFor(citedLines(prompt));
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    // In small pieces, a pause after each line, so that the blocks arrive one after the other.
    for (const [index, line] of answer.split(/(?<=\n)/).entries()) {
      if (!correction && lineGate && index === lineGate.at) await lineGate.promise;
      for (let at = 0; at < line.length; at += 24) res.write(`data: ${JSON.stringify(chunk(line.slice(at, at + 24)))}\n\n`);
      await new Promise((r) => setTimeout(r, correction ? 0 : linePause));
    }
    res.write(`data: ${JSON.stringify(finish)}\n\n`);
    res.end("data: [DONE]\n\n");
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, resolve);
  });
  const { port } = server.address();
  return {
    url: `http://${host}:${port}/v1`,
    requests,
    /** Holds minutes requests until the returned function is called. */
    hold() {
      let open;
      gate = { promise: new Promise((resolve) => (open = resolve)) };
      const held = gate;
      return () => {
        if (gate === held) gate = null;
        open();
      };
    },
    /** Holds minutes answers before their line `at` (0 the head) until the returned function is called. */
    holdLine(at) {
      let open;
      lineGate = { at, promise: new Promise((resolve) => (open = resolve)) };
      const held = lineGate;
      return () => {
        if (lineGate === held) lineGate = null;
        open();
      };
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
