// A stand-in for the local API while developing the pages by hand: the few
// routes the frame reads, an event stream, and folder creation. The
// end-to-end suite runs against the real server instead.
import http from "node:http";
import { randomUUID } from "node:crypto";

const token = process.argv[2] ?? "dev";
const folders = [];
const clients = new Set();
let settings = { onboarded: false, appearance: "system", userName: "", llm: { services: [], scenes: { minutes: null, ask: null, quick: null } } };

const send = (res, status, body) => {
  res.writeHead(status, { "content-type": "application/json", "access-control-allow-origin": res.req.headers.origin ?? "*" });
  res.end(body === undefined ? "" : JSON.stringify(body));
};
const server = http.createServer(async (req, res) => {
  if (req.method === "OPTIONS") {
    res.writeHead(200, { "access-control-allow-origin": req.headers.origin ?? "*", "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE", "access-control-allow-headers": "authorization, content-type" });
    return res.end();
  }
  const url = new URL(req.url, "http://x");
  const auth = req.headers.authorization === `Bearer ${token}` || url.searchParams.get("token") === token;
  if (!auth) return send(res, 401, { code: "permission", message: "无访问权限" });
  let body = "";
  for await (const chunk of req) body += chunk;
  const key = `${req.method} ${url.pathname}`;
  if (key === "GET /v1/events") {
    res.writeHead(200, { "content-type": "text/event-stream", "access-control-allow-origin": req.headers.origin ?? "*" });
    res.write(`data: {"type":"hello"}\n\n`);
    clients.add(res);
    req.on("close", () => clients.delete(res));
    return;
  }
  if (key === "GET /v1/settings") return send(res, 200, settings);
  if (key === "PATCH /v1/settings") return send(res, 200, (settings = { ...settings, ...JSON.parse(body) }));
  if (key === "GET /v1/folders") return send(res, 200, folders);
  if (key === "POST /v1/folders") {
    const folder = { id: randomUUID(), ...JSON.parse(body), position: folders.length, meetingCount: 0 };
    folders.push(folder);
    for (const c of clients) c.write(`data: {"type":"foldersChanged"}\n\n`);
    return send(res, 200, folder);
  }
  if (key === "GET /v1/recording") return send(res, 200, { state: null, lines: [], outline: { summary: "", topics: [], actions: [], updatedAt: null } });
  if (key === "GET /v1/jobs") return send(res, 200, []);
  if (key === "GET /v1/meetings") return send(res, 200, []);
  if (key === "POST /v1/meetings/window") return send(res, 200, []);
  if (key === "GET /v1/meetings/outline") return send(res, 200, { total: 0, withActions: 0, ids: [], startedAt: [], lined: [] });
  send(res, 404, { code: "not_found", message: "接口不存在" });
});
server.listen(Number(process.argv[3] ?? 0), "127.0.0.1", () => {
  console.log(JSON.stringify({ url: `http://127.0.0.1:${server.address().port}`, token }));
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
