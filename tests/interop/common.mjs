// Shared pieces of the client interop scripts: a stand-in Outline on
// 127.0.0.1 that answers with recorded real answers, a recorder of the raw
// lines a client exchanges with the server, step timeouts, and the checks
// every client makes of the tool list and the tool texts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { StringDecoder } from 'node:string_decoder';

export const kAPIKey = 'interop-token';
export const kStepTimeoutMs = 15000;
const kScriptTimeoutMs = 100000;

export const kToolNames = [
  'outline_create_document',
  'outline_get_document',
  'outline_list_collections',
  'outline_search',
];

// The server info the binary announces: its name and the version it prints.
export function serverInfo(binary) {
  const version = execFileSync(binary, ['version'], { timeout: kStepTimeoutMs, encoding: 'utf8' });
  return { name: 'quillory', version: version.replace(/\n$/, '') };
}

export const kCapabilities = { tools: { listChanged: true } };

// Texts the tools make of the recorded answers the stand-in serves.
export const kSearchText =
  '- **On-call Rotation** (id: 1a56a979-f7cd-4eb9-ac22-4120f66924ca) /doc/on-call-rotation-GRp86MEvsM\n' +
  '  Each week one engineer is on call.\n  Escalation: page the <b>payments</b> lead after 15 minutes.\n' +
  '  Primary\n' +
  '- **Deployment Guide** (id: 74ff1bda-698a-4844-8f23-1eaa30780a38) /doc/deployment-guide-Teysi6W7OQ\n' +
  '  Overview\n  How we deploy the <b>payments</b> service to production.\n  Steps\n  Run the test suite.\n' +
  '  Tag a release with git tag.\n  Roll out with the canary pipeline.\n  Rollback: redeploy the previous tag';
export const kCollectionsText =
  '- **Engineering Handbook** (id: 138e499a-f002-4328-8c4f-2211cc727796): Test collection for the MCP server';
export const kExistingDocumentID = '74ff1bda-698a-4844-8f23-1eaa30780a38';
export const kQueryRequiredText = 'El parámetro query es requerido.';
export const kHeldQuery = 'held by the stand-in';

// Parses the script's arguments: the server binary, the folder of recorded
// Outline answers, then the script's own arguments.
export function scriptArguments() {
  const [binary, samplesDir, ...rest] = process.argv.slice(2);
  if (!binary || !samplesDir) {
    console.error(`usage: node ${path.basename(process.argv[1])} QUILLORY SAMPLES_DIR ...`);
    process.exit(2);
  }
  return { binary, samplesDir, rest };
}

// A stand-in Outline on a kernel-chosen loopback port. Each answer is one of
// the recorded files; its status comes from the file name.
export async function startStandInOutline(samplesDir) {
  const answer = (file) => ({
    status: Number(file.match(/\.(\d{3})\.json$/)[1]),
    body: readFileSync(path.join(samplesDir, file)),
  });
  const route = (urlPath, payload) => {
    switch (urlPath) {
      case '/api/collections.list':
        return answer('collections.list.200.json');
      case '/api/documents.search':
        return answer(payload.query === 'payments' ? 'documents.search.match.200.json' : 'documents.search.no-match.200.json');
      case '/api/documents.info':
        return answer(payload.id === kExistingDocumentID ? 'documents.info.existing.200.json' : 'documents.info.missing.404.json');
      case '/api/documents.create':
        return answer(payload.publish === false ? 'documents.create.publish-false.200.json' : 'documents.create.publish-true.200.json');
      default:
        return answer('unknown-endpoint.404.json');
    }
  };

  // A search for kHeldQuery is never answered: the test sees it arrive and
  // then sees the server give it up.
  const heldArrived = [];
  const heldWaiters = [];
  const hold = (res) => {
    const aborted = new Promise((resolve) => res.on('close', resolve));
    const waiter = heldWaiters.shift();
    if (waiter) waiter({ aborted });
    else heldArrived.push({ aborted });
  };

  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization, contentType: req.headers['content-type'], body });
      let payload = {};
      try {
        payload = JSON.parse(body);
      } catch {
        // a body that is not JSON gets the answer of an empty payload
      }
      if (req.url === '/api/documents.search' && payload?.query === kHeldQuery) return hold(res);
      const { status, body: out } =
        req.headers.authorization === `Bearer ${kAPIKey}` ? route(req.url, payload ?? {}) : answer('collections.list.bad-token.401.json');
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(out);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    // Resolves with { aborted } when a held search has arrived; aborted
    // resolves when its connection is closed before an answer.
    heldSearch: () => (heldArrived.length ? Promise.resolve(heldArrived.shift()) : new Promise((resolve) => heldWaiters.push(resolve))),
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The environment the server is started with: only what a host would pass,
// plus the stand-in's address and token. No proxy variables, so loopback
// traffic goes straight to the stand-in.
export function serverEnvironment(outlineURL) {
  const env = { OUTLINE_URL: outlineURL, OUTLINE_API_KEY: kAPIKey };
  for (const name of ['HOME', 'LOGNAME', 'PATH', 'SHELL', 'TERM', 'USER', 'LANG']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

// Records every line a client transport writes and every line the server
// writes back, as text, so that member order can be checked and a failure
// can show the exchange. It wraps the instance only: the transport's class
// stays what it was, which the newer client looks at when it chooses how to
// probe.
export function recordExchange(transport) {
  const lines = [];
  const waiters = [];
  const add = (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) {
      if (w.predicate(line)) w.resolve(line);
      else waiters.push(w);
    }
  };
  const originalSend = transport.send.bind(transport);
  transport.send = (message, ...rest) => {
    add({ from: 'client', text: JSON.stringify(message) });
    return originalSend(message, ...rest);
  };
  const originalStart = transport.start.bind(transport);
  transport.start = async (...args) => {
    await originalStart(...args);
    const stdout = transport._process?.stdout;
    assert.ok(stdout, 'the client transport keeps no child stdout to record from');
    // A chunk may end inside a character: decode across chunks.
    const decoder = new StringDecoder('utf8');
    let pending = '';
    stdout.on('data', (chunk) => {
      pending += decoder.write(chunk);
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        add({ from: 'server', text: pending.slice(0, end) });
        pending = pending.slice(end + 1);
      }
    });
  };
  return {
    lines,
    // The server's reply line to the client request whose method is given
    // (the last one sent), parsed with member order kept.
    replyTo(method) {
      const request = lines
        .filter((l) => l.from === 'client')
        .map((l) => JSON.parse(l.text))
        .filter((m) => m.method === method && m.id !== undefined)
        .at(-1);
      assert.ok(request, `no ${method} request was sent`);
      const reply = lines
        .filter((l) => l.from === 'server')
        .map((l) => JSON.parse(l.text))
        .find((m) => m.id === request.id && (m.result !== undefined || m.error !== undefined));
      assert.ok(reply, `no reply to the ${method} request with id ${JSON.stringify(request.id)}`);
      return { request, reply };
    },
    // Resolves with the first message from that side ('client' or
    // 'server'), parsed, for which the predicate holds, whether it went by
    // already or comes later.
    message(from, predicate) {
      const test = (l) => l.from === from && predicate(JSON.parse(l.text));
      const seen = lines.find(test);
      if (seen) return Promise.resolve(JSON.parse(seen.text));
      return new Promise((resolve) => waiters.push({ predicate: test, resolve: (l) => resolve(JSON.parse(l.text)) }));
    },
    sentRequests() {
      return lines.filter((l) => l.from === 'client').map((l) => JSON.parse(l.text)).filter((m) => m.method !== undefined);
    },
  };
}

let currentStep = 'start';

// Runs one step with a time limit, naming it in the failure.
export async function step(name, action, timeoutMs = kStepTimeoutMs) {
  currentStep = name;
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`step "${name}" got no answer within ${timeoutMs} ms`)), timeoutMs);
  });
  try {
    const result = await Promise.race([Promise.resolve().then(action), timeout]);
    currentStep = `checks after ${name}`;
    return result;
  } finally {
    clearTimeout(timer);
  }
}

// Runs a script's body: prints the step that failed, the exchange and the
// server's log on failure, always stops the children, and exits 0 or 1.
export async function runScript(body) {
  const cleanups = [];
  const diagnostics = [];
  const context = {
    onCleanup: (fn) => cleanups.push(fn),
    onFailureShow: (label, fn) => diagnostics.push({ label, fn }),
  };
  const watchdog = setTimeout(() => {
    console.error(`FAIL: the script did not finish within ${kScriptTimeoutMs} ms (at step "${currentStep}")`);
    process.exit(1);
  }, kScriptTimeoutMs);
  let failed = false;
  try {
    await body(context);
  } catch (error) {
    failed = true;
    console.error(`FAIL at step "${currentStep}": ${error?.stack ?? error}`);
    for (const { label, fn } of diagnostics) {
      try {
        console.error(`--- ${label}\n${fn()}`);
      } catch (e) {
        console.error(`--- ${label}: (not available: ${e})`);
      }
    }
  }
  for (const fn of cleanups.reverse()) {
    try {
      await step('cleanup', fn, 5000);
    } catch (error) {
      console.error(`cleanup: ${error}`);
    }
  }
  clearTimeout(watchdog);
  if (!failed) console.log('PASS');
  process.exit(failed ? 1 : 0);
}

// Ends a child process by its pid if it is still there.
export function killIfRunning(pid) {
  if (!pid) return;
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

// Formats recorded lines for a failure report.
export function formatLines(lines) {
  return lines.map((l) => `${l.from === 'client' ? '->' : '<-'} ${l.text}`).join('\n');
}

// Checks the tool list as a client decoded it: the four tools in byte
// order of their names, each with its schema and the fixed hints.
export function checkTools(tools) {
  assert.deepEqual(
    tools.map((t) => t.name),
    kToolNames,
  );
  for (const tool of tools) {
    assert.deepEqual(tool.annotations, { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true }, tool.name);
    assert.equal(tool.inputSchema.type, 'object', tool.name);
  }
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(byName.outline_list_collections.inputSchema, { properties: {}, required: [], type: 'object' });
  assert.deepEqual(byName.outline_search.inputSchema.required, ['query']);
  assert.deepEqual(byName.outline_create_document.inputSchema.required, ['title', 'text', 'collection_id']);
  assert.equal(byName.outline_search.description, 'Busca documentos en Outline por texto');
}

// Checks a successful tool result as a client decoded it.
export function checkText(result, text) {
  assert.deepEqual(result.content, [{ type: 'text', text }]);
  assert.ok(result.isError === undefined || result.isError === false, `isError is ${result.isError}`);
}

// Checks that the stand-in saw exactly these calls, each with the token.
export function checkOutlineRequests(requests, expected) {
  assert.deepEqual(
    requests.map((r) => [r.method, r.path, r.body]),
    expected,
  );
  for (const r of requests) {
    assert.equal(r.authorization, `Bearer ${kAPIKey}`);
    assert.equal(r.contentType, 'application/json');
  }
}

// Cancels a tool call while its Outline request is held: the client sends
// notifications/cancelled, the server aborts the Outline request and still
// answers the call, with an error result.
export async function checkCancellation(outline, exchange, callWithSignal) {
  const controller = new AbortController();
  const call = callWithSignal(controller.signal);
  call.catch(() => {});
  const held = await step('see the held search reach Outline', () => outline.heldSearch());
  const request = exchange.sentRequests().filter((m) => m.method === 'tools/call').at(-1);
  assert.equal(request.params.arguments.query, kHeldQuery);
  controller.abort(new Error('canceled by the test'));
  await step('see the client give the call up', () => assert.rejects(call));
  await step('see the client send its cancellation', () =>
    exchange.message('client', (m) => m.method === 'notifications/cancelled' && m.params?.requestId === request.id),
  );
  await step('see the server abort its Outline request', () => held.aborted);
  const reply = await step('see the server still answer the call', () => exchange.message('server', (m) => m.id === request.id));
  assert.equal(reply.result?.isError, true, JSON.stringify(reply));
}

// The client reports through onerror the replies it no longer waits for.
// The server answers a cancelled request all the same, so those replies are
// the only reports allowed.
export function checkClientErrors(errors, exchange) {
  const kPrefix = 'Error: Received a response for an unknown message ID: ';
  const cancelled = new Set(
    exchange
      .sentRequests()
      .filter((m) => m.method === 'notifications/cancelled')
      .map((m) => JSON.stringify(m.params.requestId)),
  );
  for (const error of errors) {
    assert.ok(error.startsWith(kPrefix), `the client reported: ${error}`);
    const reply = JSON.parse(error.slice(kPrefix.length));
    assert.ok(cancelled.has(JSON.stringify(reply.id)), `the client reported a reply to a request it did not cancel: ${error}`);
  }
}
