// A stand-in for the speech model hub: serves files at
// "/<owner>/<repo>/resolve/main/<file>" with Range support, slowly enough
// that a page can show the progress, and misbehaves on request: it stalls,
// cuts the body short, sends too many bytes or the wrong bytes.
import http from "node:http";

/** `files` maps a URL path to its content (a Buffer). */
export async function startModelHub(files, { host = "127.0.0.1", piece = 64 * 1024, pause = 40 } = {}) {
  let mode = "normal";
  let held = null;
  const gets = [];
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const content = files.get(req.url);
    if (!content) {
      res.writeHead(404);
      return res.end();
    }
    if (req.method === "HEAD") {
      res.writeHead(200, { "content-length": content.length });
      return res.end();
    }
    gets.push({ path: req.url, range: req.headers.range ?? null, mode });
    if (mode === "stall") {
      res.writeHead(200, { "content-length": content.length });
      res.write(content.subarray(0, piece));
      await new Promise((resolve) => (held = resolve));
      return res.destroy();
    }
    let body = content;
    if (mode === "wrongDigest") body = Buffer.alloc(content.length, 7);
    if (mode === "wrongSize") body = Buffer.concat([content, Buffer.alloc(piece)]);
    let from = 0;
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? "");
    if (range && mode === "normal") {
      from = Number(range[1]);
      res.writeHead(206, { "content-length": body.length - from, "content-range": `bytes ${from}-${body.length - 1}/${body.length}` });
    } else {
      res.writeHead(200, { "content-length": body.length });
    }
    const end = mode === "cut" ? Math.floor(body.length / 2) : body.length;
    for (let at = from; at < end; at += piece) {
      if (res.destroyed) return;
      res.write(body.subarray(at, Math.min(end, at + piece)));
      if (mode === "normal") await new Promise((resolve) => setTimeout(resolve, pause));
    }
    if (mode === "cut") return res.destroy();
    res.end();
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, resolve);
  });
  return {
    url: `http://${host}:${server.address().port}`,
    gets,
    /** "normal", "stall", "cut", "wrongSize" or "wrongDigest". */
    setMode(next) {
      mode = next;
      if (next !== "stall" && held) {
        held();
        held = null;
      }
    },
    close() {
      held?.();
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
