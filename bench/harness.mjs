// Benchmarks quillory against the TypeScript SDK peer in the same run:
// both servers are driven alternately, round after round, against one
// stand-in Outline on 127.0.0.1, and the medians and ratios are written to
// bench/results.md and charted in bench/results.png.
//
// Usage: node bench/harness.mjs <path to quillory>
// Environment: BENCH_ROUNDS (default 5, 3 on two cores or fewer), BENCH_FLOOD (default 100000).
//
// Every wait has a time limit and a watchdog ends the whole run, so the
// benchmark always stops by itself; all traffic stays on loopback.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { DOCUMENT_SIZES } from "./standin.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const quilloryPath = path.resolve(process.argv[2] ?? "build/quillory");
const peerPath = path.join(here, "peer", "server.mjs");
// Fewer rounds on a small machine keep the whole run within its time.
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? (os.availableParallelism() <= 2 ? 3 : 5));
const FLOOD = Number(process.env.BENCH_FLOOD ?? 100_000);
const TOOL_CALLS = 10_000;
const LIST_REQUESTS = 1_000;
const SEARCHES = 2_000;
const COLD_STARTS = 7;
// Rounds of the whole-session figure; fewer than ROUNDS to keep the run short.
const WHOLE_ROUNDS = Math.min(ROUNDS, 3);
const WINDOW = 100;
const WATCHDOG_MS = 12 * 60_000;
// The pause before resident memory is read, for a reply's buffers to go back.
const SETTLE_MS = 200;
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;

const children = new Set();
const watchdog = setTimeout(() => {
  console.error("bench: time limit reached, stopping");
  for (const c of children) c.kill("SIGKILL");
  process.exit(2);
}, WATCHDOG_MS);
watchdog.unref();

const now = () => Number(process.hrtime.bigint()) / 1e6; // milliseconds
const median = (xs) => {
  const s = xs.filter((x) => x !== null && Number.isFinite(x)).sort((a, b) => a - b);
  if (s.length === 0) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const withTimeout = (promise, ms, what) =>
  Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms).unref()),
  ]);

function procStatus(pid, key) {
  try {
    const m = new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : null; // MiB
  } catch {
    return null;
  }
}
function cpuMs(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLK_TCK; // utime + stime
  } catch {
    return null;
  }
}

// CPU time of each thread, for profiling runs.
function threadCpu(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).map((tid) => [Number(tid), Math.round(cpuMs(`${pid}/task/${tid}`))]);
  } catch {
    return [];
  }
}

// One child process speaking line-delimited JSON-RPC on its standard streams.
class Session {
  constructor(label, command, args, env) {
    this.label = label;
    this.started = now();
    this.child = spawn(command, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    children.add(this.child);
    this.pid = this.child.pid;
    this.pending = new Map();
    this.nextId = 1;
    this.partial = [];
    this.counter = null;
    this.stderr = "";
    this.child.stdout.on("data", (chunk) => this.onData(chunk));
    this.child.stderr.on("data", (c) => (this.stderr = (this.stderr + c).slice(-4096)));
    this.child.stdin.on("error", () => {});
    this.exited = new Promise((resolve) =>
      this.child.on("exit", (code, signal) => {
        children.delete(this.child);
        for (const p of this.pending.values()) p.reject(new Error(`${label} exited (${code ?? signal}): ${this.stderr}`));
        this.pending.clear();
        resolve({ code, signal });
      }),
    );
  }

  onData(chunk) {
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf(10, start);
      if (nl < 0) {
        if (start < chunk.length) this.partial.push(chunk.subarray(start));
        return;
      }
      let line = chunk.subarray(start, nl);
      if (this.partial.length) {
        this.partial.push(line);
        line = Buffer.concat(this.partial);
        this.partial = [];
      }
      start = nl + 1;
      this.onLine(line, now());
    }
  }

  onLine(line, at) {
    if (this.counter) {
      const c = this.counter;
      if (++c.count === c.target) {
        this.counter = null;
        c.resolve(at);
      }
      return;
    }
    let msg;
    try {
      msg = JSON.parse(line.toString("utf8"));
    } catch {
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    p.resolve({ msg, at, bytes: line.length });
  }

  write(text) {
    this.child.stdin.write(text);
  }

  // Sends a request and returns its reply; `sentAt` marks the write.
  request(method, params, timeoutMs = 30_000) {
    const id = this.nextId++;
    const line = JSON.stringify({ jsonrpc: "2.0", id, method, ...(params ? { params } : {}) }) + "\n";
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    const sentAt = now();
    this.write(line);
    return withTimeout(reply, timeoutMs, `${this.label} ${method}`).then((r) => ({ ...r, id, sentAt }));
  }

  // Counts the next `target` lines without decoding them.
  countLines(target, timeoutMs) {
    const counted = new Promise((resolve) => (this.counter = { count: 0, target, resolve }));
    return Promise.race([counted, sleep(timeoutMs).then(() => null)]).then((at) => ({
      at,
      count: this.counter ? this.counter.count : target,
    }));
  }

  async initialize() {
    const r = await this.request("initialize", {
      protocolVersion: "2025-06-18",
      capabilities: {},
      clientInfo: { name: "quillory-bench", version: "1" },
    });
    this.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
    return r;
  }

  async close() {
    this.counter = null;
    this.child.stdin.end();
    const done = await Promise.race([this.exited, sleep(5_000).then(() => null)]);
    if (!done) {
      this.child.kill("SIGKILL");
      await this.exited;
    }
  }
}

let standin;
// BENCH_WRAP runs quillory under a profiler, e.g. "perf record -g -o /tmp/q.data --".
const wrap = (process.env.BENCH_WRAP ?? "").split(" ").filter(Boolean);
const servers = {
  quillory: (env) =>
    wrap.length ? new Session("quillory", wrap[0], [...wrap.slice(1), quilloryPath], env) : new Session("quillory", quilloryPath, [], env),
  peer: (env) => new Session("peer", process.execPath, [peerPath], env),
};
const outlineEnv = (latencyMs) => ({
  ...process.env,
  OUTLINE_URL: `http://127.0.0.1:${standin.port}/lat${latencyMs}`,
  OUTLINE_API_KEY: "bench-token",
});
const callParams = (name, args) => ({ name, arguments: args });
const isError = (r) => r.msg.error !== undefined || r.msg.result?.isError === true;

// --- figures -----------------------------------------------------------------

async function coldStart(kind) {
  const times = [];
  const rss = [];
  for (let i = 0; i < COLD_STARTS; i++) {
    const s = servers[kind](outlineEnv(0));
    const r = await s.initialize();
    times.push(r.at - s.started);
    rss.push(procStatus(s.pid, "VmRSS"));
    await s.close();
  }
  return { coldMs: median(times), rssInitMiB: median(rss) };
}

const workload = [
  callParams("outline_list_collections", {}),
  callParams("outline_search", { query: "payments" }),
  callParams("outline_get_document", { id: "doc-1k" }),
  callParams("outline_create_document", { title: "Nota «bench»", text: "a < b & c > d\nñ", collection_id: "c1" }),
];

// TOOL_CALLS tool calls over the workload, WINDOW in flight at a time; the
// number of error results.
async function callWorkload(s) {
  let sent = 0;
  let errors = 0;
  const lane = async () => {
    while (sent < TOOL_CALLS) {
      const params = workload[sent++ % workload.length];
      const r = await s.request("tools/call", params);
      if (isError(r)) errors++;
    }
  };
  await Promise.all(Array.from({ length: WINDOW }, lane));
  return errors;
}

// 10,000 tool calls, WINDOW in flight at a time: CPU time and peak memory.
async function toolCalls(kind) {
  const s = servers[kind](outlineEnv(0));
  await s.initialize();
  const cpu0 = cpuMs(s.pid);
  const t0 = now();
  const errors = await callWorkload(s);
  const elapsed = now() - t0;
  const cpu = cpuMs(s.pid) - cpu0;
  const hwm = procStatus(s.pid, "VmHWM");
  if (process.env.BENCH_SCENARIO) log(`threads (tid, cpu ms): ${JSON.stringify(threadCpu(s.pid))}`);
  await s.close();
  return { cpuPer1000Ms: (cpu * 1000) / TOOL_CALLS, hwmCallsMiB: hwm, callsPerS: TOOL_CALLS / (elapsed / 1000), callErrors: errors };
}

// Median latency of sequential tools/list, and of a cat echo of the same
// request line, taken in turns so that both see the same machine.
async function listLatency(kind) {
  const s = servers[kind](outlineEnv(0));
  const cat = new Session("cat", "cat", [], process.env);
  await s.initialize();
  const line = '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}\n';
  const echo = async () => {
    const got = new Promise((resolve, reject) => cat.pending.set(1, { resolve, reject }));
    const t = now();
    cat.write(line);
    const r = await withTimeout(got, 5_000, "cat echo");
    return r.at - t;
  };
  const lat = [];
  const echoes = [];
  let cpu0 = 0;
  let catCpu0 = 0;
  for (let i = 0; i < 20 + LIST_REQUESTS; i++) {
    if (i === 20) {
      cpu0 = cpuMs(s.pid);
      catCpu0 = cpuMs(cat.pid);
    }
    const r = await s.request("tools/list", {});
    const e = await echo();
    if (i >= 20) {
      lat.push(r.at - r.sentAt);
      echoes.push(e);
    }
  }
  const listCpuUs = ((cpuMs(s.pid) - cpu0) * 1000) / LIST_REQUESTS;
  const echoCpuUs = ((cpuMs(cat.pid) - catCpu0) * 1000) / LIST_REQUESTS;
  await s.close();
  await cat.close();
  return { listUs: median(lat) * 1000, echoUs: median(echoes) * 1000, listCpuUs, echoCpuUs };
}

// 2,000 pipelined outline_search calls against the stand-in at 1 ms.
async function searchFlood(kind) {
  const s = servers[kind](outlineEnv(1));
  await s.initialize();
  for (let i = 0; i < 10; i++) await s.request("tools/call", callParams("outline_search", { query: "payments" }));
  const t0 = now();
  const replies = await Promise.all(
    Array.from({ length: SEARCHES }, () => s.request("tools/call", callParams("outline_search", { query: "payments" }), 120_000)),
  );
  const elapsed = Math.max(...replies.map((r) => r.at)) - t0;
  const errors = replies.filter(isError).length;
  await s.close();
  return { searchPerS: SEARCHES / (elapsed / 1000), searchErrors: errors, searchErrorText: errors ? replies.find(isError).msg : null };
}

// Five keep-alive request loops straight against the stand-in: the limit.
async function searchLimit() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 5 });
  const body = JSON.stringify({ query: "payments" });
  const one = () =>
    new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: "127.0.0.1",
          port: standin.port,
          path: "/lat1/api/documents.search",
          method: "POST",
          agent,
          headers: { "Content-Type": "application/json", Authorization: "Bearer bench-token", "Content-Length": body.length },
        },
        (res) => {
          res.on("data", () => {});
          res.on("end", resolve);
        },
      );
      req.setTimeout(10_000, () => req.destroy(new Error("stand-in request timed out")));
      req.on("error", reject);
      req.end(body);
    });
  let left = 50;
  const warm = async () => {
    while (left-- > 0) await one();
  };
  await Promise.all(Array.from({ length: 5 }, warm));
  let todo = SEARCHES;
  const loop = async () => {
    while (todo-- > 0) await one();
  };
  const t0 = now();
  await Promise.all(Array.from({ length: 5 }, loop));
  const elapsed = now() - t0;
  agent.destroy();
  return SEARCHES / (elapsed / 1000);
}

// One outline_get_document call whose reply must hold the whole document.
async function getDocument(s, kind, id) {
  const r = await s.request("tools/call", callParams("outline_get_document", { id }), 60_000);
  const text = r.msg.result?.content?.[0]?.text ?? "";
  if (isError(r) || Buffer.byteLength(text) < DOCUMENT_SIZES[id]) {
    throw new Error(`${kind} ${id}: unexpected reply ${JSON.stringify(r.msg).slice(0, 300)}`);
  }
  return r;
}

// outline_get_document of 1 MB and 20 MB: request written to reply read.
async function documents(kind, only = null) {
  const s = servers[kind](outlineEnv(0));
  await s.initialize();
  const out = {};
  for (const [id, reps, key] of [
    ["doc-1m", 10, "doc1mMBs"],
    ["doc-20m", 3, "doc20mMBs"],
  ].filter(([id]) => only === null || id === only)) {
    const rates = [];
    for (let i = 0; i <= reps; i++) {
      const r = await getDocument(s, kind, id);
      if (i > 0) rates.push(DOCUMENT_SIZES[id] / 1e6 / ((r.at - r.sentAt) / 1000));
    }
    out[key] = median(rates);
  }
  await s.close();
  return out;
}

// The floor for a 20 MB document: the answer fetched straight from the
// stand-in, plus the reply's bytes echoed back by cat. A server that reads
// the whole answer before it writes its reply cannot beat the sum. Returns
// that floor, the direct download (the answer fetched by the harness
// itself, which also reads the served replies) and curl's fetch alone, all
// as document bytes over the time, in MB/s.
async function documentFloor(id = "doc-20m") {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const body = JSON.stringify({ id });
  const fetchOnce = () =>
    new Promise((resolve, reject) => {
      const t0 = now();
      const req = http.request(
        {
          host: "127.0.0.1",
          port: standin.port,
          path: "/lat0/api/documents.info",
          method: "POST",
          agent,
          headers: { "Content-Type": "application/json", Authorization: "Bearer bench-token", "Content-Length": body.length },
        },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => resolve({ ms: now() - t0, answer: Buffer.concat(chunks) }));
        },
      );
      req.setTimeout(30_000, () => req.destroy(new Error("stand-in request timed out")));
      req.on("error", reject);
      req.end(body);
    });
  // The direct download is read by this harness, as the served reply is,
  // so that both figures have the same reader.
  let answer;
  const nodeFetches = [];
  for (let i = 0; i < 5; i++) {
    const got = await fetchOnce();
    answer = got.answer;
    if (i > 0) nodeFetches.push(got.ms);
  }
  agent.destroy();
  // The fetch is timed by curl's own clock, as quillory's transport is libcurl.
  const url = `http://127.0.0.1:${standin.port}/lat0/api/documents.info`;
  const timed = execFileSync(
    "curl",
    ["-s", "-H", "Authorization: Bearer bench-token", "-H", "Content-Type: application/json", "-d", body, "-w", "%{time_total}\\n",
      ...Array.from({ length: 4 }, () => ["-o", "/dev/null", url]).flat()],
    { timeout: 60_000 },
  ).toString().trim().split("\n").map((t) => Number(t) * 1000);
  const fetches = timed.slice(1);
  const doc = JSON.parse(answer.toString("utf8")).data;
  const reply = Buffer.from(
    JSON.stringify({ jsonrpc: "2.0", id: 1, result: { content: [{ type: "text", text: `# ${doc.title}\n\n${doc.text}` }] } }).replace(
      /[<>&]/g,
      (c) => "\\u00" + c.charCodeAt(0).toString(16),
    ) + "\n",
  );
  const cat = new Session("cat", "cat", [], process.env);
  const echoes = [];
  for (let i = 0; i < 4; i++) {
    const got = new Promise((resolve, reject) => cat.pending.set(1, { resolve, reject }));
    const t = now();
    cat.write(reply);
    const r = await withTimeout(got, 30_000, "cat echo");
    if (i > 0) echoes.push(r.at - t);
  }
  await cat.close();
  log(`${id} floor: curl fetch ${median(fetches).toFixed(1)} ms, harness fetch ${median(nodeFetches).toFixed(1)} ms, echo of ${reply.length} bytes ${median(echoes).toFixed(1)} ms`);
  const mb = DOCUMENT_SIZES[id] / 1e6;
  return {
    floor: mb / ((median(fetches) + median(echoes)) / 1000),
    direct: mb / (median(nodeFetches) / 1000),
    directCurl: mb / (median(fetches) / 1000),
  };
}

// The CPU that the Outline requests of the tool-call figure cost with
// nothing around them (bench/request_floor.cc: five threads, the same four
// requests, through libcurl and over bare sockets), in µs per request.
function requestFloor() {
  const helper = path.join(path.dirname(quilloryPath), "bench", "request_floor");
  if (!fs.existsSync(helper)) return {};
  const out = execFileSync(helper, [`http://127.0.0.1:${standin.port}/lat0`, String(TOOL_CALLS)], { timeout: 120_000 });
  return JSON.parse(out.toString());
}

// A call held by the stand-in, cancelled once Outline has the request.
async function cancellation(kind) {
  const s = servers[kind](outlineEnv(10_000));
  await s.initialize();
  const id = s.nextId;
  const before = (await standinStats()).inflight;
  const reply = s.request("tools/call", callParams("outline_search", { query: "payments" }), 60_000);
  reply.catch(() => {});
  const deadline = now() + 5_000;
  while ((await standinStats()).inflight <= before && now() < deadline) await sleep(1);
  const t0 = now();
  s.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: id, reason: "bench" } }) + "\n");
  const r = await Promise.race([reply.catch(() => null), sleep(2_000).then(() => null)]);
  await s.close();
  return { cancelMs: r ? r.at - t0 : null };
}

// 100,000 pipelined pings: messages per second and peak memory.
async function pingFlood(kind) {
  const s = servers[kind](outlineEnv(0));
  await s.initialize();
  const cpu0 = cpuMs(s.pid);
  const { count, elapsed } = await flood(s);
  const hwm = procStatus(s.pid, "VmHWM");
  const pingCpuUs = ((cpuMs(s.pid) - cpu0) * 1000) / Math.max(count, 1);
  await s.close();
  return { pingCpuUs, pingPerS: count / (elapsed / 1000), pingAnswered: count, hwmPingMiB: hwm };
}

// FLOOD pings written at once; the replies counted and the time they took.
async function flood(s) {
  const lines = [];
  for (let i = 1; i <= FLOOD; i++) lines.push(`{"jsonrpc":"2.0","id":${i},"method":"ping"}\n`);
  const text = lines.join("");
  const counted = s.countLines(FLOOD, 90_000);
  const t0 = now();
  s.write(text);
  const { at, count } = await counted;
  return { count, elapsed: (at ?? now()) - t0 };
}

// One whole session in one fresh process: the tool calls, the 1 MB and
// 20 MB documents, then the ping flood. Peak memory over all of it, and
// resident memory idle after initialize against resident memory once the
// 20 MB reply is read and the process has had a moment to settle.
async function wholeRun(kind) {
  const s = servers[kind](outlineEnv(0));
  await s.initialize();
  await sleep(SETTLE_MS);
  const rssIdle = procStatus(s.pid, "VmRSS");
  const errors = await callWorkload(s);
  await sleep(SETTLE_MS);
  const rssCalls = procStatus(s.pid, "VmRSS");
  await getDocument(s, kind, "doc-1m");
  await getDocument(s, kind, "doc-20m");
  await sleep(SETTLE_MS);
  const rssAfter = procStatus(s.pid, "VmRSS");
  const { count } = await flood(s);
  const hwm = procStatus(s.pid, "VmHWM");
  await s.close();
  if (errors > 0 || count !== FLOOD) throw new Error(`${kind} whole run: ${errors} error results, ${count} of ${FLOOD} pings answered`);
  return { hwmWholeMiB: hwm, rssIdleMiB: rssIdle, rssAfterCallsMiB: rssCalls, rssAfterDocMiB: rssAfter, rssBackMiB: rssAfter - rssIdle };
}

// The stand-in runs in its own process so that its work does not share the
// harness's event loop; it stops when its standard input closes.
async function startStandinProcess() {
  const child = new Session("stand-in", process.execPath, [path.join(here, "standin.mjs")], process.env);
  const port = await withTimeout(
    new Promise((resolve) => {
      child.onLine = (line) => {
        const m = /^PORT (\d+)/.exec(line.toString());
        if (m) resolve(Number(m[1]));
      };
    }),
    10_000,
    "stand-in start",
  );
  return { port, session: child };
}

function standinStats() {
  return withTimeout(
    new Promise((resolve, reject) => {
      http
        .get({ host: "127.0.0.1", port: standin.port, path: "/_stats", agent: false }, (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => resolve(JSON.parse(Buffer.concat(chunks).toString())));
        })
        .on("error", reject);
    }),
    5_000,
    "stand-in stats",
  );
}

// --- run ---------------------------------------------------------------------

const samples = { quillory: [], peer: [] };
const limits = [];
const docFloors = [];
const docDirects = [];
const docCurlDirects = [];
const doc1Floors = [];
const requestFloors = [];
const log = (...a) => console.error("bench:", ...a);

function describe(kind, r) {
  return Object.entries(r)
    .map(([k, v]) => `${k}=${typeof v === "number" ? +v.toFixed(3) : JSON.stringify(v)}`)
    .join(" ");
}

// BENCH_SCENARIO=<figure function> runs one figure against quillory alone,
// for profiling: cold, calls, list, search, documents (doc20m: the 20 MB
// document alone), cancel, flood, whole (the whole-session memory figures);
// floor measures the document floors and direct downloads alone. BENCH_KIND=peer runs the peer instead.
async function scenario(name) {
  const floor = async () => ({
    doc1m: await documentFloor("doc-1m"),
    doc20m: await documentFloor(),
    ...requestFloor(),
  });
  const doc20m = (kind) => documents(kind, "doc-20m");
  const run = { cold: coldStart, calls: toolCalls, list: listLatency, search: searchFlood, documents, doc20m, cancel: cancellation, flood: pingFlood, whole: wholeRun, floor }[name];
  if (!run) throw new Error(`unknown scenario ${name}`);
  const kind = process.env.BENCH_KIND || "quillory";
  log(`${name} (${kind}): ${describe(kind, await run(kind))}`);
  await standin.session.close();
}

const loadAverage = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const loadAtStart = loadAverage();

async function main() {
  if (!fs.existsSync(quilloryPath)) throw new Error(`no quillory at ${quilloryPath}`);
  standin = await startStandinProcess();
  if (process.env.BENCH_SCENARIO) return scenario(process.env.BENCH_SCENARIO);
  log(`stand-in on 127.0.0.1:${standin.port}; ${ROUNDS} rounds`);
  // Cold starts first: Node forks to spawn, and a fork costs more once the
  // harness holds the large buffers of the later figures.
  const cold = { quillory: [], peer: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const kind of round % 2 === 0 ? ["quillory", "peer"] : ["peer", "quillory"]) cold[kind].push(await coldStart(kind));
  }
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 === 0 ? ["quillory", "peer"] : ["peer", "quillory"];
    limits.push(await searchLimit());
    const floor20 = await documentFloor();
    docFloors.push(floor20.floor);
    docDirects.push(floor20.direct);
    docCurlDirects.push(floor20.directCurl);
    doc1Floors.push((await documentFloor("doc-1m")).floor);
    requestFloors.push(requestFloor());
    for (const kind of order) {
      const r = {
        ...cold[kind][round],
        ...(await toolCalls(kind)),
        ...(await listLatency(kind)),
        ...(await searchFlood(kind)),
        ...(await documents(kind)),
        ...(await cancellation(kind)),
      };
      samples[kind].push(r);
      log(`round ${round + 1} ${kind}: ${describe(kind, r)}`);
    }
    log(`round ${round + 1} limits: ${limits[round].toFixed(0)} searches/s, document floors ${doc1Floors[round].toFixed(0)} MB/s (1 MB) and ${docFloors[round].toFixed(0)} MB/s (20 MB), direct download ${docDirects[round].toFixed(0)} MB/s (20 MB; curl ${docCurlDirects[round].toFixed(0)} MB/s), bare requests ${JSON.stringify(requestFloors[round])}`);
  }
  // The peer stays slow after a flood, so the floods come last.
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 === 0 ? ["quillory", "peer"] : ["peer", "quillory"];
    for (const kind of order) {
      const r = await pingFlood(kind);
      Object.assign(samples[kind][round], r);
      log(`flood ${round + 1} ${kind}: ${describe(kind, r)}`);
    }
  }
  // Whole sessions in fresh processes, fewer rounds: each holds a flood.
  for (let round = 0; round < WHOLE_ROUNDS; round++) {
    const order = round % 2 === 0 ? ["quillory", "peer"] : ["peer", "quillory"];
    for (const kind of order) {
      const r = await wholeRun(kind);
      Object.assign(samples[kind][round], r);
      log(`whole run ${round + 1} ${kind}: ${describe(kind, r)}`);
    }
  }
  await standin.session.close();
  report();
}

const med = (kind, key) => median(samples[kind].map((s) => s[key]));

function report() {
  const fmt = (v, digits = 1) => (v === null || v === undefined ? "n/a" : v >= 100 ? v.toFixed(0) : v.toFixed(digits));
  const limit = median(limits);
  const q = (k) => med("quillory", k);
  const p = (k) => med("peer", k);
  const ratio = (a, b) => (a === null || b === null || b === 0 ? null : a / b);
  // better: "lower" or "higher"; target: bound on quillory/peer.
  const rows = [
    { name: "cold start, spawn to initialize reply", unit: "ms", key: "coldMs", short: "cold start", better: "lower", target: 1 / 20, goal: "≤ 1/20" },
    { name: "RSS after initialize", unit: "MiB", key: "rssInitMiB", short: "RSS after init", better: "lower", target: 1 / 10, goal: "≤ 1/10" },
    { name: `peak RSS, ${TOOL_CALLS.toLocaleString("en")} tool calls`, unit: "MiB", key: "hwmCallsMiB", short: "peak RSS, tool calls", better: "lower", target: 1 / 10, goal: "≤ 1/10" },
    { name: `peak RSS over one whole session (${TOOL_CALLS.toLocaleString("en")} tool calls, the 1 MB and 20 MB documents, ${FLOOD.toLocaleString("en")} pings)`, unit: "MiB", key: "hwmWholeMiB", short: "peak RSS, whole session", better: "lower", target: 1 / 10, goal: "≤ 1/10" },
    { name: `peak RSS, ${FLOOD.toLocaleString("en")} pipelined pings`, unit: "MiB", key: "hwmPingMiB", short: "peak RSS, pings", better: "lower", target: 1 / 10, goal: "≤ 1/10" },
    { name: `ping flood (${FLOOD.toLocaleString("en")} pipelined)`, unit: "msg/s", key: "pingPerS", short: "ping flood", better: "higher", target: 20, goal: "≥ 20×" },
    { name: `tools/list median latency (${LIST_REQUESTS.toLocaleString("en")} sequential)`, unit: "µs", key: "listUs", short: "tools/list latency", better: "lower", target: 1 / 3, goal: "≤ 1/3" },
    { name: `outline_search, ${SEARCHES.toLocaleString("en")} pipelined at 1 ms`, unit: "calls/s", key: "searchPerS", short: "search at 1 ms", better: "higher", target: 1, goal: "> 1 (above peer)" },
    { name: "outline_get_document 1 MB", unit: "MB/s", key: "doc1mMBs", short: "get_document 1 MB", better: "higher", target: 5, goal: "≥ 5×" },
    { name: "outline_get_document 20 MB", unit: "MB/s", key: "doc20mMBs", short: "get_document 20 MB", better: "higher", target: 5, goal: "≥ 5×" },
    { name: "CPU time per 1,000 tool calls", unit: "ms", key: "cpuPer1000Ms", short: "CPU per call", better: "lower", target: 1 / 5, goal: "≤ 1/5" },
  ];
  const lines = [];
  const chart = [];
  lines.push("| figure | unit | quillory | peer | quillory/peer | target | met |");
  lines.push("| --- | --- | ---: | ---: | ---: | --- | --- |");
  for (const row of rows) {
    const r = ratio(q(row.key), p(row.key));
    const met = r === null ? "n/a" : row.better === "lower" ? r <= row.target : r >= row.target && (row.target !== 1 || r > 1);
    lines.push(`| ${row.name} | ${row.unit} | ${fmt(q(row.key))} | ${fmt(p(row.key))} | ${r === null ? "n/a" : r.toPrecision(3)} | ${row.goal} | ${met === true ? "yes" : met === false ? "**no**" : met} |`);
    if (r !== null) {
      const factor = row.better === "lower" ? 1 / r : r;
      const targetFactor = row.better === "lower" ? 1 / row.target : row.target;
      chart.push([row.short, factor, targetFactor]);
    }
  }
  const limitRows = [];
  const listEcho = ratio(q("listUs"), q("echoUs"));
  const peerListEcho = ratio(p("listUs"), p("echoUs"));
  limitRows.push(`| tools/list latency / cat echo round trip | ${fmt(q("listUs"))} µs / ${fmt(q("echoUs"))} µs | ${listEcho === null ? "n/a" : listEcho.toFixed(2)} | ≤ 1.5 | ${listEcho !== null && listEcho <= 1.5 ? "yes" : "**no**"} | peer: ${peerListEcho === null ? "n/a" : peerListEcho.toFixed(2)} |`);
  const searchLimitRatio = ratio(q("searchPerS"), limit);
  limitRows.push(`| outline_search pipelined / five direct keep-alive loops | ${fmt(q("searchPerS"))} / ${fmt(limit)} calls/s | ${searchLimitRatio === null ? "n/a" : searchLimitRatio.toFixed(2)} | ≥ 0.90 | ${searchLimitRatio !== null && searchLimitRatio >= 0.9 ? "yes" : "**no**"} | peer: ${fmt(ratio(p("searchPerS"), limit), 2)} |`);
  const doc20 = q("doc20mMBs");
  limitRows.push(`| outline_get_document 20 MB, quillory alone | ${fmt(doc20)} MB/s | | ≥ 300 MB/s | ${doc20 !== null && doc20 >= 300 ? "yes" : "**no**"} | peer: ${fmt(p("doc20mMBs"))} MB/s |`);
  const direct = median(docDirects);
  const servedDirect = ratio(doc20, direct);
  limitRows.push(`| outline_get_document 20 MB against the direct download of the same answer (the harness's own keep-alive fetch straight from the stand-in, no echo) | ${fmt(doc20)} / ${fmt(direct)} MB/s | ${fmt(servedDirect, 2)} | ≥ 0.60 | ${servedDirect !== null && servedDirect >= 0.6 ? "yes" : "**no**"} | peer: ${fmt(ratio(p("doc20mMBs"), direct), 2)}; curl's fetch to /dev/null alone: ${fmt(median(docCurlDirects))} MB/s |`);
  const rssBack = q("rssBackMiB");
  limitRows.push(`| resident memory after the 20 MB document against idle after initialize (whole session) | ${fmt(q("rssAfterDocMiB"))} / ${fmt(q("rssIdleMiB"))} MiB | ${rssBack !== null && rssBack >= 0 ? "+" : ""}${fmt(rssBack)} MiB | ≤ +8 MiB | ${rssBack !== null && rssBack <= 8 ? "yes" : "**no**"} | after the tool calls, before the documents: ${fmt(q("rssAfterCallsMiB"))} MiB; peer: ${fmt(p("rssAfterDocMiB"))} / ${fmt(p("rssIdleMiB"))} MiB |`);
  const floor = median(docFloors);
  limitRows.push(`| outline_get_document 20 MB against its floor (curl fetch from the stand-in + cat echo of the reply) | ${fmt(doc20)} / ${fmt(floor)} MB/s | ${fmt(ratio(doc20, floor), 2)} | (no target) | | ${floor !== null && floor < 300 ? "the floor itself is below 300 MB/s here" : "a server that reads the whole answer before replying cannot beat the floor"} |`);
  const floor1 = median(doc1Floors);
  const doc1 = q("doc1mMBs");
  limitRows.push(`| outline_get_document 1 MB against its floor (the same) | ${fmt(doc1)} / ${fmt(floor1)} MB/s | ${fmt(ratio(doc1, floor1), 2)} | (no target) | | 5× the peer is ${fmt(5 * (p("doc1mMBs") ?? NaN))} MB/s |`);
  const curlUs = median(requestFloors.map((f) => f.curlCpuUs ?? null));
  const rawUs = median(requestFloors.map((f) => f.rawCpuUs ?? null));
  const callUs = q("cpuPer1000Ms"); // ms per 1,000 calls is µs per call
  const allowedUs = p("cpuPer1000Ms") === null ? null : p("cpuPer1000Ms") / 5;
  limitRows.push(`| CPU per tool call against the bare Outline requests it makes (bench/request_floor: five threads, the same four requests, nothing else) | ${fmt(callUs)} µs / libcurl ${fmt(curlUs)} µs, bare sockets ${fmt(rawUs)} µs | ${fmt(ratio(callUs, curlUs), 2)} | (no target) | | the ≤ 1/5 target allows ${fmt(allowedUs)} µs per call; libcurl's request alone is ${curlUs === null || allowedUs === null ? "n/a" : Math.round((100 * curlUs) / allowedUs) + " %"} of it |`);
  const cancelQ = q("cancelMs");
  const cancelP = p("cancelMs");
  const cancelPeerAnswered = samples.peer.filter((s) => s.cancelMs !== null).length;
  limitRows.push(`| cancelled call answered after notifications/cancelled | ${cancelQ === null ? "no reply within 2 s" : fmt(cancelQ, 2) + " ms"} | | ≤ 100 ms | ${cancelQ !== null && cancelQ <= 100 ? "yes" : "**no**"} | peer: ${cancelP === null ? "no reply within 2 s" : fmt(cancelP, 2) + " ms"} (${cancelPeerAnswered}/${samples.peer.length} answered) |`);
  const checks = [];
  for (const kind of ["quillory", "peer"]) {
    const errs = samples[kind].map((s) => s.callErrors);
    const serr = samples[kind].map((s) => s.searchErrors);
    const answered = samples[kind].map((s) => s.pingAnswered);
    checks.push(`- ${kind}: tool-call error results per round ${JSON.stringify(errs)} of ${TOOL_CALLS}; outline_search error results ${JSON.stringify(serr)} of ${SEARCHES}; pings answered ${JSON.stringify(answered)} of ${FLOOD}.`);
    const firstErr = samples[kind].find((s) => s.searchErrorText)?.searchErrorText;
    if (firstErr) checks.push(`  first outline_search error: \`${JSON.stringify(firstErr).slice(0, 300)}\``);
  }
  checks.push(`- server CPU per request (medians): tools/list quillory ${fmt(q("listCpuUs"))} µs, peer ${fmt(p("listCpuUs"))} µs, cat echo ${fmt(q("echoCpuUs"))} µs; ping in the flood quillory ${fmt(q("pingCpuUs"), 2)} µs, peer ${fmt(p("pingCpuUs"), 2)} µs.`);
  const cores = execFileSync("nproc").toString().trim();
  const cpuModel = (/^model name\s*:\s*(.*)$/m.exec(fs.readFileSync("/proc/cpuinfo", "utf8")) ?? [])[1] ?? "unknown CPU";
  const md = [
    "# Benchmarks: quillory against a TypeScript SDK peer",
    "",
    `Run of ${new Date().toISOString().replace(/\.\d+Z$/, "Z")} on ${cores} cores (${cpuModel}), Node ${process.version}, load average ${loadAtStart} at the start and ${loadAverage()} at the end; ${ROUNDS} rounds, quillory and the peer alternating; medians over the rounds. The peer is bench/peer (the same four tools on \`@modelcontextprotocol/sdk\` ${peerVersion()}); Outline is the stand-in bench/standin.mjs on 127.0.0.1. Regenerate with \`make bench\`.`,
    "",
    ...lines,
    "",
    "Limits measured in the same run:",
    "",
    "| figure | measured | ratio | target | met | note |",
    "| --- | --- | ---: | --- | --- | --- |",
    ...limitRows,
    "",
    "Checks:",
    "",
    ...checks,
    "",
    "How each figure is taken: cold start is the median of " + COLD_STARTS + " spawns per round, from spawn to the initialize reply; RSS is VmRSS right after that reply; peaks are VmHWM of a fresh process after the work; the whole session is one fresh process that makes the tool calls, gets the 1 MB and the 20 MB document once each and takes the ping flood, in " + WHOLE_ROUNDS + " rounds: its peak is VmHWM at the end, idle is VmRSS " + SETTLE_MS + " ms after the initialize reply, and after the document is VmRSS " + SETTLE_MS + " ms after the 20 MB reply was read; the " + TOOL_CALLS.toLocaleString("en") + " tool calls rotate over the four tools (stand-in at 0 ms, " + WINDOW + " in flight); CPU time is utime+stime from /proc/<pid>/stat over those calls; tools/list and the cat echo of the same request line are sequential request/reply pairs taken in turns; the search limit is five keep-alive loops from the harness straight to the stand-in; document rates are document bytes over the time from request written to reply read; the document floors are the answer fetched by curl straight from the stand-in plus the reply's bytes echoed back by cat, and the direct download is the same answer fetched by the harness itself over a keep-alive connection (the reader of the served replies, so both have the same reader), as document bytes over its time; the bare requests are bench/request_floor.cc, the tool-call figure's Outline requests from five threads through libcurl and over plain sockets, CPU from getrusage; the cancelled call waits in the stand-in (10 s latency) and is cancelled once Outline holds it; the ping floods run after everything else.",
    "",
    "![quillory against the peer](results.png)",
    "",
  ].join("\n");
  fs.writeFileSync(path.join(here, "results.md"), md);
  console.log(md);
  drawChart(chart);
}

function peerVersion() {
  try {
    return JSON.parse(fs.readFileSync(path.join(here, "peer", "node_modules", "@modelcontextprotocol", "sdk", "package.json"), "utf8")).version;
  } catch {
    return "v1";
  }
}

function drawChart(chart) {
  const data = chart.map(([name, f, t]) => `"${name.replace(/"/g, "'")}" ${f} ${t}`).join("\n");
  const dataFile = path.join(here, "out", "ratios.dat");
  fs.mkdirSync(path.dirname(dataFile), { recursive: true });
  fs.writeFileSync(dataFile, data + "\n");
  const script = `
set terminal pngcairo size 1200,700 font ",10" noenhanced
set output "${path.join(here, "results.png")}"
set title "quillory against the TypeScript SDK peer: times better (higher is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [0.1:*]
set grid ytics
set ylabel "factor over the peer (log scale)"
set xtics rotate by -30 left
set bmargin 8
set rmargin 12
set key top right
plot "${dataFile}" using 2:xtic(1) title "measured" lc rgb "#2b6cb0", "" using 3 title "target" lc rgb "#c0c0c0"
`;
  try {
    execFileSync("gnuplot", [], { input: script, stdio: ["pipe", "inherit", "inherit"] });
  } catch (e) {
    log(`gnuplot failed: ${e.message}`);
  }
}

main()
  .then(() => process.exit(0))
  .catch((e) => {
    console.error("bench:", e.stack ?? e);
    for (const c of children) c.kill("SIGKILL");
    process.exit(1);
  });
