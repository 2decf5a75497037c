// A fast stand-in Outline for the benchmarks: loopback only, keep-alive, and
// a set latency per request taken from an optional path prefix, so that one
// instance serves every figure: OUTLINE_URL=http://127.0.0.1:PORT/lat1 waits
// 1 ms before answering, .../lat0 (or no prefix) answers at once.
//
// Answers are the real Outline bodies from tests/data/outline; documents.info
// serves three generated documents (doc-1k, doc-1m, doc-20m) whose text holds
// non-ASCII letters, quotes, <, >, & and line feeds.
//
// Prints "PORT <n>" on stdout once listening. GET /_stats reports counts.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const samples = path.join(here, "..", "tests", "data", "outline");
const sample = (name) => fs.readFileSync(path.join(samples, name));

export const DOCUMENT_SIZES = { "doc-1k": 1_000, "doc-1m": 1_000_000, "doc-20m": 20_000_000 };

// Text of exactly `bytes` UTF-8 bytes made of whole lines of mixed content.
export function documentText(bytes) {
  const unit = Buffer.from(
    'Línea de prueba: año, niño, café, señal — «comillas» "dobles" y \'simples\'; ' +
      "etiquetas <b>negrita</b> & <i>cursiva</i>; 日本語のテキスト; emoji 🚀 ✓.\n",
  );
  const out = Buffer.alloc(bytes, "x".charCodeAt(0));
  let at = 0;
  while (at + unit.length <= bytes) {
    unit.copy(out, at);
    at += unit.length;
  }
  return out.toString("utf8");
}

function buildAnswers() {
  const info = JSON.parse(sample("documents.info.existing.200.json"));
  const documents = new Map();
  for (const [id, size] of Object.entries(DOCUMENT_SIZES)) {
    const body = { ...info, data: { ...info.data, id, title: `Documento «${id}» <${size}> & más`, text: documentText(size) } };
    documents.set(id, Buffer.from(JSON.stringify(body)));
  }
  return {
    collections: sample("collections.list.200.json"),
    search: sample("documents.search.match.200.json"),
    created: sample("documents.create.publish-true.200.json"),
    missing: sample("documents.info.missing.404.json"),
    unauthenticated: sample("collections.list.no-auth-header.401.json"),
    unknown: sample("unknown-endpoint.404.json"),
    documents,
  };
}

export function startStandin() {
  const answers = buildAnswers();
  const stats = { requests: 0, inflight: 0, byMethod: {} };

  const server = http.createServer((req, res) => {
    if (req.method === "GET" && req.url === "/_stats") {
      const body = JSON.stringify(stats);
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      res.end(body);
      return;
    }
    stats.requests++;
    stats.inflight++;
    let done = false;
    const finish = () => {
      if (!done) {
        done = true;
        stats.inflight--;
      }
    };
    res.on("close", finish);

    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const m = /^(?:\/lat(\d+))?\/api\/([A-Za-z.]+)$/.exec(req.url);
      const latency = m && m[1] ? Number(m[1]) : 0;
      const method = m ? m[2] : "";
      stats.byMethod[method] = (stats.byMethod[method] ?? 0) + 1;
      const answer = () => {
        if (done) return;
        let status = 200;
        let body;
        if (!(req.headers.authorization ?? "").startsWith("Bearer ")) {
          status = 401;
          body = answers.unauthenticated;
        } else if (method === "collections.list") {
          body = answers.collections;
        } else if (method === "documents.search") {
          body = answers.search;
        } else if (method === "documents.create") {
          body = answers.created;
        } else if (method === "documents.info") {
          let id = "";
          try {
            id = JSON.parse(Buffer.concat(chunks).toString("utf8")).id ?? "";
          } catch {
            // an unreadable body finds no document
          }
          body = answers.documents.get(id);
          if (!body) {
            status = 404;
            body = answers.missing;
          }
        } else {
          status = 404;
          body = answers.unknown;
        }
        res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": body.length });
        res.end(body);
        finish();
      };
      if (latency > 0) {
        const timer = setTimeout(answer, latency);
        res.on("close", () => clearTimeout(timer));
      } else {
        answer();
      }
    });
  });
  server.keepAliveTimeout = 120_000;
  server.headersTimeout = 130_000;
  server.requestTimeout = 0;
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, stats }));
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { port } = await startStandin();
  process.stdout.write(`PORT ${port}\n`);
  // The harness closes our stdin when it is done; never outlive it.
  process.stdin.on("end", () => process.exit(0));
  process.stdin.on("error", () => process.exit(0));
  process.stdin.resume();
}
